/*
 * Both calls fail at once with kErrNotAvailable, naming the requested device or path in the
 * message; nothing is opened or recorded.
 */
#include "platform/fake/control_socket.h"

#include "base/fmt.h"
#include "platform/platform.h"

namespace nyx::platform::fake {

Result<std::unique_ptr<ControlListener>> FakeControlSockets::Listen(const ControlSocketOptions& opts) {
  return Error::Of(kErrNotAvailable, Sprintf("control socket %q: not available on the fake", opts.name));
}

Result<std::unique_ptr<ControlConn>> FakeControlSockets::Dial(const std::string& path) {
  return Error::Of(kErrNotAvailable, Sprintf("dial %s: not available on the fake", path));
}

}  // namespace nyx::platform::fake
