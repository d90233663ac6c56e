/*
 * Implements the UDP bind. Open creates the IPv4 socket and then the IPv6 socket on the port the
 * first one got, retrying a free-port open when that port is taken for IPv6, and returns one
 * receive function per socket. Each receive function reads a batch into the caller's buffers and
 * maps senders to endpoints through a small cache. Send takes the socket for the destination
 * family from atomic pointers without locking and sends from the endpoint's sticky source, falling
 * back to a system-chosen source. Close clears those pointers under mu_ and then closes the
 * sockets outside it.
 */
#include "wireguard/os/bind_std.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/fmt.h"

namespace nyx::wireguard {

using platform::UdpBatchConn;
using platform::UdpFamily;
using platform::UdpMessage;

namespace {

// A failed open on a free port is retried this often when the IPv6 socket finds the port that
// the IPv4 socket got already taken.
constexpr int kOpenTries = 100;

// Endpoints handed out recently by one receive function, so that a peer's datagrams do not
// make a new endpoint each.
constexpr size_t kEndpointCache = 16;

// Owned by one receive function through the shared_ptr its lambda captures. msgs is sized once to
// the batch size and reused on every call.
struct ReceiveState {
  std::vector<UdpMessage> msgs;
  std::array<std::shared_ptr<StdEndpoint>, kEndpointCache> cache;
  size_t next = 0;

  // On a miss the new endpoint overwrites slot `next`, which cycles 0..15, so the seventeenth new
  // sender replaces the first one cached.
  EndpointPtr EndpointFor(const UdpMessage& m) {
    for (const auto& ep : cache) {
      if (ep && ep->Matches(m)) return ep;
    }
    auto ep = std::make_shared<StdEndpoint>(m.addr, m.local, m.ifindex);
    cache[next] = ep;
    next = (next + 1) % cache.size();
    return ep;
  }
};

// Callers see one error for a closed bind whether it came from the bind's own check or from the
// socket; other errors pass through unchanged.
Error ClosedOr(Error err) {
  if (Is(err, platform::kErrNetClosing)) return Error::Of(kErrBindClosed);
  return err;
}

}  // namespace

std::vector<uint8_t> StdEndpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  const Addr a = dst_.Addr();
  if (a.Is4()) {
    const auto b = a.As4();
    out.assign(b.begin(), b.end());
  } else {
    const auto b = a.As16();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(dst_.Port()));
  out.push_back(static_cast<uint8_t>(dst_.Port() >> 8));
  return out;
}

BindStd::BindStd(std::shared_ptr<platform::Sockets> sockets, size_t batch_size)
    : BindStd(std::move(sockets), batch_size, false) {}

// A batch size of 0 would give receive functions no message slots, so it is rejected here, as is a
// missing socket source.
BindStd::BindStd(std::shared_ptr<platform::Sockets> sockets, size_t batch_size, bool one_per_call)
    : sockets_(std::move(sockets)), batch_size_(batch_size), one_per_call_(one_per_call) {
  if (!sockets_) Fatal("BindStd: no sockets");
  if (batch_size_ == 0) Fatal("BindStd: batch size 0");
}

std::unique_ptr<BindStd> BindStd::OnePacketPerCall(std::shared_ptr<platform::Sockets> sockets) {
  return std::unique_ptr<BindStd>(new BindStd(std::move(sockets), 1, true));
}

BindStd::~BindStd() { (void)Close(); }

Result<BindOpenResult> BindStd::Open(uint16_t port) {
  MutexLock lock(mu_);
  if (open_) return Error::New("bind: already open");
  for (int i = 0; i < kOpenTries; ++i) {
    auto r = OpenLocked(port);
    // Returns at once on success, for an explicit port, or for any error other than
    // address-in-use. Only a port-0 open whose IPv6 half found the port taken is retried.
    if (r || port != 0 || !Is(r.error(), platform::kErrAddrInUse)) return r;
  }
  return Error::New("bind: no free port for both IPv4 and IPv6");
}

