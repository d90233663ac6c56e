/*
 * Implements network configuration on Linux over rtnetlink with libmnl, inside the network
 * namespace held by ns_. Reads go through Dump: it opens a fresh socket, sends a request built by
 * PutRequest and lets Exchange feed each reply to a parser. The parsers are ParseLink, the address
 * lambda and ParseRoute. When the kernel flags the dump as interrupted, Dump restarts with an
 * emptied result. Changes go through Ack, which sends one request marked for acknowledgement and
 * returns the kernel's error. The kernel's interface index is used as the Luid in both directions.
 * Change notifications use NlRegistration, a socket on multicast groups read by its own thread
 * until Unregister signals an eventfd.
 */
#include "platform/linux/netconfig.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "platform/linux/errno.h"

namespace nyx::platform::linux {
namespace {

// A dump interrupted by table changes is tried at most 10 times in all, then fails with EINTR's
// text.
constexpr int kDumpRetries = 10;
// Each receive reads up to 64 KiB of netlink messages at once.
constexpr size_t kBufSize = 64 * 1024;

// One rtnetlink socket for one request or one subscription.
class Nl {
 public:
  // mnl_socket_close also closes the descriptor, so an Nl owns its socket.
  ~Nl() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }
  // groups is 0 for request sockets and a set of multicast groups for subscriptions.
  static Result<std::unique_ptr<Nl>> Open(const NetnsFd* ns, unsigned groups) {
    Result<int> fd = SocketIn(ns, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (!fd) return fd.error();
    mnl_socket* nl = mnl_socket_fdopen(*fd);
    if (nl == nullptr) {
      const int err = errno;
      ::close(*fd);
      return Error::New("netlink: " + ErrnoText(err));
    }
    // Wrapped before bind, so a failed bind releases the socket through out's destructor. Before
    // this point the descriptor is closed by hand.
    auto out = std::unique_ptr<Nl>(new Nl(nl));
    // MNL_SOCKET_AUTOPID lets the kernel pick the port id. portid() reads it back, and Exchange
    // uses it to match replies.
    if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
      return Error::New("netlink bind: " + ErrnoText(errno));
    }
    return out;
  }
  mnl_socket* get() const { return nl_; }
  int fd() const { return mnl_socket_get_fd(nl_); }
  unsigned portid() const { return mnl_socket_get_portid(nl_); }

 private:
  explicit Nl(mnl_socket* nl) : nl_(nl) {}
  mnl_socket* nl_;
};

// Calls f with each attribute of the message after its fixed header of `offset` bytes.
template <class F>
void ForEachAttr(const nlmsghdr* nlh, size_t offset, F f) {
  // The remaining length is recomputed from the payload tail on each step, so mnl_attr_ok stops at
  // a truncated attribute rather than reading past the message.
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
       mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)));
       attr = mnl_attr_next(attr)) {
    f(attr);
  }
}

// For example "netlink dump: <errno text>".
Error NlErr(std::string_view op, int err) { return Error::New(Sprintf("netlink %s: %s", op, ErrnoText(err))); }

using MsgFn = std::function<void(const nlmsghdr*)>;

// Sends the request and feeds every reply message to fn: for a dump until the kernel says
// done, for an acknowledged request until the acknowledgement (whose error is returned), else
// the one reply. An interrupted dump (the table changed under it) is read to its end and
// reported as EINTR.
int Exchange(const Nl& nl, nlmsghdr* req, const MsgFn& fn) {
  // Returns 0, or -1 with errno set.
  std::vector<char> buf(kBufSize);
  if (mnl_socket_sendto(nl.get(), req, req->nlmsg_len) < 0) return -1;
  const unsigned seq = req->nlmsg_seq;
  // NLM_F_DUMP is two flag bits, so both must be set for the request to count as a dump.
  const bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  const bool ack = (req->nlmsg_flags & NLM_F_ACK) != 0;
  bool interrupted = false;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return -1;
    int len = static_cast<int>(n);
    bool done = false;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(h, len);
         h = mnl_nlmsg_next(h, &len)) {
      // Messages for another sequence number or port, such as late replies to an earlier request,
      // are skipped.
      if (h->nlmsg_seq != seq || h->nlmsg_pid != nl.portid()) continue;
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An error message too short to hold an nlmsgerr is reported as EBADMSG.
        if (h->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
          errno = EBADMSG;
          return -1;
        }
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
        // The kernel sends a negated errno, for example -EEXIST, which becomes errno EEXIST. An
        // error of 0 is the acknowledgement itself.
        if (e->error != 0) {
          errno = -e->error;
          return -1;
        }
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_NOOP) continue;
      fn(h);
      // A request with neither dump nor ack ends after its first matching reply. BestInterface
      // relies on this to get its one route. The rest of the buffer is still walked before the
      // outer loop stops.
      if (!dump && !ack) done = true;
    }
    // Otherwise another recvfrom blocks until the kernel sends more.
    if (done) break;
  }
  if (interrupted) {
    errno = EINTR;
    return -1;
  }
  return 0;
}

