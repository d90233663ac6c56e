// A peer: its handshake, keypairs, staged packets and timers.

#include <cstring>

#include "base/base64.h"
#include "base/crypto/aead.h"
#include "base/crypto/random.h"
#include "base/crypto/secure_mem.h"
#include "base/fmt.h"
#include "wireguard/device_impl.h"

namespace nyx::wireguard {

std::string PeerName(const NoisePublicKey& key) {
  const std::string b = base64::StdEncoding.EncodeToString(key.b);
  return "peer(" + b.substr(0, 4) + "…" + b.substr(b.size() - 5, 4) + ")";
}

Keypair::~Keypair() {
  crypto::SecureZero(send_key);
  crypto::SecureZero(receive_key);
}

Peer::Peer(Device::Impl* d, const NoisePublicKey& key)
    : dev(d),
      public_key(key),
      name(PeerName(key)),
      cookie_gen(d->clock, d->timings.cookie_refresh_time) {
  cookie_gen.Init(key);
  hs.remote_static = key;
}

EndpointPtr Peer::Endpoint() {
  MutexLock lock(ep_mu);
  return endpoint;
}

void Peer::SetEndpoint(const EndpointPtr& ep) {
  MutexLock lock(ep_mu);
  SetEndpointLocked(ep);
}

void Peer::SetEndpointLocked(const EndpointPtr& ep) {
  endpoint = ep;
  endpoint_addr.store(ep.get(), std::memory_order_release);
  ep_version.fetch_add(1, std::memory_order_release);
}

// ---- timers ----

namespace {

// Timer jitter needs no secret randomness, and it is drawn for sent batches: a generator of the
// thread, seeded once, spares a system call each time.
uint64_t JitterRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return seed;
  }();
  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Duration Jitter(Duration max) {
  if (max <= Duration()) return Duration();
  return Duration(static_cast<int64_t>(JitterRandom() % static_cast<uint64_t>(max.Nanoseconds())));
}

}  // namespace

void Peer::Start() {
  {
    MutexLock lock(hs_mu);
    sent_any_handshake = false;  // a fresh start may initiate at once
  }
  MutexLock lock(timers_mu);
  running.store(true);
  handshake_attempts = 0;
  need_another_keepalive.store(false);
}

namespace {

// Disarms every timer of the peer and hands them out, to be stopped outside timers_mu.
std::vector<std::shared_ptr<Timer>> DisarmTimers(Peer& p) NYX_EXCLUDES(p.timers_mu) {
  std::vector<std::shared_ptr<Timer>> ts;
  MutexLock lock(p.timers_mu);
  p.running.store(false);
  for (auto& t : p.timers) {
    t.pending.store(false);
    t.set.store(false);
  }
  for (auto& t : p.clock_timers) {
    if (t) ts.push_back(t);
  }
  return ts;
}

}  // namespace

void Peer::Stop() {
  for (auto& t : DisarmTimers(*this)) t->Stop();
}

void Peer::StopTimersSync() {
  for (auto& t : DisarmTimers(*this)) t->StopSync();
}

void Peer::Arm(TimerKind k, Duration d) {
  PeerTimer& t = timers[static_cast<int>(k)];
  const int64_t due = (dev->clock.Now() + d).UnixNanoLike();
  // Without the lock when the Clock's timer is set to fire no later (the packet paths' case):
  // its handler re-arms it for the rest. The handler clears `set` under the lock before it
  // reads `pending` and `due`; so when `set` (still firing no later) is seen after the stores
  // below, that handler run, or a later one, sees them. Otherwise the locked path redoes it.
  if (running.load() && t.set.load() && t.fires.load() <= due) {
    t.due.store(due);
    t.pending.store(true);
    if (t.set.load() && t.fires.load() <= due) return;
  }
  std::shared_ptr<Timer> existing;
  {
    MutexLock lock(timers_mu);
    if (!running.load()) {
      t.pending.store(false);  // undoes a store above that raced with Stop
      return;
    }
    t.due.store(due);
    t.pending.store(true);
    std::shared_ptr<Timer>& clock_timer = clock_timers[static_cast<int>(k)];
    if (!clock_timer) {
      std::weak_ptr<Peer> weak = weak_from_this();
      t.fires.store(due);
      t.set.store(true);
      clock_timer = dev->clock.AfterFunc(d, [weak, k] {
        if (PeerPtr p = weak.lock()) p->OnTimer(k);
      });
      return;
    }
    // Set to fire no later: its handler re-arms it for the rest.
    if (t.set.load() && t.fires.load() <= due) return;
    t.fires.store(due);
    t.set.store(true);
    existing = clock_timer;
  }
  // Reset outside the lock: a virtual clock may run handlers inside it.
  existing->Reset(d);
}

