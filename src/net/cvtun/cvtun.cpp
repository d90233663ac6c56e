/*
 * Sits between the system's TUN adapter and WireGuard and handles packets both ways. Outbound, a
 * poll thread reads adapter batches into the wrapper's own buffers and passes them to Read one
 * batch at a time through a single token. Read then filters each packet, applies source
 * translation and copies it into WireGuard's buffers. Inbound, Write applies destination
 * translation, filters the packets and writes the survivors to the adapter. Filters, the peer
 * table and the hooks are loaded as shared snapshots, so they can be swapped while packets flow;
 * packets the wrapper makes itself enter through the injection methods.
 */
#include "net/cvtun/cvtun.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/envknob.h"
#include "base/fmt.h"
#include "net/cvaddr/cvaddr.h"
#include "net/packet/checksum.h"
#include "util/eventbus/publisher.h"

namespace nyx::cvtun {

namespace {

// The disco magic: "CV" and U+1F4AC in UTF-8. A disco packet is longer than kDiscoMinLen
// and carries the sender's key right behind the magic.
constexpr uint8_t kDiscoMagic[] = {0x43, 0x56, 0xF0, 0x9F, 0x92, 0xAC};
// A payload must be strictly longer than this, so the 32-byte key read at kDiscoKeyOffset always
// lies inside it.
constexpr size_t kDiscoMinLen = 61;
constexpr size_t kDiscoKeyOffset = sizeof(kDiscoMagic);

// The timestamp behind noteActivity and IdleDuration; only differences between two readings are
// used.
int64_t MonoNanos() { return RealClock().Now().UnixNanoLike(); }

// Hooks may return other verdicts; only these two stop a packet, and any other verdict lets it go
// on to the next check.
bool IsDropVerdict(filter::Response r) {
  return r == filter::Response::Drop || r == filter::Response::DropSilently;
}

// An absent address prints as "invalid IP", as in PeerConfig's String example.
std::string AddrText(const std::optional<Addr>& a) {
  return a ? a->String() : std::string("invalid IP");
}

}  // namespace

// Parses only plain decimal digits. For example, "1500" gives 1500, "3000" is capped at kMaxTUNMTU
// (1976), and "", "-1" or "12a" give kSafeTUNMTU. The variable is read again on every call.
uint32_t DefaultTUNMTU() {
  return [] {
    // Read (and ignored) here: path MTU discovery does not change the TUN MTU.
    (void)envknob::Bool("CV_DEBUG_ENABLE_PMTUD");
    const std::string v = envknob::String("CV_DEBUG_MTU");
    if (v.empty()) return kSafeTUNMTU;
    uint64_t n = 0;
    for (char c : v) {
      // Checking n before each multiply keeps it at most UINT32_MAX, so n * 10 + 9 cannot overflow
      // uint64_t.
      if (c < '0' || c > '9' || n > UINT32_MAX) return kSafeTUNMTU;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > UINT32_MAX) return kSafeTUNMTU;
    return std::min(static_cast<uint32_t>(n), kMaxTUNMTU);
  }();
}

std::string PeerConfig::String() const {
  return Sprintf("{dstMasqAddr4: %s, dstMasqAddr6: %s, jailed: %v}", AddrText(dstMasqAddr4),
                 AddrText(dstMasqAddr6), jailed);
}

std::string PeerConfigTable::String() const {
  std::string s = Sprintf("{nativeAddr4: %s, nativeAddr6: %s, byIP: {", AddrText(nativeAddr4),
                          AddrText(nativeAddr6));
  bool first = true;
  // Entries print in the order ForEach gives them, and Equal compares byIP the same way, through
  // Entries.
  byIP.ForEach([&](const Prefix& p, const PeerConfig& c) {
    if (!first) s += ", ";
    first = false;
    s += p.String() + ": " + c.String();
  });
  s += "}, masqAddrCounts: {";
  first = true;
  for (const auto& [a, n] : masqAddrCounts) {
    if (!first) s += ", ";
    first = false;
    s += Sprintf("%v: %d", a, n);
  }
  s += "}}";
  return s;
}

// Two tables are equal only when the native addresses, the per-address masquerade counts and every
// prefix entry all match.
bool PeerConfigTable::Equal(const PeerConfigTable& o) const {
  return nativeAddr4 == o.nativeAddr4 && nativeAddr6 == o.nativeAddr6 &&
         masqAddrCounts == o.masqAddrCounts && byIP.Entries() == o.byIP.Entries();
}

const Wrapper::Counters& Wrapper::counters() {
  // A function-local static, so the eight counters are registered once, on the first call. The
  // constructor calls it so that they exist before any packet.
  static const Counters c{
      metrics::NewCounter("cvtun_in_from_wg"),
      metrics::NewCounter("cvtun_in_from_wg_drop"),
      metrics::NewCounter("cvtun_in_from_wg_drop_filter"),
      metrics::NewCounter("cvtun_in_from_wg_drop_self_disco"),
      metrics::NewCounter("cvtun_out_to_wg"),
      metrics::NewCounter("cvtun_out_to_wg_drop"),
      metrics::NewCounter("cvtun_out_to_wg_drop_filter"),
      metrics::NewCounter("cvtun_out_to_wg_drop_self_disco"),
  };
  return c;
}

// At most two lines a minute per format, remembering at most ten formats.
class Wrapper::RateLimitedLog {
 public:
  explicit RateLimitedLog(Logf logf) : logf_(std::move(logf)) {}

