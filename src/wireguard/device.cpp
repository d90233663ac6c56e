// The device: its threads and the packet paths (Tun -> peers -> Bind and back).

#include "wireguard/device.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/aead.h"
#include "base/crypto/random.h"
#include "base/crypto/secure_mem.h"
#include "base/fmt.h"
#include "wireguard/device_impl.h"
#include "wireguard/tun_writer.h"

namespace nyx::wireguard {
namespace {

// A buffer for one packet or datagram: room for the largest message, headroom included.
constexpr size_t kBufferSize = kBindHeadroom + kMaxMessageSize + kSealSlack;

// Receive functions of binds with smaller batches write to the Tun through a writer thread.
constexpr size_t kWriterThreadBelowBatch = 8;

std::array<uint8_t, 12> NonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  StoreLE64(n.data() + 4, counter);
  return n;
}

// The destination (or source) address of an IP packet; invalid when the packet is too short or
// not IP.
Addr PacketAddr(std::span<const uint8_t> p, bool dst) {
  if (p.empty()) return {};
  const unsigned version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    const uint8_t* a = p.data() + (dst ? 16 : 12);
    return AddrFrom4({a[0], a[1], a[2], a[3]});
  }
  if (version == 6 && p.size() >= 40) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p.data() + (dst ? 24 : 8), 16);
    return AddrFrom16(b);
  }
  return {};
}

// Whether p is a TCP segment with payload (what a Tun may join with its neighbours).
bool CarriesTcpData(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  size_t ip_header = 0, ip_payload = 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    if (p[9] != 6) return false;
    ip_header = static_cast<size_t>(p[0] & 0xf) * 4;
    ip_payload = p.size() - std::min(p.size(), ip_header);
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    if (p[6] != 6) return false;
    ip_header = 40;
    ip_payload = p.size() - 40;
  } else {
    return false;
  }
  if (ip_header + 13 > p.size()) return false;
  return ip_payload > static_cast<size_t>(p[ip_header + 12] >> 4) * 4;
}

// The length an IP packet claims (its padding removed); 0 when it is not a well-formed packet
// that fits in n bytes.
size_t ClaimedLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return 0;
    const size_t len = size_t{p[2]} << 8 | p[3];
    return len >= 20 && len <= p.size() ? len : 0;
  }
  if (version == 6) {
    if (p.size() < 40) return 0;
    const size_t len = (size_t{p[4]} << 8 | p[5]) + 40;
    return len <= p.size() ? len : 0;
  }
  return 0;
}

}  // namespace

size_t SealTransport(Keypair& kp, uint64_t nonce, std::span<uint8_t> buf, size_t plen, int mtu) {
  size_t padded = (plen + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu > 0 && plen <= static_cast<size_t>(mtu) && padded > static_cast<size_t>(mtu)) {
    padded = static_cast<size_t>(mtu);
  }
  uint8_t* content = buf.data() + kTunReadOffset;
  std::memset(content + plen, 0, padded - plen);
  uint8_t* header = buf.data() + kBindHeadroom;
  StoreLE32(header, kMessageTransportType);
  StoreLE32(header + 4, kp.remote_index);
  StoreLE64(header + 8, nonce);
  const auto n = NonceOf(nonce);
  crypto::ChaCha20Poly1305Seal(std::span<uint8_t>(content, padded + 16), kp.send_key, n,
                               std::span<const uint8_t>(content, padded));
  return kTunReadOffset + padded + 16;
}

Device::Impl::Impl(std::shared_ptr<Tun> t, std::shared_ptr<Bind> b, DeviceOptions o)
    : tun(std::move(t)),
      bind(std::move(b)),
      log(std::move(o.log)),
      clock(o.clock ? *o.clock : RealClock()),
      timings(o.timings),
      roaming(o.roaming),
      handshake_load_threshold(o.handshake_load_threshold),
      tun_writer_thread(o.tun_writer_thread),
      allowed(std::make_shared<AllowedTable>()),
      cookie_checker(clock, timings.cookie_refresh_time),
      done(WithCancel(Context::Background())) {}

