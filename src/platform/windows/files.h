#pragma once
// The file system on Windows.

#include "platform/files.h"

namespace nyx::platform::windows {

class WindowsFiles : public Files {
 public:
  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override;
  // Refused when the file's access list lets anyone but its owner, the system and the
  // administrators read it.
  Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes) override;
  // Without write permission for the owner in perm the file is made read-only.
  Error WriteFileSynced(const std::string& path, std::string_view data, unsigned perm) override;
  Error ReplaceFile(const std::string& from, const std::string& to) override;
};

}  // namespace nyx::platform::windows
