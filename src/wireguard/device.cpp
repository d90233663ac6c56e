// The device: its threads and the packet paths (Tun -> peers -> Bind and back).

#include "wireguard/device.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/aead.h"
#include "base/crypto/random.h"
#include "base/crypto/secure_mem.h"
#include "base/fmt.h"
#include "wireguard/device_impl.h"
#include "wireguard/packet_caches.h"

namespace nyx::wireguard {
namespace {

// Reads from the Tun that fail this many times in a row (not closed) end the device.
constexpr int kTunReadFailuresBeforeClose = 8;

}  // namespace

// Zero-pads the payload in place up to a multiple of kPaddingMultiple, but not past the MTU when
// the packet itself fits: with a multiple of 16 and MTU 1420, a 1419-byte packet pads to 1420, not
// 1424. The 16-byte header goes just after the bind headroom, and the padded content is sealed in
// place with its tag appended. The returned length counts from the start of buf, headroom
// included.
size_t SealTransport(Keypair& kp, uint64_t nonce, std::span<uint8_t> buf, size_t plen, int mtu) {
  size_t padded = (plen + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  // A packet already over the MTU is padded normally, without the clamp.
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
  ReaderLock lock(state_mu);
  return identity;
}

PeerPtr Device::Impl::LookupPeer(const NoisePublicKey& key) const {
  ReaderLock lock(state_mu);
  auto it = peers.find(key);
  return it == peers.end() ? nullptr : it->second;
}

// ---- index table ----

uint32_t Device::Impl::NewIndex(const PeerPtr& peer, const KeypairPtr& kp) {
  // Draws random indices until one is nonzero and unused; 0 is kept free and DeleteIndex ignores
  // it. Each collision retries, and the draw runs outside the lock.
  for (;;) {
    uint32_t idx;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), sizeof idx));
    if (idx == 0) continue;
    WriterLock lock(index_mu);
    if (index_table.contains(idx)) continue;
    index_table.emplace(idx, IndexEntry{peer, kp});
    return idx;
  }
}

// old is declared before the lock, so the replaced entry's references are dropped after unlocking;
// the generation counter moves on with every change to the table.
void Device::Impl::SwapIndex(uint32_t index, const PeerPtr& peer, const KeypairPtr& kp) {
  IndexEntry old;  // released after the lock
  WriterLock lock(index_mu);
  old = std::exchange(index_table[index], IndexEntry{peer, kp});
  index_generation.fetch_add(1, std::memory_order_seq_cst);
}

void Device::Impl::DeleteIndex(uint32_t index) {
  if (index == 0) return;
  IndexEntry gone;
  {
    WriterLock lock(index_mu);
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
  ReaderLock lock(index_mu);
  auto it = index_table.find(index);
  if (it == index_table.end()) return std::nullopt;
  // A copy, so the peer and keypair stay referenced after the lock is released.
  return it->second;
}

// ---- allowed IPs ----

void Device::Impl::PublishAllowedLocked(std::shared_ptr<const AllowedTable> t) {
  allowed = std::move(t);
  allowed_version.fetch_add(1, std::memory_order_release);
}

// ---- threads ----

void Device::Impl::Spawn(std::function<void()> f) {
  // The flag is set once f returns; later Spawn calls join threads with a set flag, and such a
  // join returns at once. The calling thread is skipped because a thread cannot join itself.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(threads_mu);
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
  MutexLock lock(load_mu);
  const MonoTime now = clock.Now();
  // Counts calls in one-second windows; a call that pushes a window past handshake_load_threshold
  // marks the device under load for one second from then. With threshold 2, the third call in a
  // window returns true, and calls keep returning true for that second even after a new window
  // starts.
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
  // Drains every queued event; one event can carry several flags, each handled in turn.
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
      MutexLock lock(ipc_mu);
      // Up is refused once Close has started, as in Device::Up; Down is not.
      if (!closed.load()) {
        if (Error err = UpLocked()) log.error("Unable to bring up device: %v", err);
      }
    }
    if (HasTunEvent(*ev, TunEvent::kDown)) {
      log.verbose("Interface down requested");
      MutexLock lock(ipc_mu);
      DownLocked();
    }
  }
}

