#pragma once
// The device's insides, shared by device.cpp (packet paths), peer.cpp (handshakes, keypairs
// and timers) and uapi.cpp (configuration text). Not part of the package's interface.
//
// Locks, in the order they may be taken: Impl::ipc_mu (configuration operations, held for a
// whole IpcSet/Up/Down) -> Impl::state_mu (identity, peer map, allowed-IP table) ->
// Peer::hs_mu -> Peer::kp_mu -> Impl::index_mu; Peer::timers_mu, Peer::ep_mu,
// Peer::staged_mu, Impl::caches_mu, Impl::load_mu and Impl::threads_mu are leaves. The receive
// path reads the keypair state it needs and the timers' state through atomics, without kp_mu
// or timers_mu. No lock is held while calling the Tun, the Bind (except
// Open/Close/SetMark/ParseEndpoint under ipc_mu), an Endpoint or a timer's Stop/Reset. What
// each lock guards, and which functions need it held or must not hold it, the annotations say
// (base/thread_annotations.h; a clang build with -Wthread-safety checks them).
//
// The packet threads keep their own copies of what they read for every packet (the allowed-IP
// table, receiver-index entries, a peer's current keypair and endpoint; packet_caches.h).
// Writers move a version number after a change, under the lock that guards it, so in the
// steady state a packet costs a few atomic loads: no lock, and no reference count shared with
// other threads.

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/prefix_table.h"
#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace nyx::wireguard {

struct Peer;
struct SendSlot;

// One direction pair of transport keys.
struct Keypair {
  KeyBytes send_key{};
  KeyBytes receive_key{};
  std::atomic<uint64_t> send_nonce{0};
  ReplayFilter replay;
  MonoTime created;
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  ~Keypair();
};
using KeypairPtr = std::shared_ptr<Keypair>;

// A timer of a peer: armed through the Clock. The packet paths re-arm some timers for every
// batch, mostly to a later time; that only moves `due`, and the Clock's timer, which then fires
// before `due`, is re-armed by its handler for the rest. So the Clock (and its thread) is only
// touched when a timer must fire earlier than it is set to, or is not set.
//
// `pending`, `due`, `set` and `fires` are written under Peer::timers_mu but are atomics, so that
// the packet paths can disarm a timer, ask whether it is pending, and move a set timer later
// without the lock (see Peer::Arm for why that is safe against the handler). The Clock's timer
// itself is Peer::clock_timers, under timers_mu.
struct PeerTimer {
  std::atomic<bool> pending{false};  // the timer's action is wanted at `due`
  std::atomic<int64_t> due{0};
  std::atomic<bool> set{false};  // the Clock's timer is set to fire at `fires`
  std::atomic<int64_t> fires{0};
};

enum class TimerKind : uint8_t {
  kRetransmitHandshake,
  kSendKeepalive,
  kNewHandshake,
  kZeroKeyMaterial,
  kPersistentKeepalive,
};
inline constexpr int kTimerKinds = 5;

struct Peer : std::enable_shared_from_this<Peer> {
  Peer(Device::Impl* d, const NoisePublicKey& key);

  Device::Impl* const dev;
  const NoisePublicKey public_key;
  std::string name;  // for logs
  CookieGenerator cookie_gen;

  Mutex hs_mu;
  Handshake hs NYX_GUARDED_BY(hs_mu);
  MonoTime last_initiation_consumed NYX_GUARDED_BY(hs_mu){};
  MonoTime last_sent_handshake NYX_GUARDED_BY(hs_mu){};
  bool sent_any_handshake NYX_GUARDED_BY(hs_mu) = false;

  Mutex kp_mu;
  KeypairPtr previous NYX_GUARDED_BY(kp_mu);
  KeypairPtr current NYX_GUARDED_BY(kp_mu);
  KeypairPtr next NYX_GUARDED_BY(kp_mu);
  // What the receive path needs to know of the keypairs without kp_mu, written under kp_mu by
  // PublishKeypairsLocked: the address of `next` (compared only, never followed) and the
  // creation time of `current` when this side initiated it (kNoInitiatorKeypair otherwise).
  static constexpr int64_t kNoInitiatorKeypair = INT64_MIN;
  std::atomic<const Keypair*> next_addr{nullptr};
  std::atomic<int64_t> current_initiator_created{kNoInitiatorKeypair};
  std::atomic<uint64_t> kp_version{0};  // moves whenever the keypairs change
  void PublishKeypairsLocked() NYX_REQUIRES(kp_mu);

