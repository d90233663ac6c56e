#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace nyx {
namespace {

// One done callback. Its fields are guarded by the owning context's mutex (not named here, so
// unchecked).
struct Callback {
  enum class Stage { kPending, kRunning, kFinished, kRemoved };
  uint64_t id = 0;
  std::function<void()> f;
  Stage stage = Stage::kPending;
  std::thread::id runner;  // set while kRunning
};

}  // namespace

struct Context::State {
  // Set before the state is shared, never changed afterwards.
  Clock* clock = nullptr;
  std::optional<MonoTime> deadline;

  Mutex mu;
  CondVar done_cv;      // Wait/WaitFor
  CondVar callback_cv;  // a callback finished running
  std::atomic<bool> done{false};  // written under mu
  Error err;  // written once under mu, before `done` becomes true; read once `done` is seen
  std::stop_source stop;
  // The deadline timer, until done.
  std::shared_ptr<Timer> timer NYX_GUARDED_BY(mu);
  // Our callback on the parent, until done.
  std::unique_ptr<Registration> parent_reg NYX_GUARDED_BY(mu);
  uint64_t next_id NYX_GUARDED_BY(mu) = 0;
  // In registration order.
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks NYX_GUARDED_BY(mu);

  ~State() {
    // Dropped without being cancelled: free the clock's timer now rather than when it fires.
    // (parent_reg unregisters from the parent by itself.)
    if (timer) timer->Stop();
  }

  Error ErrNow() {
    return done.load(std::memory_order_acquire) ? err : Error();
  }

  void Cancel(Error cause) NYX_EXCLUDES(mu);
};

namespace {

class CallbackRegistration final : public Context::Registration {
 public:
  CallbackRegistration(std::shared_ptr<Context::State> state, std::shared_ptr<Callback> cb)
      : state_(std::move(state)), cb_(std::move(cb)) {}

  ~CallbackRegistration() override {
    std::function<void()> dropped;  // destroyed after the lock is released
    MutexLock lock(state_->mu);
    switch (cb_->stage) {
      case Callback::Stage::kPending:
        cb_->stage = Callback::Stage::kRemoved;
        state_->callbacks.erase(cb_->id);
        dropped = std::move(cb_->f);
        break;
      case Callback::Stage::kRunning:
        if (cb_->runner != std::this_thread::get_id()) {
          while (cb_->stage != Callback::Stage::kFinished) state_->callback_cv.Wait(lock);
        }
        break;
      case Callback::Stage::kFinished:
      case Callback::Stage::kRemoved:
        break;
    }
  }

 private:
  std::shared_ptr<Context::State> state_;
  std::shared_ptr<Callback> cb_;
};

}  // namespace

void Context::State::Cancel(Error cause) {
  std::vector<std::shared_ptr<Callback>> cbs;
  std::shared_ptr<Timer> t;
  std::unique_ptr<Registration> preg;
  {
    MutexLock lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = std::move(cause);
    done.store(true, std::memory_order_release);
    cbs.reserve(callbacks.size());
    for (auto& [id, cb] : callbacks) cbs.push_back(std::move(cb));
    callbacks.clear();
    t = std::move(timer);
    preg = std::move(parent_reg);
    done_cv.NotifyAll();
  }
  stop.request_stop();
  if (t) t->Stop();  // never waits, so this is safe from the timer's own handler
  for (auto& cb : cbs) {
    std::function<void()> f;
    {
      MutexLock lock(mu);
      if (cb->stage != Callback::Stage::kPending) continue;  // unregistered meanwhile
      cb->stage = Callback::Stage::kRunning;
      cb->runner = std::this_thread::get_id();
      f = std::move(cb->f);
    }
    f();
    f = nullptr;  // captures die before anyone waiting on the registration is released
    MutexLock lock(mu);
    cb->stage = Callback::Stage::kFinished;
    callback_cv.NotifyAll();
  }
  // Done: the parent no longer needs to tell us. When we are being cancelled by the parent's
  // own callback this runs inside it, which the registration handles without waiting.
  preg.reset();
}

