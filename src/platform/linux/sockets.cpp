/*
 * Implements TCP dialing and listening, plus UDP sockets, on Linux over non-blocking descriptors
 * made through SocketIn with an optional network namespace. Each socket is wrapped in a
 * ClosableFd. Every blocking operation enters it, tries the system call, and on EAGAIN waits in
 * WaitFd on the socket, the ClosableFd wake-up descriptor and an eventfd tied to the context's
 * stop token. Listening sockets are built by BindSocket, which parses, creates, sets options, runs
 * the control hook and binds. DialTCP resolves, configures, runs the hook and connects within a
 * timeout. The hook sees a LinuxRawSocket, which maps unicast-interface options onto the socket
 * option that applies.
 */
#include "platform/linux/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stop_token>

#include "base/fmt.h"
#include "platform/linux/closable_fd.h"
#include "platform/linux/errno.h"
#include "platform/linux/udp_batch.h"
#include "platform/socket_addr.h"
#include "platform/sockaddr.h"

#ifndef IP_UNICAST_IF
// Defined only when the system headers lack these option names.
#define IP_UNICAST_IF 50
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 76
#endif
#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace nyx::platform::linux {
namespace {

// --- addresses ---

AddrPort LocalOf(int fd) {
  // Returns an empty AddrPort when getsockname fails, and RemoteOf does the same when getpeername
  // fails.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AddrPort();
  return FromSockAddr(ss);
}
AddrPort RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AddrPort();
  return FromSockAddr(ss);
}

// --- the raw socket the hook sees ---

class LinuxRawSocket : public RawSocket {
 public:
  // Does not own fd; it only exposes it to the control hook during RunControl.
  LinuxRawSocket(int fd, bool v6, SocketKind kind) : fd_(fd), v6_(v6), kind_(kind) {}
  bool IsIPv6() const override { return v6_; }
  SocketKind Kind() const override { return kind_; }

  Error SetOption(SocketOption opt, std::span<const uint8_t> value) override {
    // The value must be exactly four bytes, matching the int-sized options.
    if (value.size() != 4) return Error::New("setsockopt: invalid argument");
    uint32_t raw;
    std::memcpy(&raw, value.data(), 4);
    const bool for_v4 = opt == SocketOption::kIPUnicastIf;
    if (kind_ == SocketKind::kStream) {
      // TCP ignores the unicast-interface options: bind to the device instead. Stream
      // sockets here carry one family, so the other family's option has nothing to bind.
      if (for_v4 == v6_) return Error();
      // The IPv4 option carries the interface index in network byte order, so it is converted to
      // the host-order int that SO_BINDTOIFINDEX takes.
      const int index = static_cast<int>(for_v4 ? ntohl(raw) : raw);
      if (::setsockopt(fd_, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
        return Error::New("setsockopt: " + ErrnoText(errno));
      }
      return Error();
    }
    // An IPv6 socket accepts both options, since a dual-stack socket may also send IPv4.
    if (!for_v4 && !v6_) return Error();  // an IPv4 socket never sends IPv6
    const int level = for_v4 ? IPPROTO_IP : IPPROTO_IPV6;
    const int name = for_v4 ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    // raw is passed on unchanged, so the IPv4 option keeps its network byte order.
    if (::setsockopt(fd_, level, name, &raw, sizeof(raw)) != 0) {
      return Error::New("setsockopt: " + ErrnoText(errno));
    }
    return Error();
  }

 private:
  int fd_;
  bool v6_;
  SocketKind kind_;
};

// --- one descriptor shared by concurrent calls and Close ---

// Each socket is a ClosableFd: Close wakes every blocked call (their waits poll its wake-up
// descriptor) and closes the descriptor only once the last call has left, so its number
// cannot be reused under a call still using it.
using Core = std::unique_ptr<ClosableFd>;

// kReady means some event on fd, kClosed means Close woke the wait, kDone means ctx ended, and
// kError means poll or eventfd failed with errno set.
enum class WaitResult { kReady, kClosed, kDone, kError };

// Waits for `events` on fd, for Close, or for ctx.
WaitResult WaitFd(int fd, short events, int closed_efd, const Context& ctx) {
  // An eventfd and a stop_callback are created only when ctx can stop; otherwise poll watches just
  // two descriptors. Close takes precedence over ctx. Any revents on fd, errors included, counts
  // as ready, leaving the caller's retry to report the error.
  if (ctx.Done()) return WaitResult::kDone;
  std::stop_token tok = ctx.StopToken();
  int ctx_efd = -1;
  std::optional<std::stop_callback<std::function<void()>>> cb;
  if (tok.stop_possible()) {
    ctx_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctx_efd < 0) return WaitResult::kError;
    // If stop was already requested, the callback runs during construction, and the eventfd starts
    // out readable.
    cb.emplace(tok, std::function<void()>([ctx_efd] {
                 const uint64_t one = 1;
                 (void)!::write(ctx_efd, &one, sizeof(one));
               }));
  }
  WaitResult r;
  for (;;) {
    pollfd fds[3] = {{fd, events, 0}, {closed_efd, POLLIN, 0}, {ctx_efd, POLLIN, 0}};
    const int n = ::poll(fds, ctx_efd >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      r = WaitResult::kError;
      break;
    }
    if (fds[1].revents != 0) {
      r = WaitResult::kClosed;
      break;
    }
    if (ctx_efd >= 0 && fds[2].revents != 0) {
      r = WaitResult::kDone;
      break;
    }
    r = WaitResult::kReady;
    break;
  }
  // The callback is destroyed before the eventfd is closed, so it never writes to a closed
  // descriptor.
  cb.reset();
  if (ctx_efd >= 0) ::close(ctx_efd);
  return r;
}

