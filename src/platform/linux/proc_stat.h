#pragma once
// What /proc says about a process.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace nyx::platform::linux {

struct ProcStat {
  char state = '?';         // 'R', 'S', 'Z' (ended, not yet waited for), ...
  pid_t ppid = 0;
  uint64_t start_time = 0;  // clock ticks after boot: with the pid, names one process
};

// Parses the text of /proc/<pid>/stat.
Result<ProcStat> ParseProcStat(std::string_view text);
Result<ProcStat> ReadProcStat(pid_t pid);

// True when `pid` is a process that has not ended and started at `start_time`.
bool ProcessLives(pid_t pid, uint64_t start_time);

}  // namespace nyx::platform::linux
