#include "base/mutex.h"

namespace nyx {

void StoppableCondVar::NotifyOne() noexcept {
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_one();
}

void StoppableCondVar::NotifyAll() noexcept {
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_all();
}

std::unique_ptr<Context::Registration> StoppableCondVar::WakeOnDone(const Context& ctx) {
  return ctx.OnDone([this] { NotifyAll(); });
}

bool StoppableCondVar::SleepOnce(std::unique_lock<std::mutex>& lock, const Context* ctx) {
  std::unique_lock<std::mutex> mine(mu_);
  if (ctx != nullptr && ctx->Done()) return false;
  lock.unlock();
  cv_.wait(mine);
  mine.unlock();  // never held while taking the caller's lock: notifiers take them the other way
  lock.lock();
  return true;
}

}  // namespace nyx
