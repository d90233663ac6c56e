#pragma once
// Child processes: started from a program path and an argument vector (never through a shell,
// so no argument can change what the command does), waited for with a cancellable wait, with
// their output captured up to a size cap.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nyx::platform {

// Where a child's standard output and standard error go.
enum class OutputMode {
  kDiscard,   // the null device
  kInherit,   // this process's own
  kCombined,  // both into one capture (ProcessResult::output), in the order they were written
  kSeparate,  // standard output into ProcessResult::output, standard error into error_output
};

struct ProcessOptions {
  std::string path;               // the program; no search path is consulted
  std::vector<std::string> args;  // the arguments after the program name
  // "NAME=value" entries that replace or add to the inherited environment, and names to drop.
  std::vector<std::string> env_set;
  std::vector<std::string> env_unset;
  std::string dir;  // working directory; empty: this process's
  // Standard input: these bytes, then end of file (at most 64 KiB). None: empty input.
  std::optional<std::string> stdin_data;
  OutputMode output = OutputMode::kDiscard;
  size_t max_output = 1 << 20;  // bytes kept per capture; the rest is read and dropped
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, 0 otherwise

  bool Success() const { return code == 0; }
  // "exit status 1", "signal: interrupt", "signal: killed".
  std::string String() const;
  // Nil on success, else an error whose text is String().
  Error Err() const;
};

struct ProcessResult {
  ExitStatus status;
  std::string output;        // the combined output, or standard output under kSeparate
  std::string error_output;  // standard error under kSeparate
  bool truncated = false;    // a capture passed max_output
};

// Requests to a running child. Where the system has no such signal, the nearest equivalent is
// used (kInterrupt is a console break, kKill ends the process outright).
enum class ProcessSignal { kInterrupt, kTerminate, kKill };

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills a child that is still running and waits for it.
  virtual ~Process() = default;

  virtual int Pid() const = 0;
  // Error when the child has already been waited for.
  virtual Error Signal(ProcessSignal sig) = 0;
  // Waits until the child has ended, collecting its output. When ctx ends the wait first, the
  // error is ctx's and the child keeps running (Signal and Wait again). Output still held open
  // by the child's own children after the child has ended is not waited for.
  virtual Result<ProcessResult> Wait(const Context& ctx) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Errors read like "start /bin/x: no such file or directory".
  virtual Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts) = 0;
  // Start and Wait. When ctx ends first, the child is killed and waited for, and the error is
  // ctx's. A non-zero exit is no error here: see ExitStatus::Err.
  Result<ProcessResult> Run(const Context& ctx, const ProcessOptions& opts);

  // For test fixtures and supervisors: processes that this process's children leave behind (a
  // detached service that a child started) are handed to this process instead of to the
  // system, so that KillChildren can reach them.
  virtual Error AdoptOrphans() = 0;
  // Kills every child process of this process that is still running, adopted ones included,
  // and waits for each (also for those that have already ended).
  virtual void KillChildren() = 0;
};

}  // namespace nyx::platform
