#pragma once
// The one place that creates child processes: posix_spawn with an argument vector, an explicit
// environment and explicit standard streams. The child gets default signal dispositions, an
// empty signal mask and none of this process's other descriptors.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace nyx::platform::linux {

// A standard-stream slot: the null device, or left as this process has it.
inline constexpr int kNullDevice = -1;
inline constexpr int kInheritStream = -2;

struct SpawnRequest {
  std::string path;               // the program; never looked up in a search path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // the whole environment
  std::string dir;                // working directory; empty: this process's
  int stdin_fd = kNullDevice;
  int stdout_fd = kNullDevice;
  int stderr_fd = kNullDevice;
  bool new_session = false;  // detach from this process's session and terminal
};

// Errors read like "start /bin/x: no such file or directory".
Result<pid_t> Spawn(const SpawnRequest& req);

// This process's environment with `unset` names dropped and the "NAME=value" entries of `set`
// replacing or adding to it.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset);

}  // namespace nyx::platform::linux
