/*
 * Implements TCP dialing and listening, UDP packet sockets and batched UDP over Winsock. Every
 * socket is made non-blocking and wrapped in a ClosableSocket. Each operation takes a Use, tries
 * the call, and on would-block waits in WSAPoll on the socket, on the ClosableSocket's Waker and,
 * when the context can end, on a Waker of its own, so Close or cancellation wakes it. Close waits
 * until every Use has ended before closesocket, so no running call can see its handle reused.
 * Error texts go through WsaText so callers can match them, and are wrapped with the operation and
 * the addresses.
 */
#include "platform/windows/sockets.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/fmt.h"
#include "base/mutex.h"
#include "platform/platform.h"
#include "platform/socket_addr.h"
#include "platform/sockaddr.h"
#include "platform/udp_batch.h"
#include "platform/windows/win32.h"

#ifndef SIO_UDP_CONNRESET
// Defined here when the headers lack it; the ioctl switches off reporting an ICMP port-unreachable
// as WSAECONNRESET on a UDP socket.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace nyx::platform::windows {
namespace {

// Winsock is started once and never stopped: sockets may be in use until the process ends.
Error WinsockStarted() {
  // The static initializer runs WSAStartup once, even with concurrent callers, and keeps its
  // result, so a failed start is reported on every later call rather than retried.
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Error::New(Sprintf("WSAStartup: %s", ErrorText(static_cast<DWORD>(rc))));
  return {};
}

// The texts of the errors callers tell apart, worded as on the other systems; the system's own
// text for the rest.
std::string WsaText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEACCES: return "permission denied";
    // Any other code falls back to the system's message for it.
    default: return ErrorText(static_cast<DWORD>(code));
  }
}
// Formats "op: text"; for example, WsaError("recv", WSAECONNRESET) gives "recv: connection reset
// by peer".
Error WsaError(std::string_view op, int code) { return Error::New(Sprintf("%s: %s", op, WsaText(code))); }
// Must follow the failing call directly, before another Winsock call replaces the last error.
Error LastWsaError(std::string_view op) { return WsaError(op, ::WSAGetLastError()); }
// Every operation on a closing or closed socket returns this one kind of error, so callers can
// test for it.
Error ClosedErr() { return Error::Of(kErrNetClosing); }

// --- addresses ---

AddrPort LocalOf(SOCKET s) {
  // A failed query yields a default AddrPort rather than an error, so adopting a socket never
  // fails for lack of an address.
  sockaddr_storage ss{};
  int len = sizeof(ss);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AddrPort();
  return FromSockAddr(ss);
}
AddrPort RemoteOf(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AddrPort();
  return FromSockAddr(ss);
}

// --- the raw socket the hook sees ---

class WinsockRawSocket : public RawSocket {
 public:
  // Borrows the socket only for the duration of the control hook and never closes it.
  WinsockRawSocket(SOCKET s, bool v6, SocketKind kind) : s_(s), v6_(v6), kind_(kind) {}
  bool IsIPv6() const override { return v6_; }
  SocketKind Kind() const override { return kind_; }

  // Handles only the unicast-interface options. The value must be exactly 4 bytes, copied as a
  // DWORD. kIPUnicastIf selects the IPv4 option, and every other option selects the IPv6 one.
  Error SetOption(SocketOption opt, std::span<const uint8_t> value) override {
    if (value.size() != 4) return Error::New("setsockopt: invalid argument");
    DWORD raw;
    std::memcpy(&raw, value.data(), 4);
    const bool for_v4 = opt == SocketOption::kIPUnicastIf;
    if (!for_v4 && !v6_) return Error();  // an IPv4 socket never sends IPv6
    if (for_v4 == v6_ && kind_ == SocketKind::kStream) return Error();  // one family per stream
    // Reaching here: the IPv4 option on an IPv4 socket or on an IPv6 datagram socket, or the IPv6
    // option on any IPv6 socket; the IPv4 option on an IPv6 stream was skipped above.
    const int level = for_v4 ? IPPROTO_IP : IPPROTO_IPV6;
    const int name = for_v4 ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    if (::setsockopt(s_, level, name, reinterpret_cast<const char*>(&raw), sizeof(raw)) != 0) {
      return LastWsaError("setsockopt");
    }
    return Error();
  }

 private:
  SOCKET s_;
  bool v6_;
  SocketKind kind_;
};

// Runs the caller's hook, if any, on a socket that is configured but not yet bound or connected;
// an error from the hook aborts the setup.
Error RunControl(const SocketControl& control, std::string_view network, const AddrPort& ap, SOCKET s, bool v6,
                 SocketKind kind) {
  if (!control) return Error();
  WinsockRawSocket raw(s, v6, kind);
  return control(network, ap.String(), raw);
}

// --- one socket shared by concurrent calls and Close ---

