#pragma once
// The device's insides, shared by device.cpp (packet paths), peer.cpp (handshakes, keypairs
// and timers) and uapi.cpp (configuration text). Not part of the package's interface.
//
// Locks, in the order they may be taken: Impl::ipc_mu (configuration operations, held for a
// whole IpcSet/Up/Down) -> Impl::state_mu (identity, peer map, allowed-IP table) ->
// Peer::hs_mu -> Peer::kp_mu -> Impl::index_mu; Peer::timers_mu, Peer::ep_mu and
// Peer::staged_mu are leaves. The receive path reads the keypair state it needs and the
// timers' state through atomics, without kp_mu or timers_mu. No lock is held while calling the
// Tun, the Bind (except Open/Close/SetMark/ParseEndpoint under ipc_mu), an Endpoint or a
// timer's Stop/Reset.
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
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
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
// without the lock (see Peer::Arm for why that is safe against the handler).
struct PeerTimer {
  std::shared_ptr<Timer> timer;  // guarded by timers_mu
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

  std::mutex hs_mu;
  Handshake hs;                         // guarded by hs_mu
  MonoTime last_initiation_consumed{};  // guarded by hs_mu
  MonoTime last_sent_handshake{};       // guarded by hs_mu
  bool sent_any_handshake = false;      // guarded by hs_mu

  std::mutex kp_mu;
  KeypairPtr previous, current, next;  // guarded by kp_mu
  // What the receive path needs to know of the keypairs without kp_mu, written under kp_mu by
  // PublishKeypairsLocked: the address of `next` (compared only, never followed) and the
  // creation time of `current` when this side initiated it (kNoInitiatorKeypair otherwise).
  static constexpr int64_t kNoInitiatorKeypair = INT64_MIN;
  std::atomic<const Keypair*> next_addr{nullptr};
  std::atomic<int64_t> current_initiator_created{kNoInitiatorKeypair};
  std::atomic<uint64_t> kp_version{0};  // moves whenever the keypairs change
  void PublishKeypairsLocked();

  std::mutex ep_mu;
  EndpointPtr endpoint;  // guarded by ep_mu
  // Written with `endpoint`: its address (compared only, never followed) and a version.
  std::atomic<const wireguard::Endpoint*> endpoint_addr{nullptr};
  std::atomic<uint64_t> ep_version{0};
  void SetEndpointLocked(const EndpointPtr& ep);

  std::atomic<uint16_t> persistent_keepalive{0};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_nano{0};
  std::atomic<bool> sent_last_minute_handshake{false};

  std::mutex timers_mu;
  std::atomic<bool> running{false};  // written under timers_mu: timers may be armed
  PeerTimer timers[kTimerKinds];
  int handshake_attempts = 0;  // guarded by timers_mu
  std::atomic<bool> need_another_keepalive{false};

  std::mutex staged_mu;
  std::deque<std::vector<uint8_t>> staged;  // plaintext packets waiting for a session

  EndpointPtr Endpoint();
  void SetEndpoint(const EndpointPtr& ep);

  // Timers.
  void Start();
  void Stop();              // stops timers without waiting
  void StopTimersSync();    // waits for running handlers (Close only)
  void Arm(TimerKind k, Duration d);
  void Disarm(TimerKind k);
  bool Pending(TimerKind k);
  void OnTimer(TimerKind k);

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
  void SendHandshakeInitiation(bool is_retry);
  void SendKeepalive();
  void SendStagedPackets();
  void StagePacket(std::span<const uint8_t> packet);
  // The protocol's symmetric-session step, for a handshake that just derived its keys (hs_mu
  // held): builds the keypair, rotates the peer's keypairs and re-indexes. The initiator's
  // session becomes current at once (a `next` waiting is kept as previous); the responder's
  // waits as next until the initiator's first transport message confirms it. False when no
  // session could be derived.
  bool BeginSession(MonoTime now);
  // Drops every keypair and the handshake in progress, zeroing their keys.
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();
  // The keypair to send with, or nullptr when a handshake is needed first.
  KeypairPtr SendKeypair();
  // The same, and the endpoint, through a sending thread's copies (packet_caches.h).
  Keypair* SendKeypair(SendSlot& s);
  const wireguard::Endpoint* Endpoint(SendSlot& s);
  void RefreshKeypair(SendSlot& s);
  void RefreshEndpoint(SendSlot& s);
  bool Usable(const Keypair& kp) const;
  // True when `kp` was the next keypair and has become the current one.
  bool ReceivedWithKeypair(const KeypairPtr& kp);
  void KeepKeyFreshSending(const Keypair* kp);
  void KeepKeyFreshReceiving();
  // Sends messages (bufs[i] from the headroom on) to the peer's endpoint; counts tx bytes.
  Error SendBuffers(std::span<const std::span<uint8_t>> bufs);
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

