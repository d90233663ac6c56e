#pragma once
// The injectable clock: every "now", sleep and timer goes through a Clock, so tests of long
// rules run on a virtual clock in microseconds.

#include <cstddef>
#include <functional>
#include <memory>

#include "base/time.h"

namespace nyx {

class Context;

// A one-shot timer made by Clock::AfterFunc. The handler runs on a task of its own (real clock)
// or on the thread that advances the virtual clock.
//
// "Pending" means armed and the handler not yet started. A pending timer fires even if every
// handle to it has been dropped (as Go's AfterFunc timers do); the clock keeps what it needs
// alive until then, and frees the handler once it has run. Stop it to cancel it. A handler
// should not own its own Timer handle (that is a cycle that outlives the timer's use).
class Timer {
 public:
  virtual ~Timer() = default;
  // Re-arms the timer to fire after d (from now). Returns true if it was still pending (the
  // earlier run is replaced). A handler that is already running is not affected: re-armed from
  // inside its own handler, the timer fires again later.
  virtual bool Reset(Duration d) = 0;
  // Stops the timer. Returns true if it was pending (the handler will not run). Never waits for
  // a running handler.
  virtual bool Stop() = 0;
  // Stops the timer and, if the handler is running, waits until it has returned; afterwards no
  // run of this timer is in progress or pending (unless re-armed meanwhile). For use in Close.
  // It may be called from another timer's handler. On the real clock, calling it from this
  // timer's own handler is a programming error (it would wait for itself) and ends the process.
  virtual void StopSync() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;   // monotonic reading
  virtual Time WallNow() const = 0;   // wall reading
  // Runs f once, after d. A non-positive d fires as soon as possible.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  // Waits for d or until ctx is done. Returns false if ctx ended the wait (or was already done);
  // a non-positive d returns at once. The default waits on an AfterFunc timer.
  virtual bool Sleep(Duration d, const Context& ctx);
  // Waits for d (not cancellable; prefer the Context form).
  void Sleep(Duration d);
};

// The process's real clock: Now from steady_clock, WallNow from system_clock. Its timers share
// one service thread (joined at process exit) that hands due handlers to the shared executor,
// so a slow handler never delays other timers.
Clock& RealClock();
// The threads of the real clock's timer service: 0 until its first timer is armed, then 1 for
// the rest of the process. For tests that count the process's threads.
size_t RealClockServiceThreads();

// A clock for tests. Time stands still until advanced; handlers of due timers run on the
// advancing thread, in due order (ties in the order they were armed), before Advance returns.
// All members are thread-safe: one thread may advance while others sleep or arm timers.
//
// The monotonic reading starts at an arbitrary non-zero value; the wall reading at wall_start.
// A timer armed with a non-positive duration fires on the next Advance (Advance(Duration())
// runs exactly the timers that are already due).
//
// StopSync on a virtual timer whose handler is running on the advancing thread waits for it,
// except when called on the advancing thread itself (from that handler or another one): then
// the handler is an outer frame of the caller and StopSync only stops the timer, without waiting.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(Time wall_start = Time::Unix(1700000000, 0));
  // Drops the pending timers: their handlers never run and are released now, even where a
  // handle outlives the clock (such a handle can no longer arm anything). Destroying the clock
  // while other threads still use it is a programming error.
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  MonoTime Now() const override;
  Time WallNow() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;
  // Sleep on a virtual clock blocks until another thread advances past the deadline (or ctx is
  // done). While it waits it counts as one pending timer.
  bool Sleep(Duration d, const Context& ctx) override;
  using Clock::Sleep;

  // Moves monotonic and wall time forward by d, firing due timers: time steps to each due time
  // in turn, so a handler sees Now() equal to its due time, and a timer armed by a handler for
  // within the window fires within this same Advance. Concurrent Advance calls take turns. A
  // negative d, or a call from a handler of this clock, is a programming error.
  void Advance(Duration d);
  // Moves the wall time alone (forwards or backwards): a jump of the system clock. Fires nothing.
  void JumpWall(Duration d);
  // Number of timers pending (for tests).
  size_t PendingTimers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nyx