// A loopback datagram socket that a thread can make readable from any other: a wait polls it
// beside the socket it waits on.
class Waker {
 public:
  // Binds an ephemeral loopback port and reads it back with getsockname, so Wake can send to
  // itself. The socket is non-blocking, so Wake never blocks on a full queue.
  static Result<std::unique_ptr<Waker>> New() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return LastWsaError("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(sin);
    u_long nonblocking = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
      Error err = LastWsaError("wake socket");
      ::closesocket(s);
      return err;
    }
    return std::unique_ptr<Waker>(new Waker(s, sin));
  }
  ~Waker() { ::closesocket(s_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  SOCKET socket() const { return s_; }
  // Sends one byte to its own address. Nothing here reads it back, so from the first Wake on the
  // socket stays readable; a failed send is ignored.
  void Wake() const {
    const char one = 1;
    (void)::sendto(s_, &one, 1, 0, reinterpret_cast<const sockaddr*>(&self_), sizeof(self_));
  }

 private:
  Waker(SOCKET s, sockaddr_in self) : s_(s), self_(self) {}
  const SOCKET s_;
  const sockaddr_in self_;
};

// Close wakes every operation blocked on the socket, waits until no thread is inside a call on
// it any more, and only then closes it: the handle cannot be reused under a thread holding it.
class ClosableSocket {
 public:
  // Takes `s` over (also on failure) and makes it non-blocking.
  static Result<std::unique_ptr<ClosableSocket>> Adopt(SOCKET s) {
    // Every path either closes s or hands it to the new object, so the caller must not close it
    // after this call.
    u_long nonblocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
      Error err = LastWsaError("ioctlsocket");
      ::closesocket(s);
      return err;
    }
    Result<std::unique_ptr<Waker>> waker = Waker::New();
    if (!waker) {
      ::closesocket(s);
      return waker.error();
    }
    return std::unique_ptr<ClosableSocket>(new ClosableSocket(s, std::move(*waker)));
  }
  ~ClosableSocket() { Close(); }
  ClosableSocket(const ClosableSocket&) = delete;
  ClosableSocket& operator=(const ClosableSocket&) = delete;

  // Held for the duration of a call on the socket; Close waits while any Use lives. It can be
  // moved but not assigned, and a moved-from Use no longer counts.
  class Use {
   public:
    Use() = default;
    Use(Use&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (owner_ != nullptr) owner_->Leave();
    }
    explicit operator bool() const { return owner_ != nullptr; }
    // Valid only on a non-empty Use.
    SOCKET s() const { return owner_->s_; }

   private:
    friend class ClosableSocket;
    explicit Use(ClosableSocket* owner) : owner_(owner) {}
    ClosableSocket* owner_ = nullptr;
  };

  // Empty once Close has begun.
  Use Enter() {
    // Counting before reading closing_ leaves no gap with Close: either Close sees this user and
    // waits for it, or this call sees closing_ and backs out.
    users_.fetch_add(1);
    if (closing_.load()) {
      Leave();
      return Use();
    }
    return Use(this);
  }
  bool Closing() const { return closing_.load(); }
  // Readable once Close has begun.
  SOCKET wake() const { return waker_->socket(); }

  // Idempotent. Not from a thread holding a Use of this socket.
  void Close() {
    // mu_ orders concurrent Close calls; a later one waits on idle_ until the first has set
    // closed_.
    MutexLock lock(mu_);
    if (closing_.load()) {  // another Close is under way or done: wait for it
      while (!closed_) idle_.Wait(lock);
      return;
    }
    closing_.store(true);
    // The wake makes every thread blocked in WaitSocket return kClosed, so the user count can fall
    // to zero.
    waker_->Wake();
    while (users_.load() != 0) idle_.Wait(lock);
    ::closesocket(s_);
    closed_ = true;
    // Releases any Close calls that arrived while this one waited.
    idle_.NotifyAll();
  }

 private:
  ClosableSocket(SOCKET s, std::unique_ptr<Waker> waker) : s_(s), waker_(std::move(waker)) {}
  void Leave() {
    // Only the last user to leave during a close notifies. Taking mu_ first keeps the notification
    // from falling between Close's count check and its wait.
    if (users_.fetch_sub(1) == 1 && closing_.load()) {
      MutexLock lock(mu_);
      idle_.NotifyAll();
    }
  }

  const SOCKET s_;
  const std::unique_ptr<Waker> waker_;
  std::atomic<uint32_t> users_{0};
  std::atomic<bool> closing_{false};
  Mutex mu_;
  CondVar idle_;
  bool closed_ NYX_GUARDED_BY(mu_) = false;
};

using Core = std::unique_ptr<ClosableSocket>;

// kReady means the socket may be ready, including an error event. kClosed means the close waker
// fired, and kDone means the context ended. kError means WSAPoll or the waker's setup failed, with
// the reason in the last Winsock error.
enum class WaitResult { kReady, kClosed, kDone, kError };

