/*
 * Splits and joins host:port texts, bracketing hosts that contain colons so that IPv6 literals
 * stay apart from their port.
 */
#include "platform/sockets.h"

#include "base/fmt.h"

namespace nyx::platform {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Error::New(Sprintf("address %s: %s", hp, why));
  };
  // The last colon starts the port, so "[::1]:80" splits before 80; the bracket checks below
  // confirm that this colon directly follows ']'.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // "[::1]" has its last colon inside the brackets and nothing after ']', so its port is
    // missing; "[::1]x:80" has text between ']' and the colon.
    if (end + 1 != colon) {
      if (end + 1 == hp.size()) return fail("missing port in address");
      return fail("unexpected ']' in address");
    }
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    // Without brackets, a second colon means a bare IPv6 literal such as "::1:80", which is
    // refused rather than split ambiguously.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

}  // namespace nyx::platform