Error ClosedErr() { return Error::Of(kErrNetClosing); }

class LinuxConn : public Conn {
 public:
  LinuxConn(Core core, AddrPort local, AddrPort remote)
      : core_(std::move(core)), local_(local), remote_(remote) {}
  // Takes fd over, also on failure.
  static Result<std::unique_ptr<Conn>> Adopt(int fd) {
    // Addresses are read once here and feed both the accessors and every error message.
    const AddrPort local = LocalOf(fd), remote = RemoteOf(fd);
    Result<Core> core = ClosableFd::Adopt(fd);
    if (!core) return core.error();
    return std::unique_ptr<Conn>(new LinuxConn(std::move(*core), local, remote));
  }
  // Close wakes any blocked call, and the descriptor itself closes when the last Use leaves.
  ~LinuxConn() override { core_->Close(); }

  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override {
    // g keeps the descriptor open for this call; a false g means Close already ran.
    ClosableFd::Use g = core_->Enter();
    if (!g) return OpErr("read", ClosedErr());
    for (;;) {
      const ssize_t n = ::recv(g.fd(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // Once Close has started, any failure is reported as closing rather than by its errno.
      if (core_->Closing()) return OpErr("read", ClosedErr());
      if (n == 0) {
        // A zero-length buffer that returns 0 is not treated as end of file.
        if (buf.empty()) return size_t{0};
        return Error::Of(kErrEOF);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OpErr("read", Error::New(ErrnoText(errno)));
      switch (WaitFd(g.fd(), POLLIN, core_->wake_fd(), ctx)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kClosed:
          return OpErr("read", ClosedErr());
        case WaitResult::kDone:
          return OpErr("read", ctx.Err());
        case WaitResult::kError:
          return OpErr("read", Error::New(ErrnoText(errno)));
      }
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx) override {
    ClosableFd::Use g = core_->Enter();
    if (!g) return OpErr("write", ClosedErr());
    size_t done = 0;
    while (done < buf.size()) {
      // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE.
      const ssize_t n = ::send(g.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      // n == 0 is not an error and falls through to a POLLOUT wait, as EAGAIN does.
      if (core_->Closing()) return OpErr("write", ClosedErr());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return OpErr("write", Error::New(ErrnoText(errno)));
      switch (WaitFd(g.fd(), POLLOUT, core_->wake_fd(), ctx)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kClosed:
          return OpErr("write", ClosedErr());
        case WaitResult::kDone:
          return OpErr("write", ctx.Err());
        case WaitResult::kError:
          return OpErr("write", Error::New(ErrnoText(errno)));
      }
    }
    // Returns only after all of buf has been sent; any error or close returns that error instead
    // of a partial count.
    return done;
  }

  Error Close() override {
    core_->Close();
    return Error();
  }
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }
  std::string Network() const override { return "tcp"; }

 private:
  Error OpErr(std::string_view op, Error cause) const {
    return Errorf("%s tcp %v->%v: %w", op, local_, remote_, cause);
  }
  Core core_;
  AddrPort local_, remote_;
};

// A fresh non-blocking socket for ap's family (dual-stack IPv6 when fam is 0 and the
// address is unspecified IPv6).
Result<int> NewSocket(const NetnsFd* ns, bool v6, int type) {
  // Adds SOCK_NONBLOCK to type and passes ns through to SocketIn.
  Result<int> fd = SocketIn(ns, v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK, 0);
  if (!fd) return fd.error();
  return *fd;
}

Error RunControl(const SocketControl& control, std::string_view network, const AddrPort& ap,
                 int fd, bool v6, SocketKind kind) {
  // An empty hook is skipped. Otherwise the hook sees the socket before bind or connect, with ap
  // as text.
  if (!control) return Error();
  LinuxRawSocket raw(fd, v6, kind);
  return control(network, ap.String(), raw);
}

class LinuxListener : public Listener {
 public:
  LinuxListener(Core core, AddrPort addr) : core_(std::move(core)), addr_(addr) {}
  // Takes fd over, also on failure.
  static Result<std::unique_ptr<Listener>> Adopt(int fd) {
    const AddrPort addr = LocalOf(fd);
    Result<Core> core = ClosableFd::Adopt(fd);
    if (!core) return core.error();
    return std::unique_ptr<Listener>(new LinuxListener(std::move(*core), addr));
  }
  ~LinuxListener() override { core_->Close(); }

  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override {
    // The accepted descriptor is non-blocking and close-on-exec, as LinuxConn's calls need.
    ClosableFd::Use g = core_->Enter();
    if (!g) return Errorf("accept tcp %v: %w", addr_, ClosedErr());
    for (;;) {
      const int c = ::accept4(g.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return LinuxConn::Adopt(c);
      if (core_->Closing()) return Errorf("accept tcp %v: %w", addr_, ClosedErr());
      // ECONNABORTED means a pending connection vanished before it was taken, so accept is simply
      // retried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("accept tcp %v: %s", addr_, ErrnoText(errno));
      switch (WaitFd(g.fd(), POLLIN, core_->wake_fd(), ctx)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kClosed:
          return Errorf("accept tcp %v: %w", addr_, ClosedErr());
        case WaitResult::kDone:
          return Errorf("accept tcp %v: %w", addr_, ctx.Err());
        case WaitResult::kError:
          return Errorf("accept tcp %v: %s", addr_, ErrnoText(errno));
      }
    }
  }
  Error Close() override {
    core_->Close();
    return Error();
  }
  AddrPort Addr() const override { return addr_; }

 private:
  Core core_;
  AddrPort addr_;
};

Result<int> SetBuffer(int fd, int bytes, int force_opt, int opt) {
  // The plain option is capped by rmem_max/wmem_max; the forcing one is not (it needs
  // CAP_NET_ADMIN). The kernel doubles what it grants for its bookkeeping; read it back.
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof(bytes)) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes)) != 0) {
    return Error::New("setsockopt: " + ErrnoText(errno));
  }
  int got = 0;
  socklen_t len = sizeof(got);
  // Example: asking for 65536 bytes usually reads back 131072.
  if (::getsockopt(fd, SOL_SOCKET, opt, &got, &len) != 0) return Error::New("getsockopt: " + ErrnoText(errno));
  return got;
}

class LinuxPacketConn : public PacketConn {
 public:
  LinuxPacketConn(Core core, bool v6, AddrPort local) : core_(std::move(core)), v6_(v6), local_(local) {}
  // Takes fd over, also on failure.
  static Result<std::unique_ptr<PacketConn>> Adopt(int fd, bool v6) {
    const AddrPort local = LocalOf(fd);
    Result<Core> core = ClosableFd::Adopt(fd);
    if (!core) return core.error();
    return std::unique_ptr<PacketConn>(new LinuxPacketConn(std::move(*core), v6, local));
  }
  ~LinuxPacketConn() override { core_->Close(); }

