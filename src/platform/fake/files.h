#pragma once
// Files in memory: each path holds its bytes and permission bits. Directories do not exist
// here; any path can hold a file. Any operation can be made to fail.

#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "platform/files.h"

namespace nyx::platform::fake {

class FakeFiles : public Files {
 public:
  // Puts a file in place, as someone else would (no call is recorded).
  void Put(const std::string& path, std::string data, unsigned perm = 0644);
  void Remove(const std::string& path);
  // The file's bytes, if it exists.
  std::optional<std::string> Get(const std::string& path) const;
  std::optional<unsigned> Perm(const std::string& path) const;
  // The operations: "read" (ReadFile and ReadPrivateFile), "write", "replace". A non-nil error
  // makes that operation fail with it (nil clears it).
  void SetError(const std::string& op, Error err);

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override;
  // Refused when the group or others may read the file (perm & 044).
  Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes) override;
  Error WriteFileSynced(const std::string& path, std::string_view data, unsigned perm) override;
  Error ReplaceFile(const std::string& from, const std::string& to) override;

 private:
  struct Entry {
    std::string data;
    unsigned perm = 0644;
  };
  Result<Entry> Read(const std::string& path, size_t max_bytes) NYX_EXCLUDES(mu_);
  Error Injected(const std::string& op) const NYX_REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, Entry> files_ NYX_GUARDED_BY(mu_);
  std::map<std::string, Error> errors_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::platform::fake
