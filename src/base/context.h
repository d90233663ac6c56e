#pragma once
// Cancellation contexts: a tree of cancel signals with optional deadlines and done callbacks.
// A Context is a cheap copyable handle; Background() is never done.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace nyx {

// The errors a done context reports.
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  Context();  // Background: never done
  static Context Background() { return Context(); }

  bool Done() const;
  // nil while not done; an error of kind kCanceled or kDeadlineExceeded once done.
  Error Err() const;
  // Blocks until done or until d has passed on the real clock; true if done.
  bool WaitFor(Duration d) const;
  void Wait() const;
  // The deadline (on the context's clock), if any.
  std::optional<MonoTime> Deadline() const;
  // Runs f once when the context is done (at once, on this thread, if it already is). The
  // returned handle unregisters f when destroyed or reset; after that f never starts.
  class Registration;
  [[nodiscard]] std::unique_ptr<Registration> OnDone(std::function<void()> f) const;
  // A stop_token that is requested when the context is done.
  std::stop_token StopToken() const;

  struct State;
  std::shared_ptr<State> state_;  // null for Background
};

class Context::Registration {
 public:
  virtual ~Registration() = default;
};

// A child context and the function that cancels it (and its own children).
struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const Context& parent);
// Done at the parent's deadline or after d on `clock`, whichever comes first.
CancelableContext WithTimeout(const Context& parent, Duration d, Clock& clock = RealClock());
CancelableContext WithDeadline(const Context& parent, MonoTime deadline, Clock& clock = RealClock());

}  // namespace nyx
