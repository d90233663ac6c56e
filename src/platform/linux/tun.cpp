/*
 * Drives a Linux TUN interface: LinuxTun::Create opens /dev/net/tun, names the interface, looks up
 * its index, then sets the MTU and alias on a request socket and waits for the acknowledgement. It
 * then opens a second rtnetlink socket subscribed to link changes, queries the present state on
 * it, and starts a watcher thread that decodes each datagram into OnLink calls, which push up,
 * down and MTU events onto events_. Read and Write hold a ClosableFd::Use for each call and take a
 * plain path or a virtio-net path; the latter splits offloaded super-packets with GsoSplitter and
 * joins outgoing TCP segments with PlanCoalesce. ForceMTU and the watcher share mtu_ through
 * atomic exchange. Close shuts the descriptors in a fixed order, joins the watcher and closes the
 * queue.
 */
#include "platform/linux/tun.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fmt.h"
#include "platform/linux/errno.h"

namespace nyx::platform {
namespace linux {

// Uses Create's default batch size, and returns the device as the generic TunDevice or passes
// Create's error on unchanged.
Result<std::unique_ptr<TunDevice>> LinuxTunFactory::CreateTUN(const TunOptions& opts) {
  auto dev = LinuxTun::Create(opts);
  if (!dev) return dev.error();
  return std::unique_ptr<TunDevice>(std::move(*dev));
}
namespace {

// The size of every buffer used here to build an rtnetlink request or to receive an
// acknowledgement or a link notification.
constexpr size_t kNetlinkBufSize = 32 * 1024;
// The largest length the 16-bit IPv4 total-length field can state; a vnet read longer than this is
// dropped, and rx_ holds one byte more so that such a read can be recognised.
constexpr size_t kMaxVnetPacket = 65535;

Error ErrnoError(std::string_view op, int err) {
  return Error::New(Sprintf("%s: %s", op, ErrnoText(err)));
}

// A new rtnetlink socket in the calling thread's network namespace, bound to `groups`.
Result<int> OpenRtnetlink(uint32_t groups) {
  // Non-blocking: NetlinkAck reads with MSG_DONTWAIT, and WatchLinks meets EAGAIN and then waits
  // in WaitReady instead of sleeping in recvfrom.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return ErrnoError("netlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Groups 0 gives a socket that gets only answers to its own requests; RTMGRP_LINK adds the
  // kernel's link notifications.
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoError("netlink bind", err);
  }
  return fd;
}

// Lays out a link message at the start of `buf`: the netlink header with the given type, flags and
// sequence, then an ifinfomsg that selects `ifindex`. Callers append attributes after it, and mnl
// keeps nlmsg_len up to date as they do.
nlmsghdr* PutLinkHeader(char* buf, uint16_t type, uint16_t flags, uint32_t seq, int ifindex) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = ifindex;
  return nlh;
}

// Addresses the kernel (port id 0) and retries only when a signal interrupts the send; on false,
// errno holds the cause.
bool SendNetlink(int fd, const nlmsghdr* nlh) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                               sizeof(kernel));
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Sends a request that asks for an acknowledgement and reads it. The kernel handles rtnetlink
// requests while the sender is in sendto, so the answer is there when it returns.
Error NetlinkAck(int fd, const nlmsghdr* req) {
  if (!SendNetlink(fd, req)) return ErrnoError("netlink send", errno);
  std::vector<char> buf(kNetlinkBufSize);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromlen = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Error::New("netlink: no answer from the kernel");
      return ErrnoError("netlink receive", errno);
    }
    if (from.nl_pid != 0) continue;  // not from the kernel
    // mnl_cb_run matches each message's sequence against the request's. With no data callback it
    // stops at the acknowledgement; a kernel error message sets errno to the error it carries and
    // yields MNL_CB_ERROR.
    const int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), req->nlmsg_seq, 0, nullptr, nullptr);
    if (ret == MNL_CB_ERROR) {
      if (errno == ESRCH || errno == EPROTO) continue;  // an answer to another request
      return Error::New(ErrnoText(errno));
    }
    return Error();  // the acknowledgement (MNL_CB_STOP) or a message without one
  }
}