  std::mutex ipc_mu;
  bool up = false;             // guarded by ipc_mu
  uint16_t want_port = 0;      // guarded by ipc_mu
  uint32_t fwmark = 0;         // guarded by ipc_mu
  std::atomic<uint16_t> port{0};
  std::atomic<bool> is_up{false};
  std::atomic<int> mtu{1420};
  std::map<Prefix, PeerPtr> allowed_master;  // guarded by ipc_mu
  std::vector<std::weak_ptr<Peer>> removed_peers;  // guarded by ipc_mu

  mutable std::shared_mutex state_mu;
  StaticIdentity identity;                              // guarded by state_mu
  std::unordered_map<NoisePublicKey, PeerPtr> peers;    // guarded by state_mu
  std::shared_ptr<const AllowedTable> allowed;          // guarded by state_mu
  std::atomic<uint64_t> allowed_version{1};             // moves after `allowed` changes
  void PublishAllowedLocked(std::shared_ptr<const AllowedTable> t);  // state_mu held
  // The table through a packet thread's copy (packet_caches.h).
  const AllowedTable& Allowed(AllowedCache& c);
  void RefreshAllowed(AllowedCache& c);

  CookieChecker cookie_checker;

  std::shared_mutex index_mu;
  std::unordered_map<uint32_t, IndexEntry> index_table;  // guarded by index_mu
  // Moves after an entry is replaced or deleted (not when one is added).
  std::atomic<uint64_t> index_generation{1};

  // The packet threads' copies, for sweeps while their threads wait for packets.
  std::mutex caches_mu;
  std::vector<PacketCaches*> caches;  // guarded by caches_mu
  void RegisterCaches(PacketCaches& c);
  void UnregisterCaches(PacketCaches& c);
  // Drops the copies of entries replaced or deleted, and of keypairs no longer current.
  void SweepStale(PacketCaches& c, Swept& out);
  // The owner's side of the gate, around a blocking read.
  void LeaveCaches(PacketCaches& c);
  // Sweeps the copies of the threads that are waiting for packets.
  void SweepAwayCaches();

  // Handshake load: messages counted per second of the clock.
  std::mutex load_mu;
  MonoTime load_window_start{};
  int load_count = 0;
  MonoTime under_load_until{};

  std::mutex threads_mu;
  struct Thread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Thread> threads;  // guarded by threads_mu
  std::atomic<bool> closed{false};
  CancelableContext done;

  // Threads and packet paths (device.cpp; the receive path in receive.cpp).
  void Spawn(std::function<void()> f);
  void RoutineReadFromTun();
  void RoutineTunEvents();
  void RoutineReceive(ReceiveFunc fn);
  bool UnderLoad();

  // Index table.
  uint32_t NewIndex(const PeerPtr& peer, const KeypairPtr& kp);
  void SwapIndex(uint32_t index, const PeerPtr& peer, const KeypairPtr& kp);
  void DeleteIndex(uint32_t index);
  std::optional<IndexEntry> LookupIndex(uint32_t index);
  // Through a receive thread's cache; the entry stays valid until the next call with `c`.
  const IndexEntry* LookupIndex(IndexCache& c, uint32_t index);
  const IndexEntry* RefreshIndex(IndexCache& c, uint32_t index);

  // Configuration (uapi.cpp; ipc_mu held).
  Error UpLocked();
  void DownLocked();
  PeerPtr NewPeerLocked(const NoisePublicKey& key);
  void RemovePeerLocked(const PeerPtr& peer);
  void RemoveAllPeersLocked();
  void SetPrivateKeyLocked(const NoisePrivateKey& key);
  void RebuildAllowedLocked();
  StaticIdentity Identity() const;
  PeerPtr LookupPeer(const NoisePublicKey& key) const;
  void CloseImpl();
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