void Device::Impl::RoutineReadFromTun() {
  const size_t batch = std::max<size_t>(1, tun->BatchSize());
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kPacketBufferSize));
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<std::span<uint8_t>> out;
  out.reserve(batch);
  std::vector<Peer*> dst_peer(batch);  // kept alive by the table
  PacketCaches caches;
  const CachesRegistration registration(*this, caches);

  int failures = 0;  // reads failed in a row
  for (;;) {
    for (size_t i = 0; i < batch; ++i) bufs[i] = storage[i];
    // The read may block for long, so the caches are left while it runs and taken back after it.
    // In line with DeleteIndex, a thread waiting on the Tun keeps no dropped session alive.
    LeaveCaches(caches);
    Result<size_t> n = tun->Read(bufs, sizes, kTunReadOffset);
    caches.gate.Return();
    if (!n.ok()) {
      // After Close, a read error is expected and ends the thread quietly.
      if (closed.load()) return;
      if (Is(n.error(), kErrTunClosed)) {
        log.verbose("Tun closed; the device is going away");
        done.cancel();
        return;
      }
      // A failure is logged once; one that persists ends the device rather than spinning
      // here and filling the log.
      if (++failures == 1) log.error("Failed to read packet from TUN device: %v", n.error());
      if (failures < kTunReadFailuresBeforeClose) continue;
      log.error("Reads from the TUN device keep failing (%d in a row); closing it: %v", failures,
                n.error());
      if (Error err = tun->Close()) log.error("Failed to close TUN device: %v", err);
      done.cancel();
      return;
    }
    // A good read resets the count, so only an unbroken run of failures closes the Tun.
    failures = 0;
    // While down, packets are still read, draining the Tun, and then dropped.
    if (!is_up.load()) continue;
    const AllowedTable& table = Allowed(caches.allowed);
    const size_t count = std::min(*n, batch);
    for (size_t i = 0; i < count; ++i) {
      dst_peer[i] = nullptr;
      // Empty or oversized packets and those without a valid destination get no peer and are
      // dropped; the rest go to the peer whose allowed IPs hold the destination.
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
      // With no usable send keypair, all of this peer's packets are staged.
      bool stage = !kp;
      // Takes every later packet for the same peer and clears its slot, so each packet is handled
      // once and a peer's packets keep their order.
      for (size_t j = i; j < count; ++j) {
        if (dst_peer[j] != peer) continue;
        dst_peer[j] = nullptr;
        const size_t plen = sizes[j];
        if (!stage) {
          const uint64_t nonce = kp->send_nonce.fetch_add(1);
          // Once the nonce reaches reject_after_messages, the counter is pinned there and the rest
          // of this peer's packets in the batch are staged. With a limit of 100 and send_nonce at
          // 99, the first packet is sealed with nonce 99 and the next one is staged.
          if (nonce >= timings.reject_after_messages) {
            kp->send_nonce.store(timings.reject_after_messages);
            stage = true;
          } else {
            // The span starts at the buffer's start, headroom included, with the length
            // SealTransport returns.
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
      // Staged packets follow the sealed ones, once per peer per batch.
      if (stage) peer->SendStagedPackets();
    }
  }
}

// ---- Device ----

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions opts)
    : impl_(std::make_shared<Impl>(std::move(tun), std::move(bind), std::move(opts))) {
  // If the MTU cannot be read now, mtu keeps its initial value until a kMTUUpdate event.
  if (Result<int> m = impl_->tun->MTU(); m.ok()) impl_->mtu.store(*m);
  Impl* d = impl_.get();
  // The threads get the raw Impl pointer; Close joins them, detaching only the one it runs on.
  d->Spawn([d] { d->RoutineReadFromTun(); });
  d->Spawn([d] { d->RoutineTunEvents(); });
}

Device::~Device() { Close(); }

Error Device::Up() {
  MutexLock lock(impl_->ipc_mu);
  if (impl_->closed.load()) return Error::New("device closed");
  return impl_->UpLocked();
}

Error Device::Down() {
  MutexLock lock(impl_->ipc_mu);
  impl_->DownLocked();
  return {};
}

void Device::Close() { impl_->CloseImpl(); }

void Device::Impl::CloseImpl() {
  // Only the first call does the work; later and concurrent calls return at once.
  if (closed.exchange(true)) return;
  done.cancel();
  std::vector<PeerPtr> all;
  {
    MutexLock lock(ipc_mu);
    DownLocked();
    ReaderLock sl(state_mu);
    // Peers are copied out under the locks so their timers can be stopped later without holding
    // them.
    for (auto& [k, p] : peers) all.push_back(p);
  }
  // Closing the Tun and the bind makes the threads' blocked reads return, which the joins below
  // wait for.
  if (Error err = tun->Close()) log.error("Failed to close TUN device: %v", err);
  if (Error err = bind->Close()) log.error("Failed to close bind: %v", err);
  std::vector<Thread> ts;
  {
    MutexLock lock(threads_mu);
    ts.swap(threads);
  }
  for (auto& t : ts) {
    if (t.t.get_id() == std::this_thread::get_id()) {
      t.t.detach();  // Close from the device's own thread: it ends right after.
    } else {
      t.t.join();
    }
  }
  // Removed peers are held only weakly; those still alive need their timers stopped too.
  std::vector<PeerPtr> removed;
  {
    MutexLock lock(ipc_mu);
    for (auto& w : removed_peers) {
      if (PeerPtr p = w.lock()) removed.push_back(p);
    }
    removed_peers.clear();
  }
  // All timers stop before any keys are zeroed, and the tables are cleared last.
  for (auto& p : all) p->StopTimersSync();
  for (auto& p : removed) p->StopTimersSync();
  for (auto& p : all) p->ZeroAndFlushAll();
  {
    MutexLock lock(ipc_mu);
    WriterLock sl(state_mu);
    peers.clear();
    PublishAllowedLocked(std::make_shared<AllowedTable>());
    allowed_master.clear();
  }
  WriterLock il(index_mu);
  index_table.clear();
  index_generation.fetch_add(1, std::memory_order_release);
}

Context Device::Done() const { return impl_->done.ctx; }

void Device::SetRoaming(bool on) { impl_->roaming.store(on); }

std::optional<PeerStats> Device::Stats(const NoisePublicKey& key) const {
  PeerPtr p = impl_->LookupPeer(key);
  if (!p) return std::nullopt;
  // Each counter is loaded separately, so the three values may come from slightly different
  // moments.
  return PeerStats{p->last_handshake_nano.load(), p->rx_bytes.load(), p->tx_bytes.load()};
}

uint16_t Device::ListenPort() const { return impl_->port.load(); }

}  // namespace nyx::wireguard
