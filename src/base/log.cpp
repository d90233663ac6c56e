/*
 * Prepends a fixed prefix to each message of a Logf, keeping the caller's source location.
 */
#include "base/log.h"

#include <utility>

namespace nyx {

Logf WithPrefix(Logf logf, std::string prefix) {
  if (!logf) return Logf();  // discarding stays discarding, and skips the formatting
  return Logf([logf = std::move(logf), prefix = std::move(prefix)](const SourceLocation& loc,
                                                                   std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size());
    line.append(prefix);
    line.append(message);
    // Write rather than operator(), so a % in the prefix or message is never formatted again.
    logf.Write(loc, line);
  });
}

}  // namespace nyx
