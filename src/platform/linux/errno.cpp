#include "platform/linux/errno.h"

#include <cctype>
#include <cstring>

#include "base/fmt.h"

namespace nyx::platform {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text (possibly not in buf).
  std::string text = ::strerror_r(err, buf, sizeof(buf));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::New(Sprintf("%s %s: %s", op, path, ErrnoText(err)));
}

}  // namespace nyx::platform
