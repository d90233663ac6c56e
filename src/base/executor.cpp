#include "base/executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nyx {

// Workers wait on `work_cv` while idle. A submitter that finds an idle worker hands it a wake-up
// (idle -> wakeups) instead of just notifying, so two quick submissions never count the same
// idle worker twice: every queued task either has a worker promised to it or gets a new one.
// Invariant: idle + wakeups == the number of workers inside the wait.
struct Executor::State {
  size_t max_threads;
  std::chrono::milliseconds idle_timeout;

  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;  // the destructor waits here for the last worker to leave
  std::deque<std::function<void()>> queue;
  std::list<std::thread> live;    // one entry per worker still in its loop
  std::vector<std::thread> dead;  // workers that left their loop; joined by Submit or ~Executor
  size_t idle = 0;
  size_t wakeups = 0;
  bool stopping = false;

  void SpawnLocked();
  void Worker(std::list<std::thread>::iterator self);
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
  std::unique_lock lock(mu);
  for (;;) {
    if (!queue.empty()) {
      std::function<void()> f = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      f();
      f = nullptr;  // the task's captures die outside the lock
      lock.lock();
      continue;
    }
    if (stopping) break;
    ++idle;
    const bool signalled =
        work_cv.wait_for(lock, idle_timeout, [this] { return wakeups > 0 || stopping; });
    if (wakeups > 0) {
      --wakeups;  // the submitter already took us off `idle`
      continue;
    }
    --idle;
    if (!signalled) break;  // idle for too long
  }
  dead.push_back(std::move(*self));
  live.erase(self);
  if (live.empty()) exit_cv.notify_all();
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
    std::unique_lock lock(s.mu);
    for (const std::thread& t : s.live) {
      // It would wait for itself forever.
      if (t.get_id() == std::this_thread::get_id()) Fatal("Executor destroyed from its own task");
    }
    s.stopping = true;
    s.work_cv.notify_all();
    s.exit_cv.wait(lock, [&s] { return s.live.empty(); });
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
    std::lock_guard lock(s.mu);
    s.queue.push_back(std::move(f));
    if (s.idle > 0) {
      --s.idle;
      ++s.wakeups;
      s.work_cv.notify_one();
    } else if (s.live.size() < s.max_threads) {
      s.SpawnLocked();
    }
    reap.swap(s.dead);
  }
  // Workers in `dead` have left their loop; joining them only waits for their last instructions.
  for (auto& t : reap) t.join();
}

size_t Executor::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->live.size();
}

size_t Executor::IdleThreads() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

Executor& Executor::Shared() {
  // Deliberately leaked: see the header.
  static Executor* const shared = new Executor();
  return *shared;
}

void Go(std::function<void()> f) { Executor::Shared().Submit(std::move(f)); }

}  // namespace nyx
