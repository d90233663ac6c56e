/*
 * Opens, reads and writes batched UDP sockets on Linux. Listen makes a socket in the given
 * namespace or the caller's, and turns on packet info so each received datagram carries its local
 * address. It binds to the wildcard address and leaves the descriptor blocking. ReadBatch and
 * WriteChunk translate between UdpMessage and the kernel's mmsghdr arrays through the SockAddr and
 * control-message helpers. Close sets closing_ and shuts the socket down, which wakes a blocked
 * recvmmsg; every operation also goes through fd_->Enter, which fails once the descriptor is
 * closing.
 */
#include "platform/linux/udp_batch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "base/fmt.h"
#include "platform/linux/errno.h"

namespace nyx::platform {
namespace linux {
namespace {

// Names the family as it appears in error texts, e.g. "listen udp4 :53: ...".
const char* Network(UdpFamily f) { return f == UdpFamily::kIPv4 ? "udp4" : "udp6"; }

// Room for the one control message the sockets are asked for (the larger of the two).
constexpr size_t kCtrlSize = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                 ? CMSG_SPACE(sizeof(in6_pktinfo))
                                 : CMSG_SPACE(sizeof(in_pktinfo));

// Aligned like cmsghdr so CMSG_FIRSTHDR and CMSG_DATA on bytes are correctly aligned.
struct alignas(cmsghdr) CtrlBuf {
  unsigned char bytes[kCtrlSize];
};

// Large enough for both families.
union SockAddr {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
};

// Resolves a zone to an interface index. A wholly numeric zone is taken as the index itself, so
// "3" gives 3; anything else, such as "3a" or an interface name, goes to if_nametoindex, which
// yields 0 when no interface has that name. An empty zone gives 0, meaning no scope.
uint32_t ScopeID(const Addr& a) {
  const std::string_view zone = a.Zone();
  if (zone.empty()) return 0;
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id);
  if (ec == std::errc() && end == zone.data() + zone.size()) return id;
  return ::if_nametoindex(std::string(zone).c_str());
}

// The socket address for `ap` on a socket of `family`; false when the family cannot carry it.
bool ToSockAddr(const AddrPort& ap, UdpFamily family, SockAddr& out, socklen_t& len) {
  std::memset(&out, 0, sizeof(out));
  const Addr a = ap.Addr().Unmap();
  if (family == UdpFamily::kIPv4) {
    if (!a.Is4()) return false;
    out.in4.sin_family = AF_INET;
    out.in4.sin_port = htons(ap.Port());
    const auto b = a.As4();
    std::memcpy(&out.in4.sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (!a.Is6()) return false;
  out.in6.sin6_family = AF_INET6;
  out.in6.sin6_port = htons(ap.Port());
  const auto b = a.As16();
  std::memcpy(&out.in6.sin6_addr, b.data(), 16);
  out.in6.sin6_scope_id = ScopeID(a);
  len = sizeof(sockaddr_in6);
  return true;
}

Addr FromIn6(const in6_addr& a, uint32_t scope) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &a, 16);
  Addr ip = AddrFrom16(b);
  // Only link-local unicast addresses get a zone, written as the decimal index; ScopeID parses
  // that back to the same number, so the address round-trips to WriteBatch.
  if (scope != 0 && ip.IsLinkLocalUnicast()) ip = ip.WithZone(std::to_string(scope));
  return ip;
}

Addr FromIn4(const in_addr& a) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &a, 4);
  return AddrFrom4(b);
}

AddrPort FromSockAddr(const SockAddr& sa) {
  if (sa.sa.sa_family == AF_INET) return AddrPort(FromIn4(sa.in4.sin_addr), ntohs(sa.in4.sin_port));
  if (sa.sa.sa_family == AF_INET6) {
    return AddrPort(FromIn6(sa.in6.sin6_addr, sa.in6.sin6_scope_id), ntohs(sa.in6.sin6_port));
  }
  return AddrPort();
}

