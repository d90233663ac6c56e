/*
 * Gives each ipn State its name, and lets the fmt layer print a State either by name or by number.
 */
#include "ipn/state.h"

#include "base/error.h"

namespace nyx::ipn {

std::string_view String(State s) {
  switch (s) {
    case State::NoState:
      return "NoState";
    case State::InUseOtherUser:
      return "InUseOtherUser";
    case State::NeedsLogin:
      return "NeedsLogin";
    case State::NeedsMachineAuth:
      return "NeedsMachineAuth";
    case State::Stopped:
      return "Stopped";
    case State::Starting:
      return "Starting";
    case State::Running:
      return "Running";
  }
  // Reached only for values outside the seven enumerators, such as a State cast from 7.
  Fatal("invalid ipn.State " + std::to_string(static_cast<int32_t>(s)));
}

void FormatValue(std::string& out, const FmtSpec& spec, const State& s) {
  // %v, %s and %q go through String; any other verb prints the underlying int32.
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
    fmt_detail::FormatString(out, spec, String(s));
  } else {
    fmt_detail::FormatArg(out, spec, fmt_detail::MakeArg(static_cast<int32_t>(s)));
  }
}

}  // namespace nyx::ipn
