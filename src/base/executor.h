#pragma once
// The shared executor for "on a task of its own" work. It keeps idle threads for reuse and
// grows on demand up to a cap; a burst beyond the cap queues (first in, first out) instead of
// spawning threads, and a blocked task never starves the rest while the cap is not reached: a
// task submitted when no thread is idle gets a new thread.
//
// A task must not throw; an escaping exception ends the process (std::terminate).

#include <cstddef>
#include <functional>

namespace nyx {

// Runs f on a task of its own (on the process-wide executor).
void Go(std::function<void()> f);

class Executor {
 public:
  // max_threads: the cap (at least 1); idle threads end after idle_ms without work.
  explicit Executor(size_t max_threads = 512, int idle_ms = 30000);
  // Runs the queued work (including work that running tasks submit meanwhile), waits for the
  // running tasks, then joins every thread. Must not be called from one of its own tasks.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Submit(std::function<void()> f);
  size_t Threads() const;      // current number of threads (for tests)
  size_t IdleThreads() const;  // threads waiting for work (for tests)
  // Ends the threads that are idle now, at once instead of after idle_ms, and joins them;
  // returns how many. For tests that count the process's threads: what is left runs a task.
  size_t ShedIdleThreads();

  // The process-wide executor. It is never destroyed: at exit some of its tasks may still be
  // blocked (in a read, in a wait on something that exit tore down), and joining them from a
  // static destructor would turn exit into a hang. Its threads simply end with the process.
  static Executor& Shared();

 private:
  struct State;
  State* state_;
};

}  // namespace nyx
