#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/mutex.h"

namespace nyx {
namespace {

constexpr size_t kNotInHeap = SIZE_MAX;
// The longest single wait on a condition variable: far deadlines are waited for in slices, so
// no time point near the end of the clock's range is ever handed to the C library.
constexpr Duration kMaxWaitSlice = kHour;

// One timer, shared by its handle, its clock's heap and a run in progress. Guarded by the
// clock's mutex (the timer service's or the virtual clock's: not named here, so unchecked),
// except `f`, which never changes while the clock lives (runs read it unlocked).
struct TimerEntry {
  explicit TimerEntry(std::function<void()> fn) : f(std::move(fn)) {}

  std::function<void()> f;
  int64_t due = 0;   // monotonic nanoseconds
  uint64_t seq = 0;  // arming order: equal due times fire in this order
  size_t heap_index = kNotInHeap;
  // Real clock: the token of a run handed to the executor and not started yet (0: none).
  uint64_t dispatch = 0;
  int running = 0;               // runs in progress
  std::thread::id runner;        // virtual clock: the advancing thread while running
  CondVar idle;                  // notified when `running` drops to 0
};

// A binary min-heap of entries by (due, seq) that knows each entry's index, so a timer can be
// removed or re-armed in O(log n) and no stale entries pile up however often timers are reset.
class TimerHeap {
 public:
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  const std::shared_ptr<TimerEntry>& top() const { return v_.front(); }

  void Push(std::shared_ptr<TimerEntry> e) {
    e->heap_index = v_.size();
    v_.push_back(std::move(e));
    Up(v_.size() - 1);
  }

  std::shared_ptr<TimerEntry> Pop() { return Remove(v_.front().get()); }

  // Removes e (which must be in the heap) and returns the heap's reference to it.
  std::shared_ptr<TimerEntry> Remove(TimerEntry* e) {
    const size_t i = e->heap_index;
    const size_t last = v_.size() - 1;
    if (i != last) Swap(i, last);
    std::shared_ptr<TimerEntry> out = std::move(v_.back());
    v_.pop_back();
    out->heap_index = kNotInHeap;
    if (i < v_.size()) {
      Down(i);
      Up(i);
    }
    return out;
  }

  std::vector<std::shared_ptr<TimerEntry>> TakeAll() {
    for (auto& e : v_) e->heap_index = kNotInHeap;
    return std::exchange(v_, {});
  }

 private:
  static bool Less(const TimerEntry& a, const TimerEntry& b) {
    return a.due < b.due || (a.due == b.due && a.seq < b.seq);
  }
  void Swap(size_t i, size_t j) {
    std::swap(v_[i], v_[j]);
    v_[i]->heap_index = i;
    v_[j]->heap_index = j;
  }
  void Up(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Less(*v_[i], *v_[parent])) break;
      Swap(i, parent);
      i = parent;
    }
  }
  void Down(size_t i) {
    for (;;) {
      const size_t l = 2 * i + 1;
      const size_t r = l + 1;
      size_t m = i;
      if (l < v_.size() && Less(*v_[l], *v_[m])) m = l;
      if (r < v_.size() && Less(*v_[r], *v_[m])) m = r;
      if (m == i) break;
      Swap(i, m);
      i = m;
    }
  }

  std::vector<std::shared_ptr<TimerEntry>> v_;
};