  void operator()(FormatWithLoc f) NYX_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      const MonoTime now = RealClock().Now();
      // Keys compare by content, so the same format text logged from different places shares one
      // window.
      auto it = seen_.find(f.format);
      if (it == seen_.end()) {
        // With ten formats already held, the entry whose format sorts first is evicted. That is
        // not necessarily the oldest one.
        if (seen_.size() >= kMaxFormats) seen_.erase(seen_.begin());
        it = seen_.emplace(f.format, Window{now, 0}).first;
      }
      Window& w = it->second;
      // Once a minute has passed since the window began, the count restarts. For example, calls at
      // 0 s, 10 s and 20 s log twice, and a call at 61 s logs again.
      if (now - w.start >= kMinute) w = Window{now, 0};
      if (w.lines >= kLinesPerMinute) return;
      ++w.lines;
    }
    // Written after the lock is released, so a slow log sink does not block other callers of this
    // logger.
    logf_.Write(f.loc, f.format);
  }

 private:
  static constexpr size_t kMaxFormats = 10;
  static constexpr int kLinesPerMinute = 2;
  struct Window {
    MonoTime start;
    int lines;
  };
  const Logf logf_;
  Mutex mu_;
  std::map<std::string_view, Window> seen_ NYX_GUARDED_BY(mu_);
};

std::shared_ptr<Wrapper> Wrapper::Wrap(Logf logf, std::unique_ptr<platform::TunDevice> dev,
                                       metrics::Registry* userMetrics, eventbus::Bus* bus) {
  // Built with new because the constructor is private, which std::make_shared cannot call.
  std::shared_ptr<Wrapper> w(new Wrapper(std::move(logf), std::move(dev), userMetrics, bus));
  // Primes the token: pollVector's first Pop returns at once and the first adapter read begins.
  w->bufferConsumed_.TryPush(1);
  // Both threads use a raw pointer. The destructor calls Close, which joins them before the object
  // goes away.
  w->pollThread_ = std::thread([p = w.get()] { p->pollVector(); });
  w->pumpThread_ = std::thread([p = w.get()] { p->pumpEvents(); });
  return w;
}

Wrapper::Wrapper(Logf logf, std::unique_ptr<platform::TunDevice> dev,
                 metrics::Registry* userMetrics, eventbus::Bus* bus)
    : logf_(WithPrefix(std::move(logf), "cvtun: ")),
      limitedLogf_(std::make_unique<RateLimitedLog>(logf_)),
      tdev_(std::move(dev)) {
  // At least one buffer, even if the adapter reports a batch size of zero.
  const size_t batch = std::max<size_t>(1, tdev_->BatchSize());
  buffers_.assign(batch, std::vector<uint8_t>(kMaxBufferSize));
  // The spans point into buffers_'s inner vectors; buffers_ is sized only here, so they stay
  // valid.
  for (auto& b : buffers_) bufferSpans_.emplace_back(b);
  sizes_.assign(batch, 0);
  if (userMetrics != nullptr) {
    inDropped_ = &userMetrics->NewCounterFamily("corvaned_inbound_dropped_packets_total",
                                                "reason",
                                                "Counts the number of dropped packets received "
                                                "by the node from other peers");
    outDropped_ = &userMetrics->NewCounterFamily("corvaned_outbound_dropped_packets_total",
                                                 "reason",
                                                 "Counts the number of packets dropped while "
                                                 "being sent to other peers");
  }
  if (bus != nullptr) {
    eventClient_ = bus->Client("net.cvtun");
    discoKeyAdvertisementPub_ = eventbus::Publish<DiscoKeyAdvertisement>(eventClient_);
  }
  (void)counters();
  // Starts the idle clock at construction, so IdleDuration is measured from here until the first
  // packet.
  noteActivity();
}

Wrapper::~Wrapper() { (void)Close(); }