  Result<Datagram> ReadFrom(std::span<uint8_t> buf, const Context& ctx) override {
    ClosableFd::Use g = core_->Enter();
    if (!g) return Errorf("read udp %v: %w", local_, ClosedErr());
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      const ssize_t n = ::recvfrom(g.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      // Closing is checked first, so after Close starts, even a received datagram yields the
      // closed error. A result of n == 0 is a valid empty datagram.
      if (core_->Closing()) return Errorf("read udp %v: %w", local_, ClosedErr());
      if (n >= 0) return Datagram{static_cast<size_t>(n), FromSockAddr(ss)};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("read udp %v: %s", local_, ErrnoText(errno));
      switch (WaitFd(g.fd(), POLLIN, core_->wake_fd(), ctx)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kClosed:
          return Errorf("read udp %v: %w", local_, ClosedErr());
        case WaitResult::kDone:
          return Errorf("read udp %v: %w", local_, ctx.Err());
        case WaitResult::kError:
          return Errorf("read udp %v: %s", local_, ErrnoText(errno));
      }
    }
  }

  // Takes no context, so a wait on EAGAIN uses an empty Context.
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    ClosableFd::Use g = core_->Enter();
    if (!g) return Errorf("write udp %v->%v: %w", local_, to, ClosedErr());
    // An IPv4 socket only reaches IPv4 or IPv4-mapped destinations, which are unmapped before
    // sending; an IPv6 socket gets the address as given.
    if (!v6_ && !to.Addr().Unmap().Is4()) return Errorf("write udp %v->%v: address family not supported", local_, to);
    const AddrPort dst = v6_ ? to : AddrPort(to.Addr().Unmap(), to.Port());
    SockAddr sa = ToSockAddr(dst, v6_);
    for (;;) {
      const ssize_t n = ::sendto(g.fd(), buf.data(), buf.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&sa.ss), sa.len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitFd(g.fd(), POLLOUT, core_->wake_fd(), Context()) == WaitResult::kReady) continue;
        return Errorf("write udp %v->%v: %w", local_, to, ClosedErr());
      }
      return Errorf("write udp %v->%v: %s", local_, to, ErrnoText(errno));
    }
  }

  Error Close() override {
    core_->Close();
    return Error();
  }
  AddrPort LocalAddr() const override { return local_; }

  Result<int> SetReadBuffer(int bytes) override {
    ClosableFd::Use g = core_->Enter();
    if (!g) return ClosedErr();
    // Returns the size the kernel reports back, not the requested bytes.
    return SetBuffer(g.fd(), bytes, SO_RCVBUFFORCE, SO_RCVBUF);
  }
  Result<int> SetWriteBuffer(int bytes) override {
    ClosableFd::Use g = core_->Enter();
    if (!g) return ClosedErr();
    return SetBuffer(g.fd(), bytes, SO_SNDBUFFORCE, SO_SNDBUF);
  }

 private:
  Core core_;
  bool v6_;
  AddrPort local_;
};