template <class Hdr>
nlmsghdr* PutRequest(std::vector<char>& buf, uint16_t type, uint16_t flags, Hdr** hdr) {
  // The buffer is zero-filled to MNL_SOCKET_BUFFER_SIZE, so the family header starts zeroed and
  // attributes have room. The returned pointers point into buf, which must outlive them.
  buf.assign(MNL_SOCKET_BUFFER_SIZE, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  // A process-wide atomic counter, so concurrent requests on any thread get distinct sequence
  // numbers. Exchange matches replies on it together with the port id.
  static std::atomic<unsigned> seq{1};
  nlh->nlmsg_seq = seq.fetch_add(1);
  *hdr = static_cast<Hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Hdr)));
  return nlh;
}

// A dump request of `type` for `family`, retried when the kernel reports it interrupted.
template <class Hdr>
Error Dump(const NetnsFd* ns, uint16_t type, uint8_t family, const MsgFn& fn,
           const std::function<void()>& reset) {
  Result<std::unique_ptr<Nl>> nl = Nl::Open(ns, 0);
  if (!nl) return nl.error();
  // Each attempt builds a new request with a new sequence number. It calls reset first so the
  // caller's result starts empty; otherwise rows from an interrupted attempt would be counted
  // twice. Attempts run 0 to 9, and the tenth interrupted one returns the error.
  for (int attempt = 0;; attempt++) {
    std::vector<char> buf;
    Hdr* h = nullptr;
    nlmsghdr* req = PutRequest(buf, type, NLM_F_DUMP, &h);
    // Lets one template fill ifinfomsg, ifaddrmsg and rtmsg alike.
    reinterpret_cast<uint8_t*>(h)[0] = family;  // every rtnetlink header starts with the family
    reset();
    if (Exchange(**nl, req, fn) == 0) return Error();
    // errno is read straight after Exchange; any error other than EINTR returns at once.
    if (errno != EINTR || attempt + 1 >= kDumpRetries) return NlErr("dump", errno);
  }
}

// 4 bytes give IPv4 and 16 give IPv6. Any other length gives an empty Addr whose IsValid is false,
// which callers use to skip the value.
Addr AddrFromBytes(const void* p, size_t len) {
  const auto* b = static_cast<const uint8_t*>(p);
  if (len == 4) return AddrFrom4({b[0], b[1], b[2], b[3]});
  if (len == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b, 16);
    return AddrFrom16(a);
  }
  return Addr();
}

// Keeps the kernel's hardware type, operational state and raw flags beside the NetInterface,
// because OperFrom and IfTypeFrom need them after parsing.
struct Link {
  NetInterface ifc;
  uint16_t type = 0;
  uint8_t operstate = 0;
  std::string alias;
  unsigned raw_flags = 0;
};