// Waits for `events` on s, for the close wake-up socket, or for ctx (through a wake-up socket
// of the wait's own, made only when ctx can end).
WaitResult WaitSocket(SOCKET s, short events, SOCKET closed_wake, const Context& ctx) {
  if (ctx.Done()) return WaitResult::kDone;
  // The context's own done callback, not a std::stop_callback: with this toolchain's thread
  // library, destroying a stop_callback while another thread runs it can wait forever.
  std::unique_ptr<Waker> ctx_wake;
  std::unique_ptr<Context::Registration> cb;
  // A context that can never end gets no waker and no callback, which saves a socket per wait.
  if (ctx.StopToken().stop_possible()) {
    Result<std::unique_ptr<Waker>> w = Waker::New();
    // Waker::New leaves its failure in the last Winsock error, which callers read for kError.
    if (!w) return WaitResult::kError;
    ctx_wake = std::move(*w);
    cb = ctx.OnDone([w = ctx_wake.get()] { w->Wake(); });
  }
  // The third slot stays INVALID_SOCKET and is left out of the count when there is no context
  // waker.
  WSAPOLLFD fds[3] = {{s, events, 0}, {closed_wake, POLLRDNORM, 0}, {INVALID_SOCKET, POLLRDNORM, 0}};
  ULONG n = 2;
  if (ctx_wake) fds[n++].fd = ctx_wake->socket();
  WaitResult r = WaitResult::kReady;
  // With no timeout, only readiness, Close or the context ends the wait; when both the close waker
  // and the context fired, Close wins.
  if (::WSAPoll(fds, n, -1) < 0) {
    r = WaitResult::kError;
  } else if (fds[1].revents != 0) {
    r = WaitResult::kClosed;
  } else if (ctx_wake && fds[2].revents != 0) {
    r = WaitResult::kDone;
  }
  cb.reset();
  return r;
}

// WSAEINPROGRESS and WSAEINTR are treated as would-block, so the caller waits and retries.
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEINTR; }

class WinsockConn : public Conn {
 public:
  WinsockConn(Core core, AddrPort local, AddrPort remote) : core_(std::move(core)), local_(local), remote_(remote) {}
  // Takes s over, also on failure.
  static Result<std::unique_ptr<Conn>> Adopt(SOCKET s) {
    // Both addresses are read once here and cached, so LocalAddr and RemoteAddr never touch the
    // socket.
    const AddrPort local = LocalOf(s), remote = RemoteOf(s);
    Result<Core> core = ClosableSocket::Adopt(s);
    if (!core) return core.error();
    return std::unique_ptr<Conn>(new WinsockConn(std::move(*core), local, remote));
  }
  // Close is idempotent, so destroying a connection that was already closed is harmless.
  ~WinsockConn() override { core_->Close(); }

  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return OpErr("read", ClosedErr());
    // recv takes an int length, so one read asks for at most 2^30 bytes, even into a larger
    // buffer.
    const int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    for (;;) {
      const int n = ::recv(g.s(), reinterpret_cast<char*>(buf.data()), want, 0);
      if (n > 0) return static_cast<size_t>(n);
      // Once Close has begun, any failure is reported as closing rather than as the Winsock error.
      if (core_->Closing()) return OpErr("read", ClosedErr());
      if (n == 0) {
        // recv also returns 0 for an empty buffer; only a non-empty read of 0 is end of stream.
        if (buf.empty()) return size_t{0};
        return Error::Of(kErrEOF);
      }
      const int code = ::WSAGetLastError();
      if (!WouldBlock(code)) return OpErr("read", WsaError("recv", code));
      if (Error err = Wait(g, POLLRDNORM, ctx)) return OpErr("read", err);
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return OpErr("write", ClosedErr());
    size_t done = 0;
    // Loops until every byte is sent, in chunks of at most 2^30. A partial send advances done and
    // tries again. Success returns buf.size(); an error does not report the bytes already sent.
    while (done < buf.size()) {
      const int chunk = static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 30));
      const int n = ::send(g.s(), reinterpret_cast<const char*>(buf.data() + done), chunk, 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (core_->Closing()) return OpErr("write", ClosedErr());
      const int code = ::WSAGetLastError();
      if (!WouldBlock(code)) return OpErr("write", WsaError("send", code));
      if (Error err = Wait(g, POLLWRNORM, ctx)) return OpErr("write", err);
    }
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
  // Nil when the socket may be ready for `events`; else why the wait ended.
  Error Wait(const ClosableSocket::Use& g, short events, const Context& ctx) {
    // kDone returns ctx.Err(), so callers see why the context ended; kError falls through to the
    // last Winsock error.
    switch (WaitSocket(g.s(), events, core_->wake(), ctx)) {
      case WaitResult::kReady: return Error();
      case WaitResult::kClosed: return ClosedErr();
      case WaitResult::kDone: return ctx.Err();
      case WaitResult::kError: break;
    }
    return LastWsaError("WSAPoll");
  }
  Error OpErr(std::string_view op, Error cause) const {
    // %w keeps the cause matchable through the added operation and address pair.
    return Errorf("%s tcp %v->%v: %w", op, local_, remote_, cause);
  }
  Core core_;
  AddrPort local_, remote_;
};