// Builds the states behind WithCancel/WithDeadline (a friend of Context).
struct ContextFactory {
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }

  // Makes `child` follow `parent`: done (with the parent's error) when the parent is done.
  static void Attach(const std::shared_ptr<Context::State>& child, const Context& parent) {
    Context::State* p = parent.state_.get();
    if (p == nullptr) return;
    std::weak_ptr<Context::State> weak = child;
    // The raw parent pointer is safe: the callback only runs while the parent is cancelling.
    auto reg = parent.OnDone([weak, p] {
      if (auto c = weak.lock()) c->Cancel(p->ErrNow());
    });
    MutexLock lock(child->mu);
    if (!child->done.load(std::memory_order_relaxed)) {
      child->parent_reg = std::move(reg);
      return;
    }
    lock.Unlock();
    // Already done (perhaps by the parent, at once): `reg` unregisters as it goes.
  }

  static CancelableContext Finish(std::shared_ptr<Context::State> st) {
    std::weak_ptr<Context::State> weak = st;
    return CancelableContext{Make(std::move(st)), [weak] {
                               if (auto s = weak.lock()) s->Cancel(Error::Of(kCanceled));
                             }};
  }
};

Context::Context() = default;

bool Context::Done() const {
  return state_ != nullptr && state_->done.load(std::memory_order_acquire);
}

Error Context::Err() const { return state_ ? state_->ErrNow() : Error(); }

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    if (d > Duration()) std::this_thread::sleep_for(d.chrono());
    return false;
  }
  MutexLock lock(state_->mu);
  return state_->done_cv.WaitFor(lock, d.chrono(), [this] {
    return state_->done.load(std::memory_order_relaxed);
  });
}

void Context::Wait() const {
  if (!state_) Fatal("Context::Wait on Background, which is never done");
  MutexLock lock(state_->mu);
  while (!state_->done.load(std::memory_order_relaxed)) state_->done_cv.Wait(lock);
}

std::optional<MonoTime> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::unique_ptr<Context::Registration> Context::OnDone(std::function<void()> f) const {
  if (!state_) return std::make_unique<Registration>();  // never done: f never runs
  {
    MutexLock lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      auto cb = std::make_shared<Callback>();
      cb->id = state_->next_id++;
      cb->f = std::move(f);
      state_->callbacks.emplace(cb->id, cb);
      return std::make_unique<CallbackRegistration>(state_, std::move(cb));
    }
  }
  f();
  return std::make_unique<Registration>();
}

std::stop_token Context::StopToken() const {
  return state_ ? state_->stop.get_token() : std::stop_token();
}

size_t Context::PendingCallbacks() const {
  if (!state_) return 0;
  MutexLock lock(state_->mu);
  return state_->callbacks.size();
}

CancelableContext WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  if (const auto& p = ContextFactory::StateOf(parent)) {
    st->clock = p->clock;
    st->deadline = p->deadline;
  }
  ContextFactory::Attach(st, parent);
  return ContextFactory::Finish(std::move(st));
}

CancelableContext WithDeadline(const Context& parent, MonoTime deadline, Clock& clock) {
  if (const auto& p = ContextFactory::StateOf(parent);
      p && p->deadline && p->clock == &clock && *p->deadline <= deadline) {
    return WithCancel(parent);  // the parent's deadline comes first anyway
  }
  auto st = std::make_shared<Context::State>();
  st->clock = &clock;
  st->deadline = deadline;
  ContextFactory::Attach(st, parent);
  const Duration left = deadline - clock.Now();
  if (left <= Duration()) {
    st->Cancel(Error::Of(kDeadlineExceeded));
    return ContextFactory::Finish(std::move(st));
  }
  std::weak_ptr<Context::State> weak = st;
  std::shared_ptr<Timer> t = clock.AfterFunc(left, [weak] {
    if (auto s = weak.lock()) s->Cancel(Error::Of(kDeadlineExceeded));
  });
  {
    MutexLock lock(st->mu);
    if (!st->done.load(std::memory_order_relaxed)) st->timer = std::move(t);
  }
  if (t) t->Stop();  // done meanwhile (by the parent, or the timer already fired)
  return ContextFactory::Finish(std::move(st));
}

CancelableContext WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

}  // namespace nyx