Link ParseLink(const nlmsghdr* nlh) {
  Link l;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  l.ifc.Index = ifi->ifi_index;
  l.type = ifi->ifi_type;
  l.raw_flags = ifi->ifi_flags;
  uint32_t f = 0;
  // Only these six kernel flags are mapped; any other kernel bit is dropped from Flags but stays
  // in raw_flags.
  if (ifi->ifi_flags & IFF_UP) f |= kFlagUp;
  if (ifi->ifi_flags & IFF_BROADCAST) f |= kFlagBroadcast;
  if (ifi->ifi_flags & IFF_LOOPBACK) f |= kFlagLoopback;
  if (ifi->ifi_flags & IFF_POINTOPOINT) f |= kFlagPointToPoint;
  if (ifi->ifi_flags & IFF_MULTICAST) f |= kFlagMulticast;
  if (ifi->ifi_flags & IFF_RUNNING) f |= kFlagRunning;
  l.ifc.Flags = f;
  ForEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME:
        // An attribute that fails validation is ignored and the field keeps its default.
        // IFLA_ADDRESS is copied at whatever length it has.
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) l.ifc.Name = mnl_attr_get_str(attr);
        break;
      case IFLA_MTU:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) l.ifc.MTU = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case IFLA_ADDRESS: {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
        l.ifc.HardwareAddr.assign(p, p + mnl_attr_get_payload_len(attr));
        break;
      }
      case IFLA_IFALIAS:
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) l.alias = mnl_attr_get_str(attr);
        break;
      case IFLA_OPERSTATE:
        if (mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) l.operstate = mnl_attr_get_u8(attr);
        break;
      default:
        break;
    }
  });
  // Loopback and TUN devices have no hardware address worth the name (Go reports none).
  if (l.type == ARPHRD_LOOPBACK || l.type == ARPHRD_NONE) l.ifc.HardwareAddr.clear();
  return l;
}

Result<std::vector<Link>> DumpLinks(const NetnsFd* ns) {
  std::vector<Link> links;
  Error err = Dump<ifinfomsg>(
      ns, RTM_GETLINK, AF_UNSPEC,
      [&](const nlmsghdr* nlh) {
        // Only RTM_NEWLINK messages carry links; anything else in the dump is ignored.
        if (nlh->nlmsg_type == RTM_NEWLINK) links.push_back(ParseLink(nlh));
      },
      [&] { links.clear(); });
  if (err) return err;
  return links;
}

struct AddrRow {
  int index = 0;
  Prefix prefix;
};

Result<std::vector<AddrRow>> DumpAddrs(const NetnsFd* ns) {
  std::vector<AddrRow> rows;
  Error err = Dump<ifaddrmsg>(
      ns, RTM_GETADDR, AF_UNSPEC,
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
        Addr local, address;
        ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* attr) {
          const int t = mnl_attr_get_type(attr);
          if (t != IFA_LOCAL && t != IFA_ADDRESS) return;
          Addr a = AddrFromBytes(mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
          (t == IFA_LOCAL ? local : address) = a;
        });
        // IFA_LOCAL is this end on point-to-point links (IFA_ADDRESS the peer there).
        const Addr a = local.IsValid() ? local : address;
        if (!a.IsValid()) return;
        rows.push_back({static_cast<int>(ifa->ifa_index), PrefixFrom(a, ifa->ifa_prefixlen)});
      },
      [&] { rows.clear(); });
  if (err) return err;
  return rows;
}

// IF_OPER_DOWN and any value not listed fall to the default, kDown.
IfOperStatus OperFrom(const Link& l) {
  switch (l.operstate) {
    case IF_OPER_UP:
      return IfOperStatus::kUp;
    case IF_OPER_DORMANT:
      return IfOperStatus::kDormant;
    case IF_OPER_TESTING:
      return IfOperStatus::kTesting;
    case IF_OPER_NOTPRESENT:
      return IfOperStatus::kNotPresent;
    case IF_OPER_LOWERLAYERDOWN:
      return IfOperStatus::kLowerLayerDown;
    case IF_OPER_UNKNOWN:
      // Loopback and dummy devices never report a state; up and running is up.
      return (l.raw_flags & IFF_UP) && (l.raw_flags & IFF_RUNNING) ? IfOperStatus::kUp
                                                                   : IfOperStatus::kDown;
    default:
      return IfOperStatus::kDown;
  }
}

// Every other hardware type maps to kIfTypeOther.
uint32_t IfTypeFrom(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_NONE:
      return kIfTypePropVirtual;  // TUN devices
    default:
      return kIfTypeOther;
  }
}

struct RouteParse {
  Route r;
  bool keep = false;
};