Result<int> BindSocket(const NetnsFd* ns, std::string_view network, std::string_view proto,
                       std::string_view address, int type, const SocketControl& control,
                       bool* v6_out) {
  // Once the socket exists, every failure closes it. On success the caller owns the returned
  // descriptor, and *v6_out gives its family.
  Result<ListenAddress> la = ParseListenAddress(network, proto, address);
  if (!la) return Errorf("listen %s %s: %w", network, address, la.error());
  const AddrPort ap = la->addr;
  const bool v6 = la->v6;
  Result<int> fd = NewSocket(ns, v6, type);
  if (!fd) return Errorf("listen %s %s: %w", network, address, fd.error());
  const int s = *fd;
  const int one = 1, zero = 0;
  // SO_REUSEADDR lets a TCP listener rebind a port whose old connections linger in TIME_WAIT. The
  // dual-stack switch below applies only when network equals proto exactly, e.g. "tcp" for "tcp".
  if (type == SOCK_STREAM) (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // An unspecified IPv6 address on "tcp"/"udp" serves both families.
  if (v6 && ap.Addr().IsUnspecified() && network == proto) {
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (Error err = RunControl(control, network, ap, s, v6, type == SOCK_STREAM ? SocketKind::kStream : SocketKind::kDatagram)) {
    ::close(s);
    return Errorf("listen %s %s: %w", network, address, err);
  }
  SockAddr sa = ToSockAddr(ap, v6);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(s);
    return Errorf("listen %s %s: bind: %s", network, address, ErrnoText(err));
  }
  *v6_out = v6;
  return s;
}

}  // namespace