// Relaxed ordering is enough: the value is only a timestamp and no other data is published through
// it.
void Wrapper::noteActivity() { lastActivity_.store(MonoNanos(), std::memory_order_relaxed); }

Duration Wrapper::IdleDuration() const {
  return Duration(MonoNanos() - lastActivity_.load(std::memory_order_relaxed));
}

void Wrapper::Start() {
  MutexLock lock(startMu_);
  // Set under startMu_, so a Read between its check and its wait cannot miss this notification.
  started_.store(true);
  startCv_.NotifyAll();
}

Error Wrapper::Close() {
  {
    MutexLock lock(closeMu_);
    // A repeated Close returns the recorded error and does nothing more.
    if (closed_) return closeErr_;
    closed_ = true;
  }
  closing_.store(true);
  {
    // A Read still waiting for Start wakes and finds the closed queue.
    MutexLock lock(startMu_);
    started_.store(true);
    startCv_.NotifyAll();
  }
  // Closing the token queue ends pollVector's wait, and closing the result queue makes its Push
  // fail. Read's Pop then returns nothing, so Read reports kErrTunClosed.
  bufferConsumed_.Close();
  vectorOutbound_.Close();
  Error err = tdev_->Close();
  // The joins come after every queue and the adapter are closed.
  if (pollThread_.joinable()) pollThread_.join();
  if (pumpThread_.joinable()) pumpThread_.join();
  eventClient_.Close();
  MutexLock lock(closeMu_);
  closeErr_ = err;
  return err;
}

size_t Wrapper::BatchSize() const { return buffers_.size(); }
Result<int> Wrapper::MTU() const { return tdev_->MTU(); }
Result<std::string> Wrapper::Name() const { return tdev_->Name(); }

void Wrapper::SetDiscoKey(const key::DiscoPublic& k) {
  discoKey_.Store(std::make_shared<const key::DiscoPublic>(k));
}
void Wrapper::SetDestIPActivityFuncs(std::map<Addr, std::function<void()>> m) {
  destIPActivity_.Store(
      std::make_shared<const std::map<Addr, std::function<void()>>>(std::move(m)));
}
void Wrapper::SetConnectionCounter(ConnCounter f) {
  // An empty function is stored as null, so Read and Write need only test the pointer.
  connCounter_.Store(f ? std::make_shared<const ConnCounter>(std::move(f)) : nullptr);
}
void Wrapper::InstallCaptureHook(packet::CaptureCallback cb) {
  captureHook_.Store(cb ? std::make_shared<const packet::CaptureCallback>(std::move(cb))
                        : nullptr);
}

// ---- the adapter side ----

void Wrapper::pollVector() {
  // Each pass needs the token, which Read returns once it has finished with buffers_ and sizes_.
  while (bufferConsumed_.Pop()) {
    ReadResult r;
    for (;;) {
      if (closing_.load()) return;
      // Cleared before each attempt, so sizes left over from a failed read are never taken as
      // packets.
      for (auto& s : sizes_) s = 0;
      Result<size_t> n = tdev_->Read(bufferSpans_, sizes_, PacketStartOffset);
      if (!n.ok()) {
        r.err = n.error();
        break;
      }
      // A read that returns no packets and no error is retried. closing_ is checked on every
      // attempt.
      if (*n > 0) {
        // An adapter cannot report more packets than it was given buffers for.
        r.count = std::min(*n, sizes_.size());
        break;
      }
    }
    // The result queue holds one item, so at most one batch waits for Read.
    if (!vectorOutbound_.Push(std::move(r))) return;
  }
}

void Wrapper::pumpEvents() {
  // Up and down events go to the engine's queue, and all other events go to the one the device
  // reads through Events. When the adapter's queue ends or the wrapper closes, both are closed.
  while (auto ev = tdev_->Events().Pop()) {
    if (closing_.load()) break;
    if (HasTunEvent(*ev, TunEvent::kUp) || HasTunEvent(*ev, TunEvent::kDown)) {
      eventsUpDown_.Push(*ev);
    } else {
      eventsOther_.Push(*ev);
    }
  }
  eventsUpDown_.Close();
  eventsOther_.Close();
}

// Example: with a 100-byte buffer and offset 16, a packet of 84 bytes fits and one of 85 is
// dropped. Testing offset first keeps buf.size() - offset from wrapping.
bool Wrapper::copyOut(std::span<const uint8_t> pkt, std::span<uint8_t> buf, size_t offset,
                      size_t* size) {
  // A packet that does not fit whole is never cut: a truncated IP packet is corrupt data.
  if (offset > buf.size() || pkt.size() > buf.size() - offset) {
    counters().outToWGDrop.Add();
    if (outDropped_ != nullptr) outDropped_->With("error").Add();
    return false;
  }
  // An empty packet copies nothing; its size is still set to zero.
  if (!pkt.empty()) std::memcpy(buf.data() + offset, pkt.data(), pkt.size());
  *size = pkt.size();
  return true;
}