StaticIdentity Device::Impl::Identity() const {
  std::shared_lock lock(state_mu);
  return identity;
}

PeerPtr Device::Impl::LookupPeer(const NoisePublicKey& key) const {
  std::shared_lock lock(state_mu);
  auto it = peers.find(key);
  return it == peers.end() ? nullptr : it->second;
}

// ---- index table ----

uint32_t Device::Impl::NewIndex(const PeerPtr& peer, const KeypairPtr& kp) {
  for (;;) {
    uint32_t idx;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), sizeof idx));
    if (idx == 0) continue;
    std::unique_lock lock(index_mu);
    if (index_table.contains(idx)) continue;
    index_table.emplace(idx, IndexEntry{peer, kp});
    return idx;
  }
}

void Device::Impl::SwapIndex(uint32_t index, const PeerPtr& peer, const KeypairPtr& kp) {
  IndexEntry old;  // released after the lock
  std::unique_lock lock(index_mu);
  old = std::exchange(index_table[index], IndexEntry{peer, kp});
  index_generation.fetch_add(1, std::memory_order_seq_cst);
}

void Device::Impl::DeleteIndex(uint32_t index) {
  if (index == 0) return;
  IndexEntry gone;
  {
    std::unique_lock lock(index_mu);
    auto it = index_table.find(index);
    if (it == index_table.end()) return;
    gone = std::move(it->second);
    index_table.erase(it);
    index_generation.fetch_add(1, std::memory_order_seq_cst);
  }
  // A dropped session: no thread waiting for packets may keep it alive.
  if (gone.keypair) SweepAwayCaches();
  // `gone` is released here, outside the lock.
}

std::optional<IndexEntry> Device::Impl::LookupIndex(uint32_t index) {
  std::shared_lock lock(index_mu);
  auto it = index_table.find(index);
  if (it == index_table.end()) return std::nullopt;
  return it->second;
}

const IndexEntry* Device::Impl::LookupIndex(IndexCache& c, uint32_t index) {
  // Read before the lookup: a change after it moves the generation again, and the next call
  // drops what this one took.
  const uint64_t gen = index_generation.load(std::memory_order_acquire);
  if (gen != c.generation) {
    for (auto& s : c.slots) s = IndexCache::Slot{};
    c.generation = gen;
  }
  IndexCache::Slot& s = c.slots[index % IndexCache::kSlots];
  if (s.entry.peer && s.index == index) return &s.entry;
  const IndexEntry old = std::exchange(s.entry, IndexEntry{});  // released after the lock
  std::shared_lock lock(index_mu);
  auto it = index_table.find(index);
  if (it == index_table.end()) return nullptr;
  s.entry = it->second;
  s.index = index;
  return &s.entry;
}

// ---- the packet threads' copies ----

namespace {

class CachesRegistration {
 public:
  CachesRegistration(Device::Impl& d, PacketCaches& c) : d_(d), c_(c) { d_.RegisterCaches(c_); }
  ~CachesRegistration() { d_.UnregisterCaches(c_); }
  CachesRegistration(const CachesRegistration&) = delete;
  CachesRegistration& operator=(const CachesRegistration&) = delete;

 private:
  Device::Impl& d_;
  PacketCaches& c_;
};

}  // namespace

void Device::Impl::RegisterCaches(PacketCaches& c) {
  std::lock_guard lock(caches_mu);
  caches.push_back(&c);
}

void Device::Impl::UnregisterCaches(PacketCaches& c) {
  std::lock_guard lock(caches_mu);
  std::erase(caches, &c);
}

