#include "testing/threadleak/thread_leak.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/executor.h"
#include "base/fmt.h"

#if defined(__linux__)
#include <dirent.h>
#endif

namespace nyx::threadleak {
namespace {

#if defined(__SANITIZE_THREAD__)
#define NYX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NYX_THREAD_SANITIZER 1
#endif
#endif

// How often End looks again while the count is too high.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

#if defined(__linux__)
std::string ThreadName(int tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}
#endif

}  // namespace

std::optional<std::vector<int>> ThreadIds() {
#if defined(__linux__)
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::vector<int> ids;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
#else
  return std::nullopt;
#endif
}

std::optional<std::vector<int>> Checker::Counted(size_t& count) const {
  Executor::Shared().ShedIdleThreads();
  // The service thread is read before the list, so one that starts in between is counted
  // (as leaked) rather than subtracted without being listed.
  const size_t service = RealClockServiceThreads();
  std::optional<std::vector<int>> ids = ThreadIds();
  if (ids) count = ids->size() - std::min(service, ids->size());
  return ids;
}

void Checker::Begin() {
  active_ = false;
  if (!ThreadIds()) return;  // nothing to count with here: leave the executor alone too
#if defined(NYX_THREAD_SANITIZER)
  // ThreadSanitizer starts a thread of its own at the process's first thread creation: have it
  // start now, before anything is counted.
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
#endif
  std::optional<std::vector<int>> ids = Counted(count_);
  active_ = ids.has_value();
  if (ids) ids_ = std::move(*ids);
}

std::string Checker::End(Duration patience) {
  if (!active_) return {};
  const auto give_up = std::chrono::steady_clock::now() + patience.chrono();
  for (;;) {
    size_t count = 0;
    std::optional<std::vector<int>> ids = Counted(count);
    if (!ids || count <= count_) return {};
    if (std::chrono::steady_clock::now() >= give_up) {
      std::string out = Sprintf("%d more thread(s) running than when the test started (%d then, "
                                "%d after waiting %v)",
                                count - count_, count_, count, patience);
#if defined(__linux__)
      std::string added;
      for (int id : *ids) {
        if (std::binary_search(ids_.begin(), ids_.end(), id)) continue;
        added += Sprintf("%s%d %q", added.empty() ? "" : ", ", id, ThreadName(id));
      }
      if (!added.empty()) out += "; new threads: " + added;
#endif
      return out;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace nyx::threadleak