  Mutex ep_mu;
  EndpointPtr endpoint NYX_GUARDED_BY(ep_mu);
  // Written with `endpoint`: its address (compared only, never followed) and a version.
  std::atomic<const wireguard::Endpoint*> endpoint_addr{nullptr};
  std::atomic<uint64_t> ep_version{0};
  void SetEndpointLocked(const EndpointPtr& ep) NYX_REQUIRES(ep_mu);

  std::atomic<uint16_t> persistent_keepalive{0};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_nano{0};
  std::atomic<bool> sent_last_minute_handshake{false};

  Mutex timers_mu;
  std::atomic<bool> running{false};  // written under timers_mu: timers may be armed
  PeerTimer timers[kTimerKinds];
  std::array<std::shared_ptr<Timer>, kTimerKinds> clock_timers NYX_GUARDED_BY(timers_mu);
  int handshake_attempts NYX_GUARDED_BY(timers_mu) = 0;
  std::atomic<bool> need_another_keepalive{false};

  Mutex staged_mu;
  // Plaintext packets waiting for a session.
  std::deque<std::vector<uint8_t>> staged NYX_GUARDED_BY(staged_mu);

  EndpointPtr Endpoint() NYX_EXCLUDES(ep_mu);
  void SetEndpoint(const EndpointPtr& ep) NYX_EXCLUDES(ep_mu);

  // Timers.
  void Start() NYX_EXCLUDES(hs_mu, timers_mu);
  void Stop() NYX_EXCLUDES(timers_mu);            // stops timers without waiting
  void StopTimersSync() NYX_EXCLUDES(timers_mu);  // waits for running handlers (Close only)
  void Arm(TimerKind k, Duration d) NYX_EXCLUDES(timers_mu);
  void Disarm(TimerKind k);
  bool Pending(TimerKind k);
  void OnTimer(TimerKind k) NYX_EXCLUDES(timers_mu);

  // The timer hooks, each with when it must be called.
  // Before sending a batch that carries data (so that an answer's disarm comes after it).
  void TimersDataSent();
  // After receiving an authenticated transport message that carries data.
  void TimersDataReceived();
  // Before sending any authenticated message (data, keepalive, handshake).
  void TimersAnyAuthenticatedPacketSent();
  // After authenticating any received message (data, keepalive, handshake).
  void TimersAnyAuthenticatedPacketReceived();
  // Before sending a handshake initiation (so that a quick response finds the timer to disarm).
  void TimersHandshakeInitiated();
  // When a session is confirmed: a response consumed, or the first message on `next` received.
  void TimersHandshakeComplete();
  // After a handshake derived a new session, on either side.
  void TimersSessionDerived();
  // With every authenticated message sent or received, before the send or after the check.
  void TimersAnyAuthenticatedPacketTraversal();

  // Handshakes and sessions.
  void SendHandshakeInitiation(bool is_retry) NYX_EXCLUDES(hs_mu, timers_mu);
  void SendKeepalive() NYX_EXCLUDES(staged_mu);
  void SendStagedPackets() NYX_EXCLUDES(staged_mu, kp_mu);
  void StagePacket(std::span<const uint8_t> packet) NYX_EXCLUDES(staged_mu);
  // The protocol's symmetric-session step, for a handshake that just derived its keys (hs_mu
  // held): builds the keypair, rotates the peer's keypairs and re-indexes. The initiator's
  // session becomes current at once (a `next` waiting is kept as previous); the responder's
  // waits as next until the initiator's first transport message confirms it. False when no
  // session could be derived.
  bool BeginSession(MonoTime now) NYX_REQUIRES(hs_mu) NYX_EXCLUDES(kp_mu);
  // Drops every keypair and the handshake in progress, zeroing their keys.
  void ZeroAndFlushAll() NYX_EXCLUDES(hs_mu, kp_mu, staged_mu);
  void ExpireCurrentKeypairs() NYX_EXCLUDES(hs_mu, kp_mu);
  // The keypair to send with, or nullptr when a handshake is needed first.
  KeypairPtr SendKeypair() NYX_EXCLUDES(kp_mu);
  // The same, and the endpoint, through a sending thread's copies (packet_caches.h).
  Keypair* SendKeypair(SendSlot& s);
  const wireguard::Endpoint* Endpoint(SendSlot& s);
  void RefreshKeypair(SendSlot& s) NYX_EXCLUDES(kp_mu);
  void RefreshEndpoint(SendSlot& s) NYX_EXCLUDES(ep_mu);
  bool Usable(const Keypair& kp) const;
  // True when `kp` was the next keypair and has become the current one.
  bool ReceivedWithKeypair(const KeypairPtr& kp) NYX_EXCLUDES(kp_mu);
  void KeepKeyFreshSending(const Keypair* kp);
  void KeepKeyFreshReceiving();
  // Sends messages (bufs[i] from the headroom on) to the peer's endpoint; counts tx bytes.
  Error SendBuffers(std::span<const std::span<uint8_t>> bufs) NYX_EXCLUDES(ep_mu);
  Error SendBuffersTo(const wireguard::Endpoint* ep, std::span<const std::span<uint8_t>> bufs);
};
using PeerPtr = std::shared_ptr<Peer>;

