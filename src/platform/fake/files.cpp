/*
 * Keeps files in a map from path to bytes and permission bits, guarded by one mutex. ReadFile and
 * ReadPrivateFile share the private Read, which checks the injected "read" error before looking up
 * the path. Writes and renames check their own injected error first, so a failing operation leaves
 * the map unchanged.
 */
#include "platform/fake/files.h"

#include "base/fmt.h"

namespace nyx::platform::fake {

void FakeFiles::Put(const std::string& path, std::string data, unsigned perm) {
  MutexLock lock(mu_);
  files_[path] = Entry{std::move(data), perm};
}

void FakeFiles::Remove(const std::string& path) {
  MutexLock lock(mu_);
  files_.erase(path);
}

std::optional<std::string> FakeFiles::Get(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<unsigned> FakeFiles::Perm(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.perm;
}

void FakeFiles::SetError(const std::string& op, Error err) {
  MutexLock lock(mu_);
  // An empty error clears the entry, so SetError(op, Error()) makes the operation succeed again.
  if (err) {
    errors_[op] = std::move(err);
  } else {
    errors_.erase(op);
  }
}

// Takes no lock: every caller already holds mu_.
Error FakeFiles::Injected(const std::string& op) const {
  auto it = errors_.find(op);
  return it == errors_.end() ? Error() : it->second;
}

Result<FakeFiles::Entry> FakeFiles::Read(const std::string& path, size_t max_bytes) {
  MutexLock lock(mu_);
  if (Error err = Injected("read")) return err;
  auto it = files_.find(path);
  if (it == files_.end()) return Error::Of(kErrNotExist, Sprintf("open %s: no such file or directory", path));
  // A file exactly max_bytes long is accepted; one byte more fails with a plain error, not
  // kErrNotExist.
  if (it->second.data.size() > max_bytes) {
    return Error::New(Sprintf("read %s: file larger than %d bytes", path, max_bytes));
  }
  // Returns a copy of the entry, so callers can move the data out after the lock is released.
  return it->second;
}

Result<std::string> FakeFiles::ReadFile(const std::string& path, size_t max_bytes) {
  auto e = Read(path, max_bytes);
  if (!e) return e.error();
  return std::move(e->data);
}

Result<std::string> FakeFiles::ReadPrivateFile(const std::string& path, size_t max_bytes) {
  auto e = Read(path, max_bytes);
  if (!e) return e.error();
  // 044 masks the group and other read bits: a file put with the default 0644 is refused, while
  // one with 0600 passes.
  if ((e->perm & 044) != 0) return Error::Of(kErrFileExposed, Sprintf("%s can be read by other users", path));
  return std::move(e->data);
}

Error FakeFiles::WriteFileSynced(const std::string& path, std::string_view data, unsigned perm) {
  MutexLock lock(mu_);
  if (Error err = Injected("write")) return err;
  // Overwrites any entry already at the path, permission bits included.
  files_[path] = Entry{std::string(data), perm};
  return {};
}

Error FakeFiles::ReplaceFile(const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  if (Error err = Injected("replace")) return err;
  auto it = files_.find(from);
  if (it == files_.end()) return Error::New(Sprintf("rename %s %s: no such file or directory", from, to));
  // A file already at `to` is replaced, matching a rename that overwrites.
  Entry e = std::move(it->second);
  files_.erase(it);
  files_[to] = std::move(e);
  return {};
}

}  // namespace nyx::platform::fake
