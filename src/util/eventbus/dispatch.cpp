// Each client's dispatcher: handing its events to its subscribers one at a time, the "slow"
// lines, and the bounded wait at close.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/executor.h"
#include "base/fmt.h"
#include "util/eventbus/core.h"
#include "util/eventbus/reaper.h"

namespace nyx::eventbus::detail {
namespace {

// The package of a source file: the name of its directory ("netmon" for
// ".../src/net/netmon/netmon.cpp").
std::string_view PackageOf(std::string_view file) {
  const size_t slash = file.find_last_of("/\\");
  if (slash == std::string_view::npos) return {};
  file = file.substr(0, slash);
  const size_t prev = file.find_last_of("/\\");
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

// A call that Close gave up on: what it touches, kept alive by the reaper until it returns.
struct AbandonedCall {
  std::shared_ptr<SubscribeState> state;
  std::shared_ptr<SubscriberImpl> sub;
  std::shared_ptr<const void> event;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Subscribers

std::shared_ptr<SubscriberCore> NewSubscriber(const Client& c, const EventType& type,
                                              std::function<void(const void*)> fn,
                                              const char* what, SourceLocation loc) {
  const std::shared_ptr<ClientCore>& client = ClientAccess::Core(c);
  const auto closed_fatal = [&] { Fatal(Sprintf("cannot %s on a closed client", what), loc); };
  if (!client) closed_fatal();
  Logf logf = WithPrefix(client->bus->logf(),
                         Sprintf("%s %s:%d: ", PackageOf(loc.file), loc.base_name(), loc.line));

  MutexLock lock(client->mu);
  if (client->closed) closed_fatal();
  if (!client->sub) client->sub = std::make_shared<SubscribeState>(client->bus->clock());
  auto s = std::make_shared<SubscriberImpl>(&type, std::move(fn), std::move(logf), client,
                                            client->sub);
  client->sub->AddOutput(s, loc);
  client->bus->AddTopic(&type, client->sub);
  return s;
}

std::shared_ptr<const void> SubscriberImpl::Next(const Context& ctx) {
  return state_->Take(*this, ctx);
}

void SubscriberImpl::Close() {
  {
    // Under the client's mutex, so a new subscription of the same type cannot interleave.
    MutexLock lock(client_->mu);
    if (!state_->CloseOutput(*this)) return;
    client_->bus->RemoveTopic(type, state_.get());
  }
  stop_.cancel();
}

// ---------------------------------------------------------------------------------------------
// SubscribeState

void SubscribeState::AddOutput(const std::shared_ptr<SubscriberImpl>& s, SourceLocation loc) {
  MutexLock lock(mu_);
  if (!outputs_.try_emplace(s->type, s).second) {
    Fatal(Sprintf("double subscription for event %s", s->type->name), loc);
  }
}

bool SubscribeState::IsOpenLocked(const SubscriberImpl& s) const {
  auto it = outputs_.find(s.type);
  return it != outputs_.end() && it->second.get() == &s;
}

bool SubscribeState::CloseOutput(SubscriberImpl& s) {
  std::shared_ptr<SubscriberImpl> removed;  // released outside the lock
  MutexLock lock(mu_);
  auto it = outputs_.find(s.type);
  if (it == outputs_.end() || it->second.get() != &s) return false;
  removed = std::move(it->second);
  outputs_.erase(it);
  cv_.NotifyAll();  // a pull hand-off or a consumer waiting on s
  return true;
}

std::vector<std::shared_ptr<SubscriberImpl>> SubscribeState::Outputs() const {
  std::vector<std::shared_ptr<SubscriberImpl>> out;
  MutexLock lock(mu_);
  out.reserve(outputs_.size());
  for (const auto& [type, s] : outputs_) out.push_back(s);
  return out;
}

std::shared_ptr<const void> SubscribeState::Take(SubscriberImpl& s, const Context& ctx) {
  MutexLock lock(mu_);
  const auto offered_here = [this, &s]() NYX_REQUIRES(mu_) {
    return offered_to_ == &s && offered_ != nullptr;
  };
  cv_.Wait(lock, ctx,
           [&]() NYX_REQUIRES(mu_) { return offered_here() || !IsOpenLocked(s); });
  if (!offered_here()) return nullptr;
  std::shared_ptr<const void> e = std::move(offered_);
  cv_.NotifyAll();
  return e;
}

void SubscribeState::Deliver(const std::vector<const Delivery*>& events) {
  bool start = false;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    for (const Delivery* d : events) queue_.push_back(*d);
    start = !running_;
    running_ = true;
  }
  if (start) Go([self = shared_from_this()] { self->Drain(); });
}

void SubscribeState::Drain() {
  MutexLock lock(mu_);
  while (!stopped_ && !queue_.empty()) {
    Delivery d = std::move(queue_.front());
    queue_.pop_front();
    auto it = outputs_.find(d.type);
    if (it == outputs_.end()) {  // its subscriber closed after routing: drop it
      lock.Unlock();
      d = {};
      lock.Lock();
      continue;
    }
    std::shared_ptr<SubscriberImpl> sub = it->second;
    current_sub_ = sub;
    current_event_ = d.event;
    dispatching_ = true;
    start_ = clock_.Now();
    next_slow_ = start_ + kSlowSubscriberTimeout;
    ArmSlowTimerLocked();

    if (sub->fn) {
      lock.Unlock();
      sub->fn(d.event.get());
      lock.Lock();
    } else {
      // A pull subscriber: offer the event until the consumer takes it, the subscriber closes
      // or the client stops (then it is dropped).
      offered_to_ = sub.get();
      offered_ = d.event;
      cv_.NotifyAll();
      while (offered_ != nullptr && IsOpenLocked(*sub) && !stopped_) cv_.Wait(lock);
      offered_.reset();
      offered_to_ = nullptr;
    }

    dispatching_ = false;
    std::shared_ptr<SubscriberImpl> done_sub = std::move(current_sub_);
    std::shared_ptr<const void> done_event = std::move(current_event_);
    lock.Unlock();
    done_sub.reset();  // user objects die outside the lock
    done_event.reset();
    sub.reset();
    d = {};
    lock.Lock();
  }
  running_ = false;
  const uint64_t ticket = std::exchange(reaper_ticket_, 0);
  cv_.NotifyAll();
  lock.Unlock();
  // After a give-up the reaper owned this call; `self` in the task keeps us alive meanwhile.
  if (ticket != 0) Reaper::Shared().Release(ticket);
}

void SubscribeState::ArmSlowTimerLocked() {
  // A timer still armed from an earlier event fires early; OnSlowTimer then re-arms it for the
  // current event's due time.
  if (slow_armed_) return;
  slow_armed_ = true;
  if (slow_timer_) {
    slow_timer_->Reset(kSlowSubscriberTimeout);
  } else {
    slow_timer_ = clock_.AfterFunc(kSlowSubscriberTimeout,
                                   [w = weak_from_this()] {
                                     if (auto s = w.lock()) s->OnSlowTimer();
                                   });
  }
}

void SubscribeState::OnSlowTimer() {
  Logf logf;
  std::string name;
  Duration elapsed;
  {
    MutexLock lock(mu_);
    slow_armed_ = false;
    if (stopped_ || !dispatching_) return;
    const MonoTime now = clock_.Now();
    if (now >= next_slow_) {
      logf = current_sub_->logf;
      name = current_sub_->type->name;
      elapsed = now - start_;
      next_slow_ = now + kSlowSubscriberTimeout;
    }
    slow_timer_->Reset(next_slow_ - now);
    slow_armed_ = true;
  }
  if (logf) logf("subscriber for %s is slow (%v elapsed)", name, elapsed);
}

void SubscribeState::Stop() {
  std::deque<Delivery> dropped;  // released outside the lock
  MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (slow_timer_) slow_timer_->Stop();
  slow_armed_ = false;
  cv_.NotifyAll();  // ends a pull hand-off
  dropped.swap(queue_);
  if (!running_) return;

  // Wait for the running handler, but not forever.
  std::shared_ptr<Timer> give_up = clock_.AfterFunc(kCloseGiveUpTimeout, [w = weak_from_this()] {
    if (auto s = w.lock()) s->OnGiveUp();
  });
  while (running_ && !gave_up_) cv_.Wait(lock);
  Logf logf;
  std::string name;
  Duration elapsed;
  if (running_) {
    // The call goes on without us: the reaper owns what it touches until it returns (Drain
    // hands the ticket back).
    reaper_ticket_ = Reaper::Shared().Adopt(
        std::make_shared<AbandonedCall>(AbandonedCall{shared_from_this(), current_sub_,
                                                      current_event_}));
    if (dispatching_) {
      logf = current_sub_->logf;
      name = current_sub_->type->name;
      elapsed = clock_.Now() - start_;
    }
  }
  lock.Unlock();
  give_up->Stop();
  if (logf) logf("giving up on subscriber for %s after %v at close", name, elapsed);
}

void SubscribeState::OnGiveUp() {
  MutexLock lock(mu_);
  gave_up_ = true;
  cv_.NotifyAll();
}

}  // namespace nyx::eventbus::detail
