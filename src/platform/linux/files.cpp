// The file system on Linux.
#include "platform/linux/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "platform/linux/errno.h"

namespace nyx::platform::linux {

namespace {

// Reads what is left of fd (closing it) into a string of at most max_bytes.
Result<std::string> ReadAll(int fd, const std::string& path, size_t max_bytes) {
  // Closes fd on every return, so callers hand over ownership of it. The size check comes before
  // appending, so a file of exactly max_bytes is accepted. With max_bytes 10 and reads of 8 then 3
  // bytes, 8 + 3 = 11 > 10 fails.
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // An interrupted read has consumed no data, so it is simply retried.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Error::New(Sprintf("read %s: file larger than %d bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int> OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // ENOENT is tagged kErrNotExist so callers can tell a missing file from other failures; the
    // text is the same as PathError's.
    if (e == ENOENT) return Error::Of(kErrNotExist, PathError("open", path, e).Text());
    return PathError("open", path, e);
  }
  return fd;
}

}  // namespace

Result<std::string> LinuxFiles::ReadFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenForReading(path);
  if (!fd.ok()) return fd.error();
  return ReadAll(*fd, path, max_bytes);
}

Result<std::string> LinuxFiles::ReadPrivateFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenForReading(path);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int e = errno;
    ::close(*fd);
    return PathError("stat", path, e);
  }
  // Only the group and other read bits are checked, and on the open descriptor via fstat. The file
  // checked is therefore the file read, even if the path is swapped meanwhile.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ::close(*fd);
    return Error::Of(kErrFileExposed, Sprintf("%s can be read by other users", path));
  }
  return ReadAll(*fd, path, max_bytes);
}

Error LinuxFiles::WriteFileSynced(const std::string& path, std::string_view data, unsigned perm) {
  // perm applies only when the file is created. An existing file keeps its mode but is truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return PathError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    // Short writes advance off and the loop writes the rest.
    off += static_cast<size_t>(n);
  }
  // fsync before close means the data is on disk before success is reported. A caller can then
  // ReplaceFile a temporary into place without leaving a half-written file.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return PathError("sync", path, e);
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

Error LinuxFiles::ReplaceFile(const std::string& from, const std::string& to) {
  // rename replaces an existing `to` atomically but fails when the two paths are on different file
  // systems.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::New(Sprintf("rename %s %s: %s", from, to, ErrnoText(errno)));
  }
  return {};
}

}  // namespace nyx::platform::linux
