#include "base/executor.h"

#include <chrono>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace nyx {

// Workers wait on `work_cv` while idle. A submitter that finds an idle worker hands it a wake-up
// (idle -> wakeups) instead of just notifying, so two quick submissions never count the same
// idle worker twice: every queued task either has a worker promised to it or gets a new one.
// ShedIdleThreads likewise turns idle workers into sheds (idle -> shed), each a worker that is
// to leave. Invariant: idle + wakeups + shed == the number of workers inside the wait.
struct Executor::State {
  size_t max_threads;  // these two are set before any worker starts
  std::chrono::milliseconds idle_timeout;

  mutable Mutex mu;
  CondVar work_cv;
  CondVar exit_cv;  // notified whenever a worker leaves its loop
  std::deque<std::function<void()>> queue NYX_GUARDED_BY(mu);
  std::list<std::thread> live NYX_GUARDED_BY(mu);  // one entry per worker still in its loop
  // Workers that left their loop; joined by Submit, ShedIdleThreads or ~Executor.
  std::vector<std::thread> dead NYX_GUARDED_BY(mu);
  size_t idle NYX_GUARDED_BY(mu) = 0;
  size_t wakeups NYX_GUARDED_BY(mu) = 0;
  size_t shed NYX_GUARDED_BY(mu) = 0;
  bool stopping NYX_GUARDED_BY(mu) = false;

  void SpawnLocked() NYX_REQUIRES(mu);
  void Worker(std::list<std::thread>::iterator self) NYX_EXCLUDES(mu);
};

void Executor::State::SpawnLocked() {
  auto it = live.emplace(live.end());
  try {
    // The worker takes `mu` before touching its entry, so assigning it here (under `mu`) is safe.
    *it = std::thread([this, it] { Worker(it); });
  } catch (const std::system_error& e) {
    live.erase(it);
    // With other workers alive the task stays queued and one of them will run it.
    if (live.empty()) Fatal(std::string("executor: cannot start a thread: ") + e.what());
  }
}

void Executor::State::Worker(std::list<std::thread>::iterator self) {
  MutexLock lock(mu);
  for (;;) {
    if (!queue.empty()) {
      std::function<void()> f = std::move(queue.front());
      queue.pop_front();
      lock.Unlock();
      f();
      f = nullptr;  // the task's captures die outside the lock
      lock.Lock();
      continue;
    }
    if (stopping) break;
    ++idle;
    const bool signalled = work_cv.WaitFor(lock, idle_timeout, [this]() NYX_REQUIRES(mu) {
      return wakeups > 0 || shed > 0 || stopping;
    });
    if (wakeups > 0) {
      --wakeups;  // the submitter already took us off `idle`
      continue;
    }
    if (shed > 0) {
      --shed;  // ShedIdleThreads took us off `idle`
      break;
    }
    --idle;
    if (!signalled) break;  // idle for too long
  }
  dead.push_back(std::move(*self));
  live.erase(self);
  exit_cv.NotifyAll();
}

Executor::Executor(size_t max_threads, int idle_ms) : state_(new State) {
  if (max_threads == 0) Fatal("Executor: max_threads must be at least 1");
  state_->max_threads = max_threads;
  state_->idle_timeout = std::chrono::milliseconds(idle_ms < 0 ? 0 : idle_ms);
}

Executor::~Executor() {
  State& s = *state_;
  std::vector<std::thread> reap;
  {
    MutexLock lock(s.mu);
    for (const std::thread& t : s.live) {
      // It would wait for itself forever.
      if (t.get_id() == std::this_thread::get_id()) Fatal("Executor destroyed from its own task");
    }
    s.stopping = true;
    s.work_cv.NotifyAll();
    while (!s.live.empty()) s.exit_cv.Wait(lock);
    reap.swap(s.dead);
  }
  for (auto& t : reap) t.join();
  delete state_;
}

void Executor::Submit(std::function<void()> f) {
  if (!f) Fatal("Executor::Submit: empty function");
  State& s = *state_;
  std::vector<std::thread> reap;
  {
    MutexLock lock(s.mu);
    s.queue.push_back(std::move(f));
    if (s.idle > 0) {
      --s.idle;
      ++s.wakeups;
      s.work_cv.NotifyOne();
    } else if (s.live.size() < s.max_threads) {
      s.SpawnLocked();
    }
    reap.swap(s.dead);
  }
  // Workers in `dead` have left their loop; joining them only waits for their last instructions.
  for (auto& t : reap) t.join();
}

size_t Executor::Threads() const {
  MutexLock lock(state_->mu);
  return state_->live.size();
}

size_t Executor::IdleThreads() const {
  MutexLock lock(state_->mu);
  return state_->idle;
}

size_t Executor::ShedIdleThreads() {
  State& s = *state_;
  std::vector<std::thread> reap;
  size_t n = 0;
  {
    MutexLock lock(s.mu);
    n = s.idle;
    s.shed += n;
    s.idle = 0;
    // notify_one per shed would not do: the woken worker may take a wake-up instead.
    if (n > 0) s.work_cv.NotifyAll();
    while (s.shed > 0) s.exit_cv.Wait(lock);
    reap.swap(s.dead);
  }
  for (auto& t : reap) t.join();
  return n;
}

Executor& Executor::Shared() {
  // Deliberately leaked: see the header.
  static Executor* const shared = new Executor();
  return *shared;
}

void Go(std::function<void()> f) { Executor::Shared().Submit(std::move(f)); }

}  // namespace nyx
