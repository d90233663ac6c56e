/*
 * Linux control sockets over Unix stream sockets. Listen checks the name and builds dir/name.sock.
 * It replaces a leftover socket file only when no process answers on it, binds with mode 0600, and
 * records the file's device and inode. Accept, Read and Write run on non-blocking ClosableFds and
 * wait in poll, so Close from another thread ends them with kErrNetClosing. The listener's Close
 * unlinks the path only while it is still the file this listener bound.
 */
#include "platform/linux/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fmt.h"
#include "platform/linux/closable_fd.h"
#include "platform/linux/errno.h"

namespace nyx::platform {
namespace {

using linux::ClosableFd;

// Used when opts.dir is empty.
constexpr const char* kDefaultDir = "/var/run/wireguard";

bool ValidName(std::string_view name) {
  // 1 to 15 bytes with no control character, space, DEL, '/' or ':'; "wg0" passes, "a b" does not.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == ':';
  });
}

int TimeoutMs(Duration d) {
  const int64_t ms = d.Milliseconds();
  // Clamped to 0 to 86400000 ms: 90 s gives 90000, two days give 86400000, and a negative duration
  // gives 0, which makes a wait time out at once unless the socket is already ready.
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
}

class UnixConn final : public ControlConn {
 public:
  explicit UnixConn(std::unique_ptr<ClosableFd> fd) : fd_(std::move(fd)) {}
  ~UnixConn() override { fd_->Close(); }

  Result<size_t> Read(std::span<uint8_t> buf, Duration timeout) override {
    auto use = fd_->Enter();
    if (!use) return Error::Of(kErrNetClosing);
    for (;;) {
      const ssize_t n = ::recv(use.fd(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // A zero-length read returns 0; otherwise 0 from recv means the peer closed, reported as
      // kErrEOF.
      if (n == 0) return buf.empty() ? size_t{0} : Result<size_t>(Error::Of(kErrEOF));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Error::New(Sprintf("read: %s", ErrnoText(errno)));
      // The limit applies to each wait, not to the whole call.
      switch (fd_->WaitReadyFor(use, POLLIN, TimeoutMs(timeout))) {
        case ClosableFd::Wait::kReady: continue;
        case ClosableFd::Wait::kClosing: return Error::Of(kErrNetClosing);
        case ClosableFd::Wait::kTimeout: return Error::Of(kErrControlTimeout);
      }
    }
  }

  Error Write(std::span<const uint8_t> data, Duration timeout) override {
    auto use = fd_->Enter();
    if (!use) return Error::Of(kErrNetClosing);
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE.
      const ssize_t n = ::send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Error::New(Sprintf("write: %s", ErrnoText(errno)));
      // For Write, each partial send starts a fresh wait, so a slow peer can stretch the total
      // time beyond timeout.
      switch (fd_->WaitReadyFor(use, POLLOUT, TimeoutMs(timeout))) {
        case ClosableFd::Wait::kReady: continue;
        case ClosableFd::Wait::kClosing: return Error::Of(kErrNetClosing);
        case ClosableFd::Wait::kTimeout: return Error::Of(kErrControlTimeout);
      }
    }
    return Error();
  }

  Error Close() override {
    fd_->Close();
    return Error();
  }

 private:
  std::unique_ptr<ClosableFd> fd_;
};

class UnixListener final : public ControlListener {
 public:
  UnixListener(std::unique_ptr<ClosableFd> fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override { (void)Close(); }

  Result<std::unique_ptr<ControlConn>> Accept() override {
    auto use = fd_->Enter();
    if (!use) return Error::Of(kErrNetClosing);
    for (;;) {
      // The accepted socket is made close-on-exec and non-blocking, as the ClosableFd needs.
      const int c = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        auto cfd = ClosableFd::Adopt(c);
        if (!cfd) return cfd.error();
        return std::unique_ptr<ControlConn>(new UnixConn(std::move(*cfd)));
      }
      const int err = errno;
      // ECONNABORTED means a client gave up before being accepted; the listener stays usable.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN) {
        // Waits without a time limit until a client connects or Close begins.
        if (!fd_->WaitReady(use, POLLIN)) return Error::Of(kErrNetClosing);
        continue;
      }
      // An error raised because Close began is reported as closing rather than as an accept
      // failure.
      if (fd_->Closing()) return Error::Of(kErrNetClosing);
      return Error::New(Sprintf("accept %s: %s", path_, ErrnoText(err)));
    }
  }