// Opens both sockets.
Result<BindOpenResult> BindStd::OpenLocked(uint16_t port) {
  std::shared_ptr<UdpBatchConn> v4, v6;
  auto r4 = sockets_->ListenUdpBatch({.family = UdpFamily::kIPv4, .port = port});
  if (r4) {
    v4 = std::move(*r4);
  } else if (!Is(r4.error(), platform::kErrFamilyUnsupported)) {
    return Error::Wrap(Sprintf("bind: %v", r4.error()), {r4.error()});
  }
  // With port 0, IPv6 asks for the port that IPv4 was given, so both listen on one port. Without
  // IPv4, the requested port is used as is.
  const uint16_t actual = v4 ? v4->LocalPort() : port;
  auto r6 = sockets_->ListenUdpBatch({.family = UdpFamily::kIPv6, .port = actual});
  if (r6) {
    v6 = std::move(*r6);
  } else if (!Is(r6.error(), platform::kErrFamilyUnsupported)) {
    return Error::Wrap(Sprintf("bind: %v", r6.error()), {r6.error()});
  }
  if (!v4 && !v6) return Error::New("bind: neither IPv4 nor IPv6 is available");
  BindOpenResult res;
  res.port = v4 ? actual : v6->LocalPort();
  // The stored mark is applied to each new socket before anything is published. A failure here
  // returns before open_ is set.
  for (const auto& c : {v4, v6}) {
    if (!c) continue;
    if (mark_ != 0) {
      if (Error err = c->SetMark(mark_)) return Error::Wrap(Sprintf("bind: %v", err), {err});
    }
    res.fns.push_back(MakeReceiveFunc(c));
  }
  // State is published only after every step succeeds, so a failed open leaves the bind closed.
  v4_ = std::move(v4);
  v6_ = std::move(v6);
  open_ = true;
  for (const auto& c : {v4_, v6_}) {
    if (c) opened_.push_back(c);
  }
  // The pointers are published after opened_ holds the sockets, so Send never loads a pointer to a
  // socket that nothing owns.
  send_v4_.store(v4_.get());
  send_v6_.store(v6_.get());
  send_open_.store(true);
  return res;
}

ReceiveFunc BindStd::MakeReceiveFunc(std::shared_ptr<UdpBatchConn> conn) {
  auto state = std::make_shared<ReceiveState>();
  state->msgs.resize(batch_size_);
  return [conn = std::move(conn), state](std::span<const std::span<uint8_t>> packets,
                                         std::span<size_t> sizes,
                                         std::span<EndpointPtr> eps) -> Result<size_t> {
    // Reads at most as many datagrams as the shortest span or the batch allows. For example, 128
    // buffers with a batch of 64 reads 64.
    const size_t want = std::min({packets.size(), sizes.size(), eps.size(), state->msgs.size()});
    for (size_t i = 0; i < want; ++i) state->msgs[i].buf = packets[i];
    auto got = conn->ReadBatch(std::span(state->msgs).first(want));
    if (!got) return ClosedOr(got.error());
    for (size_t i = 0; i < *got; ++i) {
      const UdpMessage& m = state->msgs[i];
      sizes[i] = m.truncated ? 0 : m.size;  // a cut datagram cannot be a valid message
      eps[i] = state->EndpointFor(m);
    }
    return *got;
  };
}

// The second and later calls return no error. Sockets are closed after the lock is released
// because mu_ is never held across closes.
Error BindStd::Close() {
  std::shared_ptr<UdpBatchConn> v4, v6;
  {
    MutexLock lock(mu_);
    if (!open_) return Error();
    open_ = false;
    send_open_.store(false);
    send_v4_.store(nullptr);
    send_v6_.store(nullptr);
    v4 = std::move(v4_);
    v6 = std::move(v6_);
  }
  // Receive functions still hold the sockets; closing wakes them.
  if (v4) (void)v4->Close();
  if (v6) (void)v6->Close();
  return Error();
}