Result<size_t> Wrapper::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             size_t offset) {
  // Once started, the check costs one atomic load and takes no lock.
  if (!started_.load()) {
    MutexLock lock(startMu_);
    while (!started_.load()) {
      // Logs once a second for as long as Start has not been called.
      if (!startCv_.WaitFor(lock, std::chrono::seconds(1), [this] { return started_.load(); })) {
        logf_("awaiting Wrapper.Start call");
      }
    }
  }
  // An error held back from the previous batch is reported before any new result is taken.
  if (pendingReadErr_) return std::exchange(pendingReadErr_, Error());
  // Packets beyond the shorter of the two spans cannot be returned and are counted as dropped.
  const size_t room = std::min(bufs.size(), sizes.size());
  for (;;) {
    std::optional<ReadResult> r = vectorOutbound_.Pop();
    // The result queue ends only after Close.
    if (!r) return Error::Of(kErrTunClosed);

    // Every packet of this result is judged by the same peer table, filters and hooks, even if
    // they are swapped meanwhile.
    const Snapshot snap = snapshot();
    const PeerConfigTable* pc = snap.pc.get();
    const auto activity = destIPActivity_.Load();
    const auto counter = connCounter_.Load();
    packet::Parsed p;

    // An injected packet bypasses the filter and the capture hook. It did not use the token, so it
    // gives none back.
    if (r->isInjected) {
      size_t n = 0;
      // If the packet cannot be delivered, this result is dropped and the loop waits for the next
      // one.
      if (room == 0 || !copyOut(r->injected, bufs[0], offset, &n)) continue;
      p.Decode(bufs[0].subspan(offset, n));
      snat(p, pc);
      if (activity) {
        if (auto it = activity->find(p.Dst.Addr()); it != activity->end() && it->second) {
          it->second();
        }
      }
      // On this path the counter sees the source after translation.
      if (counter) (*counter)(p.IPProto, p.Src, p.Dst, 1, n, false);
      noteActivity();
      counters().outToWG.Add();
      sizes[0] = n;
      return size_t{1};
    }

    // Every packet of the batch is counted, including those dropped below.
    counters().outToWG.Add(static_cast<int64_t>(r->count));
    const auto& capture = snap.capture;
    size_t out = 0;
    for (size_t i = 0; i < r->count; ++i) {
      // The adapter's size is clamped to its buffer: a claim beyond it is not a packet.
      const std::span<uint8_t> dbuf = bufferSpans_[i];
      // A size the adapter claims beyond the room behind PacketStartOffset is dropped, not read
      // past the buffer.
      if (sizes_[i] > dbuf.size() - PacketStartOffset) {
        counters().outToWGDrop.Add();
        continue;
      }
      // Decode works in place on the wrapper's buffer, so snat below rewrites that buffer before
      // it is copied out.
      p.Decode(dbuf.subspan(PacketStartOffset, sizes_[i]));
      if (activity) {
        if (auto it = activity->find(p.Dst.Addr()); it != activity->end() && it->second) {
          it->second();
        }
      }
      if (capture) {
        (*capture)(packet::CapturePath::FromLocal, RealClock().WallNow(), p.Buffer(),
                   p.CaptureMeta);
      }
      // With disableFilter set, every packet goes through without the echo reply, self-disco, hook
      // and rule checks.
      if (!disableFilter) {
        if (filterPacketOutboundToWireGuard(p, snap) != filter::Response::Accept) {
          counters().outToWGDrop.Add();
          continue;
        }
      }
      // Here the counter sees the source before translation.
      if (counter) (*counter)(p.IPProto, p.Src, p.Dst, 1, p.Buffer().size(), false);
      snat(p, pc);
      // Checked after filtering, so a rejected packet never takes a slot.
      if (out >= room) {
        counters().outToWGDrop.Add();
        continue;
      }
      size_t n = 0;
      if (!copyOut(p.Buffer(), bufs[out], offset, &n)) continue;
      sizes[out++] = n;
    }
    // Returns the token only after every use of buffers_ and sizes_. The next adapter read may
    // overwrite them.
    bufferConsumed_.TryPush(1);
    noteActivity();
    // Packets read together with an error go first; the error comes with the next call.
    if (r->err) {
      // With no packet to return, the error is returned at once; otherwise it is kept in
      // pendingReadErr_.
      if (out == 0) return std::move(r->err);
      pendingReadErr_ = std::move(r->err);
    }
    return out;
  }
}

