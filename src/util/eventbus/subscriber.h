#pragma once
// The receiving ends of event type T in one client:
//   Subscriber<T>      the consumer takes each event with Next();
//   SubscriberFunc<T>  the bus calls a function once per event.
//
// A client holds at most one subscriber per event type; a second one is a programming error
// that ends the process with "double subscription for event <type>". Each subscriber logs
// through the bus's log function with the prefix "<package> <file>:<line>: " naming the code
// that subscribed.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/source_location.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/event_type.h"

namespace nyx::eventbus {
namespace detail {

// The type-erased subscriber behind Subscriber<T> and SubscriberFunc<T>.
class SubscriberCore {
 public:
  virtual ~SubscriberCore() = default;
  // Pull subscribers: the next event handed over; null once closed or when ctx is done.
  virtual std::shared_ptr<const void> Next(const Context& ctx) = 0;
  virtual Context Done() const = 0;
  virtual void Close() = 0;
};

// A subscriber of `type` in client c: a pull subscriber when fn is empty, else one that calls fn
// with each event. Ends the process with "cannot <what> on a closed client" when c is closed.
std::shared_ptr<SubscriberCore> NewSubscriber(const Client& c, const EventType& type,
                                              std::function<void(const void*)> fn,
                                              const char* what, SourceLocation loc);

}  // namespace detail

template <class T>
class Subscriber {
 public:
  Subscriber() = default;  // a zero subscriber, which counts as closed
  explicit Subscriber(std::shared_ptr<detail::SubscriberCore> core) : core_(std::move(core)) {}

  // Waits for the next event of T that the client's dispatcher hands over, and takes it. Empty
  // once the subscriber is closed, or when ctx is done first. While nobody takes an event, the
  // client handles none of its other events either (and logs a "slow" line every 5 s).
  std::optional<T> Next(const Context& ctx = Context()) const {
    if (!core_) return std::nullopt;
    std::shared_ptr<const void> e = core_->Next(ctx);
    if (!e) return std::nullopt;
    return *static_cast<const T*>(e.get());
  }

  // Done once the subscriber is closed.
  Context Done() const { return core_ ? core_->Done() : Client().Done(); }

  // Closes the subscriber and unregisters T from its client and the bus. Harmless when repeated.
  void Close() const {
    if (core_) core_->Close();
  }

 private:
  std::shared_ptr<detail::SubscriberCore> core_;
};

template <class T>
class SubscriberFunc {
 public:
  SubscriberFunc() = default;  // a zero subscriber, which counts as closed
  explicit SubscriberFunc(std::shared_ptr<detail::SubscriberCore> core) : core_(std::move(core)) {}

  // Done once the subscriber is closed.
  Context Done() const { return core_ ? core_->Done() : Client().Done(); }

  // Closes the subscriber and unregisters T from its client and the bus; events not yet handed
  // to the callback are dropped. A call in progress is not waited for (Client::Close does wait).
  // Harmless when repeated.
  void Close() const {
    if (core_) core_->Close();
  }

 private:
  std::shared_ptr<detail::SubscriberCore> core_;
};

// A new pull subscriber of T in client c. On a closed client it ends the process with "cannot
// Subscribe on a closed client".
template <class T>
Subscriber<T> Subscribe(const Client& c, SourceLocation loc = SourceLocation::current()) {
  return Subscriber<T>(detail::NewSubscriber(c, EventTypeOf<T>(), nullptr, "Subscribe", loc));
}

// A new subscriber of T in client c that calls f once per event, on a task of the client's own
// (never two of the client's callbacks at once). On a closed client it ends the process with
// "cannot SubscribeFunc on a closed client".
template <class T>
SubscriberFunc<T> SubscribeFunc(const Client& c, std::function<void(const T&)> f,
                                SourceLocation loc = SourceLocation::current()) {
  if (!f) Fatal("SubscribeFunc: empty callback", loc);
  std::function<void(const void*)> fn = [f = std::move(f)](const void* e) {
    f(*static_cast<const T*>(e));
  };
  return SubscriberFunc<T>(
      detail::NewSubscriber(c, EventTypeOf<T>(), std::move(fn), "SubscribeFunc", loc));
}

}  // namespace nyx::eventbus