void Peer::Disarm(TimerKind k) {
  // The handler checks `pending`, so a stale run does nothing; the timer itself stays armed
  // and is reused by the next Arm. Read first: most calls find it disarmed already.
  std::atomic<bool>& pending = timers[static_cast<int>(k)].pending;
  if (pending.load()) pending.store(false);
}

bool Peer::Pending(TimerKind k) { return timers[static_cast<int>(k)].pending.load(); }

void Peer::OnTimer(TimerKind k) {
  {
    std::shared_ptr<Timer> again;
    Duration left;
    {
      MutexLock lock(timers_mu);
      PeerTimer& t = timers[static_cast<int>(k)];
      t.set.store(false);  // first: see Arm
      if (!running.load() || !t.pending.load()) return;
      const MonoTime now = dev->clock.Now();
      const MonoTime due(t.due.load());
      if (now < due) {
        // Moved later since the Clock's timer was set: wait for the rest.
        left = due - now;
        t.fires.store(due.UnixNanoLike());
        t.set.store(true);
        again = clock_timers[static_cast<int>(k)];
      } else {
        t.pending.store(false);
      }
    }
    if (again) {
      again->Reset(left);
      return;
    }
  }
  const Timings& tm = dev->timings;
  switch (k) {
    case TimerKind::kRetransmitHandshake: {
      bool give_up = false;
      {
        MutexLock lock(timers_mu);
        if (handshake_attempts > tm.MaxTimerHandshakes()) {
          give_up = true;
        } else {
          ++handshake_attempts;
        }
      }
      if (give_up) {
        dev->log.verbose("%s - Handshake did not complete after %d attempts, giving up", name,
                         tm.MaxTimerHandshakes() + 2);
        Disarm(TimerKind::kSendKeepalive);
        {
          MutexLock lock(staged_mu);
          staged.clear();
        }
        if (!Pending(TimerKind::kZeroKeyMaterial)) {
          Arm(TimerKind::kZeroKeyMaterial, tm.reject_after_time * 3);
        }
        return;
      }
      dev->log.verbose("%s - Handshake did not complete after %d seconds, retrying", name,
                       tm.rekey_timeout.Milliseconds() / 1000);
      if (EndpointPtr ep = Endpoint()) ep->ClearSrc();
      SendHandshakeInitiation(true);
      return;
    }
    case TimerKind::kSendKeepalive: {
      SendKeepalive();
      if (need_another_keepalive.exchange(false)) {
        Arm(TimerKind::kSendKeepalive, tm.keepalive_timeout);
      }
      return;
    }
    case TimerKind::kNewHandshake:
      dev->log.verbose("%s - Retrying handshake because we stopped hearing back after %d seconds",
                       name, (tm.keepalive_timeout + tm.rekey_timeout).Milliseconds() / 1000);
      if (EndpointPtr ep = Endpoint()) ep->ClearSrc();
      SendHandshakeInitiation(false);
      return;
    case TimerKind::kZeroKeyMaterial:
      dev->log.verbose("%s - Removing all keys, since we haven't received a new one in %d seconds",
                       name, (tm.reject_after_time * 3).Milliseconds() / 1000);
      ZeroAndFlushAll();
      return;
    case TimerKind::kPersistentKeepalive:
      if (persistent_keepalive.load() > 0) SendKeepalive();
      return;
  }
}

