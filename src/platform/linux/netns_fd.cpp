/*
 * Opens named network namespaces as descriptors and makes sockets inside them. Open returns a
 * shared read-only handle that closes the descriptor on destruction. SocketIn moves only the
 * calling thread into the namespace for the socket call, then moves it back or stops the process.
 */
#include "platform/linux/netns_fd.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fmt.h"
#include "platform/linux/errno.h"

namespace nyx::platform::linux {

Result<std::shared_ptr<const NetnsFd>> NetnsFd::Open(std::string_view name) {
  // Keeps the path a single entry directly under /var/run/netns.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Error::New(Sprintf("invalid network namespace name %q", name));
  }
  const std::string path = "/var/run/netns/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // Uses new rather than make_shared because the constructor is private.
  return std::shared_ptr<const NetnsFd>(new NetnsFd(fd));
}

NetnsFd::~NetnsFd() { ::close(fd_); }

Result<int> SocketIn(const NetnsFd* ns, int domain, int type, int protocol) {
  type |= SOCK_CLOEXEC;
  if (ns == nullptr) {
    const int s = ::socket(domain, type, protocol);
    if (s < 0) return Error::New("socket: " + ErrnoText(errno));
    return s;
  }
  // Held open so the thread can re-enter its own namespace, since setns affects only the calling
  // thread.
  const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (self < 0) return PathError("open", "/proc/thread-self/ns/net", errno);
  if (::setns(ns->fd(), CLONE_NEWNET) != 0) {
    const int err = errno;
    ::close(self);
    return Error::New("setns: " + ErrnoText(err));
  }
  const int s = ::socket(domain, type, protocol);
  // Saved before setns and close can overwrite errno.
  const int err = errno;
  // A thread left in the wrong namespace would quietly misroute everything it does later.
  if (::setns(self, CLONE_NEWNET) != 0) Fatal("setns back to the thread's own network namespace failed");
  ::close(self);
  if (s < 0) return Error::New("socket: " + ErrnoText(err));
  return s;
}

}  // namespace nyx::platform::linux