// The local side of a received datagram, from its control messages.
void ReadPktInfo(const msghdr& h, UdpMessage& m) {
  // Cleared first because callers reuse UdpMessage values; a datagram without packet info must not
  // keep a previous datagram's local address.
  m.local = Addr();
  m.ifindex = 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    // The length is checked before the copy so a short control message is never read past its end;
    // if several match, the last one wins.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      m.local = FromIn4(info.ipi_addr);
      m.ifindex = static_cast<uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      m.local = FromIn6(info.ipi6_addr, info.ipi6_ifindex);
      m.ifindex = info.ipi6_ifindex;
    }
  }
}

// The control message that picks the source address of a datagram; its length (0: none).
size_t WritePktInfo(const UdpMessage& m, UdpFamily family, CtrlBuf& buf) {
  // Unmap lets an IPv4-mapped local address, such as one learned from another message, still pick
  // the source on a udp4 socket.
  const Addr local = m.local.Unmap();
  std::memset(&buf, 0, sizeof(buf));
  msghdr h{};
  h.msg_control = buf.bytes;
  h.msg_controllen = sizeof(buf.bytes);
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  // On IPv4 only the source address (ipi_spec_dst) is set and the interface index stays 0, leaving
  // the route to choose the interface; on IPv6 the received ifindex is passed back as well.
  if (family == UdpFamily::kIPv4 && local.Is4()) {
    in_pktinfo info{};
    const auto b = local.As4();
    std::memcpy(&info.ipi_spec_dst, b.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    return CMSG_SPACE(sizeof(info));
  }
  if (family == UdpFamily::kIPv6 && local.Is6()) {
    in6_pktinfo info{};
    const auto b = local.As16();
    std::memcpy(&info.ipi6_addr, b.data(), 16);
    info.ipi6_ifindex = m.ifindex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    return CMSG_SPACE(sizeof(info));
  }
  // A local address that is invalid or of the other family yields no control message, so the
  // kernel picks the source address itself.
  return 0;
}

// Tries the forcing option first, which can exceed the system's buffer limit but needs privilege,
// then the ordinary one, which the kernel caps at that limit; the error reports only the second
// attempt's errno.
Error SetBuffer(int fd, int force_opt, int opt, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof(bytes)) == 0) return Error();
  if (::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes)) == 0) return Error();
  return Error::New(ErrnoText(errno));
}

}  // namespace

