/*
 * Keeps abandoned callback calls alive in a ticket-keyed map guarded by mu_: Adopt stores one
 * under a fresh ticket, Release drops it and wakes Wait once the map is empty, and Pending reports
 * how many remain.
 */
#include "util/eventbus/reaper.h"

#include <utility>

namespace nyx::eventbus {

Reaper& Reaper::Shared() {
  static Reaper* const reaper = new Reaper();  // deliberately leaked: see the header
  return *reaper;
}

uint64_t Reaper::Adopt(std::shared_ptr<const void> call) {
  MutexLock lock(mu_);
  // Pre-incrementing from 0 makes the first ticket 1, so 0 is never handed out.
  const uint64_t ticket = ++next_;
  calls_.emplace(ticket, std::move(call));
  return ticket;
}

void Reaper::Release(uint64_t ticket) {
  std::shared_ptr<const void> call;  // released outside the lock
  MutexLock lock(mu_);
  auto it = calls_.find(ticket);
  if (it == calls_.end()) return;
  call = std::move(it->second);
  calls_.erase(it);
  if (calls_.empty()) idle_.NotifyAll();
}

size_t Reaper::Pending() const {
  MutexLock lock(mu_);
  return calls_.size();
}

bool Reaper::Wait(const Context& ctx) {
  MutexLock lock(mu_);
  return idle_.Wait(lock, ctx,
                    [this]() NYX_REQUIRES(mu_) { return calls_.empty(); });
}

}  // namespace nyx::eventbus
