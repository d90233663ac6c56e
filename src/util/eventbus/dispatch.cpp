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

  std::lock_guard lock(client->mu);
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
    std::lock_guard lock(client_->mu);
    if (!state_->CloseOutput(*this)) return;
    client_->bus->RemoveTopic(type, state_.get());
  }
  stop_.cancel();
}

// ---------------------------------------------------------------------------------------------
// SubscribeState

void SubscribeState::AddOutput(const std::shared_ptr<SubscriberImpl>& s, SourceLocation loc) {
  std::lock_guard lock(mu_);
  if (!outputs_.try_emplace(s->type, s).second) {
    Fatal(Sprintf("double subscription for event %s", s->type->name), loc);
  }
}

bool SubscribeState::CloseOutput(SubscriberImpl& s) {
  std::shared_ptr<SubscriberImpl> removed;  // released outside the lock
  std::lock_guard lock(mu_);
  if (s.closed) return false;
  s.closed = true;
  auto it = outputs_.find(s.type);
  if (it != outputs_.end() && it->second.get() == &s) {
    removed = std::move(it->second);
    outputs_.erase(it);
  }
  cv_.notify_all();  // a pull hand-off or a consumer waiting on s
  return true;
}

std::vector<std::shared_ptr<SubscriberImpl>> SubscribeState::Outputs() const {
  std::vector<std::shared_ptr<SubscriberImpl>> out;
  std::lock_guard lock(mu_);
  out.reserve(outputs_.size());
  for (const auto& [type, s] : outputs_) out.push_back(s);
  return out;
}

std::shared_ptr<const void> SubscribeState::Take(SubscriberImpl& s, const Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.StopToken(), [&s] { return s.offered != nullptr || s.closed; });
  if (!s.offered) return nullptr;
  std::shared_ptr<const void> e = std::move(s.offered);
  cv_.notify_all();
  return e;
}

void SubscribeState::Deliver(const std::vector<const Delivery*>& events) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (const Delivery* d : events) queue_.push_back(*d);
    start = !running_;
    running_ = true;
  }
  if (start) Go([self = shared_from_this()] { self->Drain(); });
}

void SubscribeState::Drain() {
  std::unique_lock lock(mu_);
  while (!stopped_ && !queue_.empty()) {
    Delivery d = std::move(queue_.front());
    queue_.pop_front();
    auto it = outputs_.find(d.type);
    if (it == outputs_.end()) {  // its subscriber closed after routing: drop it
      lock.unlock();
      d = {};
      lock.lock();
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
      lock.unlock();
      sub->fn(d.event.get());
      lock.lock();
    } else {
      // A pull subscriber: offer the event until the consumer takes it, the subscriber closes
      // or the client stops (then it is dropped).
      sub->offered = d.event;
      cv_.notify_all();
      cv_.wait(lock, [&] { return sub->offered == nullptr || sub->closed || stopped_; });
      sub->offered.reset();
    }

    dispatching_ = false;
    std::shared_ptr<SubscriberImpl> done_sub = std::move(current_sub_);
    std::shared_ptr<const void> done_event = std::move(current_event_);
    lock.unlock();
    done_sub.reset();  // user objects die outside the lock
    done_event.reset();
    sub.reset();
    d = {};
    lock.lock();
  }
  running_ = false;
  const uint64_t ticket = std::exchange(reaper_ticket_, 0);
  cv_.notify_all();
  lock.unlock();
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
    std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (slow_timer_) slow_timer_->Stop();
  slow_armed_ = false;
  cv_.notify_all();  // ends a pull hand-off
  dropped.swap(queue_);
  if (!running_) return;

  // Wait for the running handler, but not forever.
  std::shared_ptr<Timer> give_up = clock_.AfterFunc(kCloseGiveUpTimeout, [w = weak_from_this()] {
    if (auto s = w.lock()) s->OnGiveUp();
  });
  cv_.wait(lock, [this] { return !running_ || gave_up_; });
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
  lock.unlock();
  give_up->Stop();
  if (logf) logf("giving up on subscriber for %s after %v at close", name, elapsed);
}

void SubscribeState::OnGiveUp() {
  std::lock_guard lock(mu_);
  gave_up_ = true;
  cv_.notify_all();
}

}  // namespace nyx::eventbus::detail