class WinsockListener : public Listener {
 public:
  WinsockListener(Core core, AddrPort addr) : core_(std::move(core)), addr_(addr) {}
  // Takes s over, also on failure.
  static Result<std::unique_ptr<Listener>> Adopt(SOCKET s) {
    const AddrPort addr = LocalOf(s);
    Result<Core> core = ClosableSocket::Adopt(s);
    if (!core) return core.error();
    return std::unique_ptr<Listener>(new WinsockListener(std::move(*core), addr));
  }
  ~WinsockListener() override { core_->Close(); }

  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return Errorf("accept tcp %v: %w", addr_, ClosedErr());
    for (;;) {
      // Adopt makes the accepted socket non-blocking again and takes it over.
      const SOCKET c = ::accept(g.s(), nullptr, nullptr);
      if (c != INVALID_SOCKET) return WinsockConn::Adopt(c);
      if (core_->Closing()) return Errorf("accept tcp %v: %w", addr_, ClosedErr());
      const int code = ::WSAGetLastError();
      if (code == WSAECONNRESET) continue;  // a client that gave up before it was accepted
      if (!WouldBlock(code)) return Errorf("accept tcp %v: %s", addr_, WsaText(code));
      switch (WaitSocket(g.s(), POLLRDNORM, core_->wake(), ctx)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kClosed:
          return Errorf("accept tcp %v: %w", addr_, ClosedErr());
        case WaitResult::kDone:
          return Errorf("accept tcp %v: %w", addr_, ctx.Err());
        case WaitResult::kError:
          return Errorf("accept tcp %v: %w", addr_, LastWsaError("WSAPoll"));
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

// Returns the size the system reports back after the set, which may differ from the request.
Result<int> SetBuffer(SOCKET s, int bytes, int opt) {
  if (::setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&bytes), sizeof(bytes)) != 0) {
    return LastWsaError("setsockopt");
  }
  int got = 0;
  int len = sizeof(got);
  if (::getsockopt(s, SOL_SOCKET, opt, reinterpret_cast<char*>(&got), &len) != 0) return LastWsaError("getsockopt");
  return got;
}

class WinsockPacketConn : public PacketConn {
 public:
  WinsockPacketConn(Core core, bool v6, AddrPort local) : core_(std::move(core)), v6_(v6), local_(local) {}
  // Takes s over, also on failure.
  static Result<std::unique_ptr<PacketConn>> Adopt(SOCKET s, bool v6) {
    const AddrPort local = LocalOf(s);
    Result<Core> core = ClosableSocket::Adopt(s);
    if (!core) return core.error();
    return std::unique_ptr<PacketConn>(new WinsockPacketConn(std::move(*core), v6, local));
  }
  ~WinsockPacketConn() override { core_->Close(); }

  Result<Datagram> ReadFrom(std::span<uint8_t> buf, const Context& ctx) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return Errorf("read udp %v: %w", local_, ClosedErr());
    const int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    for (;;) {
      sockaddr_storage ss{};
      int len = sizeof(ss);
      const int n = ::recvfrom(g.s(), reinterpret_cast<char*>(buf.data()), want, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      // The closing check comes first, so a datagram that arrives during Close is dropped and
      // closing is reported.
      if (core_->Closing()) return Errorf("read udp %v: %w", local_, ClosedErr());
      // A zero-length datagram returns size 0 together with its sender.
      if (n >= 0) return Datagram{static_cast<size_t>(n), FromSockAddr(ss)};
      const int code = ::WSAGetLastError();
      if (code == WSAEMSGSIZE) return Datagram{buf.size(), FromSockAddr(ss)};  // cut to the buffer
      // An ICMP "port unreachable" for an earlier datagram of ours: nothing to read.
      if (code == WSAECONNRESET) continue;
      if (!WouldBlock(code)) return Errorf("read udp %v: %s", local_, WsaText(code));
      switch (WaitSocket(g.s(), POLLRDNORM, core_->wake(), ctx)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kClosed:
          return Errorf("read udp %v: %w", local_, ClosedErr());
        case WaitResult::kDone:
          return Errorf("read udp %v: %w", local_, ctx.Err());
        case WaitResult::kError:
          return Errorf("read udp %v: %w", local_, LastWsaError("WSAPoll"));
      }
    }
  }

  Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return Errorf("write udp %v->%v: %w", local_, to, ClosedErr());
    // An IPv4 socket takes only IPv4 destinations, including IPv4-mapped ones, which are unmapped;
    // an IPv6 socket takes the address as given.
    if (!v6_ && !to.Addr().Unmap().Is4()) return Errorf("write udp %v->%v: address family not supported", local_, to);
    const AddrPort dst = v6_ ? to : AddrPort(to.Addr().Unmap(), to.Port());
    const SockAddr sa = ToSockAddr(dst, v6_);
    for (;;) {
      const int n = ::sendto(g.s(), reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()), 0,
                             reinterpret_cast<const sockaddr*>(&sa.ss), sa.len);
      if (n >= 0) return static_cast<size_t>(n);
      const int code = ::WSAGetLastError();
      if (WouldBlock(code)) {
        // The wait uses a default Context, and any result other than kReady, a WSAPoll failure
        // included, is reported as closed.
        if (WaitSocket(g.s(), POLLWRNORM, core_->wake(), Context()) == WaitResult::kReady) continue;
        return Errorf("write udp %v->%v: %w", local_, to, ClosedErr());
      }
      return Errorf("write udp %v->%v: %s", local_, to, WsaText(code));
    }
  }

  Error Close() override {
    core_->Close();
    return Error();
  }
  AddrPort LocalAddr() const override { return local_; }
  Result<int> SetReadBuffer(int bytes) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return ClosedErr();
    return SetBuffer(g.s(), bytes, SO_RCVBUF);
  }
  Result<int> SetWriteBuffer(int bytes) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return ClosedErr();
    return SetBuffer(g.s(), bytes, SO_SNDBUF);
  }

 private:
  Core core_;
  bool v6_;
  AddrPort local_;
};

