#pragma once
// The thread-leak check of the concurrency tests: a test must not leave more threads running
// than it found. Threads that the process keeps by design are left out: the real clock's timer
// service (one thread for the rest of the process) and the shared executor's idle threads
// (kept 30 s for reuse; the check ends them first, so the executor threads it counts are the
// ones still running a task).
//
// Linked into every concurrency-labelled test executable, where a GoogleTest listener runs
// Begin before each test and End after it (thread_leak_listener.cpp). Counting threads is
// OS-specific: on Linux they are the entries of /proc/self/task; elsewhere the check does
// nothing.

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace nyx::threadleak {

// The ids of this process's threads now; nullopt where they cannot be listed.
std::optional<std::vector<int>> ThreadIds();

class Checker {
 public:
  // Notes the threads that run now (after ending the shared executor's idle ones).
  void Begin();
  // Waits up to `patience` for the count to come back to Begin's, ending idle executor threads
  // as they become idle. Empty when it does (or when threads cannot be counted); otherwise a
  // description of the surplus: how many, and the new threads' ids and names.
  std::string End(Duration patience);

 private:
  // The threads that count now, and their ids.
  std::optional<std::vector<int>> Counted(size_t& count) const;

  bool active_ = false;
  size_t count_ = 0;
  std::vector<int> ids_;
};

}  // namespace nyx::threadleak
