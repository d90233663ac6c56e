#pragma once
// NetfilterMode: how far the node integrates with the firewall of Linux-type systems. Carried in
// the preferences; this agent does not act on it. A JSON number.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"

namespace nyx::preftype {

enum class NetfilterMode : int64_t {
  NetfilterOff = 0,       // "off"
  NetfilterNoDivert = 1,  // "nodivert"
  NetfilterOn = 2,        // "on"
};
using enum NetfilterMode;

// "off", "nodivert", "on"; any other value "???".
std::string_view String(NetfilterMode m);
// %v and %s print the name, %d the number.
void FormatValue(std::string& out, const FmtSpec& spec, const NetfilterMode& m);
// Exactly "off", "nodivert" or "on"; else "unknown netfilter mode %q".
Result<NetfilterMode> ParseNetfilterMode(std::string_view s);

}  // namespace nyx::preftype