// The due time of a timer armed at `now` for d: never in the past, saturated in the future.
int64_t DueAt(int64_t now, Duration d) {
  return (MonoTime(now) + std::max(d, Duration())).UnixNanoLike();
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// Real clock

// The handler running on this thread, to catch StopSync from inside it.
thread_local const TimerEntry* tls_running_handler = nullptr;

// The process-wide timer service: one thread waits for the earliest due time and hands due
// handlers to the shared executor.
class TimerService {
 public:
  TimerService() : thread_([this] { Loop(); }) {}

  // Stops and joins the thread. Timers pending then never fire.
  void Shutdown() NYX_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }

  bool Arm(const std::shared_ptr<TimerEntry>& e, Duration d) NYX_EXCLUDES(mu_) {
    bool woke = false;
    bool was_pending = false;
    {
      MutexLock lock(mu_);
      was_pending = CancelLocked(e.get());
      e->due = DueAt(SteadyNowNs(), d);
      e->seq = ++seq_;
      heap_.Push(e);
      woke = heap_.top() == e;
    }
    if (woke) wake_.NotifyOne();
    return was_pending;
  }

  bool Stop(TimerEntry* e) NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return CancelLocked(e);
  }

  void StopSync(TimerEntry* e) NYX_EXCLUDES(mu_) {
    if (tls_running_handler == e) Fatal("Timer::StopSync called from the timer's own handler");
    MutexLock lock(mu_);
    CancelLocked(e);
    while (e->running != 0) e->idle.Wait(lock);
  }

 private:
  // Takes e out of the heap, or cancels a run handed to the executor that has not started.
  // Returns whether either was the case. The caller still holds a reference to e.
  bool CancelLocked(TimerEntry* e) NYX_REQUIRES(mu_) {
    bool was = false;
    if (e->heap_index != kNotInHeap) {
      heap_.Remove(e);
      was = true;
    }
    if (e->dispatch != 0) {
      e->dispatch = 0;
      was = true;
    }
    return was;
  }

  void Loop() NYX_EXCLUDES(mu_) {
    std::vector<std::pair<std::shared_ptr<TimerEntry>, uint64_t>> due;
    MutexLock lock(mu_);
    while (!stopping_) {
      const int64_t now = SteadyNowNs();
      while (!heap_.empty() && heap_.top()->due <= now) {
        std::shared_ptr<TimerEntry> e = heap_.Pop();
        e->dispatch = ++dispatch_seq_;
        const uint64_t token = e->dispatch;
        due.emplace_back(std::move(e), token);
      }
      if (!due.empty()) {
        lock.Unlock();
        for (auto& [e, token] : due) {
          Go([this, e = std::move(e), token = token] { Run(e, token); });
        }
        due.clear();
        lock.Lock();
        continue;
      }
      if (heap_.empty()) {
        wake_.Wait(lock);
      } else {
        const Duration left = std::min(Duration(heap_.top()->due - now), kMaxWaitSlice);
        wake_.WaitFor(lock, left.chrono());
      }
    }
  }

  void Run(const std::shared_ptr<TimerEntry>& e, uint64_t token) NYX_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (e->dispatch != token) return;  // stopped or re-armed before it started
      e->dispatch = 0;
      ++e->running;
    }
    const TimerEntry* outer = tls_running_handler;
    tls_running_handler = e.get();
    e->f();
    tls_running_handler = outer;
    MutexLock lock(mu_);
    if (--e->running == 0) e->idle.NotifyAll();
  }

  Mutex mu_;
  CondVar wake_;
  TimerHeap heap_ NYX_GUARDED_BY(mu_);
  uint64_t seq_ NYX_GUARDED_BY(mu_) = 0;
  uint64_t dispatch_seq_ NYX_GUARDED_BY(mu_) = 0;
  bool stopping_ NYX_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once everything above is ready
};

std::atomic<bool> g_service_started{false};

TimerService& Service() {
  // The service object is never freed, so a timer touched by code still running during exit
  // (an executor task, another static's destructor) finds a valid, stopped service. Its thread
  // is owned by `stopper`, which stops and joins it at process exit.
  static TimerService* const service = [] {
    auto* s = new TimerService();
    g_service_started.store(true, std::memory_order_release);
    return s;
  }();
  struct Stopper {
    ~Stopper() { service->Shutdown(); }
  };
  static Stopper stopper;
  return *service;
}

class RealTimer final : public Timer {
 public:
  RealTimer(TimerService& service, std::shared_ptr<TimerEntry> e)
      : service_(service), e_(std::move(e)) {}
  bool Reset(Duration d) override { return service_.Arm(e_, d); }
  bool Stop() override { return service_.Stop(e_.get()); }
  void StopSync() override { service_.StopSync(e_.get()); }

