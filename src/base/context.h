#pragma once
// Cancellation contexts: a tree of cancel signals with optional deadlines and done callbacks.
// A Context is a cheap copyable handle; Background() is never done.
//
// Cancelling a context cancels its children (never its parent). The first cause wins: a
// context cancelled after its deadline passed still reports kDeadlineExceeded, and a child
// done because its parent is reports the parent's error.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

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
  // Blocks until done. Waiting on Background (which is never done) is a programming error.
  void Wait() const;
  // The deadline (on the context's clock), if any.
  std::optional<MonoTime> Deadline() const;
  // Runs f once when the context is done (at once, on this thread, if it already is). The
  // returned handle unregisters f when destroyed or reset; after that f never starts. If f is
  // running on another thread at that moment, destroying the handle waits for it to return,
  // so the owner may then destroy what f touches. Destroying it from inside f does not wait.
  // Callbacks run on the thread that cancels the context (or advances its clock), outside the
  // context's locks; they must not block for long.
  class Registration;
  [[nodiscard]] std::unique_ptr<Registration> OnDone(std::function<void()> f) const;
  // A stop_token that is requested when the context is done (for std::stop_callback and
  // std::condition_variable_any). Background gives a token that can never be requested.
  std::stop_token StopToken() const;

  // Number of done callbacks registered and not yet run or unregistered (for tests).
  size_t PendingCallbacks() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend struct ContextFactory;
  std::shared_ptr<State> state_;  // null for Background
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  virtual ~Registration() = default;
};

// A child context and the function that cancels it (and its own children). Calling cancel
// more than once, or after the context is done, does nothing. Call it when the work is over:
// until then (or until every copy of ctx is gone) the parent keeps a registration for it.
struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const Context& parent);
// Done at the parent's deadline or after d on `clock`, whichever comes first.
CancelableContext WithTimeout(const Context& parent, Duration d, Clock& clock = RealClock());
CancelableContext WithDeadline(const Context& parent, MonoTime deadline, Clock& clock = RealClock());

}  // namespace nyx