// Stores the mark so that a later Open applies it, then sets it on the current sockets outside the
// lock.
Error BindStd::SetMark(uint32_t mark) {
  std::shared_ptr<UdpBatchConn> v4, v6;
  {
    MutexLock lock(mu_);
    mark_ = mark;
    v4 = v4_;
    v6 = v6_;
  }
  for (const auto& c : {v4, v6}) {
    if (!c) continue;
    if (Error err = c->SetMark(mark)) return ClosedOr(err);
  }
  return Error();
}

Error BindStd::Send(std::span<const std::span<uint8_t>> bufs, const Endpoint& ep, size_t offset) {
  const auto* sep = dynamic_cast<const StdEndpoint*>(&ep);
  if (sep == nullptr) return Error::New("bind: the endpoint is not a UDP endpoint");
  if (one_per_call_ && offset != kBindHeadroom) {
    return Error::New(Sprintf("bind: offset %d, want %d", offset, kBindHeadroom));
  }
  if (!send_open_.load()) return Error::Of(kErrBindClosed);
  // If the pointer is null, a second check of send_open_ tells a racing Close apart from a family
  // that was never opened.
  UdpBatchConn* const conn = sep->dst().Addr().Is4() ? send_v4_.load() : send_v6_.load();
  if (conn == nullptr) {
    if (!send_open_.load()) return Error::Of(kErrBindClosed);
    return Error::New(Sprintf("bind: no %s socket for %v", sep->dst().Addr().Is4() ? "IPv4" : "IPv6",
                              sep->dst()));
  }
  const Addr src = sep->src();
  Error err = SendOn(*conn, bufs, *sep, src, offset);
  // The fallback is tried only when a sticky source was used and the socket is not closing.
  if (err && src.IsValid() && !Is(err, platform::kErrNetClosing)) {
    // The address the peer reached us at may be gone: let the system choose.
    err = SendOn(*conn, bufs, *sep, Addr(), offset);
  }
  return ClosedOr(err);
}

Error BindStd::SendOn(UdpBatchConn& conn, std::span<const std::span<uint8_t>> bufs,
                      const StdEndpoint& ep, const Addr& src, size_t offset) {
  // Sends at most 64 messages per WriteBatch. For example, 150 buffers go out as 64, 64 and 22.
  constexpr size_t kChunk = 64;
  auto send = [&](std::span<UdpMessage> msgs) -> Error {
    const size_t per_call = msgs.size();
    while (!bufs.empty()) {
      const size_t n = std::min(bufs.size(), per_call);
      for (size_t i = 0; i < n; ++i) {
        if (offset > bufs[i].size()) Fatal("BindStd::Send: offset beyond the buffer");
        msgs[i].buf = bufs[i].subspan(offset);
        msgs[i].addr = ep.dst();
        msgs[i].local = src;
        // The interface index goes with an explicit source only. With no source, the system
        // chooses both.
        msgs[i].ifindex = src.IsValid() ? ep.src_ifindex() : 0;
      }
      if (Error err = conn.WriteBatch(msgs.first(n))) return err;
      bufs = bufs.subspan(n);
    }
    return Error();
  };
  if (one_per_call_ || bufs.size() == 1) {
    // One datagram per call: one message to set up, not a chunk's worth.
    UdpMessage one;
    return send(std::span<UdpMessage>(&one, 1));
  }
  std::array<UdpMessage, kChunk> msgs;
  return send(msgs);
}

Result<EndpointPtr> BindStd::ParseEndpoint(std::string_view text) {
  auto ap = ParseAddrPort(text);
  if (!ap) return Error::Wrap(Sprintf("bind: endpoint %q: %v", text, ap.error()), {ap.error()});
  return EndpointPtr(std::make_shared<StdEndpoint>(AddrPort(ap->Addr().Unmap(), ap->Port())));
}

}  // namespace nyx::wireguard
