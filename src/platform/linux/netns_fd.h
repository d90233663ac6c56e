#pragma once
// Sockets made in a chosen network namespace. A socket belongs to the namespace it was created
// in, whichever thread uses it later, so a stack object for a namespace creates its sockets
// there (switching the calling thread in and back out for the one call).

#include <memory>
#include <string_view>

#include "base/error.h"

namespace nyx::platform::linux {

class NetnsFd {
 public:
  // The namespace /var/run/netns/<name> (as `ip netns add` makes it).
  static Result<std::shared_ptr<const NetnsFd>> Open(std::string_view name);
  ~NetnsFd();
  NetnsFd(const NetnsFd&) = delete;
  NetnsFd& operator=(const NetnsFd&) = delete;
  int fd() const { return fd_; }

 private:
  explicit NetnsFd(int fd) : fd_(fd) {}
  int fd_;
};

// socket(2) in ns (the calling thread's own namespace when ns is null). The descriptor is
// close-on-exec. Errors read like "socket: permission denied".
Result<int> SocketIn(const NetnsFd* ns, int domain, int type, int protocol);

}  // namespace nyx::platform::linux
