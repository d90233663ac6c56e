#pragma once
// The event bus: an in-process publish/subscribe bus through which the engine's subsystems hand
// typed events to each other without calling each other.
//
//   eventbus::Bus bus({.logf = logf});
//   eventbus::Client mon = bus.Client("netmon");
//   eventbus::Client eng = bus.Client("userspaceEngine");
//   auto pub = eventbus::Publish<netmon::ChangeDelta>(mon);                    // publisher.h
//   auto sub = eventbus::SubscribeFunc<netmon::ChangeDelta>(                   // subscriber.h
//       eng, [self](const netmon::ChangeDelta& d) { self->LinkChange(d); });
//   pub.Publish(delta);
//
// Events are routed by their exact type (event_type.h) to every subscriber of that type, in any
// client. Delivery loses nothing while both ends are open and keeps each publisher's order.
// Each client handles its events one at a time, in the order the router took them, across all
// of its subscriptions: a callback never runs while another of the same client does. A slow
// subscriber delays only its own client: the router hands events to unbounded per-client
// queues. Publishers wait only while the router's own queue (16 events) is full.
//
// Threads: the bus owns its router thread; each client's events are handled by a task on the
// shared executor while that client has events queued. A handler busy for 5 s logs
// "subscriber for <type> is slow (<elapsed> elapsed)" every 5 s. Client::Close waits for a
// running callback at most 25 s; after that it logs "giving up on subscriber for <type> after
// <elapsed> at close" and returns. The abandoned call keeps what it touches alive (the event,
// the callback and its captures, the bus's own records) and belongs to the process-wide reaper
// (reaper.h) until it returns; so a callback that may block should itself capture shared
// ownership of what it uses.
//
// Handles (Client, Publisher, Subscriber, SubscriberFunc, Monitor) are cheap copies of one
// shared object; closing any copy closes it. Nothing closes on destruction except the Bus.
// All waits and timers go through the bus's Clock, which must outlive the bus.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace nyx::eventbus {

class Client;
class Monitor;

namespace detail {
class BusCore;
class ClientCore;
struct ClientAccess;
}  // namespace detail

struct BusOptions {
  // The bus's log function; each subscriber logs through it with its own prefix. Absent:
  // standard error.
  Logf logf;
};

// One bus per engine. Not copyable: its owner closes it (the destructor does too).
class Bus {
 public:
  // Creates the bus and starts its router thread.
  explicit Bus(BusOptions opts = {}, Clock& clock = RealClock());
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new client named `name` (for diagnostics). On a closed bus the client is already closed.
  eventbus::Client Client(std::string name);

  // Stops routing at once (events still in the router's queue are dropped), joins the router
  // thread, then closes every client. Must not be called from a callback of this bus (it would
  // wait for that callback until the give-up). A second call does nothing.
  void Close();

 private:
  std::shared_ptr<detail::BusCore> core_;
};

// One subsystem's attachment to the bus: the owner of its publishers and subscribers.
class Client {
 public:
  Client() = default;  // a zero client, which counts as closed

  const std::string& Name() const;
  // Done once Close has finished.
  Context Done() const;
  // In order: marks the client closed, stops its event handling (waiting for a running
  // callback at most 25 s), closes its subscribers (unregistering their types), closes its
  // publishers (a blocked Publish returns), then signals Done. A second call returns at once.
  // Must not be called from one of this client's own callbacks.
  void Close() const;

  // Runs f(*this) on a task of its own; the returned Monitor closes the client and waits for f.
  // f is expected to return once Done() is signalled.
  eventbus::Monitor Monitor(std::function<void(eventbus::Client)> f) const;

 private:
  friend class Bus;
  friend struct detail::ClientAccess;
  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

// A client's event loop started by Client::Monitor.
class Monitor {
 public:
  Monitor() = default;  // a zero Monitor: Done at once, Close does nothing

  // Closes the client, then waits until the loop has returned.
  void Close() const;
  // Done once the loop has returned.
  Context Done() const;

 private:
  friend class Client;
  Monitor(eventbus::Client client, Context done)
      : client_(std::move(client)), done_(std::move(done)), started_(true) {}
  eventbus::Client client_;
  Context done_;
  bool started_ = false;
};

}  // namespace nyx::eventbus