 private:
  TimerService& service_;
  std::shared_ptr<TimerEntry> e_;
};

// A flag to wait on, set by a timer handler or a context's done callback.
struct Waiter {
  Mutex mu;
  CondVar cv;
  bool fired NYX_GUARDED_BY(mu) = false;
  bool canceled NYX_GUARDED_BY(mu) = false;

  void Set(bool Waiter::*flag) NYX_EXCLUDES(mu) {
    MutexLock lock(mu);
    this->*flag = true;
    cv.NotifyAll();
  }
};

class RealClockImpl final : public Clock {
 public:
  MonoTime Now() const override { return MonoTime(SteadyNowNs()); }

  Time WallNow() const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return Time::Unix(0, ns.count());
  }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    if (!f) Fatal("Clock::AfterFunc: empty handler");
    auto e = std::make_shared<TimerEntry>(std::move(f));
    TimerService& service = Service();
    service.Arm(e, d);
    return std::make_shared<RealTimer>(service, std::move(e));
  }

  // Waits on the calling thread itself; no timer needed.
  bool Sleep(Duration d, const Context& ctx) override {
    if (ctx.Done()) return false;
    if (d <= Duration()) return true;
    const MonoTime deadline = Now() + d;
    auto w = std::make_shared<Waiter>();
    auto reg = ctx.OnDone([w] { w->Set(&Waiter::canceled); });
    bool canceled = false;
    {
      MutexLock lock(w->mu);
      for (;;) {
        if (w->canceled) break;
        const Duration left = deadline - Now();
        if (left <= Duration()) break;
        w->cv.WaitFor(lock, std::min(left, kMaxWaitSlice).chrono());
      }
      canceled = w->canceled;
    }
    reg.reset();
    return !canceled;
  }
};

}  // namespace

bool Clock::Sleep(Duration d, const Context& ctx) {
  if (ctx.Done()) return false;
  if (d <= Duration()) return true;
  auto w = std::make_shared<Waiter>();
  std::shared_ptr<Timer> t = AfterFunc(d, [w] { w->Set(&Waiter::fired); });
  auto reg = ctx.OnDone([w] { w->Set(&Waiter::canceled); });
  bool fired = false;
  {
    MutexLock lock(w->mu);
    while (!w->fired && !w->canceled) w->cv.Wait(lock);
    fired = w->fired;
  }
  t->Stop();
  reg.reset();
  return fired;
}

void Clock::Sleep(Duration d) { Sleep(d, Context::Background()); }

Clock& RealClock() {
  static Clock& clock = *new RealClockImpl();  // never destroyed: usable until the very end
  return clock;
}