// Sockets can be used overlapped and are not inherited by child processes; SOCK_STREAM gets TCP,
// and every other type gets UDP.
Result<SOCKET> NewSocket(bool v6, int type) {
  if (Error err = WinsockStarted()) return err;
  const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP,
                                nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastWsaError("socket");
  return s;
}

Result<SOCKET> BindSocket(std::string_view network, std::string_view proto, std::string_view address, int type,
                          const SocketControl& control, bool* v6_out) {
  // The parsed listen address decides both the bind address and the socket family.
  Result<ListenAddress> la = ParseListenAddress(network, proto, address);
  if (!la) return Errorf("listen %s %s: %w", network, address, la.error());
  const AddrPort ap = la->addr;
  const bool v6 = la->v6;
  Result<SOCKET> sock = NewSocket(v6, type);
  if (!sock) return Errorf("listen %s %s: %w", network, address, sock.error());
  const SOCKET s = *sock;
  // Windows lets another socket bind a port that a listener holds unless told otherwise.
  const BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
  // An unspecified IPv6 address on "tcp"/"udp" serves both families; else IPv6 alone.
  if (v6) {
    // For example, an unspecified IPv6 address on network "tcp" clears IPV6_V6ONLY, while "tcp6",
    // or a specific IPv6 address, sets it.
    const DWORD v6only = ap.Addr().IsUnspecified() && network == proto ? 0 : 1;
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof(v6only));
  }
  const SocketKind kind = type == SOCK_STREAM ? SocketKind::kStream : SocketKind::kDatagram;
  // The hook runs after the options are set and before bind, so it sees the final configuration.
  if (Error err = RunControl(control, network, ap, s, v6, kind)) {
    ::closesocket(s);
    return Errorf("listen %s %s: %w", network, address, err);
  }
  const SockAddr sa = ToSockAddr(ap, v6);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    return Errorf("listen %s %s: bind: %s", network, address, WsaText(code));
  }
  *v6_out = v6;
  return s;
}

// --- batched UDP ---

const char* UdpNetwork(UdpFamily f) { return f == UdpFamily::kIPv4 ? "udp4" : "udp6"; }

// WSARecvMsg is reached through a pointer the system hands out; one serves every socket.
LPFN_WSARECVMSG RecvMsgFn(SOCKET s) {
  // The lambda captures the first caller's socket. Every later call reuses its pointer whatever
  // socket it passes, and a failed lookup stays null for the rest of the process.
  static const LPFN_WSARECVMSG fn = [s] {
    LPFN_WSARECVMSG f = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &f, sizeof(f), &got, nullptr,
                   nullptr) != 0) {
      return LPFN_WSARECVMSG{nullptr};
    }
    return f;
  }();
  return fn;
}

// Room for the one control message the sockets are asked for (the larger of the two).
struct alignas(WSACMSGHDR) CtrlBuf {
  // Sized for IN6_PKTINFO, the larger of the two payloads, and aligned so that the header can be
  // used in place.
  char bytes[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))];
};

// The local side of a received datagram, from its control messages.
void ReadPktInfo(WSAMSG& h, UdpMessage& m) {
  // Reset first, so a datagram without packet info reports a default Addr and interface 0; if
  // several messages match, the last one wins.
  m.local = Addr();
  m.ifindex = 0;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&h); c != nullptr; c = WSA_CMSG_NXTHDR(&h, c)) {
    // The length checks keep a short control message from being read past its end; memcpy avoids
    // unaligned reads of the payload.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof(info));
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &info.ipi_addr, 4);
      m.local = AddrFrom4(b);
      m.ifindex = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN6_PKTINFO))) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof(info));
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &info.ipi6_addr, 16);
      m.local = AddrFrom16(b);
      m.ifindex = info.ipi6_ifindex;
    }
  }
}

// The control message that picks the source address of a datagram; its length (0: none).
ULONG WritePktInfo(const UdpMessage& m, UdpFamily family, CtrlBuf& buf) {
  // An IPv4-mapped local address is unmapped first, so on an IPv4 socket it yields IPv4 packet
  // info; on an IPv6 socket it yields none and the system picks the source.
  const Addr local = m.local.Unmap();
  std::memset(&buf, 0, sizeof(buf));
  auto* c = reinterpret_cast<WSACMSGHDR*>(buf.bytes);
  if (family == UdpFamily::kIPv4 && local.Is4()) {
    // The IPv4 info sets only the source address and leaves ipi_ifindex 0; the IPv6 info below
    // also carries m.ifindex.
    IN_PKTINFO info{};
    const auto b = local.As4();
    std::memcpy(&info.ipi_addr, b.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(info));
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof(info));
    // Returns the padded space rather than the bare length, as the Control length of WSAMSG
    // expects.
    return WSA_CMSG_SPACE(sizeof(info));
  }
  if (family == UdpFamily::kIPv6 && local.Is6()) {
    IN6_PKTINFO info{};
    const auto b = local.As16();
    std::memcpy(&info.ipi6_addr, b.data(), 16);
    info.ipi6_ifindex = m.ifindex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(info));
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof(info));
    return WSA_CMSG_SPACE(sizeof(info));
  }
  return 0;
}

