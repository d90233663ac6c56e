#pragma once
// Wrapper: the layer between the system's TUN adapter and the WireGuard device. To the device it
// is a TUN device (wireguard::Tun): Read hands it the packets the system sends towards peers,
// Write takes the decrypted packets from peers. On both paths each packet is decoded, its
// addresses translated for masqueraded peers, judged by the packet filter and the engine's
// hooks; a few packets are answered here (echo requests to the service addresses, CVMP pings),
// and the engine can inject packets of its own either way.
//
//   auto w = cvtun::Wrapper::Wrap(logf, std::move(tunDevice), &userMetrics, &bus);
//   w->SetFilter(filter);            // without a filter every packet is dropped
//   w->SetWGConfig(cfg);             // masquerade addresses and jailed peers
//   w->Start();                      // until then the device's reads wait
//   ... wireguard::Device over w ...
//   w->Close();
//
// Buffers. Read results from the adapter land in buffers of kMaxBufferSize bytes with
// PacketStartOffset free bytes in front; the device reads them into its own buffers at its own
// offset, so it never copies to make room for its header. At most one adapter batch is in
// flight: the next adapter read starts once Read has taken the previous batch.
//
// Threads. The wrapper owns two threads (the adapter reader and the event pump); Close joins
// them. Read is called from one thread, Write and the injections from any number. Filters,
// the peer table, the disco key, the activity map, the connection counter and the capture hook
// are swapped whole and read once per packet or batch. The hooks below are set before Start
// and not changed afterwards.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/prefix_table.h"
#include "base/queue.h"
#include "base/time.h"
#include "net/packet/packet.h"
#include "platform/tun.h"
#include "types/key/disco.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/event_type.h"
#include "util/eventbus/publisher.h"
#include "wgengine/filter/filter.h"
#include "wireguard/tun.h"

namespace nyx::cvtun {

// Bytes kept free in front of every packet, for WireGuard's transport header.
inline constexpr size_t PacketStartOffset = 16;
// The largest packet accepted for injection.
inline constexpr size_t MaxPacketSize = 1976;
// The size of each adapter read buffer (room behind the offset: 2000 bytes).
inline constexpr size_t kMaxBufferSize = 2016;
inline constexpr uint32_t kMaxTUNMTU = 1976;
inline constexpr uint32_t kSafeTUNMTU = 1280;
// What WireGuard and the outer UDP/IP headers add: the wire MTU is the TUN MTU plus this.
inline constexpr uint32_t kWGHeaderLen = 80;

// The TUN MTU: CV_DEBUG_MTU (unsigned decimal, at most kMaxTUNMTU) when set, else kSafeTUNMTU.
uint32_t DefaultTUNMTU();

inline constexpr ErrorKind kErrPacketTooBig{"packet too big"};
inline constexpr ErrorKind kErrOffsetTooLarge{"offset larger than buffer length"};
inline constexpr ErrorKind kErrOffsetTooSmall{"offset smaller than PacketStartOffset"};
// Read and Write after Close fail with kErrTunClosed, the closed error of every TUN device.
using nyx::kErrTunClosed;

// A peer told us its disco key inside the tunnel.
struct DiscoKeyAdvertisement {
  Addr Src;
  key::DiscoPublic Key;
};
NYX_EVENT_TYPE(DiscoKeyAdvertisement, "cvtun.DiscoKeyAdvertisement");

// The peer settings the wrapper needs from a WireGuard configuration: SetWGConfig takes any
// configuration record with these fields (Addresses; Peers with AllowedIPs, V4MasqAddr,
// V6MasqAddr, IsJailed).
struct PeerSettings {
  std::vector<Prefix> AllowedIPs;
  std::optional<Addr> V4MasqAddr;
  std::optional<Addr> V6MasqAddr;
  bool IsJailed = false;
};

// What the wrapper knows of one peer, found by its allowed prefixes.
struct PeerConfig {
  std::optional<Addr> dstMasqAddr4;  // this node's source address towards the peer
  std::optional<Addr> dstMasqAddr6;
  bool jailed = false;

  // "{dstMasqAddr4: 100.64.0.9, dstMasqAddr6: invalid IP, jailed: false}"
  std::string String() const;
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// The table built by SetWGConfig.
struct PeerConfigTable {
  std::optional<Addr> nativeAddr4;  // this node's own mesh addresses
  std::optional<Addr> nativeAddr6;
  PrefixTable<PeerConfig> byIP;
  std::map<Addr, int> masqAddrCounts;