struct IndexEntry {
  PeerPtr peer;
  KeypairPtr keypair;  // null while the index names a handshake in progress
};

using AllowedTable = PrefixTable<PeerPtr>;

struct AllowedCache;
struct IndexCache;
struct PacketCaches;
struct Swept;

struct Device::Impl : std::enable_shared_from_this<Device::Impl> {
  Impl(std::shared_ptr<Tun> t, std::shared_ptr<Bind> b, DeviceOptions o);

  std::shared_ptr<Tun> tun;
  std::shared_ptr<Bind> bind;
  Logger log;
  Clock& clock;
  Timings timings;
  std::atomic<bool> roaming;
  int handshake_load_threshold;
  const bool tun_writer_thread;

  Mutex ipc_mu;
  bool up NYX_GUARDED_BY(ipc_mu) = false;
  uint16_t want_port NYX_GUARDED_BY(ipc_mu) = 0;
  uint32_t fwmark NYX_GUARDED_BY(ipc_mu) = 0;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> is_up{false};
  std::atomic<int> mtu{1420};
  std::map<Prefix, PeerPtr> allowed_master NYX_GUARDED_BY(ipc_mu);
  std::vector<std::weak_ptr<Peer>> removed_peers NYX_GUARDED_BY(ipc_mu);

  mutable SharedMutex state_mu;
  StaticIdentity identity NYX_GUARDED_BY(state_mu);
  std::unordered_map<NoisePublicKey, PeerPtr> peers NYX_GUARDED_BY(state_mu);
  std::shared_ptr<const AllowedTable> allowed NYX_GUARDED_BY(state_mu);
  std::atomic<uint64_t> allowed_version{1};  // moves after `allowed` changes
  void PublishAllowedLocked(std::shared_ptr<const AllowedTable> t) NYX_REQUIRES(state_mu);
  // The table through a packet thread's copy (packet_caches.h).
  const AllowedTable& Allowed(AllowedCache& c) NYX_EXCLUDES(state_mu);
  void RefreshAllowed(AllowedCache& c) NYX_EXCLUDES(state_mu);

  CookieChecker cookie_checker;

  SharedMutex index_mu;
  std::unordered_map<uint32_t, IndexEntry> index_table NYX_GUARDED_BY(index_mu);
  // Moves after an entry is replaced or deleted (not when one is added).
  std::atomic<uint64_t> index_generation{1};

  // The packet threads' copies, for sweeps while their threads wait for packets.
  Mutex caches_mu;
  std::vector<PacketCaches*> caches NYX_GUARDED_BY(caches_mu);
  void RegisterCaches(PacketCaches& c) NYX_EXCLUDES(caches_mu);
  void UnregisterCaches(PacketCaches& c) NYX_EXCLUDES(caches_mu);
  // Drops the copies of entries replaced or deleted, and of keypairs no longer current. By the
  // copies' owner, or by a sweeper while the owner is away.
  void SweepStale(PacketCaches& c, Swept& out);
  // The owner's side of the gate, around a blocking read.
  void LeaveCaches(PacketCaches& c);
  // Sweeps the copies of the threads that are waiting for packets.
  void SweepAwayCaches() NYX_EXCLUDES(caches_mu);

