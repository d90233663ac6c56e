/*
 * Implements the bus handles over shared cores: a Bus owns a BusCore whose router thread moves
 * Deliveries from a bounded queue to subscription states, Client and Monitor wrap a ClientCore,
 * and publishers enqueue into the BusCore. Per-type subscriber lists are copy-on-write snapshots,
 * so the router delivers without holding topics_mu_. Shutdown runs Bus::Close, then BusCore::Close
 * (stop routing, drop the queue, join the router), then each ClientCore::Close. mu_, topics_mu_
 * and clients_mu_ separately guard the queue, the subscriptions and the client list.
 */
#include "util/eventbus/bus.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/executor.h"
#include "util/eventbus/core.h"

namespace nyx::eventbus {
namespace {

// Default sink: one line per message on standard error, printed by length since the view need not
// be null-terminated.
Logf StderrLogf() {
  return Logf([](const SourceLocation&, std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  });
}

const Context& DoneContext() {
  // Built once and cancelled at once, so zero clients and monitors can hand out an already-done
  // context.
  static const Context done = [] {
    CancelableContext c = WithCancel(Context::Background());
    c.cancel();
    return c.ctx;
  }();
  return done;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bus

Bus::Bus(BusOptions opts, Clock& clock)
    : core_(std::make_shared<detail::BusCore>(opts.logf ? std::move(opts.logf) : StderrLogf(),
                                              clock)) {
  core_->Start();
}

Bus::~Bus() { Close(); }

Client Bus::Client(std::string name) { return eventbus::Client(core_->NewClient(std::move(name))); }

void Bus::Close() { core_->Close(); }

// ---------------------------------------------------------------------------------------------
// Client and Monitor

const std::string& Client::Name() const {
  static const std::string empty;
  return core_ ? core_->name : empty;
}

Context Client::Done() const { return core_ ? core_->stop.ctx : DoneContext(); }

void Client::Close() const {
  if (core_) core_->Close();
}

Monitor Client::Monitor(std::function<void(eventbus::Client)> f) const {
  CancelableContext done = WithCancel(Context::Background());
  // The task owns copies of f, the client and the cancel function; cancelling after f returns is
  // what makes the Monitor done.
  Go([f = std::move(f), c = *this, finished = done.cancel] {
    f(c);
    finished();
  });
  return eventbus::Monitor(*this, done.ctx);
}

void Monitor::Close() const {
  if (!started_) return;
  client_.Close();
  // The client is closed first so that f, watching its Done, can return; only then can this wait
  // finish.
  done_.Wait();
}

Context Monitor::Done() const { return started_ ? done_ : DoneContext(); }

namespace detail {

// ---------------------------------------------------------------------------------------------
// BusCore: the router

BusCore::~BusCore() {
  // Bus::Close joins the router before the last reference can go.
  if (router_.joinable()) Fatal("eventbus: bus destroyed with its router running");
}

void BusCore::Start() {
  MutexLock lock(mu_);
  started_ = true;
  router_ = std::thread([this] { Route(); });
}

void BusCore::Close() {
  // Queued events are swapped out under the lock and destroyed on return, outside mu_.
  std::deque<Delivery> dropped;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    dropped.swap(queue_);
  }
  router_cv_.NotifyAll();
  room_cv_.NotifyAll();
  // After the join no further Deliver calls happen, so clients close with routing already over.
  if (router_.joinable()) router_.join();

  std::vector<std::shared_ptr<ClientCore>> clients;
  {
    MutexLock lock(clients_mu_);
    clients_closed_ = true;
    clients.swap(clients_);
  }
  // Closed outside clients_mu_ because each ClientCore::Close calls RemoveClient, which takes that
  // lock; the list was already swapped out, so RemoveClient finds nothing.
  for (const auto& c : clients) c->Close();
}

void BusCore::Route() {
  // Everything queued is taken at once (it still counts against the queue's room until it is
  // handed on), so each receiving client gets the batch with one lock and one wake-up.
  std::vector<Delivery> batch;
  std::vector<Fanout> fanout;
  MutexLock lock(mu_);
  for (;;) {
    // Tells Enqueue whether a notify is needed: true only while the router waits for work.
    router_idle_ = true;
    while (!stopping_ && queue_.empty()) router_cv_.Wait(lock);
    router_idle_ = false;
    if (stopping_) return;
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    in_flight_ = batch.size();
    lock.Unlock();

    RouteBatch(batch, fanout);
    batch.clear();  // the events' last references may go here, outside the lock

    lock.Lock();
    // The batch's room is released only here, so blocked publishers are woken after delivery
    // rather than when the queue was emptied.
    in_flight_ = 0;
    if (room_waiters_ > 0) room_cv_.NotifyAll();
  }
}

void BusCore::RouteBatch(const std::vector<Delivery>& batch, std::vector<Fanout>& fanout) {
  for (const Delivery& d : batch) {
    // Dropped when nobody subscribes to the type.
    std::shared_ptr<const StateList> subs = Subscribers(d.type);
    if (!subs) continue;
    for (const auto& s : *subs) {
      // Groups the batch per subscription state, keeping batch order within each group.
      auto it = std::find_if(fanout.begin(), fanout.end(),
                             [&s](const Fanout& f) { return f.state == s; });
      if (it == fanout.end()) it = fanout.insert(fanout.end(), Fanout{s, {}});
      it->events.push_back(&d);
    }
  }
  for (Fanout& f : fanout) {
    if (stopping_.load(std::memory_order_relaxed)) break;  // routing stops at once
    f.state->Deliver(f.events);
  }
  // Cleared but kept across batches by Route, so its storage is reused.
  fanout.clear();
}

void BusCore::Enqueue(Delivery d, const Context& stop) {
  MutexLock lock(mu_);
  // The wait ends on room, on the bus stopping, or on the publisher's stop context.
  if (!stopping_ && !HasRoomLocked()) {
    ++room_waiters_;
    const bool room = room_cv_.Wait(lock, stop, [this]() NYX_REQUIRES(mu_) {
      return stopping_ || HasRoomLocked();
    });
    --room_waiters_;
    if (!room) return;  // the publisher was closed
  }
  if (stopping_) return;
  queue_.push_back(std::move(d));
  // Read under the lock; the notify follows the unlock so the woken router can take mu_ at once.
  const bool wake = router_idle_;
  lock.Unlock();
  if (wake) router_cv_.NotifyOne();
}

std::shared_ptr<const BusCore::StateList> BusCore::Subscribers(const EventType* type) const {
  MutexLock lock(topics_mu_);
  auto it = topics_.find(type);
  // Returns a shared snapshot, so the caller may iterate it after the lock is gone, even if the
  // topic then changes.
  return it == topics_.end() ? nullptr : it->second;
}

bool BusCore::HasSubscribers(const EventType* type) const {
  MutexLock lock(topics_mu_);
  return topics_.contains(type);
}

void BusCore::AddTopic(const EventType* type, const std::shared_ptr<SubscribeState>& s) {
  std::shared_ptr<const StateList> old;  // released outside the lock
  MutexLock lock(topics_mu_);
  std::shared_ptr<const StateList>& slot = topics_[type];
  auto next = std::make_shared<StateList>();
  if (slot) {
    // Adding the same state twice changes nothing.
    if (std::find(slot->begin(), slot->end(), s) != slot->end()) return;
    *next = *slot;
  }
  next->push_back(s);
  // The pointer is replaced rather than the list edited, so snapshots the router holds stay
  // unchanged.
  old = std::exchange(slot, std::move(next));
}

void BusCore::RemoveTopic(const EventType* type, const SubscribeState* s) {
  std::shared_ptr<const StateList> old;  // released outside the lock
  MutexLock lock(topics_mu_);
  auto it = topics_.find(type);
  if (it == topics_.end()) return;
  auto next = std::make_shared<StateList>();
  for (const auto& e : *it->second) {
    if (e.get() != s) next->push_back(e);
  }
  // Removing the last state erases the type, so HasSubscribers turns false for it.
  if (next->empty()) {
    old = std::move(it->second);
    topics_.erase(it);
  } else {
    old = std::exchange(it->second, std::move(next));
  }
}

std::shared_ptr<ClientCore> BusCore::NewClient(std::string name) {
  auto c = std::make_shared<ClientCore>(std::move(name), shared_from_this());
  bool closed = false;
  {
    MutexLock lock(clients_mu_);
    closed = clients_closed_;
    if (!closed) clients_.push_back(c);
  }
  // Closed outside clients_mu_ since ClientCore::Close calls RemoveClient, which takes that lock.
  if (closed) c->Close();
  return c;
}

void BusCore::RemoveClient(const ClientCore* c) {
  std::shared_ptr<ClientCore> removed;  // released outside the lock
  MutexLock lock(clients_mu_);
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [c](const auto& e) { return e.get() == c; });
  if (it == clients_.end()) return;
  removed = std::move(*it);
  clients_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// ClientCore and publishers

void ClientCore::Close() {
  std::vector<std::shared_ptr<PublisherImpl>> closing_pubs;
  std::shared_ptr<SubscribeState> closing_sub;
  {
    MutexLock lock(mu);
    if (closed) return;
    closed = true;
    closing_pubs.swap(pubs);
    closing_sub = std::move(sub);
  }
  if (closing_sub) {
    closing_sub->Stop();
    for (const auto& s : closing_sub->Outputs()) s->Close();
  }
  for (const auto& p : closing_pubs) p->Close();
  // Cancelled last, so Client::Done signals only once the rest of Close has finished.
  stop.cancel();
  bus->RemoveClient(this);
}

void PublisherImpl::Publish(std::shared_ptr<const void> event) {
  client_->bus->Enqueue(Delivery{type_, std::move(event)}, stop_.ctx);
}

bool PublisherImpl::ShouldPublish() const { return client_->bus->HasSubscribers(type_); }

void PublisherImpl::Close() {
  // Cancelled before the lock so that a Publish blocked in Enqueue returns.
  stop_.cancel();
  std::shared_ptr<PublisherImpl> removed;  // released outside the lock
  MutexLock lock(client_->mu);
  auto& pubs = client_->pubs;
  auto it =
      std::find_if(pubs.begin(), pubs.end(), [this](const auto& p) { return p.get() == this; });
  if (it == pubs.end()) return;
  removed = std::move(*it);
  pubs.erase(it);
}

std::shared_ptr<PublisherCore> NewPublisher(const Client& c, const EventType& type,
                                            SourceLocation loc) {
  const std::shared_ptr<ClientCore>& client = ClientAccess::Core(c);
  if (!client) Fatal("cannot Publish on a closed client", loc);
  auto p = std::make_shared<PublisherImpl>(&type, client);
  MutexLock lock(client->mu);
  // Checked under client->mu so that a concurrent ClientCore::Close cannot swap pubs out between
  // the check and the push.
  if (client->closed) Fatal("cannot Publish on a closed client", loc);
  client->pubs.push_back(p);
  return p;
}

}  // namespace detail
}  // namespace nyx::eventbus