// UDP datagrams one system call each (Windows has no call that moves several), with each
// datagram's local address through IP_PKTINFO and IPV6_PKTINFO. Waits poll, so Close wakes them.
class WinsockUdpBatchConn final : public UdpBatchConn {
 public:
  WinsockUdpBatchConn(Core core, LPFN_WSARECVMSG recv_msg, UdpFamily family, uint16_t port)
      : core_(std::move(core)), recv_msg_(recv_msg), family_(family), port_(port) {}
  ~WinsockUdpBatchConn() override { core_->Close(); }

  Result<size_t> ReadBatch(std::span<UdpMessage> msgs) override {
    // An empty span returns 0 at once, without waiting.
    if (msgs.empty()) return size_t{0};
    ClosableSocket::Use g = core_->Enter();
    if (!g) return Error::Of(kErrNetClosing);
    size_t n = 0;
    // Blocks only until the first datagram; after that it returns as soon as none is queued, so a
    // successful call returns between 1 and msgs.size() messages.
    while (n < msgs.size()) {
      Result<bool> got = ReadOne(g, msgs[n]);
      if (!got) return got.error();
      if (*got) {
        ++n;
        continue;
      }
      if (n > 0) break;  // what has arrived so far
      // The wait uses a default Context, so kClosed and kDone both map to the closing error.
      switch (WaitSocket(g.s(), POLLRDNORM, core_->wake(), Context())) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kClosed:
        case WaitResult::kDone:
          return Error::Of(kErrNetClosing);
        case WaitResult::kError:
          return Error::New(Sprintf("read %s: %s", UdpNetwork(family_), WsaText(::WSAGetLastError())));
      }
    }
    return n;
  }

  Error WriteBatch(std::span<const UdpMessage> msgs) override {
    ClosableSocket::Use g = core_->Enter();
    if (!g) return Error::Of(kErrNetClosing);
    for (const UdpMessage& m : msgs) {
      const bool v6 = family_ == UdpFamily::kIPv6;
      // An IPv6 socket here is IPV6_V6ONLY, so it refuses plain IPv4 destinations but passes
      // mapped ones as given; an IPv4 socket takes IPv4 and IPv4-mapped addresses, unmapped.
      if (v6 ? m.addr.Addr().Is4() : !m.addr.Addr().Unmap().Is4()) {
        return Error::New(Sprintf("write %s %v: address of the wrong family", UdpNetwork(family_), m.addr));
      }
      SockAddr to = ToSockAddr(v6 ? m.addr : AddrPort(m.addr.Addr().Unmap(), m.addr.Port()), v6);
      WSABUF data{static_cast<ULONG>(m.buf.size()), reinterpret_cast<char*>(m.buf.data())};
      CtrlBuf ctrl;
      WSAMSG h{};
      h.name = reinterpret_cast<sockaddr*>(&to.ss);
      h.namelen = to.len;
      h.lpBuffers = &data;
      h.dwBufferCount = 1;
      // Control is attached only when WritePktInfo produced a message; otherwise the system picks
      // the source address.
      if (const ULONG clen = WritePktInfo(m, family_, ctrl); clen > 0) h.Control = {clen, ctrl.bytes};
      for (;;) {
        DWORD sent = 0;
        // The sent byte count is not checked; a datagram counts as written once WSASendMsg returns
        // 0.
        if (::WSASendMsg(g.s(), &h, 0, &sent, nullptr, nullptr) == 0) break;
        const int code = ::WSAGetLastError();
        if (core_->Closing()) return Error::Of(kErrNetClosing);
        if (!WouldBlock(code)) return Error::New(Sprintf("write %s %v: %s", UdpNetwork(family_), m.addr, WsaText(code)));
        // Any wait that does not end ready is reported as closing, a WSAPoll failure included.
        if (WaitSocket(g.s(), POLLWRNORM, core_->wake(), Context()) != WaitResult::kReady) {
          return Error::Of(kErrNetClosing);
        }
      }
    }
    return Error();
  }

  UdpFamily Family() const override { return family_; }
  uint16_t LocalPort() const override { return port_; }
  // Windows has no firewall mark.
  Error SetMark(uint32_t) override { return Error(); }
  Error Close() override {
    core_->Close();
    return Error();
  }

 private:
  // One datagram into m if one is there: true; false when none is.
  Result<bool> ReadOne(const ClosableSocket::Use& g, UdpMessage& m) {
    sockaddr_storage from{};
    CtrlBuf ctrl;
    WSABUF data{static_cast<ULONG>(m.buf.size()), reinterpret_cast<char*>(m.buf.data())};
    WSAMSG h{};
    h.name = reinterpret_cast<sockaddr*>(&from);
    h.namelen = sizeof(from);
    h.lpBuffers = &data;
    h.dwBufferCount = 1;
    // Control room is offered afresh on each call; on return its length bounds the walk in
    // ReadPktInfo.
    h.Control = {sizeof(ctrl.bytes), ctrl.bytes};
    DWORD got = 0;
    bool truncated = false;
    if (recv_msg_(g.s(), &h, &got, nullptr, nullptr) != 0) {
      const int code = ::WSAGetLastError();
      if (core_->Closing()) return Error::Of(kErrNetClosing);
      // The datagram was longer than m.buf, so the count is set to the buffer size and marked
      // truncated.
      if (code == WSAEMSGSIZE) {
        truncated = true;
        got = static_cast<DWORD>(m.buf.size());
      } else if (WouldBlock(code) || code == WSAECONNRESET) {
        return false;  // (an ICMP "port unreachable" for an earlier datagram: nothing to read)
      } else {
        return Error::New(Sprintf("read %s: %s", UdpNetwork(family_), WsaText(code)));
      }
    }
    // The reported size never exceeds the buffer.
    m.size = std::min<size_t>(got, m.buf.size());
    m.truncated = truncated || (h.dwFlags & MSG_TRUNC) != 0;
    m.addr = FromSockAddr(from);
    ReadPktInfo(h, m);
    return true;
  }

  Core core_;
  const LPFN_WSARECVMSG recv_msg_;
  const UdpFamily family_;
  const uint16_t port_;
};

}  // namespace

