#pragma once
// errno values as error texts ("permission denied").

#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx::platform {

// strerror's text with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace nyx::platform