  std::string Path() const override { return path_; }

  Error Close() override {
    std::lock_guard lock(mu_);
    // A second Close, including the destructor's after an explicit one, does nothing.
    if (closed_) return Error();
    closed_ = true;
    fd_->Close();
    // Only our own socket: a later instance may have replaced it already.
    struct stat st{};
    // The device and inode recorded at Listen identify the file this listener bound.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      if (::unlink(path_.c_str()) != 0) return PathError("remove", path_, errno);
    }
    return Error();
  }

 private:
  std::unique_ptr<ClosableFd> fd_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::mutex mu_;
  bool closed_ = false;
};

sockaddr_un UnixAddr(const std::string& path, socklen_t& len) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // The length covers the terminating NUL that sa{} left zeroed. A 20-byte path gives 2 + 20 + 1 =
  // 23 on Linux, and callers must first check that the path fits.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return sa;
}

// Whether a process answers on the socket at `path`.
bool Answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t len = 0;
  const sockaddr_un sa = UnixAddr(path, len);
  // Connecting succeeds only while a process listens; a socket file left behind by an exited
  // process refuses the connection.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<ControlConn>> linux::LinuxControlSockets::Dial(const std::string& path) {
  // The >= leaves room for the NUL: Linux's 108-byte sun_path takes paths of at most 107 bytes.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::New(Sprintf("control socket: path too long: %s", path));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(Sprintf("control socket: %s", ErrnoText(errno)));
  socklen_t len = 0;
  const sockaddr_un sa = UnixAddr(path, len);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("dial", path, err);
  }
  // Makes the connected socket non-blocking; on failure Adopt has closed fd already.
  auto cfd = ClosableFd::Adopt(fd);
  if (!cfd) return cfd.error();
  return std::unique_ptr<ControlConn>(new UnixConn(std::move(*cfd)));
}

Result<std::unique_ptr<ControlListener>> linux::LinuxControlSockets::Listen(const ControlSocketOptions& opts) {
  if (!ValidName(opts.name)) return Error::New(Sprintf("control socket: bad name %q", opts.name));
  const std::string dir = opts.dir.empty() ? kDefaultDir : opts.dir;
  // For example, name "wg0" with no dir gives /var/run/wireguard/wg0.sock.
  const std::string path = dir + "/" + opts.name + ".sock";
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::New(Sprintf("control socket: path too long: %s", path));
  }
  // An existing directory keeps its mode; stat then follows a symlink to confirm a directory is
  // there.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  struct stat dst{};
  if (::stat(dir.c_str(), &dst) != 0) return PathError("stat", dir, errno);
  if (!S_ISDIR(dst.st_mode)) return Error::New(Sprintf("control socket: %s is not a directory", dir));

  struct stat old{};
  // An existing path is refused if it is not a socket or if a process answers on it; a dead socket
  // is removed, and ENOENT is tolerated when it vanished in between.
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) return Error::New(Sprintf("control socket: %s exists and is no socket", path));
    if (Answers(path)) return Error::New(Sprintf("control socket: %s is in use by another process", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New(Sprintf("control socket: %s", ErrnoText(errno)));
  // Closes the socket and wraps errno with the operation and path.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    return PathError(op, path, err);
  };
  // The file gets the socket's own mode at bind (less the umask): never more than 0600, not even
  // for a moment.
  if (::fchmod(fd, 0600) != 0) return fail("fchmod", errno);
  socklen_t len = 0;
  const sockaddr_un sa = UnixAddr(path, len);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return fail("bind", errno);
  // Sets 0600 explicitly after bind whatever the umask, and removes the bound file if that fails.
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail("chmod", err);
  }
  struct stat st{};
  // lstat records the device and inode that Close compares; the backlog is 16 pending connections.
  if (::lstat(path.c_str(), &st) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail("listen", err);
  }
  auto cfd = ClosableFd::Adopt(fd);
  // Adopt has already closed fd on failure, so only the file is removed here.
  if (!cfd) {
    ::unlink(path.c_str());
    return cfd.error();
  }
  return std::unique_ptr<ControlListener>(new UnixListener(std::move(*cfd), path, st.st_dev, st.st_ino));
}

}  // namespace nyx::platform
