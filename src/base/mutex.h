#pragma once
// Mutexes that carry clang's thread-safety attributes (see thread_annotations.h), with their
// scoped locks and a condition variable that waits on them. Under g++ they are std::mutex,
// std::shared_mutex and std::condition_variable with nothing added.
//
//   Mutex mu_;
//   std::deque<Item> items_ NYX_GUARDED_BY(mu_);
//   CondVar cv_;
//
//   MutexLock lock(mu_);
//   while (items_.empty()) cv_.Wait(lock);
//
// A predicate lambda does not inherit the caller's lock in the analysis: write the wait as a
// loop, as above, or give the lambda NYX_REQUIRES(mu_):
//
//   cv_.Wait(lock, [this]() NYX_REQUIRES(mu_) { return !items_.empty(); });

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace nyx {

class NYX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NYX_ACQUIRE() { mu_.lock(); }
  void unlock() NYX_RELEASE() { mu_.unlock(); }
  bool try_lock() NYX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock (where it cannot see so itself).
  void AssertHeld() const NYX_ASSERT_CAPABILITY(this) {}

  // The std::mutex underneath, for what needs one (std::condition_variable).
  std::mutex& native() NYX_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class NYX_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() NYX_ACQUIRE() { mu_.lock(); }
  void unlock() NYX_RELEASE() { mu_.unlock(); }
  bool try_lock() NYX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() NYX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() NYX_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() NYX_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void AssertHeld() const NYX_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const NYX_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock let a scope drop it around a blocking call.
class NYX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NYX_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() NYX_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NYX_RELEASE() { lock_.unlock(); }
  void Lock() NYX_ACQUIRE() { lock_.lock(); }

  // The std::unique_lock underneath (for CondVar).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class NYX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) NYX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() NYX_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class NYX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) NYX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() NYX_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable whose waits take a MutexLock. The lock is released while waiting and
// held again when a wait returns, as the analysis assumes it is throughout. The forms with a
// predicate run it with the lock held: give it NYX_REQUIRES(mu).
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.native()); }
  template <class Pred>
  void Wait(MutexLock& lock, Pred pred) {
    cv_.wait(lock.native(), std::move(pred));
  }
  // False when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d) {
    return cv_.wait_for(lock.native(), d) == std::cv_status::no_timeout;
  }
  // Waits until pred() holds or d has passed; returns pred().
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(lock.native(), d, std::move(pred));
  }
  template <class ClockT, class Dur>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<ClockT, Dur> t) {
    return cv_.wait_until(lock.native(), t) == std::cv_status::no_timeout;
  }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A condition variable whose waits can also end when a Context is done. The predicate runs
// with the lock held: give it NYX_REQUIRES(mu), as in
//
//   bool ok = cv_.Wait(lock, ctx, [this]() NYX_REQUIRES(mu_) { return ready_; });
//
// It is built on the context's own done callback and a plain condition variable, not on
// std::condition_variable_any's stop_token waits: with the Windows toolchain's thread library
// those can miss the wake-up that ends them and wait forever.
class StoppableCondVar {
 public:
  StoppableCondVar() = default;
  StoppableCondVar(const StoppableCondVar&) = delete;
  StoppableCondVar& operator=(const StoppableCondVar&) = delete;

  void Wait(MutexLock& lock) { SleepOnce(lock.native(), nullptr); }
  // Waits until pred() holds or ctx is done; returns pred() (false: ctx ended the wait first).
  template <class Pred>
  bool Wait(MutexLock& lock, const Context& ctx, Pred pred) {
    return Wait(lock.native(), ctx, std::move(pred));
  }
  // The same on a plain std::mutex (for code outside the analysis, such as test doubles). The
  // analysis cannot see that the lock is held here, as with std::condition_variable's waits.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) NYX_NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) return true;
    if (ctx.Done()) return false;
    const std::unique_ptr<Context::Registration> wake = WakeOnDone(ctx);
    while (!pred()) {
      if (!SleepOnce(lock, &ctx)) return pred();
    }
    return true;
  }
  void NotifyOne() noexcept;
  void NotifyAll() noexcept;

 private:
  std::unique_ptr<Context::Registration> WakeOnDone(const Context& ctx);
  // Releases the caller's lock and sleeps until notified (or ctx is done), then holds the lock
  // again. False, without sleeping, when ctx is already done. Our own mutex is held from the
  // check of ctx until the sleep starts, and every notification takes it, so a wake-up given
  // after the caller's last look at its state cannot be missed.
  bool SleepOnce(std::unique_lock<std::mutex>& lock, const Context* ctx);

  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace nyx