void Device::Impl::SweepStale(PacketCaches& c, Swept& out) {
  const uint64_t gen = index_generation.load(std::memory_order_seq_cst);
  if (gen == c.swept_generation) return;
  if (c.index.generation != gen) {
    for (auto& slot : c.index.slots) {
      if (slot.entry.peer) out.entries.push_back(std::exchange(slot.entry, IndexEntry{}));
    }
    c.index.generation = gen;
  }
  // Every dropped keypair left the index, so a keypair copy can only have gone stale when the
  // generation moved.
  for (SendSlot& slot : c.send.slots) {
    if (slot.current && slot.peer->kp_version.load(std::memory_order_acquire) != slot.kp_version) {
      out.keypairs.push_back(std::exchange(slot.current, nullptr));
      slot.kp_version = ~uint64_t{0};
    }
  }
  c.swept_generation = gen;
}

void Device::Impl::LeaveCaches(PacketCaches& c) {
  for (;;) {
    {
      Swept swept;
      SweepStale(c, swept);
    }
    const uint64_t swept_at = c.swept_generation;  // away, the copies are the sweepers'
    c.gate.Leave();
    // A drop after the sweep moved the generation first: either this load sees it, or the
    // dropping thread sees this one away and sweeps for it.
    if (index_generation.load(std::memory_order_seq_cst) == swept_at) return;
    c.gate.Return();
  }
}

void Device::Impl::SweepAwayCaches() {
  Swept swept;  // released after the lock
  std::lock_guard lock(caches_mu);
  for (PacketCaches* c : caches) c->gate.SweepIfAway([&] { SweepStale(*c, swept); });
}

// ---- allowed IPs ----

void Device::Impl::PublishAllowedLocked(std::shared_ptr<const AllowedTable> t) {
  allowed = std::move(t);
  allowed_version.fetch_add(1, std::memory_order_release);
}

const AllowedTable& Device::Impl::Allowed(AllowedCache& c) {
  if (allowed_version.load(std::memory_order_acquire) != c.version) {
    std::shared_lock lock(state_mu);
    c.table = allowed;
    c.version = allowed_version.load(std::memory_order_relaxed);
  }
  return *c.table;
}

// ---- threads ----

void Device::Impl::Spawn(std::function<void()> f) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu);
  // Reap threads that have finished (their join does not wait).
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->done->load() && it->t.get_id() != std::this_thread::get_id()) {
      it->t.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  threads.push_back(Thread{std::thread([f = std::move(f), flag] {
                             f();
                             flag->store(true);
                           }),
                           flag});
}

bool Device::Impl::UnderLoad() {
  std::lock_guard lock(load_mu);
  const MonoTime now = clock.Now();
  if (load_window_start.IsZero() || now - load_window_start >= kSecond) {
    load_window_start = now;
    load_count = 0;
  }
  if (++load_count > handshake_load_threshold) {
    under_load_until = now + kSecond;
  }
  return now < under_load_until;
}

void Device::Impl::RoutineTunEvents() {
  while (auto ev = tun->Events().Pop()) {
    if (HasTunEvent(*ev, TunEvent::kMTUUpdate)) {
      if (Result<int> m = tun->MTU(); m.ok()) {
        if (*m != mtu.load()) log.verbose("MTU updated: %d", *m);
        mtu.store(*m);
      } else {
        log.error("Failed to load updated MTU of device: %v", m.error());
      }
    }
    if (HasTunEvent(*ev, TunEvent::kUp)) {
      log.verbose("Interface up requested");
      std::lock_guard lock(ipc_mu);
      if (!closed.load()) {
        if (Error err = UpLocked()) log.error("Unable to bring up device: %v", err);
      }
    }
    if (HasTunEvent(*ev, TunEvent::kDown)) {
      log.verbose("Interface down requested");
      std::lock_guard lock(ipc_mu);
      DownLocked();
    }
  }
}