void Peer::TimersDataSent() {
  if (!Pending(TimerKind::kNewHandshake)) {
    const Timings& tm = dev->timings;
    Arm(TimerKind::kNewHandshake,
        tm.keepalive_timeout + tm.rekey_timeout + Jitter(tm.rekey_timeout_jitter_max));
  }
}

void Peer::TimersDataReceived() {
  if (Pending(TimerKind::kSendKeepalive)) {
    if (!need_another_keepalive.load()) need_another_keepalive.store(true);
    return;
  }
  Arm(TimerKind::kSendKeepalive, dev->timings.keepalive_timeout);
}

void Peer::TimersAnyAuthenticatedPacketSent() { Disarm(TimerKind::kSendKeepalive); }

void Peer::TimersAnyAuthenticatedPacketReceived() { Disarm(TimerKind::kNewHandshake); }

void Peer::TimersHandshakeInitiated() {
  const Timings& tm = dev->timings;
  Arm(TimerKind::kRetransmitHandshake, tm.rekey_timeout + Jitter(tm.rekey_timeout_jitter_max));
}

void Peer::TimersHandshakeComplete() {
  Disarm(TimerKind::kRetransmitHandshake);
  {
    MutexLock lock(timers_mu);
    handshake_attempts = 0;
  }
  sent_last_minute_handshake.store(false);
  last_handshake_nano.store(dev->clock.WallNow().UnixNano());
}

void Peer::TimersSessionDerived() {
  Arm(TimerKind::kZeroKeyMaterial, dev->timings.reject_after_time * 3);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const uint16_t k = persistent_keepalive.load();
  if (k > 0) Arm(TimerKind::kPersistentKeepalive, int64_t{k} * kSecond);
}

// ---- handshakes ----

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) {
    MutexLock lock(timers_mu);
    handshake_attempts = 0;
  }
  if (!dev->is_up.load()) return;
  const StaticIdentity id = dev->Identity();
  if (id.private_key.IsZero()) return;

  uint8_t buf[kBindHeadroom + kMessageInitiationSize];
  std::span<uint8_t, kMessageInitiationSize> msg(buf + kBindHeadroom, kMessageInitiationSize);
  {
    MutexLock lock(hs_mu);
    const MonoTime now = dev->clock.Now();
    if (sent_any_handshake && now - last_sent_handshake < dev->timings.rekey_timeout) return;
    if (hs.state == HandshakeState::kInitiationCreated && hs.local_index != 0) {
      dev->DeleteIndex(hs.local_index);
    }
    const uint32_t idx = dev->NewIndex(shared_from_this(), nullptr);
    if (Error err = CreateInitiation(hs, id, idx, Tai64nOf(dev->clock.WallNow()), msg)) {
      dev->DeleteIndex(idx);
      dev->log.error("%s - Failed to create initiation message: %v", name, err);
      return;
    }
    last_sent_handshake = now;
    sent_any_handshake = true;
  }
  cookie_gen.AddMacs(msg);
  dev->log.verbose("%s - Sending handshake initiation", name);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  // Armed before the send: a response handled on a receive thread at once must find it to
  // disarm, or the handshake is retried needlessly.
  TimersHandshakeInitiated();
  const std::span<uint8_t> one[] = {std::span<uint8_t>(buf, sizeof buf)};
  if (Error err = SendBuffers(one)) {
    dev->log.error("%s - Failed to send handshake initiation: %v", name, err);
  }
}

