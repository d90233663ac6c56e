#pragma once
// The injectable clock: every "now", sleep and timer goes through a Clock, so tests of long
// rules run on a virtual clock in microseconds.

#include <functional>
#include <memory>

#include "base/time.h"

namespace nyx {

class Context;

// A one-shot timer made by Clock::AfterFunc. The handler runs on a task of its own (real clock)
// or on the thread that advances the virtual clock.
class Timer {
 public:
  virtual ~Timer() = default;
  // Re-arms the timer to fire after d. Returns true if it was still pending.
  virtual bool Reset(Duration d) = 0;
  // Stops the timer. Returns true if it was pending (the handler will not run). Never waits for
  // a running handler.
  virtual bool Stop() = 0;
  // Stops the timer and, if the handler is running, waits until it has returned. Must not be
  // called from the handler itself. For use in Close.
  virtual void StopSync() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;   // monotonic reading
  virtual Time WallNow() const = 0;   // wall reading
  // Runs f once, after d. A non-positive d fires as soon as possible.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  // Waits for d or until ctx is done. Returns false if ctx ended the wait.
  virtual bool Sleep(Duration d, const Context& ctx);
  // Waits for d (not cancellable; prefer the Context form).
  void Sleep(Duration d);
};

// The process's real clock (steady_clock and system_clock).
Clock& RealClock();

// A clock for tests. Time stands still until advanced; handlers of due timers run on the
// advancing thread, in due order, before Advance returns.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(Time wall_start = Time::Unix(1700000000, 0));
  ~VirtualClock() override;
  MonoTime Now() const override;
  Time WallNow() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;
  // Sleep on a virtual clock blocks until another thread advances past the deadline.
  bool Sleep(Duration d, const Context& ctx) override;

  // Moves monotonic and wall time forward by d, firing due timers.
  void Advance(Duration d);
  // Moves the wall time alone (forwards or backwards): a jump of the system clock.
  void JumpWall(Duration d);
  // Number of timers pending (for tests).
  size_t PendingTimers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nyx