RouteParse ParseRoute(const nlmsghdr* nlh) {
  RouteParse out;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // rtm_table holds only 8 bits, so tables above 255 arrive in RTA_TABLE, which overrides it.
  uint32_t table = rtm->rtm_table;
  Addr dst;
  int oif = 0;
  ForEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(attr);
        break;
      case RTA_DST:
        dst = AddrFromBytes(mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
        break;
      case RTA_GATEWAY:
        out.r.NextHop = AddrFromBytes(mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) oif = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case RTA_PRIORITY:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) out.r.Metric = mnl_attr_get_u32(attr);
        break;
      default:
        break;
    }
  });
  if (!dst.IsValid()) dst = rtm->rtm_family == AF_INET ? IPv4Unspecified() : IPv6Unspecified();
  out.r.Destination = PrefixFrom(dst, rtm->rtm_dst_len);
  out.r.InterfaceLUID = static_cast<Luid>(oif);
  // Only unicast routes of the main table with an outgoing interface are kept; cloned cache
  // entries and invalid destinations are dropped too. Local and broadcast routes, other tables and
  // routes without RTA_OIF are therefore left out.
  out.keep = table == RT_TABLE_MAIN && rtm->rtm_type == RTN_UNICAST && oif > 0 &&
             (rtm->rtm_flags & RTM_F_CLONED) == 0 && out.r.Destination.IsValid();
  return out;
}

// Any family other than kIPv4 maps to AF_INET6.
uint8_t Af(AddressFamily f) { return f == AddressFamily::kIPv4 ? AF_INET : AF_INET6; }

// A request that the kernel acknowledges.
Error Ack(const NetnsFd* ns, std::string_view op, nlmsghdr* req) {
  Result<std::unique_ptr<Nl>> nl = Nl::Open(ns, 0);
  if (!nl) return nl.error();
  // The ack flag makes Exchange wait for the kernel's error message. The callback does nothing,
  // since an acknowledged request carries no data back.
  req->nlmsg_flags |= NLM_F_ACK;
  if (Exchange(**nl, req, [](const nlmsghdr*) {}) < 0) return NlErr(op, errno);
  return Error();
}

void PutAddr(nlmsghdr* nlh, uint16_t type, const Addr& a) {
  std::array<uint8_t, 16> b{};
  // AsSlice writes 4 or 16 bytes and returns that count, so the attribute length matches the
  // address family.
  const size_t n = a.AsSlice(std::span<uint8_t, 16>(b));
  mnl_attr_put(nlh, type, n, b.data());
}

Error AddrRequest(const NetnsFd* ns, uint16_t type, uint16_t flags, Luid luid, const Prefix& p) {
  if (!p.IsValid()) return Error::New("invalid prefix");
  std::vector<char> buf;
  ifaddrmsg* ifa = nullptr;
  nlmsghdr* nlh = PutRequest(buf, type, flags, &ifa);
  ifa->ifa_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits());
  ifa->ifa_index = static_cast<unsigned>(luid);
  PutAddr(nlh, IFA_LOCAL, p.Addr());
  // IFA_LOCAL and IFA_ADDRESS are both the same address, as on a link that is not point-to-point.
  PutAddr(nlh, IFA_ADDRESS, p.Addr());
  return Ack(ns, type == RTM_NEWADDR ? "add address" : "delete address", nlh);
}

Error RouteRequest(const NetnsFd* ns, uint16_t type, uint16_t flags, const Route& r) {
  if (!r.Destination.IsValid()) return Error::New("invalid route destination");
  std::vector<char> buf;
  rtmsg* rtm = nullptr;
  nlmsghdr* nlh = PutRequest(buf, type, flags, &rtm);
  const Prefix dst = r.Destination.Masked();
  rtm->rtm_family = dst.Addr().Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.Bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  const bool gateway = r.NextHop.IsValid() && !r.NextHop.IsUnspecified();
  // Deleting uses RT_SCOPE_NOWHERE, which lets the kernel match a route of any scope. Adding uses
  // universe scope for a gateway route and link scope for an on-link one.
  rtm->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  // A /0 destination sends no RTA_DST, the same way the kernel reports default routes.
  if (dst.Bits() > 0) PutAddr(nlh, RTA_DST, dst.Addr());
  if (gateway) PutAddr(nlh, RTA_GATEWAY, r.NextHop);
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.InterfaceLUID));
  mnl_attr_put_u32(nlh, RTA_PRIORITY, r.Metric);
  return Ack(ns, type == RTM_NEWROUTE ? "add route" : "delete route", nlh);
}

