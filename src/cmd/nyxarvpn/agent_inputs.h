#pragma once
// Where the agent finds the coordination server's URL and the optional pre-authorisation key:
//   - the URL: $NYXAR_CONTROL_URL, else the file "nyxar_control_url" beside the executable,
//     else kDefaultControlURL;
//   - the key: the file named by $NYXAR_AUTHKEY_FILE, else "nyxar_authkey" beside the
//     executable; none when that default file does not exist. The file must be readable by its
//     owner alone. The key never appears in an error.

#include <string>
#include <string_view>

#include "base/error.h"
#include "ipn/control_url.h"
#include "platform/files.h"

namespace nyx::nyxarvpn {

// The coordination server used when none is configured.
inline constexpr std::string_view kDefaultControlURL = ipn::kDefaultControlURL;

inline constexpr std::string_view kControlURLFileName = "nyxar_control_url";
inline constexpr std::string_view kAuthKeyFileName = "nyxar_authkey";
inline constexpr std::string_view kControlURLEnv = "NYXAR_CONTROL_URL";
inline constexpr std::string_view kAuthKeyFileEnv = "NYXAR_AUTHKEY_FILE";

struct AgentInputs {
  std::string control_url;
  std::string auth_key;  // secret; empty: none
};

// Reads both from `dir` (the executable's directory) and the environment.
Result<AgentInputs> LoadAgentInputs(platform::Files& files, const std::string& dir);

// Checks a URL text (surrounding white space removed): http or https, a host, at most 2048
// printable ASCII characters.
Result<std::string> ParseControlURL(std::string_view text, std::string_view source);

}  // namespace nyx::nyxarvpn