// Resolves the address, creates and configures the socket, optionally binds it, and connects
// without blocking. The connect is waited for under a context that also ends at opts.Timeout when
// that is positive.
Result<std::unique_ptr<Conn>> WindowsSockets::DialTCP(const Context& ctx, std::string_view network,
                                                      std::string_view address, const DialOptions& opts) {
  Result<int> fam = NetworkFamily(network, "tcp");
  if (!fam) return Errorf("dial %s %s: %w", network, address, fam.error());
  CancelableContext dctx = opts.Timeout > Duration() ? WithTimeout(ctx, opts.Timeout) : WithCancel(ctx);
  // Cancels dctx on every return path.
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } cancel{dctx.cancel};
  Result<AddrPort> dst = Resolve(address, *fam);
  if (!dst) return Errorf("dial %s %s: %w", network, address, dst.error());
  // An IPv4-mapped result is dialed over an IPv4 socket with the unmapped address.
  const bool v6 = !dst->Addr().Unmap().Is4();
  const AddrPort to = v6 ? *dst : AddrPort(dst->Addr().Unmap(), dst->Port());
  Result<SOCKET> sock = NewSocket(v6, SOCK_STREAM);
  if (!sock) return Errorf("dial %s %v: %w", network, to, sock.error());
  const SOCKET s = *sock;
  auto fail = [&](Error e) -> Result<std::unique_ptr<Conn>> {
    ::closesocket(s);
    return Errorf("dial %s %v: %w", network, to, e);
  };
  // A negative KeepAlive leaves keep-alive off, and zero turns it on with the system's timing. A
  // positive value sets both the idle time and the probe interval in ms, at least 1000: 500 ms
  // becomes 1000, and 30 s becomes 30000.
  if (opts.KeepAlive >= Duration()) {
    const BOOL on = TRUE;
    (void)::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
    if (opts.KeepAlive > Duration()) {
      const ULONG ms = static_cast<ULONG>(std::max<int64_t>(1000, opts.KeepAlive.Milliseconds()));
      tcp_keepalive ka{1, ms, ms};
      DWORD ignored = 0;
      (void)::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &ignored, nullptr, nullptr);
    }
  }
  if (opts.LocalAddr.IsValid()) {
    const SockAddr la = ToSockAddr(opts.LocalAddr, v6);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&la.ss), la.len) != 0) return fail(LastWsaError("bind"));
  }
  if (Error err = RunControl(opts.Control, network, to, s, v6, SocketKind::kStream)) return fail(err);
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return fail(LastWsaError("ioctlsocket"));
  const SockAddr sa = ToSockAddr(to, v6);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
    const int code = ::WSAGetLastError();
    if (!WouldBlock(code)) return fail(WsaError("connect", code));
    // A refused connect shows as an error event, not as writable.
    Result<std::unique_ptr<Waker>> never = Waker::New();
    if (!never) return fail(never.error());
    // The waker that nothing wakes fills the close slot, so the wait ends only on the socket or
    // the context. A refused connect returns kReady through its error event, and SO_ERROR then
    // tells it apart.
    const WaitResult w = WaitSocket(s, POLLWRNORM, (*never)->socket(), dctx.ctx);
    if (w == WaitResult::kDone) {
      Error cause = dctx.ctx.Err();
      // When the caller's own context ended, its error is reported rather than the dial timeout's.
      if (ctx.Done()) cause = ctx.Err();
      return fail(cause);
    }
    if (w != WaitResult::kReady) return fail(LastWsaError("connect"));
    int soerr = 0;
    int len = sizeof(soerr);
    (void)::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (soerr != 0) return fail(WsaError("connect", soerr));
  }
  Result<std::unique_ptr<Conn>> conn = WinsockConn::Adopt(s);
  if (!conn) return Errorf("dial %s %v: %w", network, to, conn.error());
  return conn;
}

