/*
 * Parses /proc/<pid>/stat into state, parent pid and start time. ProcessLives uses this to judge
 * whether a process seen earlier still runs, and any read or parse failure counts as not alive.
 */
#include "platform/linux/proc_stat.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/fmt.h"
#include "platform/linux/files.h"

namespace nyx::platform::linux {

Result<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ..."; comm may itself hold spaces and parentheses.
  const size_t close = text.rfind(')');
  // The last ')' ends comm, so in "1 (a) b) S 2 ..." the state "S" still lands in field 3.
  if (close == std::string_view::npos) return Error::New("malformed process status");
  std::string_view rest = text.substr(close + 1);
  // Fields after comm, counting the state as field 3; the start time is field 22.
  ProcStat st;
  int field = 3;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // min turns npos into the remaining length for the final token.
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view tok = rest.substr(0, end);
    rest.remove_prefix(end);
    // Trailing spaces leave an empty token. The loop then ends, and the missing fields make it an
    // error.
    if (tok.empty()) break;
    if (field == 3) {
      if (tok.size() != 1) return Error::New("malformed process status");
      st.state = tok[0];
    } else if (field == 4) {
      int ppid = 0;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), ppid);
      if (ec != std::errc() || p != tok.data() + tok.size()) return Error::New("malformed process status");
      st.ppid = ppid;
    } else if (field == 22) {
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), st.start_time);
      if (ec != std::errc() || p != tok.data() + tok.size()) return Error::New("malformed process status");
      // Fields past 22 are never read.
      return st;
    }
    ++field;
  }
  return Error::New("malformed process status");
}

Result<ProcStat> ReadProcStat(pid_t pid) {
  auto text = LinuxFiles().ReadFile(Sprintf("/proc/%d/stat", pid), 4096);
  if (!text.ok()) return text.error();
  return ParseProcStat(*text);
}

bool ProcessLives(pid_t pid, uint64_t start_time) {
  if (pid <= 0) return false;
  auto st = ReadProcStat(pid);
  if (!st.ok()) return false;
  // A zombie or dead entry counts as gone, and a different start time means another process now
  // holds the pid.
  return st->state != 'Z' && st->state != 'X' && st->start_time == start_time;
}

}  // namespace nyx::platform::linux
