#pragma once
// The process-wide reaper: the owner of event-bus callbacks that Client::Close gave up on.
//
// Close waits 25 s for a running callback, then returns without it. The abandoned call (its
// event, the callback with its captures, and the client's dispatch records) is handed to the
// reaper, which holds it until the callback returns; so a late return never touches freed
// state. Tests, and the agent at exit, can see and wait for what is still out there.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/context.h"

namespace nyx::eventbus {

class Reaper {
 public:
  // The process's reaper; never destroyed (calls may return during exit).
  static Reaper& Shared();

  // Holds `call` until Release with the returned ticket (never 0).
  uint64_t Adopt(std::shared_ptr<const void> call);
  // The call with this ticket has returned: drops it.
  void Release(uint64_t ticket);

  // Calls adopted and not yet returned.
  size_t Pending() const;
  // Waits until no call is pending; false if ctx ended the wait first.
  bool Wait(const Context& ctx);

 private:
  Reaper() = default;

  mutable std::mutex mu_;
  std::condition_variable_any idle_;
  std::unordered_map<uint64_t, std::shared_ptr<const void>> calls_;
  uint64_t next_ = 0;
};

}  // namespace nyx::eventbus