  const PeerConfig* Lookup(const Addr& a) const { return byIP.Lookup(a); }
  std::string String() const;
  bool Equal(const PeerConfigTable& o) const;
};

// A shared value replaced whole and read by many threads. The lock is held only to copy the
// pointer (std::atomic<std::shared_ptr> would do, but the thread sanitizer cannot see its
// internal lock).
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<const T> Load() const NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return v_;
  }
  void Store(std::shared_ptr<const T> v) NYX_EXCLUDES(mu_) { Exchange(std::move(v)); }
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> v) NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::swap(v, v_);
    return v;  // the old value is released outside the lock
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const T> v_ NYX_GUARDED_BY(mu_);
};

class Wrapper;
using FilterFunc = std::function<filter::Response(packet::Parsed&, Wrapper&)>;

class Wrapper final : public wireguard::Tun {
 public:
  struct Counters;

  // Wraps the adapter and starts the wrapper's two threads. userMetrics (the dropped-packet
  // totals by reason) and bus (disco key advertisements) may be null.
  static std::shared_ptr<Wrapper> Wrap(Logf logf, std::unique_ptr<platform::TunDevice> dev,
                                       metrics::Registry* userMetrics, eventbus::Bus* bus);
  ~Wrapper() override;  // closes

  // Opens the gate: the device's reads flow.
  void Start();

  // --- wireguard::Tun ---
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  size_t BatchSize() const override;
  Result<int> MTU() const override;
  Result<std::string> Name() const override;
  // Events other than up and down (an MTU change, say); closed when the wrapper closes.
  UnboundedQueue<uint32_t>& Events() override { return eventsOther_; }
  // Once: wakes a blocked Read, closes the adapter and joins the threads. Returns the
  // adapter's close error.
  Error Close() override;

  // Up and down events, for the engine.
  UnboundedQueue<uint32_t>& EventsUpDown() { return eventsUpDown_; }
  platform::TunDevice& Unwrap() { return *tdev_; }

