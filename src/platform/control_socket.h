#pragma once
// The configuration socket of a userspace tunnel device: a local stream socket, reachable by
// the administrator alone, where a tool such as `wg` reads and changes the configuration of
// the running device NAME. On Linux it is the unix socket /var/run/wireguard/NAME.sock (mode
// 0600, in a directory of mode 0755), removed when the listener closes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "platform/sockets.h"  // kErrNetClosing, kErrEOF

namespace nyx::platform {

// One client connection.
class ControlConn {
 public:
  virtual ~ControlConn() = default;
  // Up to buf.size() bytes; waits for at least one, at most `timeout`. The client closed its
  // side: kErrEOF. Time is up: kErrControlTimeout. Closed: kErrNetClosing.
  virtual Result<size_t> Read(std::span<uint8_t> buf, Duration timeout) = 0;
  // All of data, within `timeout`.
  virtual Error Write(std::span<const uint8_t> data, Duration timeout) = 0;
  // Wakes a blocked Read or Write (kErrNetClosing). Idempotent; from any thread.
  virtual Error Close() = 0;
};

inline constexpr ErrorKind kErrControlTimeout{"i/o timeout"};

class ControlListener {
 public:
  virtual ~ControlListener() = default;  // closes
  // Waits for the next client. After Close (also for a blocked Accept): kErrNetClosing.
  virtual Result<std::unique_ptr<ControlConn>> Accept() = 0;
  // Where the socket is (the path of the unix socket on Linux).
  virtual std::string Path() const = 0;
  // Stops listening and removes the socket. Idempotent; from any thread.
  virtual Error Close() = 0;
};

struct ControlSocketOptions {
  std::string name;  // the device's name: an interface name (1 to 15 bytes, no '/', ':' or space)
  std::string dir;   // where the socket goes; empty: the system's place (/var/run/wireguard)
};

class ControlSockets {
 public:
  virtual ~ControlSockets() = default;
  // Fails when the name is not acceptable, when another process serves the same name, or when
  // the socket cannot be made. A socket left by a process that ended is replaced.
  virtual Result<std::unique_ptr<ControlListener>> Listen(const ControlSocketOptions& opts) = 0;
  // A client's connection to the control socket at `path` (for tools and tests).
  virtual Result<std::unique_ptr<ControlConn>> Dial(const std::string& path) = 0;
};

}  // namespace nyx::platform