// One link message for this device, as handed to OnLink; mtu stays -1 when the message has no
// valid IFLA_MTU, and OnLink then leaves the MTU alone.
struct LinkMsg {
  int type = 0;
  int index = 0;
  unsigned flags = 0;
  int mtu = -1;
};

// Attribute callback for mnl_attr_parse. It keeps IFLA_MTU only when the attribute validates as a
// 32-bit value, and returns MNL_CB_OK for every attribute, so parsing goes on to the end.
int OnLinkAttr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == IFLA_MTU && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
    static_cast<LinkMsg*>(data)->mtu = static_cast<int>(mnl_attr_get_u32(attr));
  }
  return MNL_CB_OK;
}

// In and out of OnLinkMsg: the index to match, and the messages about it found in one datagram, in
// the order they arrived.
struct LinkBatch {
  int ifindex;
  std::vector<LinkMsg> msgs;
};

// Data callback for mnl_cb_run. It skips messages of other types, messages too short for an
// ifinfomsg, messages about other interfaces and messages whose attributes fail to parse. It
// always returns MNL_CB_OK, so one bad message does not cut off the rest of the datagram.
int OnLinkMsg(const nlmsghdr* nlh, void* data) {
  auto* batch = static_cast<LinkBatch*>(data);
  if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return MNL_CB_OK;
  const auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifm->ifi_index != batch->ifindex) return MNL_CB_OK;
  LinkMsg msg;
  msg.type = nlh->nlmsg_type;
  msg.index = ifm->ifi_index;
  msg.flags = ifm->ifi_flags;
  if (mnl_attr_parse(nlh, sizeof(ifinfomsg), OnLinkAttr, &msg) < 0) return MNL_CB_OK;
  batch->msgs.push_back(msg);
  return MNL_CB_OK;
}

// Whether the IP packet that fills `p` is longer than `p` says its header.
bool Truncated(std::span<const uint8_t> p) {
  // An empty span or an unknown version is never called truncated, so such a read is kept as it
  // came.
  if (p.empty()) return false;
  size_t len = 0;
  // The version nibble decides the length field. For IPv4, bytes 2-3 give the total length, header
  // included; for IPv6, bytes 4-5 leave out the fixed 40-byte header. Example: an IPv6 payload
  // length of 1460 means 1500 bytes, so a 1400-byte span is cut. A span too short to hold the
  // field counts as cut.
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 4) return true;
      len = static_cast<size_t>(p[2]) << 8 | p[3];
      break;
    case 6:
      if (p.size() < 6) return true;
      len = 40 + (static_cast<size_t>(p[4]) << 8 | p[5]);
      break;
    default:
      return false;
  }
  return len > p.size();
}

}  // namespace

