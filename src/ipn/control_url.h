#pragma once
// The built-in coordination server. Header-only and free of dependencies, so that the agent shell
// (also built for Windows on its own) and the preferences share one value.

#include <string_view>

namespace nyx::ipn {

// The coordination server used when none is configured.
inline constexpr std::string_view kDefaultControlURL = "https://control.nyxarvpn.net";
// Another name of the same server; preferences that hold it get the default instead.
inline constexpr std::string_view kDefaultControlURLSynonym = "https://login.nyxarvpn.net";

// Whether url names the built-in server (by its URL or its synonym).
constexpr bool IsDefaultControlURL(std::string_view url) {
  return url == kDefaultControlURL || url == kDefaultControlURLSynonym;
}

}  // namespace nyx::ipn