Result<std::unique_ptr<Listener>> WindowsSockets::ListenTCP(std::string_view network, std::string_view address,
                                                            const ListenOptions& opts) {
  bool v6 = false;
  Result<SOCKET> s = BindSocket(network, "tcp", address, SOCK_STREAM, opts.Control, &v6);
  if (!s) return s.error();
  // The backlog is the system maximum.
  if (::listen(*s, SOMAXCONN) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(*s);
    return Errorf("listen %s %s: %s", network, address, WsaText(code));
  }
  Result<std::unique_ptr<Listener>> l = WinsockListener::Adopt(*s);
  if (!l) return Errorf("listen %s %s: %w", network, address, l.error());
  return l;
}

Result<std::unique_ptr<PacketConn>> WindowsSockets::ListenUDP(std::string_view network, std::string_view address,
                                                              const ListenOptions& opts) {
  bool v6 = false;
  Result<SOCKET> s = BindSocket(network, "udp", address, SOCK_DGRAM, opts.Control, &v6);
  if (!s) return s.error();
  // Without this an ICMP "port unreachable" for one datagram fails a later receive.
  BOOL report = FALSE;
  DWORD ignored = 0;
  (void)::WSAIoctl(*s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &ignored, nullptr, nullptr);
  Result<std::unique_ptr<PacketConn>> pc = WinsockPacketConn::Adopt(*s, v6);
  if (!pc) return Errorf("listen %s %s: %w", network, address, pc.error());
  return pc;
}

Result<std::unique_ptr<UdpBatchConn>> WindowsSockets::ListenUdpBatch(const UdpBatchOptions& opts) {
  const bool v6 = opts.family == UdpFamily::kIPv6;
  // Builds "listen udp4 :port: " plus what plus the text, and tags address-in-use and
  // unsupported-family codes with error kinds callers can test.
  auto fail = [&](std::string_view what, int code) {
    std::string text = Sprintf("listen %s :%d: %s%s", UdpNetwork(opts.family), opts.port, what, WsaText(code));
    // A port that another socket holds exclusively answers "access denied".
    if (code == WSAEADDRINUSE || code == WSAEACCES) return Error::Of(kErrAddrInUse, std::move(text));
    if (code == WSAEAFNOSUPPORT) return Error::Of(kErrFamilyUnsupported, std::move(text));
    return Error::New(std::move(text));
  };
  if (Error err = WinsockStarted()) return err;
  const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // A socket that cannot be created also goes through fail, so WSAEAFNOSUPPORT becomes
  // kErrFamilyUnsupported.
  if (s == INVALID_SOCKET) return fail("", ::WSAGetLastError());
  auto closing = [s](Error e) {
    ::closesocket(s);
    return e;
  };
  const DWORD on = 1;
  const auto* opt = reinterpret_cast<const char*>(&on);
  // IPv6 batch sockets never take IPv4 traffic, which matches WriteBatch refusing plain IPv4
  // destinations.
  if (v6 && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, opt, sizeof(on)) != 0) {
    return closing(fail("IPV6_V6ONLY: ", ::WSAGetLastError()));
  }
  // Packet info is required, since ReadPktInfo depends on it for local addresses, so a failure
  // here aborts the listen.
  if (v6 ? ::setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, opt, sizeof(on)) : ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, opt, sizeof(on))) {
    return closing(fail("packet info: ", ::WSAGetLastError()));
  }
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, opt, sizeof(on));
  if (opts.buffer_bytes > 0) {  // best effort: a smaller buffer only costs throughput
    (void)SetBuffer(s, opts.buffer_bytes, SO_RCVBUF);
    (void)SetBuffer(s, opts.buffer_bytes, SO_SNDBUF);
  }
  BOOL report = FALSE;
  DWORD ignored = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &ignored, nullptr, nullptr);
  // Binds the unspecified address of the family; the port actually bound, which can differ when
  // opts.port is 0, is read back below.
  const SockAddr sa = ToSockAddr(AddrPort(v6 ? IPv6Unspecified() : IPv4Unspecified(), opts.port), v6);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) return closing(fail("", ::WSAGetLastError()));
  // The lookup comes after bind and before adoption; a null pointer fails the listen.
  const LPFN_WSARECVMSG recv_msg = RecvMsgFn(s);
  if (recv_msg == nullptr) return closing(fail("WSARecvMsg: ", ::WSAGetLastError()));
  const uint16_t port = LocalOf(s).Port();
  Result<Core> core = ClosableSocket::Adopt(s);
  // Adopt has already closed s on failure, so closing is not called here.
  if (!core) return core.error();
  return std::unique_ptr<UdpBatchConn>(new WinsockUdpBatchConn(std::move(*core), recv_msg, opts.family, port));
}

}  // namespace nyx::platform::windows
