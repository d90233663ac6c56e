#pragma once
// The engine's version texts, as the update warnings print them.

#include <string_view>

namespace nyx::health {

// The short version: major.minor.patch. An odd minor number marks an unstable build.
inline constexpr std::string_view kShortVersion = "1.0.0";

}  // namespace nyx::health