void Device::Impl::RoutineReadFromTun() {
  const size_t batch = std::max<size_t>(1, tun->BatchSize());
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kBufferSize));
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<std::span<uint8_t>> out;
  out.reserve(batch);
  std::vector<Peer*> dst_peer(batch);  // kept alive by the table
  PacketCaches caches;
  const CachesRegistration registration(*this, caches);

  for (;;) {
    for (size_t i = 0; i < batch; ++i) bufs[i] = storage[i];
    LeaveCaches(caches);
    Result<size_t> n = tun->Read(bufs, sizes, kTunReadOffset);
    caches.gate.Return();
    if (!n.ok()) {
      if (closed.load() || Is(n.error(), kErrTunClosed)) {
        if (!closed.load()) {
          log.verbose("Tun closed; the device is going away");
          done.cancel();
        }
        return;
      }
      log.error("Failed to read packet from TUN device: %v", n.error());
      continue;
    }
    if (!is_up.load()) continue;
    const AllowedTable& table = Allowed(caches.allowed);
    const size_t count = std::min(*n, batch);
    for (size_t i = 0; i < count; ++i) {
      dst_peer[i] = nullptr;
      if (sizes[i] == 0 || sizes[i] > kMaxContentSize) continue;
      const Addr dst =
          PacketAddr(std::span<const uint8_t>(storage[i].data() + kTunReadOffset, sizes[i]), true);
      if (!dst.IsValid()) continue;
      if (const PeerPtr* p = table.Lookup(dst)) dst_peer[i] = p->get();
    }
    const int cur_mtu = mtu.load();
    const crypto::KeyReuseScope keys;  // the batch's sessions' keys, wiped after it
    // Packets go out per peer, in their order; consecutive packets to one peer in one send.
    for (size_t i = 0; i < count; ++i) {
      Peer* peer = dst_peer[i];
      if (!peer) continue;
      SendSlot& slot = caches.send.For(*peer);
      Keypair* kp = peer->SendKeypair(slot);
      out.clear();
      bool stage = !kp;
      for (size_t j = i; j < count; ++j) {
        if (dst_peer[j] != peer) continue;
        dst_peer[j] = nullptr;
        const size_t plen = sizes[j];
        if (!stage) {
          const uint64_t nonce = kp->send_nonce.fetch_add(1);
          if (nonce >= timings.reject_after_messages) {
            kp->send_nonce.store(timings.reject_after_messages);
            stage = true;
          } else {
            out.emplace_back(storage[j].data(), SealTransport(*kp, nonce, storage[j], plen, cur_mtu));
            continue;
          }
        }
        peer->StagePacket(std::span<const uint8_t>(storage[j].data() + kTunReadOffset, plen));
      }
      if (!out.empty()) {
        peer->TimersAnyAuthenticatedPacketTraversal();
        peer->TimersAnyAuthenticatedPacketSent();
        // Before the send: an answer handled on a receive thread disarms what this arms.
        peer->TimersDataSent();
        if (Error err = peer->SendBuffersTo(peer->Endpoint(slot), out)) {
          log.verbose("%s - Failed to send data packets: %v", peer->name, err);
        }
        peer->KeepKeyFreshSending(kp);
      }
      if (stage) peer->SendStagedPackets();
    }
  }
}