// The steps run in order: the device, its index, the MTU and alias acknowledged on the request
// socket, the link socket and its query, and only then the watcher thread. Once dev exists, a
// failing step simply returns and dev's destructor runs Close on what was made so far.
Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const TunOptions& opts, size_t batch_size) {
  auto fail = [&](std::string_view why) {
    return Error::New(Sprintf("create tun %q: %s", opts.name, why));
  };
  // IFNAMSIZ counts the terminating NUL, so at most 15 characters fit, and the zeroed ifreq keeps
  // a NUL after the memcpy.
  if (opts.name.size() >= IFNAMSIZ) return fail("interface name too long");
  // A batch size of 0 would make every Read return 0 without reading, so it is treated as a
  // programming error.
  if (batch_size == 0) Fatal("LinuxTun: batch size 0");

  // O_NONBLOCK keeps reads and writes from blocking in the kernel; they wait in WaitReady instead,
  // and a false result from WaitReady is reported as kErrTunClosed.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(ErrnoText(errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, opts.name.data(), opts.name.size());
  // With IFF_NO_PI each read or write is the bare IP packet with no packet-information prefix;
  // IFF_VNET_HDR puts a virtio-net header in front instead.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opts.offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(ErrnoText(err));
  }
  if (opts.offload) {
    // Without segmentation offload the header still comes, and says nothing to do; joined
    // writes need no more than the header.
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    (void)::ioctl(fd, TUNSETOFFLOAD, offloads);
  }
  auto tunfd = ClosableFd::Adopt(fd);
  if (!tunfd) return fail(tunfd.error().Text());

  // The index, through a socket of this namespace (the interface lives in it).
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail(ErrnoText(errno));
  // SIOCGIFINDEX looks up the name held in ifr, which TUNSETIFF wrote back as the name the kernel
  // actually gave the interface.
  const int idx_rc = ::ioctl(sock, SIOCGIFINDEX, &ifr);
  // errno is saved first, because close may change it.
  const int idx_err = errno;
  ::close(sock);
  if (idx_rc != 0) return fail(Sprintf("interface index: %s", ErrnoText(idx_err)));

  // The constructor is private, hence the plain new.
  std::unique_ptr<LinuxTun> dev(
      new LinuxTun(std::move(*tunfd), ifr.ifr_ifindex, batch_size, opts.offload));

  // A request socket with no groups receives only answers, so the read in NetlinkAck finds its own
  // acknowledgement rather than notifications.
  auto req = OpenRtnetlink(0);
  if (!req) return fail(req.error().Text());
  dev->req_fd_ = *req;
  // A non-positive option selects the default MTU.
  const int mtu = opts.mtu > 0 ? opts.mtu : kTunDefaultMTU;
  {
    std::vector<char> buf(kNetlinkBufSize);
    // NLM_F_ACK makes the kernel answer even on success, which NetlinkAck waits for; the sequence
    // comes from req_seq_, so each request's answer can be told apart from older ones.
    nlmsghdr* nlh = PutLinkHeader(buf.data(), RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK,
                                  ++dev->req_seq_, dev->ifindex_);
    mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
    mnl_attr_put_strz(nlh, IFLA_IFALIAS, kTunAlias);
    if (Error err = NetlinkAck(dev->req_fd_, nlh)) {
      return fail(Sprintf("set MTU %d and alias: %s", mtu, err.Text()));
    }
  }
  // Stored only after the kernel has accepted it, so MTU() never reports a value the interface
  // refused.
  dev->mtu_.store(mtu);

  // Follow the link from here on; its present state comes as the answer to a query on the
  // same socket, after which no change can be missed.
  auto links = OpenRtnetlink(RTMGRP_LINK);
  if (!links) return fail(links.error().Text());
  auto linksfd = ClosableFd::Adopt(*links);
  if (!linksfd) return fail(linksfd.error().Text());
  dev->links_ = std::move(*linksfd);
  {
    std::vector<char> buf(kNetlinkBufSize);
    // Sequence 1 and no NLM_F_ACK: the answer is a plain RTM_NEWLINK, which WatchLinks reads like
    // any notification because it does not check sequences.
    const nlmsghdr* nlh = PutLinkHeader(buf.data(), RTM_GETLINK, NLM_F_REQUEST, 1, dev->ifindex_);
    // The descriptor is used only while `use` is alive, for the length of the send.
    auto use = dev->links_->Enter();
    if (!SendNetlink(use.fd(), nlh)) return fail(ErrnoText(errno));
  }
  // The thread gets a raw pointer; the device outlives it because Close, which the destructor also
  // runs, joins the thread before any member is destroyed.
  dev->watcher_ = std::thread([d = dev.get()] { d->WatchLinks(); });
  return dev;
}

// Only the vnet path uses rx_; the plain path reads straight into the caller's buffers.
LinuxTun::LinuxTun(std::unique_ptr<ClosableFd> tun, int ifindex, size_t batch_size, bool vnet)
    : tun_(std::move(tun)), ifindex_(ifindex), batch_size_(batch_size), vnet_(vnet) {
  // The largest IP packet, and one byte to tell a longer one.
  if (vnet_) rx_.resize(kMaxVnetPacket + 1);
}

// Close returns at once on a second call, so an explicit Close followed by destruction does the
// work only once.
LinuxTun::~LinuxTun() { (void)Close(); }