  // --- filters ---
  void SetFilter(std::shared_ptr<const filter::Filter> f) { filter_.Store(std::move(f)); }
  std::shared_ptr<const filter::Filter> GetFilter() const { return filter_.Load(); }
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) { jailedFilter_.Store(std::move(f)); }
  std::shared_ptr<const filter::Filter> GetJailedFilter() const { return jailedFilter_.Load(); }

  // Rebuilds the peer table from a WireGuard configuration (see PeerSettings).
  template <class Config>
  void SetWGConfig(const Config& cfg) {
    std::vector<PeerSettings> peers;
    peers.reserve(cfg.Peers.size());
    for (const auto& p : cfg.Peers) {
      peers.push_back({p.AllowedIPs, p.V4MasqAddr, p.V6MasqAddr, p.IsJailed});
    }
    SetPeerSettings(cfg.Addresses, peers);
  }
  void SetPeerSettings(const std::vector<Prefix>& addresses, const std::vector<PeerSettings>& peers);
  std::shared_ptr<const PeerConfigTable> PeerTable() const { return peerConfig_.Load(); }

  void SetDiscoKey(const key::DiscoPublic& k);
  // For every outbound packet to one of these addresses, its function is called.
  void SetDestIPActivityFuncs(std::map<Addr, std::function<void()>> m);
  // The flow-log counter: (protocol, source, destination, packets, bytes, received).
  using ConnCounter =
      std::function<void(packet::Proto, AddrPort, AddrPort, size_t, size_t, bool)>;
  void SetConnectionCounter(ConnCounter f);
  void InstallCaptureHook(packet::CaptureCallback cb);

  // Time since the last packet either way.
  Duration IdleDuration() const;

  // --- injection ---
  // Writes the packet buf[offset:] to the adapter. buf holds at most MaxPacketSize bytes;
  // offset lies between PacketStartOffset and the buffer's length.
  Error InjectInboundDirect(std::span<uint8_t> buf, size_t offset);
  // Copies the packet behind PacketStartOffset free bytes and injects it; empty: nothing.
  Error InjectInboundCopy(std::span<const uint8_t> pkt);
  // Queues the packet towards WireGuard, past the filter and the hooks; empty: nothing. After
  // Close it is dropped.
  Error InjectOutbound(std::span<const uint8_t> pkt);

  // --- hooks, set before Start ---
  FilterFunc PreFilterPacketInboundFromWireGuard;
  FilterFunc PostFilterPacketInboundFromWireGuard;
  FilterFunc PreFilterPacketOutboundToWireGuardNetstackIntercept;
  FilterFunc PreFilterPacketOutboundToWireGuardEngineIntercept;
  FilterFunc PostFilterPacketOutboundToWireGuard;
  std::function<void(const packet::CVMPPongReply&)> OnCVMPPongReceived;
  // True when it consumed the packet.
  std::function<bool(const packet::Parsed&)> OnICMPEchoResponseReceived;
  // The peer API port of a local address.
  std::function<std::optional<uint16_t>(const Addr&)> PeerAPIPort;
  bool disableFilter = false;
  bool disableCVMPRejected = false;

  // Process-wide counters by name ("cvtun_in_from_wg", ...).
  static const Counters& counters();

 private:
  struct ReadResult {
    Error err;
    size_t count = 0;                 // adapter packets in buffers_ (sizes in sizes_)
    std::vector<uint8_t> injected;    // or one injected packet
    bool isInjected = false;
  };
  class RateLimitedLog;
  // What one batch is judged by, loaded once per batch rather than once per packet.
  struct Snapshot {
    std::shared_ptr<const PeerConfigTable> pc;
    std::shared_ptr<const filter::Filter> filter;
    std::shared_ptr<const filter::Filter> jailedFilter;
    std::shared_ptr<const packet::CaptureCallback> capture;
  };
  Snapshot snapshot() const;

  Wrapper(Logf logf, std::unique_ptr<platform::TunDevice> dev, metrics::Registry* userMetrics,
          eventbus::Bus* bus);
  void pollVector();
  void pumpEvents();
  void noteActivity();
  // Copies one packet for WireGuard; false (counted as dropped) when it does not fit.
  bool copyOut(std::span<const uint8_t> pkt, std::span<uint8_t> buf, size_t offset, size_t* size);
  filter::Response filterPacketOutboundToWireGuard(packet::Parsed& p, const Snapshot& s);
  filter::Response filterPacketInboundFromWireGuard(packet::Parsed& p, const Snapshot& s);
  // Writes one packet of the wrapper's own to the adapter.
  Error writeInjected(std::span<uint8_t> buf, size_t offset);
  bool isSelfDisco(const packet::Parsed& p) const;
  void injectOutboundPong(const packet::Parsed& p, const packet::CVMPPing& ping);
  void snat(packet::Parsed& p, const PeerConfigTable* pc);
  void dnat(packet::Parsed& p, const PeerConfigTable* pc);

  const Logf logf_;
  std::unique_ptr<RateLimitedLog> limitedLogf_;
  const std::unique_ptr<platform::TunDevice> tdev_;

  Mutex startMu_;
  CondVar startCv_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> lastActivity_{0};

  SharedSlot<std::map<Addr, std::function<void()>>> destIPActivity_;
  SharedSlot<key::DiscoPublic> discoKey_;
  SharedSlot<PeerConfigTable> peerConfig_;
  SharedSlot<ConnCounter> connCounter_;
  SharedSlot<packet::CaptureCallback> captureHook_;
  SharedSlot<filter::Filter> filter_;
  SharedSlot<filter::Filter> jailedFilter_;
  filter::RunFlags filterFlags_ = filter::LogDrops | filter::LogAccepts;

  // The adapter read buffers, each kMaxBufferSize bytes, and the sizes of the last batch.
  // pollVector fills them while it holds the token; Read uses them after taking the result.
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<std::span<uint8_t>> bufferSpans_;
  std::vector<size_t> sizes_;
  Error pendingReadErr_;  // Read's own: an adapter error read together with packets
  BoundedQueue<int> bufferConsumed_{1};
  BoundedQueue<ReadResult> vectorOutbound_{1};
  UnboundedQueue<uint32_t> eventsUpDown_;
  UnboundedQueue<uint32_t> eventsOther_;

  metrics::CounterFamily* inDropped_ = nullptr;   // user metrics by reason; may be null
  metrics::CounterFamily* outDropped_ = nullptr;
  eventbus::Client eventClient_;
  eventbus::Publisher<DiscoKeyAdvertisement> discoKeyAdvertisementPub_;

  Mutex closeMu_;
  bool closed_ NYX_GUARDED_BY(closeMu_) = false;
  Error closeErr_ NYX_GUARDED_BY(closeMu_);
  std::thread pollThread_;
  std::thread pumpThread_;
};

struct Wrapper::Counters {
  metrics::Counter& inFromWG;
  metrics::Counter& inFromWGDrop;
  metrics::Counter& inFromWGDropFilter;
  metrics::Counter& inFromWGDropSelfDisco;
  metrics::Counter& outToWG;
  metrics::Counter& outToWGDrop;
  metrics::Counter& outToWGDropFilter;
  metrics::Counter& outToWGDropSelfDisco;
};

}  // namespace nyx::cvtun