void Peer::StagePacket(std::span<const uint8_t> packet) {
  constexpr size_t kMaxStaged = 128;
  std::vector<uint8_t> b(kTunReadOffset + packet.size() + kSealSlack);
  std::memcpy(b.data() + kTunReadOffset, packet.data(), packet.size());
  b.resize(kTunReadOffset + packet.size());
  MutexLock lock(staged_mu);
  if (staged.size() >= kMaxStaged) staged.pop_front();
  staged.push_back(std::move(b));
}

void Peer::SendKeepalive() {
  {
    MutexLock lock(staged_mu);
    if (staged.empty()) staged.emplace_back(kTunReadOffset);
  }
  SendStagedPackets();
}

void Peer::SendStagedPackets() {
  std::deque<std::vector<uint8_t>> batch;
  {
    MutexLock lock(staged_mu);
    if (staged.empty()) return;
    batch.swap(staged);
  }
  const KeypairPtr kp = SendKeypair();
  if (!kp || !dev->is_up.load()) {
    {
      MutexLock lock(staged_mu);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) staged.push_front(std::move(*it));
    }
    SendHandshakeInitiation(false);
    return;
  }
  const int mtu = dev->mtu.load();
  const crypto::KeyReuseScope keys;
  std::vector<std::span<uint8_t>> spans;
  spans.reserve(batch.size());
  bool any_data = false;
  for (auto& b : batch) {
    const size_t plen = b.size() - kTunReadOffset;
    const uint64_t nonce = kp->send_nonce.fetch_add(1);
    if (nonce >= dev->timings.reject_after_messages) {
      kp->send_nonce.store(dev->timings.reject_after_messages);
      break;
    }
    any_data = any_data || plen > 0;
    b.resize(kTunReadOffset + plen + kSealSlack);
    const size_t n = SealTransport(*kp, nonce, b, plen, mtu);
    spans.emplace_back(b.data(), n);
  }
  if (spans.empty()) return;
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  if (any_data) TimersDataSent();  // before the send, so that an answer's disarm comes after
  if (Error err = SendBuffers(spans)) {
    dev->log.verbose("%s - Failed to send data packets: %v", name, err);
  }
  KeepKeyFreshSending(kp.get());
}

bool Peer::Usable(const Keypair& kp) const {
  return kp.send_nonce.load() < dev->timings.reject_after_messages &&
         dev->clock.Now() - kp.created < dev->timings.reject_after_time;
}

KeypairPtr Peer::SendKeypair() {
  KeypairPtr kp;
  {
    MutexLock lock(kp_mu);
    kp = current;
  }
  return kp && Usable(*kp) ? kp : nullptr;
}

void Peer::KeepKeyFreshSending(const Keypair* kp) {
  if (!kp || !kp->is_initiator) return;
  const Timings& tm = dev->timings;
  if (kp->send_nonce.load() > tm.rekey_after_messages ||
      dev->clock.Now() - kp->created > tm.rekey_after_time) {
    SendHandshakeInitiation(false);
  }
}

void Peer::KeepKeyFreshReceiving() {
  if (sent_last_minute_handshake.load()) return;
  const int64_t created = current_initiator_created.load();
  if (created == kNoInitiatorKeypair) return;
  const Timings& tm = dev->timings;
  if (dev->clock.Now() - MonoTime(created) >
      tm.reject_after_time - tm.keepalive_timeout - tm.rekey_timeout) {
    sent_last_minute_handshake.store(true);
    SendHandshakeInitiation(false);
  }
}

void Peer::PublishKeypairsLocked() {
  next_addr.store(next.get());
  current_initiator_created.store(current && current->is_initiator ? current->created.UnixNanoLike()
                                                                   : kNoInitiatorKeypair);
  kp_version.fetch_add(1, std::memory_order_release);
}

