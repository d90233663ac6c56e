#include "platform/linux/system.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"
#include "platform/files.h"
#include "platform/linux/errno.h"

namespace nyx::platform::linux {

Result<std::string> LinuxSystemInfo::ExecutablePath() const { return platform::ExecutablePath(); }

Result<std::string> LinuxSystemInfo::Hostname() const {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Error::New(Sprintf("gethostname: %s", ErrnoText(errno)));
  return std::string(buf);
}

}  // namespace nyx::platform::linux