// ---- outbound ----

bool Wrapper::isSelfDisco(const packet::Parsed& p) const {
  // A packet is self disco only if it is UDP, its payload starts with the magic, and the key after
  // the magic is this node's. It never matches before SetDiscoKey.
  if (p.IPProto != packet::Proto::UDP) return false;
  const std::span<const uint8_t> pl = p.Payload();
  if (pl.size() <= kDiscoMinLen) return false;
  if (std::memcmp(pl.data(), kDiscoMagic, sizeof(kDiscoMagic)) != 0) return false;
  const auto self = discoKey_.Load();
  if (!self) return false;
  return std::memcmp(pl.data() + kDiscoKeyOffset, self->Raw32().data(), 32) == 0;
}

// Each slot is loaded separately, so the four values need not come from a single moment.
Wrapper::Snapshot Wrapper::snapshot() const {
  return {peerConfig_.Load(), filter_.Load(), jailedFilter_.Load(), captureHook_.Load()};
}

filter::Response Wrapper::filterPacketOutboundToWireGuard(packet::Parsed& p, const Snapshot& s) {
  // Echo requests to the service addresses get their reply here and never reach WireGuard.
  if (p.IsEchoRequest()) {
    const Addr dst = p.Dst.Addr();
    if ((p.IPVersion == 4 && dst == cvaddr::CorvaneServiceIP()) ||
        (p.IPVersion == 6 && dst == cvaddr::CorvaneServiceIPv6())) {
      const std::span<const uint8_t> t = p.Transport();
      // The echo's identifier, sequence and data follow the 4-byte type/code/checksum.
      const std::span<const uint8_t> body = t.size() >= 4 ? t.subspan(4) : t.subspan(0, 0);
      std::vector<uint8_t> reply;
      if (p.IPVersion == 4) {
        packet::ICMP4Header h = p.ICMP4Header();
        h.ToResponse();
        reply = packet::Generate(h, body);
      } else {
        packet::ICMP6Header h = p.ICMP6Header();
        h.ToResponse();
        reply = packet::Generate(h, body);
      }
      // The reply goes to the local system. A failed injection is only logged, and the request is
      // still dropped.
      if (Error err = InjectInboundCopy(reply)) logf_("echo reply: %v", err);
      return filter::Response::DropSilently;
    }
  }
  if (isSelfDisco(p)) {
    (*limitedLogf_)("[unexpected] received self disco out packet over cvtun; dropping");
    counters().outToWGDropSelfDisco.Add();
    return filter::Response::DropSilently;
  }
  // The netstack hook runs before the engine hook. An Accept from either still goes on to the
  // rules.
  for (const FilterFunc* hook : {&PreFilterPacketOutboundToWireGuardNetstackIntercept,
                                 &PreFilterPacketOutboundToWireGuardEngineIntercept}) {
    if (*hook) {
      const filter::Response r = (*hook)(p, *this);
      if (IsDropVerdict(r)) return r;
    }
  }
  // The jailed filter applies only when the destination's peer entry is jailed. Without a peer
  // table, the normal filter is used.
  const PeerConfig* peer = s.pc ? s.pc->Lookup(p.Dst.Addr()) : nullptr;
  const filter::Filter* f = peer != nullptr && peer->jailed ? s.jailedFilter.get() : s.filter.get();
  filter::Response r = filter::Response::Drop;
  std::string_view reason;
  // With no filter set, r stays Drop, so every packet is dropped.
  if (f != nullptr) std::tie(r, reason) = f->RunOut(p, filterFlags_);
  if (r == filter::Response::Accept) {
    if (PostFilterPacketOutboundToWireGuard) {
      const filter::Response post = PostFilterPacketOutboundToWireGuard(p, *this);
      if (IsDropVerdict(post)) return post;
    }
    return filter::Response::Accept;
  }
  counters().outToWGDropFilter.Add();
  // The per-reason metric counts only drops that come with a reason.
  if (outDropped_ != nullptr && !reason.empty()) outDropped_->With(reason).Add();
  return filter::Response::Drop;
}

// Only packets from this node's own address of the matching family are rewritten, to the
// destination peer's masquerade address. For example, a source equal to nativeAddr4 towards a peer
// with dstMasqAddr4 set leaves with that masquerade source.
void Wrapper::snat(packet::Parsed& p, const PeerConfigTable* pc) {
  if (pc == nullptr) return;
  const Addr src = p.Src.Addr();
  const bool v4 = p.IPVersion == 4;
  const std::optional<Addr>& native = v4 ? pc->nativeAddr4 : pc->nativeAddr6;
  if (!native || *native != src) return;
  const PeerConfig* peer = pc->Lookup(p.Dst.Addr());
  if (peer == nullptr) return;
  const std::optional<Addr>& masq = v4 ? peer->dstMasqAddr4 : peer->dstMasqAddr6;
  if (masq) packet::UpdateSrcAddr(p, *masq);
}