// A subscription: one socket on the multicast groups and a thread that reads it until
// unregistered (an eventfd wakes it).
class NlRegistration : public ChangeRegistration {
 public:
  // The returned registration owns the socket, the eventfd and the reading thread; destroying it
  // stops the thread.
  static Result<std::unique_ptr<ChangeRegistration>> Start(const NetnsFd* ns, unsigned groups,
                                                           std::function<void(const nlmsghdr*)> on_msg,
                                                           std::function<void()> on_overflow) {
    Result<std::unique_ptr<Nl>> nl = Nl::Open(ns, groups);
    if (!nl) return nl.error();
    // Bursts (thousands of routes) should not overflow the queue; when they still do, the
    // subscriber is told that anything may have changed.
    const int size = 4 << 20;
    // SO_RCVBUFFORCE may exceed the system limit but needs privilege. When it is refused,
    // SO_RCVBUF is tried, which the system caps, and its result is ignored. The size is 4 MiB.
    if (::setsockopt((*nl)->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      (void)::setsockopt((*nl)->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    // Writing 1 to this nonblocking eventfd makes it readable, which wakes the poll in Loop.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error::New("eventfd: " + ErrnoText(errno));
    auto reg = std::unique_ptr<NlRegistration>(new NlRegistration(std::move(*nl), wake));
    // The thread holds a raw pointer, which stays valid because the destructor calls Unregister
    // and joins the thread before the members go.
    reg->thread_ = std::thread([r = reg.get(), on_msg = std::move(on_msg), on_overflow = std::move(on_overflow)] {
      r->Loop(on_msg, on_overflow);
    });
    return std::unique_ptr<ChangeRegistration>(std::move(reg));
  }
  ~NlRegistration() override { (void)Unregister(); }

  // A second call finds the thread joined and wake_ at -1, so it does nothing.
  Error Unregister() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof(one));
      thread_.join();
    }
    if (wake_ >= 0) {
      ::close(wake_);
      wake_ = -1;
    }
    return Error();
  }

 private:
  NlRegistration(std::unique_ptr<Nl> nl, int wake) : nl_(std::move(nl)), wake_(wake) {}

