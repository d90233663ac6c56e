#pragma once
// The shared executor for "on a task of its own" work. It keeps idle threads for reuse and
// grows on demand up to a cap; a burst beyond the cap queues instead of spawning threads, and
// a blocked task never starves the rest while the cap is not reached.

#include <cstddef>
#include <functional>

namespace nyx {

// Runs f on a task of its own (on the process-wide executor).
void Go(std::function<void()> f);

class Executor {
 public:
  // max_threads: the cap; idle threads end after idle_ms without work.
  explicit Executor(size_t max_threads = 512, int idle_ms = 30000);
  ~Executor();  // waits for running tasks and queued work, then joins every thread
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Submit(std::function<void()> f);
  size_t Threads() const;  // current number of threads (for tests)

  static Executor& Shared();

 private:
  struct State;
  State* state_;
};

}  // namespace nyx
