#pragma once
// Publisher<T>: the sending end of event type T in one client.
//
//   auto pub = eventbus::Publish<health::Change>(client);
//   if (pub.ShouldPublish()) pub.Publish(BuildChange());

#include <memory>
#include <utility>

#include "base/source_location.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/event_type.h"

namespace nyx::eventbus {
namespace detail {

// The type-erased publisher behind Publisher<T>.
class PublisherCore {
 public:
  virtual ~PublisherCore() = default;
  // Hands the event to the router (see Publisher::Publish).
  virtual void Publish(std::shared_ptr<const void> event) = 0;
  virtual bool Closed() const = 0;
  virtual bool ShouldPublish() const = 0;
  virtual void Close() = 0;
};

// A publisher of `type` in client c. Ends the process with "cannot Publish on a closed client"
// (naming `loc`) when c is closed.
std::shared_ptr<PublisherCore> NewPublisher(const Client& c, const EventType& type,
                                            SourceLocation loc);

}  // namespace detail

template <class T>
class Publisher {
 public:
  Publisher() = default;  // a zero publisher, which counts as closed
  explicit Publisher(std::shared_ptr<detail::PublisherCore> core) : core_(std::move(core)) {}

  // Hands v to the bus's router: waits while the router's queue is full, until there is room
  // or the publisher is closed (then nothing is sent). On a closed publisher it returns at once.
  // Do not hold a lock that a subscriber of T needs while publishing.
  void Publish(const T& v) const {
    if (core_ && !core_->Closed()) core_->Publish(std::make_shared<const T>(v));
  }
  void Publish(T&& v) const {
    if (core_ && !core_->Closed()) core_->Publish(std::make_shared<const T>(std::move(v)));
  }

  // True when some client subscribes to T at this moment: lets a publisher skip building an
  // event that nobody would receive.
  bool ShouldPublish() const { return core_ && core_->ShouldPublish(); }

  // Closes the publisher (a blocked Publish returns) and removes it from its client. Harmless
  // when repeated.
  void Close() const {
    if (core_) core_->Close();
  }

 private:
  std::shared_ptr<detail::PublisherCore> core_;
};

// A new publisher of event type T in client c. Publishing on a closed client is a programming
// error: it ends the process with "cannot Publish on a closed client".
template <class T>
Publisher<T> Publish(const Client& c, SourceLocation loc = SourceLocation::current()) {
  return Publisher<T>(detail::NewPublisher(c, EventTypeOf<T>(), loc));
}

}  // namespace nyx::eventbus