void Device::Impl::RoutineReceive(ReceiveFunc fn) {
  const size_t batch = std::max<size_t>(1, bind->BatchSize());
  // Decrypted packets go to the Tun through a writer thread of this receive function, which
  // owns the buffers; storage[i] is the one datagram i is received into.
  auto write_error = [this](const Error& err) {
    if (!closed.load()) log.error("Failed to write packets to TUN device: %v", err);
  };
  std::optional<TunWriter> writer;
  std::vector<std::unique_ptr<uint8_t[]>> own;  // without a writer thread
  std::vector<uint8_t*> storage(batch);
  // A bind that hands over batches gives the Tun batches to join by itself; one that returns a
  // datagram or a few per call gets them through the writer thread.
  if (tun_writer_thread && batch < kWriterThreadBelowBatch) {
    writer.emplace(*tun, batch, kBufferSize, kMessageTransportOffsetContent, write_error);
    for (auto& b : storage) b = writer->Take();
  } else {
    for (auto& b : storage) b = own.emplace_back(new uint8_t[kBufferSize]).get();
  }
  std::vector<std::span<uint8_t>> inline_writes;
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  // The packets of this batch for the Tun: index into storage and the packet's end.
  std::vector<std::pair<size_t, size_t>> to_tun;
  to_tun.reserve(batch);
  struct Authed {
    PeerPtr peer;
    EndpointPtr ep;
  };
  std::vector<Authed> authed;
  authed.reserve(batch);
  uint8_t reply[kBindHeadroom + kMessageCookieReplySize];
  PacketCaches caches;
  const CachesRegistration registration(*this, caches);

  for (;;) {
    for (size_t i = 0; i < batch; ++i) bufs[i] = std::span<uint8_t>(storage[i], kMaxMessageSize);
    LeaveCaches(caches);
    Result<size_t> n = fn(bufs, sizes, eps);
    caches.gate.Return();
    if (!n.ok()) {
      if (!closed.load() && !Is(n.error(), kErrBindClosed)) {
        log.verbose("Receive function exiting: %v", n.error());
      }
      return;
    }
    const AllowedTable* table = nullptr;
    const crypto::KeyReuseScope keys;  // the batch's sessions' keys, wiped after it
    to_tun.clear();
    authed.clear();
    const size_t count = std::min(*n, batch);
    for (size_t i = 0; i < count; ++i) {
      const size_t size = std::min(sizes[i], kMaxMessageSize);
      EndpointPtr& ep = eps[i];
      if (size < 4 || !ep) continue;
      std::span<uint8_t> msg(storage[i], size);
      const uint32_t type = MessageType(msg);

      if (type == kMessageTransportType && size >= kMessageTransportSize) {
        const uint32_t receiver = LoadLE32(msg.data() + kMessageTransportOffsetReceiver);
        const uint64_t counter = LoadLE64(msg.data() + kMessageTransportOffsetCounter);
        const IndexEntry* e = LookupIndex(caches.index, receiver);
        if (!e || !e->keypair) continue;
        Keypair& kp = *e->keypair;
        if (clock.Now() - kp.created >= timings.reject_after_time) continue;
        const size_t clen = size - kMessageTransportOffsetContent;
        uint8_t* content = msg.data() + kMessageTransportOffsetContent;
        if (!crypto::ChaCha20Poly1305Open(std::span<uint8_t>(content, clen - 16), kp.receive_key,
                                          NonceOf(counter),
                                          std::span<const uint8_t>(content, clen))) {
          continue;
        }
        if (!kp.replay.ValidateCounter(counter, timings.reject_after_messages)) continue;
        const PeerPtr& peer = e->peer;
        if (peer->ReceivedWithKeypair(e->keypair)) {
          peer->TimersHandshakeComplete();
          peer->SendStagedPackets();
        }
        peer->KeepKeyFreshReceiving();
        peer->TimersAnyAuthenticatedPacketTraversal();
        peer->TimersAnyAuthenticatedPacketReceived();
        peer->rx_bytes.fetch_add(size);
        // Consecutive packets of one peer from one endpoint are reported once.
        if (authed.empty() || authed.back().peer != peer || authed.back().ep != ep) {
          authed.push_back({peer, ep});
        }
        const size_t plen = clen - 16;
        if (plen == 0) continue;  // a keepalive
        peer->TimersDataReceived();
        std::span<const uint8_t> plain(content, plen);
        const size_t len = ClaimedLength(plain);
        if (len == 0) continue;
        const Addr src = PacketAddr(plain, false);
        if (!table) table = &Allowed(caches.allowed);
        const PeerPtr* owner = table->Lookup(src);
        if (owner == nullptr || *owner != peer) {
          log.verbose("%s - IPv%d packet with disallowed source address %s", peer->name,
                      src.Is4() ? 4 : 6, src.String());
          continue;
        }
        to_tun.emplace_back(i, kMessageTransportOffsetContent + len);
        continue;
      }

      // Handshake messages.
      if (type != kMessageInitiationType && type != kMessageResponseType &&
          type != kMessageCookieReplyType) {
        continue;
      }
      if (type == kMessageCookieReplyType) {
        if (size != kMessageCookieReplySize) continue;
        std::optional<IndexEntry> e = LookupIndex(LoadLE32(msg.data() + 4));
        if (!e) continue;
        if (e->peer->cookie_gen.ConsumeReply(
                std::span<const uint8_t, kMessageCookieReplySize>(msg.data(), size))) {
          log.verbose("%s - Received cookie reply", e->peer->name);
        }
        continue;
      }
      if ((type == kMessageInitiationType && size != kMessageInitiationSize) ||
          (type == kMessageResponseType && size != kMessageResponseSize)) {
        continue;
      }
      if (!cookie_checker.CheckMAC1(msg)) {
        log.verbose("Received invalid handshake message from %s", ep->DstToString());
        continue;
      }
      if (UnderLoad()) {
        const std::vector<uint8_t> src = ep->DstToBytes();
        if (!cookie_checker.CheckMAC2(msg, src)) {
          cookie_checker.CreateReply(msg, LoadLE32(msg.data() + 4), src,
                                     std::span<uint8_t, kMessageCookieReplySize>(
                                         reply + kBindHeadroom, kMessageCookieReplySize));
          const std::span<uint8_t> one[] = {std::span<uint8_t>(reply, sizeof reply)};
          if (Error err = bind->Send(one, *ep, kBindHeadroom)) {
            log.verbose("Failed to send cookie reply: %v", err);
          }
          continue;
        }
      }

      if (type == kMessageInitiationType) {
        const StaticIdentity id = Identity();
        PeerPtr peer;
        Result<ConsumedInitiation> c = ConsumeInitiation(
            id, std::span<const uint8_t, kMessageInitiationSize>(msg.data(), size),
            [&](const NoisePublicKey& remote, KeyBytes& ss) {
              peer = LookupPeer(remote);
              if (!peer) return false;
              std::lock_guard lock(peer->hs_mu);
              ss = peer->hs.precomputed_static_static;
              return !crypto::ConstantTimeIsZero(ss);
            });
        if (!c.ok()) {
          log.verbose("Received invalid initiation message from %s", ep->DstToString());
          continue;
        }
        uint8_t out[kBindHeadroom + kMessageResponseSize];
        std::span<uint8_t, kMessageResponseSize> resp(out + kBindHeadroom, kMessageResponseSize);
        KeypairPtr kp;
        {
          std::lock_guard lock(peer->hs_mu);
          const MonoTime now = clock.Now();
          if (!Tai64nAfter(c->timestamp, peer->hs.last_timestamp)) {
            log.verbose("%s - Initiation replayed (timestamp not newer)", peer->name);
            continue;
          }
          if (!peer->last_initiation_consumed.IsZero() &&
              now - peer->last_initiation_consumed < timings.handshake_initiation_rate) {
            log.verbose("%s - Initiation flood, dropped", peer->name);
            continue;
          }
          if (peer->hs.local_index != 0) DeleteIndex(peer->hs.local_index);
          AcceptInitiation(peer->hs, *c);
          peer->last_initiation_consumed = now;
          const uint32_t idx = NewIndex(peer, nullptr);
          if (Error err = CreateResponse(peer->hs, idx, resp)) {
            DeleteIndex(idx);
            peer->hs.Clear();
            log.error("%s - Failed to create response message: %v", peer->name, err);
            continue;
          }
          Result<SessionKeys> keys = DeriveSession(peer->hs);
          if (!keys.ok()) {
            DeleteIndex(idx);
            continue;
          }
          kp = std::make_shared<Keypair>();
          kp->send_key = keys->send;
          kp->receive_key = keys->receive;
          kp->created = now;
          kp->is_initiator = false;
          kp->local_index = keys->local_index;
          kp->remote_index = keys->remote_index;
          KeypairPtr old_next, old_prev;
          {
            std::lock_guard kl(peer->kp_mu);
            old_next = std::move(peer->next);
            old_prev = std::move(peer->previous);
            peer->next = kp;
            peer->previous = nullptr;
            peer->PublishKeypairsLocked();
          }
          SwapIndex(kp->local_index, peer, kp);
          if (old_next) DeleteIndex(old_next->local_index);
          if (old_prev) DeleteIndex(old_prev->local_index);
        }
        log.verbose("%s - Received handshake initiation", peer->name);
        peer->rx_bytes.fetch_add(size);
        if (roaming.load() || !peer->Endpoint()) peer->SetEndpoint(ep);
        ep->InitiationMessagePublicKey(peer->public_key);
        ep->FromPeer(peer->public_key);
        peer->cookie_gen.AddMacs(resp);
        peer->TimersAnyAuthenticatedPacketTraversal();
        peer->TimersAnyAuthenticatedPacketReceived();
        peer->TimersSessionDerived();
        log.verbose("%s - Sending handshake response", peer->name);
        peer->TimersAnyAuthenticatedPacketSent();
        const std::span<uint8_t> one[] = {std::span<uint8_t>(out, sizeof out)};
        if (Error err = peer->SendBuffers(one)) {
          log.error("%s - Failed to send handshake response: %v", peer->name, err);
        }
        continue;
      }

      // Response.
      std::optional<IndexEntry> e = LookupIndex(LoadLE32(msg.data() + 8));
      if (!e || e->keypair) continue;
      PeerPtr peer = e->peer;
      const StaticIdentity id = Identity();
      KeypairPtr kp;
      {
        std::lock_guard lock(peer->hs_mu);
        if (peer->hs.state != HandshakeState::kInitiationCreated ||
            peer->hs.local_index != LoadLE32(msg.data() + 8)) {
          continue;
        }
        if (ConsumeResponse(peer->hs, id,
                            std::span<const uint8_t, kMessageResponseSize>(msg.data(), size))) {
          log.verbose("Received invalid response message from %s", ep->DstToString());
          continue;
        }
        Result<SessionKeys> keys = DeriveSession(peer->hs);
        if (!keys.ok()) continue;
        kp = std::make_shared<Keypair>();
        kp->send_key = keys->send;
        kp->receive_key = keys->receive;
        kp->created = clock.Now();
        kp->is_initiator = true;
        kp->local_index = keys->local_index;
        kp->remote_index = keys->remote_index;
        KeypairPtr drop1, drop2;
        {
          std::lock_guard kl(peer->kp_mu);
          if (peer->next) {
            drop1 = std::move(peer->current);
            drop2 = std::move(peer->previous);
            peer->previous = std::move(peer->next);
            peer->next = nullptr;
          } else {
            drop2 = std::move(peer->previous);
            peer->previous = std::move(peer->current);
          }
          peer->current = kp;
          peer->PublishKeypairsLocked();
        }
        SwapIndex(kp->local_index, peer, kp);
        if (drop1) DeleteIndex(drop1->local_index);
        if (drop2) DeleteIndex(drop2->local_index);
      }
      log.verbose("%s - Received handshake response", peer->name);
      peer->rx_bytes.fetch_add(size);
      if (roaming.load() || !peer->Endpoint()) peer->SetEndpoint(ep);
      ep->FromPeer(peer->public_key);
      peer->TimersAnyAuthenticatedPacketTraversal();
      peer->TimersAnyAuthenticatedPacketReceived();
      peer->TimersSessionDerived();
      peer->TimersHandshakeComplete();
      peer->SendKeepalive();
    }

    // Outside every lock: roaming, the endpoints' callbacks, the Tun.
    for (const auto& [peer, ep] : authed) {
      // The endpoint's address is only compared: `ep` is alive, so an equal address is the
      // peer's endpoint itself.
      if (roaming.load() && peer->endpoint_addr.load(std::memory_order_acquire) != ep.get()) {
        std::lock_guard lock(peer->ep_mu);
        if (peer->endpoint != ep) peer->SetEndpointLocked(ep);
      }
      ep->FromPeer(peer->public_key);
    }
    authed.clear();
    for (auto& ep : eps) ep.reset();
    // Packets that no write joins (all but TCP data: acknowledgements, other protocols) are
    // written here while the writer is idle, which spares waking it for each.
    bool write_here = !writer;
    if (writer && !to_tun.empty() && writer->Idle()) {
      write_here = std::none_of(to_tun.begin(), to_tun.end(), [&](const auto& e) {
        return CarriesTcpData(std::span<const uint8_t>(storage[e.first], e.second)
                                  .subspan(kMessageTransportOffsetContent));
      });
    }
    if (!write_here) {
      for (const auto& [i, end] : to_tun) {
        writer->Put(storage[i], end);
        storage[i] = writer->Take();
      }
    } else if (!to_tun.empty()) {
      inline_writes.clear();
      for (const auto& [i, end] : to_tun) inline_writes.emplace_back(storage[i], end);
      Result<size_t> w = tun->Write(inline_writes, kMessageTransportOffsetContent);
      if (!w.ok() && !Is(w.error(), kErrTunClosed)) write_error(w.error());
    }
  }
}

