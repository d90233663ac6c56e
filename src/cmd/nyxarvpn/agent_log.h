#pragma once
// The agent's log as the parts of the agent shell are handed it. Each part writes only through
// the record it was given, so a test can hand it another.

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "internal/logger/logger.h"

namespace nyx::nyxarvpn {

// Flushes the standard streams (the log file included) and ends the process at once, without
// running destructors or joining threads that may be blocked.
[[noreturn]] void ExitProcess(int status);
// Writes the line through the standard logger, then ExitProcess.
[[noreturn]] void FatalExit(std::string_view line, int status);

// Every member defaults to the process's own log.
struct AgentLog {
  // Sets up the log file in a directory.
  std::function<Error(std::string_view dir, bool dev_mode)> setup = logger::Setup;
  // "[INFO] " and "[ERROR] " lines.
  Logf info = logger::InfoLogf();
  Logf error = logger::ErrorLogf();
  // Writes a line through the standard logger and ends the process with a status, from any
  // thread; an empty line is not written.
  std::function<void(std::string_view line, int status)> fatal = FatalExit;
};

}  // namespace nyx::nyxarvpn
