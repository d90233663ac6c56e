#pragma once
// Closable queues (monitors): BoundedQueue<T> blocks producers while full, UnboundedQueue<T>
// never does. Both block consumers while empty. Close() wakes everyone: Push then fails, and
// Pop drains what is left before it reports the end.
//
// A loop that waits for "whichever input comes first" owns one such queue as its inbox and
// has every input push into it.

#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace nyx {
namespace queue_detail {

template <class T>
class ClosableQueue {
 public:
  explicit ClosableQueue(size_t capacity) : cap_(capacity) {
    if (cap_ == 0) Fatal("queue capacity must be at least 1");
  }
  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;

  // Waits for room. False (v dropped) if the queue is or gets closed.
  bool Push(T v) { return Push(std::move(v), Context()); }
  // Waits for room or until ctx is done. False (v dropped) if closed or ctx ended the wait.
  bool Push(T v, const Context& ctx) NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!cv_.Wait(lock, ctx,
                  [this]() NYX_REQUIRES(mu_) { return closed_ || items_.size() < cap_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.NotifyAll();
    return true;
  }
  // Adds v if there is room and the queue is open (else v is dropped); never waits.
  bool TryPush(T v) NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    cv_.NotifyAll();
    return true;
  }

  // The oldest item; waits while the queue is empty and open. Empty once closed and drained.
  std::optional<T> Pop() { return Pop(Context()); }
  // As Pop, but also empty when ctx ends the wait (check ctx.Done() to tell the two apart).
  std::optional<T> Pop(const Context& ctx) NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!cv_.Wait(lock, ctx,
                  [this]() NYX_REQUIRES(mu_) { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return TakeLocked();
  }
  // The oldest item, if any; never waits.
  std::optional<T> TryPop() NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return TakeLocked();
  }

  // Refuses further pushes and wakes every waiter. Items already queued stay poppable.
  void Close() NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }
  bool Closed() const NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() NYX_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    cv_.NotifyAll();  // room for a producer
    return v;
  }

  const size_t cap_;
  mutable Mutex mu_;
  // One condition for both sides: producers and consumers rarely wait at the same time (the
  // queue cannot be both full and empty); a done context ends a wait.
  StoppableCondVar cv_;
  std::deque<T> items_ NYX_GUARDED_BY(mu_);
  bool closed_ NYX_GUARDED_BY(mu_) = false;
};

}  // namespace queue_detail

// A closable queue holding at most `capacity` items (at least 1).
template <class T>
class BoundedQueue : public queue_detail::ClosableQueue<T> {
 public:
  explicit BoundedQueue(size_t capacity) : queue_detail::ClosableQueue<T>(capacity) {}
};

// A closable queue without a limit: Push never waits.
template <class T>
class UnboundedQueue : public queue_detail::ClosableQueue<T> {
 public:
  UnboundedQueue() : queue_detail::ClosableQueue<T>(std::numeric_limits<size_t>::max()) {}
};

}  // namespace nyx