  void Loop(const std::function<void(const nlmsghdr*)>& on_msg, const std::function<void()>& on_overflow) {
    std::vector<char> buf(kBufSize);
    for (;;) {
      // poll waits without a timeout. The loop ends only on a wake-up or on a poll error other
      // than EINTR.
      pollfd fds[2] = {{nl_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is checked before the socket, so Unregister ends the loop even while messages
      // are pending. Those messages are dropped.
      if (fds[1].revents != 0) return;
      // MSG_DONTWAIT keeps a spurious readiness from blocking the thread past a wake-up.
      const ssize_t n = ::recv(nl_->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        // ENOBUFS means the kernel dropped notifications because the queue was full; on_overflow
        // is the subscriber's only sign of it. Other receive errors are ignored and polling goes
        // on.
        if (errno == ENOBUFS) on_overflow();
        continue;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(h, len);
           h = mnl_nlmsg_next(h, &len)) {
        on_msg(h);
      }
    }
  }

  std::unique_ptr<Nl> nl_;
  int wake_;
  std::thread thread_;
};

// RTM_NEWLINK falls to kChanged, since the kernel sends it both for new links and for changes to
// existing ones.
ChangeKind KindOf(uint16_t type) {
  switch (type) {
    case RTM_NEWADDR:
    case RTM_NEWROUTE:
      return ChangeKind::kAdded;
    case RTM_DELADDR:
    case RTM_DELROUTE:
    case RTM_DELLINK:
      return ChangeKind::kDeleted;
    default:
      return ChangeKind::kChanged;
  }
}

}  // namespace

// Returns every link in the namespace, in the kernel's dump order.
Result<std::vector<NetInterface>> LinuxNetConfig::Interfaces() {
  Result<std::vector<Link>> links = DumpLinks(ns_.get());
  if (!links) return links.error();
  std::vector<NetInterface> out;
  out.reserve(links->size());
  for (Link& l : *links) out.push_back(std::move(l.ifc));
  return out;
}

// Dumps the addresses of all links and keeps those whose index equals ifc.Index; no other field of
// ifc is used.
Result<std::vector<Prefix>> LinuxNetConfig::InterfaceAddrs(const NetInterface& ifc) {
  Result<std::vector<AddrRow>> rows = DumpAddrs(ns_.get());
  if (!rows) return rows.error();
  std::vector<Prefix> out;
  for (const AddrRow& r : *rows) {
    if (r.index == ifc.Index) out.push_back(r.prefix);
  }
  return out;
}

Result<std::vector<Adapter>> LinuxNetConfig::Adapters() {
  Result<std::vector<Link>> links = DumpLinks(ns_.get());
  if (!links) return links.error();
  Result<std::vector<AddrRow>> rows = DumpAddrs(ns_.get());
  if (!rows) return rows.error();
  std::vector<Adapter> out;
  out.reserve(links->size());
  // Maps each link index to its position in out, so addresses attach in one pass. Links and
  // addresses come from two separate dumps, so an address whose link vanished in between is
  // dropped.
  std::map<int, size_t> by_index;
  for (const Link& l : *links) {
    Adapter a;
    a.LUID = static_cast<Luid>(l.ifc.Index);
    a.IfIndex = l.ifc.Index;
    a.FriendlyName = l.ifc.Name;
    a.Description = l.alias.empty() ? l.ifc.Name : l.alias;
    a.IfType = IfTypeFrom(l.type);
    a.OperStatus = OperFrom(l);
    // Both families are always reported as enabled; the kernel is not asked.
    a.IPv4Enabled = true;
    a.IPv6Enabled = true;
    a.MTU = static_cast<uint32_t>(l.ifc.MTU);
    by_index[l.ifc.Index] = out.size();
    out.push_back(std::move(a));
  }
  for (const AddrRow& r : *rows) {
    auto it = by_index.find(r.index);
    if (it != by_index.end()) out[it->second].UnicastAddresses.push_back({r.prefix.Addr(), r.prefix.Bits()});
  }
  return out;
}

Result<std::vector<Route>> LinuxNetConfig::Routes(AddressFamily family) {
  std::vector<Route> out;
  Error err = Dump<rtmsg>(
      ns_.get(), RTM_GETROUTE, Af(family),
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWROUTE) return;
        RouteParse p = ParseRoute(nlh);
        if (p.keep) out.push_back(p.r);
      },
      [&] { out.clear(); });
  if (err) return err;
  return out;
}

Result<int> LinuxNetConfig::BestInterface(const Addr& dst) {
  if (!dst.IsValid()) return Error::New("best interface: invalid address");
  const Addr d = dst.Unmap();
  Result<std::unique_ptr<Nl>> nl = Nl::Open(ns_.get(), 0);
  if (!nl) return nl.error();
  std::vector<char> buf;
  rtmsg* rtm = nullptr;
  // Flags 0 means neither dump nor ack, so Exchange stops after the single RTM_NEWROUTE reply. A
  // failed lookup comes back as an NLMSG_ERROR, and its errno is returned.
  nlmsghdr* nlh = PutRequest(buf, RTM_GETROUTE, 0, &rtm);
  rtm->rtm_family = d.Is4() ? AF_INET : AF_INET6;
  // A full-length prefix (32 or 128 bits) asks for the route to that one address.
  rtm->rtm_dst_len = static_cast<uint8_t>(d.BitLen());
  PutAddr(nlh, RTA_DST, d.WithZone(""));
  int oif = 0;
  if (Exchange(**nl, nlh, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        ForEachAttr(h, sizeof(rtmsg), [&](const nlattr* attr) {
          if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
            oif = static_cast<int>(mnl_attr_get_u32(attr));
          }
        });
      }) < 0) {
    return NlErr("route get", errno);
  }
  // A reply that names no outgoing interface is reported as ENETUNREACH.
  if (oif == 0) return NlErr("route get", ENETUNREACH);
  return oif;
}