// dctx is ctx with opts.Timeout added when it is positive. Steps run in order: resolve, create the
// socket, set keep-alive, bind locally, run the hook, then connect and wait for POLLOUT within
// dctx.
Result<std::unique_ptr<Conn>> LinuxSockets::DialTCP(const Context& ctx, std::string_view network,
                                                    std::string_view address, const DialOptions& opts) {
  Result<int> fam = NetworkFamily(network, "tcp");
  if (!fam) return Errorf("dial %s %s: %w", network, address, fam.error());
  CancelableContext dctx = opts.Timeout > Duration() ? WithTimeout(ctx, opts.Timeout) : WithCancel(ctx);
  // Calls dctx's cancel on every return path.
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } cancel{dctx.cancel};
  Result<AddrPort> dst = Resolve(address, *fam);
  if (!dst) return Errorf("dial %s %s: %w", network, address, dst.error());
  // IPv4-mapped addresses are unmapped and dialed over an IPv4 socket.
  const bool v6 = !dst->Addr().Unmap().Is4();
  const AddrPort to = v6 ? *dst : AddrPort(dst->Addr().Unmap(), dst->Port());
  Result<int> fd = NewSocket(ns_.get(), v6, SOCK_STREAM);
  if (!fd) return Errorf("dial %s %v: %w", network, to, fd.error());
  // Owned by the connection from here on, so that every way out releases it.
  auto conn_fd = *fd;
  // Closes the socket and wraps e; every error after the socket exists goes through it.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Conn>> {
    ::close(conn_fd);
    return Errorf("dial %s %v: %w", network, to, e);
  };
  // A negative KeepAlive skips this block. Zero enables keep-alive with the system timings. A
  // positive value also sets idle time and interval in whole seconds, at least 1: 500 ms gives 1,
  // and 15 s gives 15.
  if (opts.KeepAlive >= Duration()) {
    const int one = 1;
    (void)::setsockopt(conn_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    if (opts.KeepAlive > Duration()) {
      const int secs = static_cast<int>(std::max<int64_t>(1, opts.KeepAlive.Nanoseconds() / 1000000000));
      (void)::setsockopt(conn_fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      (void)::setsockopt(conn_fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
  }
  if (opts.LocalAddr.IsValid()) {
    SockAddr la = ToSockAddr(opts.LocalAddr, v6);
    if (::bind(conn_fd, reinterpret_cast<const sockaddr*>(&la.ss), la.len) != 0) {
      return fail(Error::New("bind: " + ErrnoText(errno)));
    }
  }
  if (Error err = RunControl(opts.Control, network, to, conn_fd, v6, SocketKind::kStream)) return fail(err);
  SockAddr sa = ToSockAddr(to, v6);
  if (::connect(conn_fd, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
    if (errno != EINPROGRESS) return fail(Error::New("connect: " + ErrnoText(errno)));
    // WaitFd needs a close descriptor. This eventfd is never written, so only readiness or dctx
    // ends the wait.
    const int never = ::eventfd(0, EFD_CLOEXEC);
    const WaitResult w = WaitFd(conn_fd, POLLOUT, never, dctx.ctx);
    ::close(never);
    if (w == WaitResult::kDone) {
      // A deadline from dctx is reported unless the caller's own ctx has ended, in which case
      // ctx's error wins.
      Error cause = dctx.ctx.Err();
      if (ctx.Done()) cause = ctx.Err();
      return fail(cause);
    }
    if (w != WaitResult::kReady) return fail(Error::New("connect: " + ErrnoText(errno)));
    // Writability only says that connect finished; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    (void)::getsockopt(conn_fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(Error::New("connect: " + ErrnoText(soerr)));
  }
  Result<std::unique_ptr<Conn>> conn = LinuxConn::Adopt(conn_fd);
  if (!conn) return Errorf("dial %s %v: %w", network, to, conn.error());
  return conn;
}

Result<std::unique_ptr<Listener>> LinuxSockets::ListenTCP(std::string_view network, std::string_view address,
                                                          const ListenOptions& opts) {
  bool v6 = false;
  Result<int> fd = BindSocket(ns_.get(), network, "tcp", address, SOCK_STREAM, opts.Control, &v6);
  if (!fd) return fd.error();
  // Allows up to 128 pending connections in the backlog.
  if (::listen(*fd, 128) != 0) {
    const int err = errno;
    ::close(*fd);
    return Errorf("listen %s %s: %s", network, address, ErrnoText(err));
  }
  Result<std::unique_ptr<Listener>> l = LinuxListener::Adopt(*fd);
  if (!l) return Errorf("listen %s %s: %w", network, address, l.error());
  return l;
}

Result<std::unique_ptr<PacketConn>> LinuxSockets::ListenUDP(std::string_view network, std::string_view address,
                                                            const ListenOptions& opts) {
  bool v6 = false;
  Result<int> fd = BindSocket(ns_.get(), network, "udp", address, SOCK_DGRAM, opts.Control, &v6);
  if (!fd) return fd.error();
  // Passes on the family that BindSocket chose, which WriteTo uses to map destinations.
  Result<std::unique_ptr<PacketConn>> pc = LinuxPacketConn::Adopt(*fd, v6);
  if (!pc) return Errorf("listen %s %s: %w", network, address, pc.error());
  return pc;
}

Result<std::unique_ptr<UdpBatchConn>> LinuxSockets::ListenUdpBatch(const UdpBatchOptions& opts) {
  // Builds the batch socket in the same namespace as the other sockets.
  auto c = LinuxUdpBatchConn::Listen(opts, ns_.get());
  if (!c) return c.error();
  return std::unique_ptr<UdpBatchConn>(std::move(*c));
}

}  // namespace nyx::platform::linux
