#pragma once
// The bus's internal records, shared by bus.cpp and dispatch.cpp. Not for use outside the
// package.
//
// Ownership: the Bus owns its BusCore and the router thread; BusCore lists the live clients;
// a ClientCore owns its publishers and its SubscribeState; a SubscribeState owns its outputs
// (one subscriber per event type). Closing breaks every cycle: Client::Close empties the
// client's records and Bus::Close closes every client.
//
// Locks, in the order they may nest: ClientCore::mu, then SubscribeState::mu_ or
// BusCore::topics_mu_. BusCore::mu_ (router queue) and BusCore::clients_mu_ are taken alone.
// No lock is held while a callback runs, while waiting for a hand-off, or while logging. What
// each lock guards is stated with NYX_GUARDED_BY, which the clang build checks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/source_location.h"
#include "base/time.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/event_type.h"
#include "util/eventbus/publisher.h"
#include "util/eventbus/subscriber.h"

namespace nyx::eventbus::detail {

// Published events that wait in the router; a further Publish waits.
inline constexpr size_t kRouterQueueSize = 16;
// A handler busy this long logs a "slow" line, and again after each further period.
inline constexpr Duration kSlowSubscriberTimeout = 5 * kSecond;
// Client::Close waits this long for a running callback before it gives up on it.
inline constexpr Duration kCloseGiveUpTimeout = 25 * kSecond;

// One published event on its way; the event is shared by every client that receives it.
struct Delivery {
  const EventType* type = nullptr;
  std::shared_ptr<const void> event;
};

class SubscribeState;
class SubscriberImpl;
class PublisherImpl;

struct ClientAccess {
  static const std::shared_ptr<ClientCore>& Core(const Client& c) { return c.core_; }
};

class BusCore : public std::enable_shared_from_this<BusCore> {
 public:
  BusCore(Logf logf, Clock& clock) : logf_(std::move(logf)), clock_(clock) {}
  ~BusCore();
  BusCore(const BusCore&) = delete;
  BusCore& operator=(const BusCore&) = delete;

  void Start() NYX_EXCLUDES(mu_);
  void Close() NYX_EXCLUDES(mu_, clients_mu_);

  const Logf& logf() const { return logf_; }
  Clock& clock() const { return clock_; }

  // A new client, registered; already closed when the bus is.
  std::shared_ptr<ClientCore> NewClient(std::string name) NYX_EXCLUDES(clients_mu_);
  void RemoveClient(const ClientCore* c) NYX_EXCLUDES(clients_mu_);

  // Waits for room in the router's queue, then appends d. Returns without sending when `stop`
  // is done first or the bus is closed.
  void Enqueue(Delivery d, const Context& stop) NYX_EXCLUDES(mu_);

  bool HasSubscribers(const EventType* type) const NYX_EXCLUDES(topics_mu_);
  void AddTopic(const EventType* type, const std::shared_ptr<SubscribeState>& s)
      NYX_EXCLUDES(topics_mu_);
  void RemoveTopic(const EventType* type, const SubscribeState* s) NYX_EXCLUDES(topics_mu_);

 private:
  using StateList = std::vector<std::shared_ptr<SubscribeState>>;

  // Receivers of one batch of events: each state with its events in order.
  struct Fanout {
    std::shared_ptr<SubscribeState> state;
    std::vector<const Delivery*> events;
  };

  void Route() NYX_EXCLUDES(mu_);
  void RouteBatch(const std::vector<Delivery>& batch, std::vector<Fanout>& fanout)
      NYX_EXCLUDES(mu_);
  std::shared_ptr<const StateList> Subscribers(const EventType* type) const
      NYX_EXCLUDES(topics_mu_);
  bool HasRoomLocked() const NYX_REQUIRES(mu_) {
    return queue_.size() + in_flight_ < kRouterQueueSize;
  }

  const Logf logf_;
  Clock& clock_;
  // Started by Start, joined by Close; not under mu_, which the router itself takes.
  std::thread router_;

  Mutex mu_;
  CondVar router_cv_;           // the router waits for events
  StoppableCondVar room_cv_;    // publishers wait for room
  std::deque<Delivery> queue_ NYX_GUARDED_BY(mu_);
  size_t in_flight_ NYX_GUARDED_BY(mu_) = 0;  // taken by the router, not yet handed to every client
  size_t room_waiters_ NYX_GUARDED_BY(mu_) = 0;
  bool router_idle_ NYX_GUARDED_BY(mu_) = false;
  // Written under mu_; the router also reads it without the lock, between deliveries.
  std::atomic<bool> stopping_{false};
  bool started_ NYX_GUARDED_BY(mu_) = false;
  bool closed_ NYX_GUARDED_BY(mu_) = false;

  // Copy on write: the router takes a snapshot under the lock and routes without it.
  mutable Mutex topics_mu_;
  std::unordered_map<const EventType*, std::shared_ptr<const StateList>> topics_
      NYX_GUARDED_BY(topics_mu_);

  Mutex clients_mu_;
  std::vector<std::shared_ptr<ClientCore>> clients_ NYX_GUARDED_BY(clients_mu_);
  bool clients_closed_ NYX_GUARDED_BY(clients_mu_) = false;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(std::string n, std::shared_ptr<BusCore> b)
      : name(std::move(n)), bus(std::move(b)), stop(WithCancel(Context::Background())) {}

