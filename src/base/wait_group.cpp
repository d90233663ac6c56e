#include "base/wait_group.h"

#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace nyx {

void WaitGroup::Add(int64_t delta) {
  MutexLock lock(mu_);
  n_ += delta;
  if (n_ < 0) Fatal("WaitGroup: negative counter");
  // Notify under the lock: once Wait sees zero its caller may destroy the group, so nothing
  // here may touch it after the lock is released.
  if (n_ == 0) cv_.NotifyAll();
}

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  while (n_ != 0) cv_.Wait(lock);
}

bool WaitGroup::Wait(const Context& ctx) {
  MutexLock lock(mu_);
  return cv_.Wait(lock, ctx, [this]() NYX_REQUIRES(mu_) { return n_ == 0; });
}

void WaitGroup::Go(std::function<void()> f, Executor& executor) {
  Add(1);
  executor.Submit([this, f = std::move(f)]() mutable {
    f();
    f = nullptr;  // the task's captures die before the group may be released
    Done();
  });
}

}  // namespace nyx
