#pragma once
// The process-wide reaper: the owner of event-bus callbacks that Client::Close gave up on.
//
// Close waits 25 s for a running callback, then returns without it. The abandoned call (its
// event, the callback with its captures, and the client's dispatch records) is handed to the
// reaper, which holds it until the callback returns; so a late return never touches freed
// state. Tests, and the agent at exit, can see and wait for what is still out there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"

namespace nyx::eventbus {

class Reaper {
 public:
  // The process's reaper; never destroyed (calls may return during exit).
  static Reaper& Shared();

  // Holds `call` until Release with the returned ticket (never 0).
  uint64_t Adopt(std::shared_ptr<const void> call) NYX_EXCLUDES(mu_);
  // The call with this ticket has returned: drops it.
  void Release(uint64_t ticket) NYX_EXCLUDES(mu_);

  // Calls adopted and not yet returned.
  size_t Pending() const NYX_EXCLUDES(mu_);
  // Waits until no call is pending; false if ctx ended the wait first.
  bool Wait(const Context& ctx) NYX_EXCLUDES(mu_);

 private:
  Reaper() = default;

  mutable Mutex mu_;
  StoppableCondVar idle_;
  std::unordered_map<uint64_t, std::shared_ptr<const void>> calls_ NYX_GUARDED_BY(mu_);
  uint64_t next_ NYX_GUARDED_BY(mu_) = 0;
};

}  // namespace nyx::eventbus