  void Close() NYX_EXCLUDES(mu);

  const std::string name;
  const std::shared_ptr<BusCore> bus;
  const CancelableContext stop;

  Mutex mu;
  bool closed NYX_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<PublisherImpl>> pubs NYX_GUARDED_BY(mu);
  std::shared_ptr<SubscribeState> sub NYX_GUARDED_BY(mu);  // created by the first subscription
};

class PublisherImpl final : public PublisherCore {
 public:
  PublisherImpl(const EventType* type, std::shared_ptr<ClientCore> client)
      : type_(type), client_(std::move(client)), stop_(WithCancel(Context::Background())) {}

  void Publish(std::shared_ptr<const void> event) override;
  bool Closed() const override { return stop_.ctx.Done(); }
  bool ShouldPublish() const override;
  void Close() override;

 private:
  const EventType* const type_;
  const std::shared_ptr<ClientCore> client_;
  const CancelableContext stop_;
};

class SubscriberImpl final : public SubscriberCore {
 public:
  SubscriberImpl(const EventType* t, std::function<void(const void*)> f, Logf l,
                 std::shared_ptr<ClientCore> client, std::shared_ptr<SubscribeState> state)
      : type(t),
        fn(std::move(f)),
        logf(std::move(l)),
        client_(std::move(client)),
        state_(std::move(state)),
        stop_(WithCancel(Context::Background())) {}

  std::shared_ptr<const void> Next(const Context& ctx) override;
  Context Done() const override { return stop_.ctx; }
  void Close() override;

  const EventType* const type;
  const std::function<void(const void*)> fn;  // empty for a pull subscriber
  const Logf logf;

 private:
  const std::shared_ptr<ClientCore> client_;
  const std::shared_ptr<SubscribeState> state_;
  const CancelableContext stop_;
};

// One client's dispatcher: its queue of delivered events, handled one at a time in order by a
// drain task on the shared executor that runs while the queue is not empty.
class SubscribeState : public std::enable_shared_from_this<SubscribeState> {
 public:
  explicit SubscribeState(Clock& clock) : clock_(clock) {}

  // From the router: queues the events (unbounded), in order, and starts the drain task if it
  // is not running.
  void Deliver(const std::vector<const Delivery*>& events) NYX_EXCLUDES(mu_);
  // Stops handling events and waits for a running handler: a pull hand-off ends at once, a
  // callback is waited for at most kCloseGiveUpTimeout, then handed to the reaper.
  void Stop() NYX_EXCLUDES(mu_);

  // Under the client's mutex. A second subscriber of one type ends the process.
  void AddOutput(const std::shared_ptr<SubscriberImpl>& s, SourceLocation loc) NYX_EXCLUDES(mu_);
  // Marks s closed, removes it and wakes its waits; false if it was closed already.
  bool CloseOutput(SubscriberImpl& s) NYX_EXCLUDES(mu_);
  std::vector<std::shared_ptr<SubscriberImpl>> Outputs() const NYX_EXCLUDES(mu_);

  // A pull consumer takes the event offered to s.
  std::shared_ptr<const void> Take(SubscriberImpl& s, const Context& ctx) NYX_EXCLUDES(mu_);

 private:
  void Drain() NYX_EXCLUDES(mu_);
  void ArmSlowTimerLocked() NYX_REQUIRES(mu_);
  void OnSlowTimer() NYX_EXCLUDES(mu_);
  void OnGiveUp() NYX_EXCLUDES(mu_);
  // s is still one of the outputs: added by AddOutput and not yet closed.
  bool IsOpenLocked(const SubscriberImpl& s) const NYX_REQUIRES(mu_);

  Clock& clock_;

  mutable Mutex mu_;
  StoppableCondVar cv_;  // hand-offs, the end of the drain, the give-up
  std::deque<Delivery> queue_ NYX_GUARDED_BY(mu_);
  std::unordered_map<const EventType*, std::shared_ptr<SubscriberImpl>> outputs_
      NYX_GUARDED_BY(mu_);
  bool running_ NYX_GUARDED_BY(mu_) = false;  // a drain task is scheduled or running
  bool stopped_ NYX_GUARDED_BY(mu_) = false;
  bool gave_up_ NYX_GUARDED_BY(mu_) = false;
  uint64_t reaper_ticket_ NYX_GUARDED_BY(mu_) = 0;  // the running call belongs to the reaper

  // The event being handled.
  bool dispatching_ NYX_GUARDED_BY(mu_) = false;
  std::shared_ptr<SubscriberImpl> current_sub_ NYX_GUARDED_BY(mu_);
  std::shared_ptr<const void> current_event_ NYX_GUARDED_BY(mu_);
  MonoTime start_ NYX_GUARDED_BY(mu_);
  MonoTime next_slow_ NYX_GUARDED_BY(mu_);  // when the next "slow" line is due
  // A pull hand-off: the event offered to the pull subscriber `offered_to_` until its consumer
  // takes it (one at a time, as events are handled one at a time).
  const SubscriberImpl* offered_to_ NYX_GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<const void> offered_ NYX_GUARDED_BY(mu_);

  // Armed while a handler runs; one timer for the client's whole life.
  std::shared_ptr<Timer> slow_timer_ NYX_GUARDED_BY(mu_);
  bool slow_armed_ NYX_GUARDED_BY(mu_) = false;
};

}  // namespace nyx::eventbus::detail