  // Handshake load: messages counted per second of the clock.
  Mutex load_mu;
  MonoTime load_window_start NYX_GUARDED_BY(load_mu){};
  int load_count NYX_GUARDED_BY(load_mu) = 0;
  MonoTime under_load_until NYX_GUARDED_BY(load_mu){};

  Mutex threads_mu;
  struct Thread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Thread> threads NYX_GUARDED_BY(threads_mu);
  std::atomic<bool> closed{false};
  CancelableContext done;

  // Threads and packet paths (device.cpp; the receive path in receive.cpp).
  void Spawn(std::function<void()> f) NYX_EXCLUDES(threads_mu);
  void RoutineReadFromTun();
  void RoutineTunEvents() NYX_EXCLUDES(ipc_mu);
  void RoutineReceive(ReceiveFunc fn);
  bool UnderLoad() NYX_EXCLUDES(load_mu);

  // Index table.
  uint32_t NewIndex(const PeerPtr& peer, const KeypairPtr& kp) NYX_EXCLUDES(index_mu);
  void SwapIndex(uint32_t index, const PeerPtr& peer, const KeypairPtr& kp)
      NYX_EXCLUDES(index_mu);
  void DeleteIndex(uint32_t index) NYX_EXCLUDES(index_mu, caches_mu);
  std::optional<IndexEntry> LookupIndex(uint32_t index) NYX_EXCLUDES(index_mu);
  // Through a receive thread's cache; the entry stays valid until the next call with `c`.
  const IndexEntry* LookupIndex(IndexCache& c, uint32_t index) NYX_EXCLUDES(index_mu);
  const IndexEntry* RefreshIndex(IndexCache& c, uint32_t index) NYX_EXCLUDES(index_mu);

  // Configuration (uapi.cpp).
  Error UpLocked() NYX_REQUIRES(ipc_mu) NYX_EXCLUDES(state_mu);
  void DownLocked() NYX_REQUIRES(ipc_mu) NYX_EXCLUDES(state_mu);
  PeerPtr NewPeerLocked(const NoisePublicKey& key) NYX_REQUIRES(ipc_mu) NYX_EXCLUDES(state_mu);
  void RemovePeerLocked(const PeerPtr& peer) NYX_REQUIRES(ipc_mu) NYX_EXCLUDES(state_mu);
  void RemoveAllPeersLocked() NYX_REQUIRES(ipc_mu) NYX_EXCLUDES(state_mu);
  void SetPrivateKeyLocked(const NoisePrivateKey& key) NYX_REQUIRES(ipc_mu)
      NYX_EXCLUDES(state_mu);
  void RebuildAllowedLocked() NYX_REQUIRES(ipc_mu) NYX_EXCLUDES(state_mu);
  StaticIdentity Identity() const NYX_EXCLUDES(state_mu);
  PeerPtr LookupPeer(const NoisePublicKey& key) const NYX_EXCLUDES(state_mu);
  void CloseImpl() NYX_EXCLUDES(ipc_mu, state_mu, threads_mu, index_mu);
};

// Encrypts the plaintext at buf[kTunReadOffset .. +plen) in place into a transport message at
// buf[kBindHeadroom ...]; returns the size of buf used (headroom included). buf must have room
// for the padding and the tag.
size_t SealTransport(Keypair& kp, uint64_t nonce, std::span<uint8_t> buf, size_t plen, int mtu);

// Room a buffer needs beyond the plaintext for padding and tag.
inline constexpr size_t kSealSlack = kPaddingMultiple + 16;
// A buffer for one packet or datagram: room for the largest message, headroom included.
inline constexpr size_t kPacketBufferSize = kBindHeadroom + kMaxMessageSize + kSealSlack;

// The AEAD nonce of a transport message's counter.
inline std::array<uint8_t, 12> NonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  StoreLE64(n.data() + 4, counter);
  return n;
}

// The destination (dst) or source address of an IP packet; invalid when the packet is too
// short or not IP.
inline Addr PacketAddr(std::span<const uint8_t> p, bool dst) {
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

std::string PeerName(const NoisePublicKey& key);

}  // namespace nyx::wireguard
