/*
 * Declares the Linux Files implementation: reads capped at a byte limit, a private read refusing
 * group- or world-readable files, synced writes and rename-based replacement.
 */
#pragma once
// The file system on Linux.

#include "platform/files.h"

namespace nyx::platform::linux {

class LinuxFiles : public Files {
 public:
  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override;
  Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes) override;
  Error WriteFileSynced(const std::string& path, std::string_view data, unsigned perm) override;
  Error ReplaceFile(const std::string& from, const std::string& to) override;
};

}  // namespace nyx::platform::linux