// The kernel is asked each time; strnlen bounds the copy in case the name fills all IFNAMSIZ bytes
// with no NUL.
Result<std::string> LinuxTun::Name() {
  auto use = tun_->Enter();
  if (!use) return Error::Of(kErrTunClosed);
  ifreq ifr{};
  if (::ioctl(use.fd(), TUNGETIFF, &ifr) != 0) return ErrnoError("tun name", errno);
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

// Sets only the MTU, unlike Create. req_mu_ serialises requests and their sequence numbers, and
// makes Close wait for any request in flight before it closes the socket.
Error LinuxTun::ForceMTU(int mtu) {
  {
    std::lock_guard lock(req_mu_);
    // Close sets req_fd_ to -1 under this same lock, so a closed device answers kErrTunClosed
    // here.
    if (req_fd_ < 0) return Error::Of(kErrTunClosed);
    std::vector<char> buf(kNetlinkBufSize);
    nlmsghdr* nlh = PutLinkHeader(buf.data(), RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ++req_seq_, ifindex_);
    mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
    if (Error err = NetlinkAck(req_fd_, nlh)) {
      // The netlink error is kept as a wrapped cause, so callers can still match it.
      return Error::Wrap(Sprintf("set MTU %d: %s", mtu, err.Text()), {err});
    }
  }
  // The link-watching thread may see the change first; whichever of the two stores it first
  // reports it, so it is reported once.
  if (mtu_.exchange(mtu) != mtu) Emit(TunEvent::kMTUUpdate);
  return Error();
}

// Fills bufs[i] from `offset` on and sizes[i] with each packet's length. It waits only for the
// first packet and returns as soon as the queue is empty afterwards.
Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) {
  auto use = tun_->Enter();
  if (!use) return Error::Of(kErrTunClosed);
  // Example: 4 buffers, 4 sizes and a batch size of 64 give max 4.
  const size_t max = std::min({bufs.size(), sizes.size(), batch_size_});
  if (vnet_) return ReadVnet(use, bufs, sizes, offset, max);
  size_t n = 0;
  while (n < max) {
    const std::span<uint8_t> b = bufs[n];
    // At least one byte of room must follow the offset.
    if (offset >= b.size()) Fatal("LinuxTun::Read: no room behind the offset");
    const size_t room = b.size() - offset;
    const ssize_t r = ::read(use.fd(), b.data() + offset, room);
    if (r > 0) {
      // The kernel cuts a packet too long for the room short: drop it.
      if (static_cast<size_t>(r) == room && Truncated(b.subspan(offset))) continue;
      // sizes[n] counts packet bytes only, from `offset` on.
      sizes[n++] = static_cast<size_t>(r);
      continue;
    }
    // A zero-length read carries no packet and is skipped.
    if (r == 0) continue;
    // nullopt means read again; a value ends the call with either the packets so far or an error.
    if (auto done = AfterFailedRead(use, errno, n)) return *done;
  }
  return n;
}

// EINTR retries at once. EAGAIN with packets in hand returns them and sets drained_; with none, it
// waits for POLLIN and reads again. Example: EAGAIN after 3 packets returns 3; EAGAIN after 0
// waits.
std::optional<Result<size_t>> LinuxTun::AfterFailedRead(ClosableFd::Use& use, int err, size_t n) {
  if (err == EINTR) return std::nullopt;
  if (err == EAGAIN) {
    if (n > 0) {
      drained_ = true;
      return n;
    }
    if (!tun_->WaitReady(use, POLLIN)) return Error::Of(kErrTunClosed);
    return std::nullopt;
  }
  if (n > 0) return n;  // the packets first; the error shows again on the next call
  // An error from Close racing the read is reported as the closed state, not as the raw errno.
  if (tun_->Closing()) return Error::Of(kErrTunClosed);
  return ErrnoError("read tun", err);
}