// The reverse of snat: a packet from a peer, sent to that peer's masquerade address, is delivered
// to this node's native address.
void Wrapper::dnat(packet::Parsed& p, const PeerConfigTable* pc) {
  if (pc == nullptr || (p.IPVersion != 4 && p.IPVersion != 6)) return;
  const PeerConfig* peer = pc->Lookup(p.Src.Addr());
  if (peer == nullptr) return;
  const bool v4 = p.IPVersion == 4;
  const std::optional<Addr>& masq = v4 ? peer->dstMasqAddr4 : peer->dstMasqAddr6;
  const std::optional<Addr>& native = v4 ? pc->nativeAddr4 : pc->nativeAddr6;
  // A packet already sent to the native address, or to any other address, is left as it is.
  if (masq && native && p.Dst.Addr() == *masq) packet::UpdateDstAddr(p, *native);
}

// ---- inbound ----

Result<size_t> Wrapper::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // Counted before any drop, so inFromWG includes packets dropped below.
  counters().inFromWG.Add(static_cast<int64_t>(bufs.size()));
  const Snapshot snap = snapshot();
  // The packets that pass, in order; the spans of the caller's list are not ours to reorder.
  std::vector<std::span<uint8_t>> keep;
  keep.reserve(bufs.size());
  packet::Parsed p;
  for (const std::span<uint8_t> b : bufs) {
    // A buffer shorter than the offset holds no packet and is dropped.
    if (offset > b.size()) {
      counters().inFromWGDrop.Add();
      continue;
    }
    p.Decode(b.subspan(offset));
    // Translation happens before the filter, so the rules see the native destination address.
    dnat(p, snap.pc.get());
    if (!disableFilter && filterPacketInboundFromWireGuard(p, snap) != filter::Response::Accept) {
      counters().inFromWGDrop.Add();
      continue;
    }
    keep.push_back(b);
  }
  // If nothing passes, the adapter is not written and activity is not noted.
  if (keep.empty()) return size_t{0};
  noteActivity();
  if (const auto counter = connCounter_.Load()) {
    for (const std::span<uint8_t> b : keep) {
      // Decoded again because p holds only the last packet decoded in the loop.
      p.Decode(b.subspan(offset));
      (*counter)(p.IPProto, p.Src, p.Dst, 1, b.size() - offset, true);
    }
  }
  Result<size_t> n = tdev_->Write(keep, offset);
  if (!n.ok() && inDropped_ != nullptr) {
    // On an adapter error, every kept packet is counted as dropped.
    inDropped_->With("error").Add(static_cast<int64_t>(keep.size()));
  }
  return n;
}

Error Wrapper::InjectInboundDirect(std::span<uint8_t> buf, size_t offset) {
  // Checks run in order: size, then offset too large, then offset too small, and the first failure
  // is returned.
  if (buf.size() > MaxPacketSize) return Error::Of(kErrPacketTooBig);
  if (offset > buf.size()) return Error::Of(kErrOffsetTooLarge);
  if (offset < PacketStartOffset) return Error::Of(kErrOffsetTooSmall);
  return writeInjected(buf, offset);
}

Error Wrapper::InjectInboundCopy(std::span<const uint8_t> pkt) {
  if (pkt.size() > MaxPacketSize) return Error::Of(kErrPacketTooBig);
  // An empty packet is accepted as success and nothing is written.
  if (pkt.empty()) return Error();
  // Only the packet is bounded: with its headroom the copy may be longer than MaxPacketSize.
  std::vector<uint8_t> buf(PacketStartOffset + pkt.size());
  std::memcpy(buf.data() + PacketStartOffset, pkt.data(), pkt.size());
  return writeInjected(buf, PacketStartOffset);
}

Error Wrapper::writeInjected(std::span<uint8_t> buf, size_t offset) {
  // The capture hook sees the packet before the adapter write, even if that write then fails.
  if (const auto capture = captureHook_.Load()) {
    packet::Parsed p;
    p.Decode(buf.subspan(offset));
    (*capture)(packet::CapturePath::SynthesizedToLocal, RealClock().WallNow(), p.Buffer(),
               p.CaptureMeta);
  }
  // A one-element list, so the adapter's batch Write carries a single packet.
  const std::span<uint8_t> one[] = {buf};
  Result<size_t> n = tdev_->Write(one, offset);
  if (!n.ok()) {
    if (inDropped_ != nullptr) inDropped_->With("error").Add();
    return n.error();
  }
  return Error();
}

