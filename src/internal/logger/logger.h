#pragma once
// The agent's log file and the process-wide standard logger.
//
// Before Setup, lines go to standard error with date and time. Setup points the standard logger
// at "nyxarvpn.log" in the log directory (rotated once to ".bak" when it has grown past
// MaxLogSize), with date, time and the caller's short file position; in developer mode every
// line is copied to standard output as well.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "base/log.h"

namespace nyx::logger {

inline constexpr int64_t MaxLogSize = 10 * 1024 * 1024;  // bytes; rotated only when larger
inline constexpr std::string_view kLogFileName = "nyxarvpn.log";

// Flag bits of the standard logger's line header.
inline constexpr int kFlagDate = 1;
inline constexpr int kFlagTime = 2;
inline constexpr int kFlagShortFile = 16;
inline constexpr int kStdFlags = kFlagDate | kFlagTime;

// Sets up the log file in log_dir. Called once per process, at the start of the run sequence.
nyx::Error Setup(std::string_view log_dir, bool dev_mode);

// Closes the log file: later lines go to standard error again, as before Setup. (Tests call it
// before they remove a log directory: an open file cannot be removed on Windows.)
void Close();

// The standard logger's printf-style function: "2026/12/16 09:22:24 file.cpp:12: message".
// This is the log function handed to the engine's subsystems.
const Logf& Std();

// Writes one line through the standard logger with `loc` as its call site.
void Output(const SourceLocation& loc, std::string_view message);

void InfoLine(std::string message);
void ErrorLine(std::string message);

// "[INFO] " and "[ERROR] " lines. The recorded call site is inside the log module.
//
// InfoLogf and ErrorLogf write the same lines as log functions, for the parts of the agent
// that are handed their log instead of calling the module.
const Logf& InfoLogf();
const Logf& ErrorLogf();
template <class... A>
void Info(std::string_view format, const A&... args) {
  InfoLine(Sprintf(std::string("[INFO] ").append(format), args...));
}
template <class... A>
void Error(std::string_view format, const A&... args) {
  ErrorLine(Sprintf(std::string("[ERROR] ").append(format), args...));
}

// For tests: the line header for a local time and call site under the given flags.
std::string FormatHeader(int flags, int year, int month, int day, int hour, int minute, int second,
                         const SourceLocation& loc);

}  // namespace nyx::logger