// Each readv brings one virtio-net header and one packet, possibly a super-packet of up to 64 KB,
// into rx_. split_ then hands it out one packet per buffer across loop turns and even across
// calls, which is why rx_ and split_ are members.
Result<size_t> LinuxTun::ReadVnet(ClosableFd::Use& use, std::span<const std::span<uint8_t>> bufs,
                                  std::span<size_t> sizes, size_t offset, size_t max) {
  size_t n = 0;
  while (n < max) {
    if (!split_.Done()) {
      // The rest of the last packet read first.
      const std::span<uint8_t> b = bufs[n];
      if (offset >= b.size()) Fatal("LinuxTun::Read: no room behind the offset");
      // Example: with 2048-byte buffers and offset 16, a next segment of 2100 bytes does not fit,
      // and the whole rest of the super-packet is dropped, not just that segment.
      if (split_.NextSize() > b.size() - offset) {
        split_ = GsoSplitter();  // too long for the room: dropped
        continue;
      }
      // Next writes the segment into the buffer and returns its length.
      sizes[n++] = split_.Next(b.subspan(offset));
      continue;
    }
    if (n == 0 && drained_) {
      // The last read found the queue empty: wait first rather than read into a certain EAGAIN.
      drained_ = false;
      if (!tun_->WaitReady(use, POLLIN)) return Error::Of(kErrTunClosed);
    }
    VirtioNetHdr hdr;
    // Two pieces, so the header lands in hdr and the packet in rx_, whose spare byte past
    // kMaxVnetPacket shows when a packet is too long.
    iovec iov[2] = {{&hdr, kVirtioNetHdrLen}, {rx_.data(), rx_.size()}};
    const ssize_t r = ::readv(use.fd(), iov, 2);
    if (r > 0) {
      // A read of a header or less holds no packet.
      if (static_cast<size_t>(r) <= kVirtioNetHdrLen) continue;
      const size_t len = static_cast<size_t>(r) - kVirtioNetHdrLen;
      // The spare byte was filled, so the packet is longer than any IP packet and is dropped.
      if (len > kMaxVnetPacket) continue;
      // A packet the kernel marks wrongly is dropped, as a damaged one would be.
      (void)split_.Start(std::span<uint8_t>(rx_.data(), len), hdr);
      // Back at the top of the loop, the splitter now has segments to hand out.
      continue;
    }
    if (r == 0) continue;
    if (auto done = AfterFailedRead(use, errno, n)) return *done;
  }
  return n;
}

// PlanCoalesce groups the packets. Each group goes out as one writev of a built virtio-net header,
// the head packet whole, and the TCP payloads of the rest in plan.next order. The result counts
// packets, not writes.
Result<size_t> LinuxTun::WriteVnet(ClosableFd::Use& use, std::span<const std::span<uint8_t>> bufs,
                                   size_t offset) {
  // Scratch of the writing thread, grown to the largest batch and kept.
  thread_local std::vector<std::span<uint8_t>> pkts;
  thread_local CoalescePlan plan;
  thread_local std::vector<iovec> iov;
  pkts.clear();
  for (const auto& b : bufs) {
    // Unlike Read, an offset equal to the buffer size is allowed and gives an empty packet.
    if (offset > b.size()) Fatal("LinuxTun::Write: offset beyond the buffer");
    pkts.push_back(b.subspan(offset));
  }
  PlanCoalesce(pkts, plan);
  size_t n = 0;
  for (const CoalescePlan::Group& g : plan.groups) {
    VirtioNetHdr hdr = BuildCoalesced(pkts, plan, g);
    iov.clear();
    iov.push_back({&hdr, kVirtioNetHdrLen});
    iov.push_back({pkts[g.head].data(), pkts[g.head].size()});
    for (size_t i = plan.next[g.head]; i != CoalescePlan::kEnd; i = plan.next[i]) {
      const std::span<uint8_t> p = TcpPayload(pkts[i], plan, i);
      iov.push_back({p.data(), p.size()});
    }
    for (;;) {
      // Any non-negative result counts the whole group as written; a failure either retries the
      // same group after AfterFailedWrite or ends the call.
      const ssize_t r = ::writev(use.fd(), iov.data(), static_cast<int>(iov.size()));
      if (r >= 0) break;
      if (auto err = AfterFailedWrite(use, errno)) return *err;
    }
    // Example: a group of 3 joined segments adds 3, though it went out in one write.
    n += g.count;
  }
  return n;
}