// Only the MTU comes from the link. Family is copied from the argument, the other fields keep
// their defaults, and an unknown index gives ENODEV.
Result<IpInterfaceRow> LinuxNetConfig::GetIpInterface(Luid luid, AddressFamily family) {
  Result<std::vector<Link>> links = DumpLinks(ns_.get());
  if (!links) return links.error();
  for (const Link& l : *links) {
    if (static_cast<Luid>(l.ifc.Index) != luid) continue;
    IpInterfaceRow row;
    row.InterfaceLUID = luid;
    row.Family = family;
    row.NlMtu = static_cast<uint32_t>(l.ifc.MTU);
    return row;
  }
  return NlErr("get interface", ENODEV);
}

Error LinuxNetConfig::SetIpInterface(const IpInterfaceRow& row) {
  // Linux keeps metrics on routes, not interfaces, and has no per-row router discovery or
  // DAD switches here: of the row, the MTU is what applies.
  std::vector<char> buf;
  ifinfomsg* ifi = nullptr;
  // RTM_NEWLINK without NLM_F_CREATE changes the existing link named by ifi_index.
  nlmsghdr* nlh = PutRequest(buf, RTM_NEWLINK, 0, &ifi);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(row.InterfaceLUID);
  mnl_attr_put_u32(nlh, IFLA_MTU, row.NlMtu);
  return Ack(ns_.get(), "set mtu", nlh);
}

Error LinuxNetConfig::AddAddress(Luid luid, const Prefix& p) {
  // NLM_F_EXCL makes adding an address that is already present fail with EEXIST instead of
  // succeeding quietly.
  return AddrRequest(ns_.get(), RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, luid, p);
}
Error LinuxNetConfig::DeleteAddress(Luid luid, const Prefix& p) {
  return AddrRequest(ns_.get(), RTM_DELADDR, 0, luid, p);
}
// Adding a route that already exists likewise fails with EEXIST.
Error LinuxNetConfig::AddRoute(const Route& r) {
  return RouteRequest(ns_.get(), RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r);
}
Error LinuxNetConfig::DeleteRoute(const Route& r) { return RouteRequest(ns_.get(), RTM_DELROUTE, 0, r); }

Result<std::unique_ptr<ChangeRegistration>> LinuxNetConfig::NotifyAddressChange(
    std::function<void(const AddressChange&)> cb) {
  return NlRegistration::Start(
      ns_.get(), RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR,
      [cb](const nlmsghdr* nlh) {
        AddressChange c;
        c.Kind = KindOf(nlh->nlmsg_type);
        switch (nlh->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK: {
            const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
            c.InterfaceLUID = static_cast<Luid>(ifi->ifi_index);
            break;
          }
          case RTM_NEWADDR:
          case RTM_DELADDR: {
            const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
            // The address comes from IFA_LOCAL whichever order the attributes arrive in. A later
            // IFA_LOCAL overwrites an IFA_ADDRESS, and an IFA_ADDRESS after an IFA_LOCAL is
            // skipped because Address is already valid.
            c.InterfaceLUID = ifa->ifa_index;
            ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* attr) {
              const int t = mnl_attr_get_type(attr);
              if (t == IFA_LOCAL || (t == IFA_ADDRESS && !c.Address.IsValid())) {
                c.Address = AddrFromBytes(mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
              }
            });
            break;
          }
          default:
            // Other message types from these groups are not passed on.
            return;
        }
        cb(c);
      },
      [cb] { cb(AddressChange{}); });
}

Result<std::unique_ptr<ChangeRegistration>> LinuxNetConfig::NotifyRouteChange(
    std::function<void(const RouteChange&)> cb) {
  return NlRegistration::Start(
      ns_.get(), RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
      [cb](const nlmsghdr* nlh) {
        // Unlike Routes, these notifications ignore p.keep, so routes from any table and of any
        // type are reported.
        if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return;
        RouteParse p = ParseRoute(nlh);
        RouteChange c;
        c.Kind = KindOf(nlh->nlmsg_type);
        c.Destination = p.r.Destination;
        c.InterfaceLUID = p.r.InterfaceLUID;
        cb(c);
      },
      [cb] { cb(RouteChange{}); });
}

}  // namespace nyx::platform::linux
