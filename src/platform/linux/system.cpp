/*
 * Returns the executable's path by reading the /proc/self/exe link, and the host name from
 * gethostname, turning the errno of a failing call into an error.
 */
#include "platform/linux/system.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"
#include "platform/linux/errno.h"

namespace nyx::platform::linux {

Result<std::string> LinuxSystemInfo::ExecutablePath() const {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return PathError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> LinuxSystemInfo::Hostname() const {
  // Zeroed and passed one byte short, so the name stays NUL-terminated even when gethostname fills
  // all it is given.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Error::New(Sprintf("gethostname: %s", ErrnoText(errno)));
  return std::string(buf);
}

}  // namespace nyx::platform::linux