size_t RealClockServiceThreads() {
  return g_service_started.load(std::memory_order_acquire) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Virtual clock

namespace {

constexpr Duration kVirtualMonoStart = 1000 * kHour;

// VirtualClock's state, shared with its timers (which may outlive the clock).
struct VirtualCore {
  mutable Mutex mu;
  int64_t mono NYX_GUARDED_BY(mu) = kVirtualMonoStart.Nanoseconds();
  Time wall NYX_GUARDED_BY(mu);
  TimerHeap heap NYX_GUARDED_BY(mu);
  uint64_t seq NYX_GUARDED_BY(mu) = 0;
  bool closed NYX_GUARDED_BY(mu) = false;        // the clock is gone: arming does nothing
  std::thread::id advancing NYX_GUARDED_BY(mu);  // the thread inside Advance, if any
  Mutex advance_turn NYX_ACQUIRED_BEFORE(mu);    // one Advance at a time
};

class VirtualTimer final : public Timer {
 public:
  VirtualTimer(std::shared_ptr<VirtualCore> core, std::shared_ptr<TimerEntry> e)
      : core_(std::move(core)), e_(std::move(e)) {}

  bool Reset(Duration d) override NYX_EXCLUDES(core_->mu) {
    MutexLock lock(core_->mu);
    const bool was = Unlink();
    if (!core_->closed) {
      e_->due = DueAt(core_->mono, d);
      e_->seq = ++core_->seq;
      core_->heap.Push(e_);
    }
    return was;
  }

  bool Stop() override NYX_EXCLUDES(core_->mu) {
    MutexLock lock(core_->mu);
    return Unlink();
  }

  void StopSync() override NYX_EXCLUDES(core_->mu) {
    MutexLock lock(core_->mu);
    Unlink();
    // On the advancing thread the running handler is an outer frame of ours: do not wait.
    if (e_->running > 0 && e_->runner == std::this_thread::get_id()) return;
    while (e_->running != 0) e_->idle.Wait(lock);
  }

 private:
  bool Unlink() NYX_REQUIRES(core_->mu) {
    if (e_->heap_index == kNotInHeap) return false;
    core_->heap.Remove(e_.get());
    return true;
  }

  std::shared_ptr<VirtualCore> core_;
  std::shared_ptr<TimerEntry> e_;
};

}  // namespace

struct VirtualClock::State : VirtualCore {};

VirtualClock::VirtualClock(Time wall_start) : state_(std::make_shared<State>()) {
  state_->wall = wall_start;
}

VirtualClock::~VirtualClock() {
  std::vector<std::function<void()>> dropped;  // handlers die outside the lock
  MutexLock lock(state_->mu);
  state_->closed = true;
  // A handle may outlive the clock; the handler of a timer that can never fire goes now.
  for (auto& e : state_->heap.TakeAll()) dropped.push_back(std::move(e->f));
}

MonoTime VirtualClock::Now() const {
  MutexLock lock(state_->mu);
  return MonoTime(state_->mono);
}

Time VirtualClock::WallNow() const {
  MutexLock lock(state_->mu);
  return state_->wall;
}

std::shared_ptr<Timer> VirtualClock::AfterFunc(Duration d, std::function<void()> f) {
  if (!f) Fatal("Clock::AfterFunc: empty handler");
  auto t = std::make_shared<VirtualTimer>(state_, std::make_shared<TimerEntry>(std::move(f)));
  t->Reset(d);
  return t;
}

bool VirtualClock::Sleep(Duration d, const Context& ctx) { return Clock::Sleep(d, ctx); }

void VirtualClock::Advance(Duration d) {
  if (d < Duration()) Fatal("VirtualClock::Advance: negative duration " + d.String());
  State& s = *state_;
  const std::thread::id self = std::this_thread::get_id();
  {
    MutexLock lock(s.mu);
    if (s.advancing == self) Fatal("VirtualClock::Advance called from one of its timer handlers");
  }
  MutexLock turn(s.advance_turn);
  MutexLock lock(s.mu);
  s.advancing = self;
  const int64_t target = (MonoTime(s.mono) + d).UnixNanoLike();
  while (!s.heap.empty() && s.heap.top()->due <= target) {
    std::shared_ptr<TimerEntry> e = s.heap.Pop();
    if (e->due > s.mono) {
      s.wall = s.wall.Add(Duration(e->due - s.mono));
      s.mono = e->due;
    }
    ++e->running;
    e->runner = self;
    lock.Unlock();
    e->f();
    lock.Lock();
    if (--e->running == 0) {
      e->runner = std::thread::id();
      e->idle.NotifyAll();
    }
    // Our reference may be the last one (a dropped handle): free the handler outside the lock.
    lock.Unlock();
    e.reset();
    lock.Lock();
  }
  s.wall = s.wall.Add(Duration(target - s.mono));
  s.mono = target;
  s.advancing = std::thread::id();
}

void VirtualClock::JumpWall(Duration d) {
  MutexLock lock(state_->mu);
  state_->wall = state_->wall.Add(d);
}

size_t VirtualClock::PendingTimers() const {
  MutexLock lock(state_->mu);
  return state_->heap.size();
}

}  // namespace nyx
