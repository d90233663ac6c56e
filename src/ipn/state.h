#pragma once
// State: where the node backend stands, from no decision yet to running.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fmt.h"

namespace nyx::ipn {

enum class State : int32_t {
  NoState = 0,           // not yet decided, or a start is in progress
  InUseOtherUser = 1,    // in use by another local user
  NeedsLogin = 2,        // a login is needed
  NeedsMachineAuth = 3,  // logged in; the server has not yet authorised this machine
  Stopped = 4,           // logged in; the preferences say not to run
  Starting = 5,          // configured and running, no peer traffic seen yet
  Running = 6,           // configured and exchanging traffic
};

// Whether s is one of the seven states.
constexpr bool IsValid(State s) {
  return static_cast<int32_t>(s) >= 0 && static_cast<int32_t>(s) <= 6;
}

// The state's name ("NoState", ..., "Running"). Any other value is a programming error.
std::string_view String(State s);
// %v and %s print the name, %d the number.
void FormatValue(std::string& out, const FmtSpec& spec, const State& s);

}  // namespace nyx::ipn