Error Wrapper::InjectOutbound(std::span<const uint8_t> pkt) {
  if (pkt.size() > MaxPacketSize) return Error::Of(kErrPacketTooBig);
  if (pkt.empty()) return Error();
  if (const auto capture = captureHook_.Load()) {
    // The caller's packet is const, so the capture hook decodes a copy.
    std::vector<uint8_t> copy(pkt.begin(), pkt.end());
    packet::Parsed p;
    p.Decode(copy);
    (*capture)(packet::CapturePath::SynthesizedToPeer, RealClock().WallNow(), p.Buffer(),
               p.CaptureMeta);
  }
  ReadResult r;
  r.isInjected = true;
  r.injected.assign(pkt.begin(), pkt.end());
  // Fails only once closed: an injection after Close is dropped.
  (void)vectorOutbound_.Push(std::move(r));
  return Error();
}

void Wrapper::injectOutboundPong(const packet::Parsed& p, const packet::CVMPPing& ping) {
  packet::CVMPPongReply pong;
  pong.Data = ping.Data;
  // The pong carries the peer API port of the address the ping was sent to, when there is one.
  if (PeerAPIPort) {
    if (auto port = PeerAPIPort(p.Dst.Addr())) pong.PeerAPIPort = *port;
  }
  if (p.IPVersion == 4) {
    packet::IP4Header h = p.IP4Header();
    h.ToResponse();
    pong.IP4 = h;
  } else if (p.IPVersion == 6) {
    packet::IP6Header h = p.IP6Header();
    h.ToResponse();
    pong.IP6 = h;
  } else {
    return;
  }
  // The pong is queued towards WireGuard only if it was generated and is no larger than
  // MaxPacketSize.
  const std::vector<uint8_t> out = packet::Generate(pong, {});
  if (!out.empty() && out.size() <= MaxPacketSize) (void)InjectOutbound(out);
}

filter::Response Wrapper::filterPacketInboundFromWireGuard(packet::Parsed& p,
                                                           const Snapshot& s) {
  // The capture hook sees every inbound packet, before any check can drop it.
  if (s.capture) {
    (*s.capture)(packet::CapturePath::FromPeer, RealClock().WallNow(), p.Buffer(), p.CaptureMeta);
  }
  // CVMP pings and disco advertisements are handled here and never reach the system.
  if (p.IPProto == packet::Proto::CVMP) {
    if (auto ping = p.AsCVMPPing()) {
      noteActivity();
      injectOutboundPong(p, *ping);
      return filter::Response::DropSilently;
    }
    if (auto adv = p.AsCVMPDiscoAdvertisement()) {
      discoKeyAdvertisementPub_.Publish(DiscoKeyAdvertisement{adv->Src, adv->Key});
      return filter::Response::DropSilently;
    }
    // A pong is passed to the callback and still goes on to the filter.
    if (auto pong = p.AsCVMPPong(); pong && OnCVMPPongReceived) OnCVMPPongReceived(*pong);
  }
  // An echo response is dropped only when the callback reports that it consumed it.
  if (p.IsEchoResponse() && OnICMPEchoResponseReceived && OnICMPEchoResponseReceived(p)) {
    return filter::Response::DropSilently;
  }
  if (isSelfDisco(p)) {
    (*limitedLogf_)("[unexpected] received self disco in packet over cvtun; dropping");
    counters().inFromWGDropSelfDisco.Add();
    return filter::Response::DropSilently;
  }
  if (PreFilterPacketInboundFromWireGuard) {
    const filter::Response r = PreFilterPacketInboundFromWireGuard(p, *this);
    if (IsDropVerdict(r)) return r;
  }
  // The jailed filter is chosen by the source's peer entry.
  const PeerConfig* peer = s.pc ? s.pc->Lookup(p.Src.Addr()) : nullptr;
  const filter::Filter* f = peer != nullptr && peer->jailed ? s.jailedFilter.get() : s.filter.get();
  filter::Response r = f != nullptr ? f->RunIn(p, filterFlags_) : filter::Response::Drop;
  // A TCP SYN to the local peer API port of its destination is accepted even if the rules reject
  // it.
  if (r != filter::Response::Accept && p.IsTCPSyn() && PeerAPIPort) {
    // The local peer API stays reachable whatever the rules say.
    if (auto port = PeerAPIPort(p.Dst.Addr()); port && *port == p.Dst.Port()) {
      r = filter::Response::Accept;
    }
  }
  if (r == filter::Response::Accept) {
    if (PostFilterPacketInboundFromWireGuard) {
      const filter::Response post = PostFilterPacketInboundFromWireGuard(p, *this);
      if (IsDropVerdict(post)) return post;
    }
    return filter::Response::Accept;
  }
  counters().inFromWGDropFilter.Add();
  if (inDropped_ != nullptr) inDropped_->With("acl").Add();
  // Only rejected IPv4 TCP SYNs get a reject notice sent back towards the sender.
  if (p.IPVersion == 4 && p.IsTCPSyn() && !disableCVMPRejected) {
    packet::CorvaneRejectedHeader rj;
    // The notice's IP addresses are swapped, while Src and Dst keep the original connection's
    // endpoints.
    rj.IPSrc = p.Dst.Addr();
    rj.IPDst = p.Src.Addr();
    rj.Src = p.Src;
    rj.Dst = p.Dst;
    rj.Proto = p.IPProto;
    // Shields up is reported only when the filter that judged the packet has it set.
    rj.Reason = f != nullptr && f->ShieldsUp() ? packet::CorvaneRejectReason::RejectedDueToShieldsUp
                                    : packet::CorvaneRejectReason::RejectedDueToACLs;
    const std::vector<uint8_t> out = packet::Generate(rj, {});
    if (!out.empty() && out.size() <= MaxPacketSize) (void)InjectOutbound(out);
  }
  return filter::Response::Drop;
}