// ---- Device ----

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions opts)
    : impl_(std::make_shared<Impl>(std::move(tun), std::move(bind), std::move(opts))) {
  if (Result<int> m = impl_->tun->MTU(); m.ok()) impl_->mtu.store(*m);
  Impl* d = impl_.get();
  d->Spawn([d] { d->RoutineReadFromTun(); });
  d->Spawn([d] { d->RoutineTunEvents(); });
}

Device::~Device() { Close(); }

Error Device::Up() {
  std::lock_guard lock(impl_->ipc_mu);
  if (impl_->closed.load()) return Error::New("device closed");
  return impl_->UpLocked();
}

Error Device::Down() {
  std::lock_guard lock(impl_->ipc_mu);
  impl_->DownLocked();
  return {};
}

void Device::Close() { impl_->CloseImpl(); }

void Device::Impl::CloseImpl() {
  if (closed.exchange(true)) return;
  done.cancel();
  std::vector<PeerPtr> all;
  {
    std::lock_guard lock(ipc_mu);
    DownLocked();
    std::shared_lock sl(state_mu);
    for (auto& [k, p] : peers) all.push_back(p);
  }
  if (Error err = tun->Close()) log.error("Failed to close TUN device: %v", err);
  if (Error err = bind->Close()) log.error("Failed to close bind: %v", err);
  std::vector<Thread> ts;
  {
    std::lock_guard lock(threads_mu);
    ts.swap(threads);
  }
  for (auto& t : ts) {
    if (t.t.get_id() == std::this_thread::get_id()) {
      t.t.detach();  // Close from the device's own thread: it ends right after.
    } else {
      t.t.join();
    }
  }
  std::vector<PeerPtr> removed;
  {
    std::lock_guard lock(ipc_mu);
    for (auto& w : removed_peers) {
      if (PeerPtr p = w.lock()) removed.push_back(p);
    }
    removed_peers.clear();
  }
  for (auto& p : all) p->StopTimersSync();
  for (auto& p : removed) p->StopTimersSync();
  for (auto& p : all) p->ZeroAndFlushAll();
  {
    std::lock_guard lock(ipc_mu);
    std::unique_lock sl(state_mu);
    peers.clear();
    PublishAllowedLocked(std::make_shared<AllowedTable>());
    allowed_master.clear();
  }
  std::unique_lock il(index_mu);
  index_table.clear();
  index_generation.fetch_add(1, std::memory_order_release);
}

Context Device::Done() const { return impl_->done.ctx; }

void Device::SetRoaming(bool on) { impl_->roaming.store(on); }

std::optional<PeerStats> Device::Stats(const NoisePublicKey& key) const {
  PeerPtr p = impl_->LookupPeer(key);
  if (!p) return std::nullopt;
  return PeerStats{p->last_handshake_nano.load(), p->rx_bytes.load(), p->tx_bytes.load()};
}

uint16_t Device::ListenPort() const { return impl_->port.load(); }

}  // namespace nyx::wireguard
