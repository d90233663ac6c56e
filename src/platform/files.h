#pragma once
// The file-system facilities that need the operating system beyond the standard library.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx::platform {

// The kind of the error that ReadFile gives for a missing file.
inline constexpr ErrorKind kErrNotExist{"file does not exist"};
// The kind of the error that ReadPrivateFile gives for a file that other users can read.
inline constexpr ErrorKind kErrFileExposed{"file can be read by other users"};

// Reading and writing files, as far as it needs the operating system beyond the standard
// library. (Where the running executable is: SystemInfo::ExecutablePath.)
class Files {
 public:
  virtual ~Files() = default;

  // Reads a whole file of at most max_bytes. Errors read like "open <path>: permission denied";
  // a missing file's error is of kind kErrNotExist; a larger file is an error, not a
  // truncation.
  virtual Result<std::string> ReadFile(const std::string& path, size_t max_bytes) = 0;

  // As ReadFile, for a file holding a secret: refused (kind kErrFileExposed, "<path> can be
  // read by other users") when anyone but its owner may read it. The check is made on the
  // opened file, so a swap between check and read is not possible.
  virtual Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes) = 0;

  // Creates or truncates `path` with permission bits `perm` (before the process's umask),
  // writes `data`, and flushes it to stable storage before returning. Errors read like
  // "open <path>: permission denied" or "write <path>: no space left on device".
  virtual Error WriteFileSynced(const std::string& path, std::string_view data, unsigned perm) = 0;

  // Renames `from` to `to`, atomically replacing an existing `to`.
  virtual Error ReplaceFile(const std::string& from, const std::string& to) = 0;
};

}  // namespace nyx::platform