// ---- the peer table ----

void Wrapper::SetPeerSettings(const std::vector<Prefix>& addresses,
                              const std::vector<PeerSettings>& peers) {
  auto t = std::make_shared<PeerConfigTable>();
  for (const Prefix& a : addresses) {
    const Addr ip = a.Addr();
    // The first mesh address of each family becomes the native address; later ones are ignored.
    if (!t->nativeAddr4 && ip.Is4() && cvaddr::IsCorvaneIPv4(ip)) t->nativeAddr4 = ip;
    if (!t->nativeAddr6 && ip.Is6() && cvaddr::IsCorvaneIPv6(ip)) t->nativeAddr6 = ip;
  }
  std::shared_ptr<const PeerConfigTable> next;
  if (t->nativeAddr4 || t->nativeAddr6) {
    bool masqAll = false;
    for (const PeerSettings& p : peers) {
      // The first peer with a valid default route, bits 0, decides masqAll.
      const bool exit = std::any_of(p.AllowedIPs.begin(), p.AllowedIPs.end(), [](const Prefix& x) {
        return x.Bits() == 0 && x.IsValid();
      });
      if (exit) {
        // If that peer has a masquerade address, all peers are given masquerade addresses, and any
        // peer without one of its own falls back to the native address.
        masqAll = p.V4MasqAddr.has_value() || p.V6MasqAddr.has_value();
        break;
      }
    }
    for (const PeerSettings& p : peers) {
      PeerConfig c;
      c.jailed = p.IsJailed;
      if (p.V4MasqAddr && p.V4MasqAddr->IsValid()) {
        c.dstMasqAddr4 = *p.V4MasqAddr;
        // masqAddrCounts counts how many peers use each masquerade address.
        ++t->masqAddrCounts[*p.V4MasqAddr];
      }
      if (p.V6MasqAddr && p.V6MasqAddr->IsValid()) {
        c.dstMasqAddr6 = *p.V6MasqAddr;
        ++t->masqAddrCounts[*p.V6MasqAddr];
      }
      if (masqAll) {
        if (!c.dstMasqAddr4) c.dstMasqAddr4 = t->nativeAddr4;
        if (!c.dstMasqAddr6) c.dstMasqAddr6 = t->nativeAddr6;
      }
      // A peer with no masquerade address that is not jailed needs no entry, and lookups for it
      // find none.
      if (!c.dstMasqAddr4 && !c.dstMasqAddr6 && !c.jailed) continue;
      for (const Prefix& pfx : p.AllowedIPs) t->byIP.Insert(pfx, c);
    }
    // A table with no native address, or with nothing in it, is stored as null, so snat and dnat
    // return at once.
    if (!t->byIP.Empty() || !t->masqAddrCounts.empty()) next = std::move(t);
  }
  const auto old = peerConfig_.Exchange(next);
  // The table is swapped first and compared afterwards, so it is logged only when its content
  // changes.
  const bool same = (old == nullptr && next == nullptr) ||
                    (old != nullptr && next != nullptr && old->Equal(*next));
  if (!same) logf_("peer config: %s", next ? next->String() : std::string("<nil>"));
}

}  // namespace nyx::cvtun
