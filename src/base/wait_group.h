#pragma once
// WaitGroup: waits for a collection of tasks to finish.
//
//   WaitGroup wg;
//   for (auto& p : peers) wg.Go([&p] { p.Probe(); });
//   wg.Wait();

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/executor.h"

namespace nyx {

class Context;

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta (which may be negative) to the counter. A counter below zero is a programming
  // error and ends the process.
  void Add(int64_t delta = 1);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  // Blocks until the counter is zero or ctx is done; true if the counter reached zero.
  bool Wait(const Context& ctx);
  // Adds one and runs f on `executor`, calling Done when f returns.
  void Go(std::function<void()> f, Executor& executor = Executor::Shared());

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t n_ = 0;
};

}  // namespace nyx