bool Peer::BeginSession(MonoTime now) {
  Result<SessionKeys> keys = DeriveSession(hs);
  if (!keys.ok()) return false;
  auto kp = std::make_shared<Keypair>();
  kp->send_key = keys->send;
  kp->receive_key = keys->receive;
  kp->created = now;
  kp->is_initiator = keys->is_initiator;
  kp->local_index = keys->local_index;
  kp->remote_index = keys->remote_index;
  KeypairPtr dropped[2];  // released after kp_mu, their indices deleted
  {
    MutexLock lock(kp_mu);
    if (kp->is_initiator) {
      // Current at once. A `next` still waiting for confirmation is the newest session the
      // other side knows of, so it is kept as previous rather than the current one.
      if (next) {
        dropped[0] = std::move(current);
        dropped[1] = std::exchange(previous, std::move(next));
      } else {
        dropped[1] = std::exchange(previous, std::move(current));
      }
      current = kp;
    } else {
      // Waits as next for the initiator's first message; the replaced next and previous go.
      dropped[0] = std::exchange(next, kp);
      dropped[1] = std::exchange(previous, nullptr);
    }
    PublishKeypairsLocked();
  }
  dev->SwapIndex(kp->local_index, shared_from_this(), kp);
  for (const KeypairPtr& d : dropped) {
    if (d) dev->DeleteIndex(d->local_index);
  }
  return true;
}

bool Peer::ReceivedWithKeypair(const KeypairPtr& kp) {
  // The caller holds kp, so its address is no other keypair's: unequal means it is not next.
  if (next_addr.load() != kp.get()) return false;
  KeypairPtr dropped;
  {
    MutexLock lock(kp_mu);
    if (!next || next != kp) return false;
    dropped = std::move(previous);
    previous = std::move(current);
    current = std::move(next);
    next = nullptr;
    PublishKeypairsLocked();
  }
  if (dropped) dev->DeleteIndex(dropped->local_index);
  return true;
}

void Peer::ExpireCurrentKeypairs() {
  {
    MutexLock lock(hs_mu);
    if (hs.local_index != 0) dev->DeleteIndex(hs.local_index);
    hs.Clear();
    sent_any_handshake = false;
  }
  MutexLock lock(kp_mu);
  if (current) current->send_nonce.store(dev->timings.reject_after_messages);
  if (next) next->send_nonce.store(dev->timings.reject_after_messages);
}

void Peer::ZeroAndFlushAll() {
  KeypairPtr a, b, c;
  {
    MutexLock lock(hs_mu);
    if (hs.local_index != 0) dev->DeleteIndex(hs.local_index);
    hs.Clear();
  }
  {
    MutexLock lock(kp_mu);
    a = std::move(previous);
    b = std::move(current);
    c = std::move(next);
    previous = current = next = nullptr;
    PublishKeypairsLocked();
  }
  for (const KeypairPtr* kp : {&a, &b, &c}) {
    if (*kp) {
      dev->DeleteIndex((*kp)->local_index);
      crypto::SecureZero((*kp)->send_key);
      crypto::SecureZero((*kp)->receive_key);
      (*kp)->send_nonce.store(~uint64_t{0});
    }
  }
  MutexLock lock(staged_mu);
  staged.clear();
}

Error Peer::SendBuffers(std::span<const std::span<uint8_t>> bufs) {
  const EndpointPtr ep = Endpoint();
  return SendBuffersTo(ep.get(), bufs);
}

Error Peer::SendBuffersTo(const wireguard::Endpoint* ep, std::span<const std::span<uint8_t>> bufs) {
  if (!ep) return Error::New("no known endpoint for peer");
  uint64_t n = 0;
  for (auto b : bufs) n += b.size() - kBindHeadroom;
  // Sends in chunks of the bind's batch size.
  const size_t batch = std::max<size_t>(1, dev->bind->BatchSize());
  for (size_t i = 0; i < bufs.size(); i += batch) {
    if (Error err = dev->bind->Send(bufs.subspan(i, std::min(batch, bufs.size() - i)), *ep,
                                    kBindHeadroom)) {
      return err;
    }
  }
  tx_bytes.fetch_add(n);
  return {};
}

}  // namespace nyx::wireguard