// Without offload each buffer is one write. An error ends the call with that error alone, whatever
// count was written before it.
Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  auto use = tun_->Enter();
  if (!use) return Error::Of(kErrTunClosed);
  if (vnet_) return WriteVnet(use, bufs, offset);
  size_t n = 0;
  while (n < bufs.size()) {
    const std::span<uint8_t> b = bufs[n];
    // An offset equal to the buffer size is allowed, and the write is then of zero bytes.
    if (offset > b.size()) Fatal("LinuxTun::Write: offset beyond the buffer");
    const ssize_t r = ::write(use.fd(), b.data() + offset, b.size() - offset);
    if (r >= 0) {
      ++n;
      continue;
    }
    if (auto err = AfterFailedWrite(use, errno)) return *err;
  }
  return n;
}

// EINTR retries at once and EAGAIN waits for POLLOUT and then retries; any other error ends the
// call, as kErrTunClosed when Close is under way.
std::optional<Error> LinuxTun::AfterFailedWrite(ClosableFd::Use& use, int err) {
  if (err == EINTR) return std::nullopt;
  if (err == EAGAIN) {
    if (!tun_->WaitReady(use, POLLOUT)) return Error::Of(kErrTunClosed);
    return std::nullopt;
  }
  if (tun_->Closing()) return Error::Of(kErrTunClosed);
  return ErrnoError("write tun", err);
}

// Runs on watcher_ until the link socket closes: Enter or WaitReady failing ends the thread, which
// Close then joins.
void LinuxTun::WatchLinks() {
  std::vector<char> buf(kNetlinkBufSize);
  LinkBatch batch{ifindex_, {}};
  for (;;) {
    auto use = links_->Enter();
    if (!use) return;
    sockaddr_nl from{};
    socklen_t fromlen = sizeof(from);
    const ssize_t n = ::recvfrom(use.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromlen);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN) {
        if (!links_->WaitReady(use, POLLIN)) return;
      } else if (err == ENOBUFS) {
        // Notifications were lost: ask for the present state again.
        std::vector<char> req(kNetlinkBufSize);
        (void)SendNetlink(use.fd(), PutLinkHeader(req.data(), RTM_GETLINK, NLM_F_REQUEST, 1, ifindex_));
      } else if (err != EINTR) {
        // Any other error also waits for readability, so a lasting error does not loop without
        // pause, and it ends the thread once the socket is closing.
        if (!links_->WaitReady(use, POLLIN)) return;
      }
      continue;
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks for links
    // Cleared for each datagram, so OnLink sees each message once, in the order the kernel sent
    // them.
    batch.msgs.clear();
    (void)mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, OnLinkMsg, &batch);
    for (const LinkMsg& m : batch.msgs) OnLink(m.type, m.flags, m.mtu);
  }
}

// Up only for RTM_NEWLINK with both IFF_UP and IFF_RUNNING set; a deletion is down whatever its
// flags. Example: flags with IFF_UP but not IFF_RUNNING count as down, and report nothing if up_
// was already false.
void LinuxTun::OnLink(int type, unsigned flags, int mtu) {
  const bool up = type == RTM_NEWLINK && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
  // exchange compares and stores in one step, racing ForceMTU, so whichever thread stores a new
  // value first emits the single kMTUUpdate; mtu -1 leaves the stored value alone.
  if (mtu > 0 && mtu_.exchange(mtu) != mtu) Emit(TunEvent::kMTUUpdate);
  // up_ starts false, so a first down report emits nothing and the first up emits kUp.
  if (up != up_) {
    up_ = up;
    Emit(up ? TunEvent::kUp : TunEvent::kDown);
  }
}

// Events go into the queue as their uint32_t value; the push's result is ignored.
void LinuxTun::Emit(TunEvent ev) { (void)events_.Push(static_cast<uint32_t>(ev)); }

// The order matters. Closing tun_ ends waiting readers and writers with kErrTunClosed, and closing
// links_ ends WatchLinks so the join returns. The request socket closes under req_mu_ after any
// ForceMTU in flight, and the queue closes once the watcher that feeds it has been joined. closed_
// makes later calls, such as the destructor's, return at once.
Error LinuxTun::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return Error();
  closed_ = true;
  tun_->Close();
  if (links_) links_->Close();
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard req_lock(req_mu_);
    if (req_fd_ >= 0) ::close(req_fd_);
    req_fd_ = -1;
  }
  events_.Close();
  return Error();
}

}  // namespace linux
}  // namespace nyx::platform