Result<std::unique_ptr<LinuxUdpBatchConn>> LinuxUdpBatchConn::Listen(const UdpBatchOptions& opts,
                                                                     const NetnsFd* ns) {
  const bool v4 = opts.family == UdpFamily::kIPv4;
  // Maps errno to error kinds callers can test: EADDRINUSE to kErrAddrInUse and EAFNOSUPPORT to
  // kErrFamilyUnsupported; the rest become plain errors.
  auto fail = [&](std::string_view what, int err) {
    std::string text = Sprintf("listen %s :%d: %s%s", Network(opts.family), opts.port, what, ErrnoText(err));
    if (err == EADDRINUSE) return Error::Of(kErrAddrInUse, std::move(text));
    if (err == EAFNOSUPPORT) return Error::Of(kErrFamilyUnsupported, std::move(text));
    return Error::New(std::move(text));
  };
  int fd = -1;
  if (ns == nullptr) {
    fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("", errno);
  } else {
    Result<int> in = SocketIn(ns, v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (!in) return Errorf("listen %s :%d: %w", Network(opts.family), opts.port, in.error());
    fd = *in;
  }
  // Used only until the descriptor is adopted by ClosableFd; after that it owns the close.
  auto closing = [fd](Error e) {
    ::close(fd);
    return e;
  };
  const int one = 1;
  // Without IPV6_V6ONLY a udp6 socket on a port would also take IPv4 traffic, as mapped addresses,
  // and collide with a udp4 socket on the same port.
  if (!v4 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
    return closing(fail("IPV6_V6ONLY: ", errno));
  }
  if (v4 ? ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one))
         : ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one))) {
    return closing(fail("packet info: ", errno));
  }
  if (opts.buffer_bytes > 0) {
    // Best effort: a smaller buffer only costs throughput.
    (void)SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, opts.buffer_bytes);
    (void)SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, opts.buffer_bytes);
  }
  // The address stays zeroed apart from family and port, so the socket binds the wildcard address.
  SockAddr sa{};
  socklen_t len = 0;
  if (v4) {
    sa.in4.sin_family = AF_INET;
    sa.in4.sin_port = htons(opts.port);
    len = sizeof(sockaddr_in);
  } else {
    sa.in6.sin6_family = AF_INET6;
    sa.in6.sin6_port = htons(opts.port);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, &sa.sa, len) != 0) return closing(fail("", errno));
  SockAddr bound{};
  socklen_t blen = sizeof(bound);
  // Reads back the bound port, which differs from opts.port when that is 0 and the kernel picks
  // one.
  if (::getsockname(fd, &bound.sa, &blen) != 0) return closing(fail("getsockname: ", errno));
  const uint16_t port = FromSockAddr(bound).Port();
  auto cfd = ClosableFd::Adopt(fd);
  if (!cfd) return cfd.error();
  // Receives block in the kernel (one system call when a datagram arrives, not a poll and a
  // retry); sends ask not to block each time.
  if (auto use = (*cfd)->Enter()) {
    const int fl = ::fcntl(use.fd(), F_GETFL);
    if (fl < 0 || ::fcntl(use.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return Error::New(Sprintf("listen %s :%d: blocking mode: %s", Network(opts.family), opts.port,
                                ErrnoText(errno)));
    }
  }
  return std::unique_ptr<LinuxUdpBatchConn>(new LinuxUdpBatchConn(std::move(*cfd), opts.family, port));
}

LinuxUdpBatchConn::~LinuxUdpBatchConn() { (void)Close(); }

