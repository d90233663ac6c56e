#pragma once
// WaitGroup: waits for a collection of tasks to finish.
//
//   WaitGroup wg;
//   for (auto& p : peers) wg.Go([&p] { p.Probe(); });
//   wg.Wait();

#include <cstdint>
#include <functional>

#include "base/executor.h"
#include "base/mutex.h"

namespace nyx {

class Context;

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta (which may be negative) to the counter. A counter below zero is a programming
  // error and ends the process.
  void Add(int64_t delta = 1) NYX_EXCLUDES(mu_);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait() NYX_EXCLUDES(mu_);
  // Blocks until the counter is zero or ctx is done; true if the counter reached zero.
  bool Wait(const Context& ctx) NYX_EXCLUDES(mu_);
  // Adds one and runs f on `executor`, calling Done when f returns.
  void Go(std::function<void()> f, Executor& executor = Executor::Shared());

 private:
  Mutex mu_;
  StoppableCondVar cv_;
  int64_t n_ NYX_GUARDED_BY(mu_) = 0;
};

}  // namespace nyx