Result<size_t> LinuxUdpBatchConn::ReadBatch(std::span<UdpMessage> msgs) {
  const size_t want = std::min(msgs.size(), kUdpMaxBatch);
  if (want == 0) return size_t{0};
  // Arrays are sized for the cap; only the first want entries are used.
  std::array<mmsghdr, kUdpMaxBatch> hdrs;
  std::array<iovec, kUdpMaxBatch> iov;
  std::array<SockAddr, kUdpMaxBatch> names;
  std::array<CtrlBuf, kUdpMaxBatch> ctrl;
  auto use = fd_->Enter();
  if (!use) return Error::Of(kErrNetClosing);
  for (;;) {
    // Rebuilt on every pass because recvmmsg overwrites the name and control lengths and the flags
    // in each header.
    for (size_t i = 0; i < want; ++i) {
      iov[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_name = &names[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof(SockAddr);
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_control = ctrl[i].bytes;
      hdrs[i].msg_hdr.msg_controllen = sizeof(ctrl[i].bytes);
    }
    // Blocks for the first datagram only; Close wakes it (shutdown).
    const int n = ::recvmmsg(use.fd(), hdrs.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
    // Checked before n so a receive woken by Close reports kErrNetClosing even when the shutdown
    // makes recvmmsg return 0 or an error.
    if (closing_.load()) return Error::Of(kErrNetClosing);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        UdpMessage& m = msgs[static_cast<size_t>(i)];
        // msg_len can exceed the buffer when the datagram was truncated; size is clipped to the
        // bytes actually stored, with truncated set from MSG_TRUNC.
        m.size = std::min<size_t>(hdrs[static_cast<size_t>(i)].msg_len, m.buf.size());
        m.truncated = (hdrs[static_cast<size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        m.addr = FromSockAddr(names[static_cast<size_t>(i)]);
        ReadPktInfo(hdrs[static_cast<size_t>(i)].msg_hdr, m);
      }
      return static_cast<size_t>(n);
    }
    // A return of 0 is treated like EAGAIN: wait for readability, then try again.
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (!fd_->WaitReady(use, POLLIN)) return Error::Of(kErrNetClosing);
      continue;
    }
    if (fd_->Closing()) return Error::Of(kErrNetClosing);
    return Error::New(Sprintf("read %s: %s", Network(family_), ErrnoText(err)));
  }
}

// Splits into chunks of at most kUdpMaxBatch, e.g. 150 messages go as 64, 64 and 22; it stops at
// the first failing chunk, and earlier chunks stay sent.
Error LinuxUdpBatchConn::WriteBatch(std::span<const UdpMessage> msgs) {
  while (!msgs.empty()) {
    const size_t n = std::min(msgs.size(), kUdpMaxBatch);
    if (Error err = WriteChunk(msgs.first(n))) return err;
    msgs = msgs.subspan(n);
  }
  return Error();
}

Error LinuxUdpBatchConn::WriteChunk(std::span<const UdpMessage> msgs) {
  std::array<mmsghdr, kUdpMaxBatch> hdrs;
  std::array<iovec, kUdpMaxBatch> iov;
  std::array<SockAddr, kUdpMaxBatch> names;
  std::array<CtrlBuf, kUdpMaxBatch> ctrl;
  // All headers are built before anything is sent, so a wrong-family address fails the chunk
  // before any of its messages leave.
  for (size_t i = 0; i < msgs.size(); ++i) {
    const UdpMessage& m = msgs[i];
    socklen_t len = 0;
    if (!ToSockAddr(m.addr, family_, names[i], len)) {
      return Error::New(Sprintf("write %s %v: address of the wrong family", Network(family_), m.addr));
    }
    iov[i] = {m.buf.data(), m.buf.size()};
    hdrs[i] = {};
    hdrs[i].msg_hdr.msg_name = &names[i];
    hdrs[i].msg_hdr.msg_namelen = len;
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    if (const size_t clen = WritePktInfo(m, family_, ctrl[i]); clen > 0) {
      hdrs[i].msg_hdr.msg_control = ctrl[i].bytes;
      hdrs[i].msg_hdr.msg_controllen = clen;
    }
  }
  auto use = fd_->Enter();
  if (!use) return Error::Of(kErrNetClosing);
  size_t sent = 0;
  // sendmmsg may send only some of the headers; sending resumes at hdrs + sent, and an error names
  // the first unsent message's address.
  while (sent < msgs.size()) {
    const int n = ::sendmmsg(use.fd(), hdrs.data() + sent, static_cast<unsigned>(msgs.size() - sent),
                             MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (!fd_->WaitReady(use, POLLOUT)) return Error::Of(kErrNetClosing);
      continue;
    }
    if (fd_->Closing()) return Error::Of(kErrNetClosing);
    return Error::New(Sprintf("write %s %v: %s", Network(family_), msgs[sent].addr, ErrnoText(err)));
  }
  return Error();
}

Error LinuxUdpBatchConn::SetMark(uint32_t mark) {
  auto use = fd_->Enter();
  if (!use) return Error::Of(kErrNetClosing);
  if (::setsockopt(use.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    return Error::New(Sprintf("set mark: %s", ErrnoText(errno)));
  }
  return Error();
}

Error LinuxUdpBatchConn::Close() {
  // exchange makes only the first Close shut the socket down; every call still closes fd_.
  if (!closing_.exchange(true)) {
    // Wakes a receive blocked in the kernel (the descriptor blocks on receive); the kernel
    // answers "not connected" for a datagram socket, and wakes it all the same.
    if (auto use = fd_->Enter()) (void)::shutdown(use.fd(), SHUT_RDWR);
  }
  fd_->Close();
  return Error();
}

}  // namespace linux
}  // namespace nyx::platform
