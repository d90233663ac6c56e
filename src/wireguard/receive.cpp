// The receive path: one thread per receive function of the bind. Each datagram of a batch goes
// to the handler of its message kind (transport data, handshake initiation, handshake response,
// cookie reply); what the batch authenticated and decrypted is passed on after it, outside
// every lock: endpoints learned by roaming, the endpoints' callbacks, and the packets for the
// Tun.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/secure_mem.h"
#include "wireguard/device_impl.h"
#include "wireguard/packet_caches.h"
#include "wireguard/tun_writer.h"

namespace nyx::wireguard {
namespace {

// Receive functions of binds with smaller batches write to the Tun through a writer thread.
constexpr size_t kWriterThreadBelowBatch = 8;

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
// that fits in p.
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

// One receive function's thread: its buffers and copies, and what the batch in hand has
// produced so far.
class Receiver {
 public:
  Receiver(Device::Impl& d, ReceiveFunc fn);
  // Receives and handles batches until the receive function fails (the bind closed).
  void Run();

 private:
  // The handlers, one per message kind. msg is datagram i of the batch; ep its endpoint.
  void HandleTransport(size_t i, std::span<uint8_t> msg, const EndpointPtr& ep);
  void HandleInitiation(std::span<const uint8_t> msg, const EndpointPtr& ep);
  void HandleResponse(std::span<const uint8_t> msg, const EndpointPtr& ep);
  void HandleCookieReply(std::span<const uint8_t> msg);
  // Whether a handshake message may go on to its handler: its mac1 is right and, under load,
  // its mac2 too (otherwise a cookie reply is sent instead).
  bool AdmitHandshake(std::span<const uint8_t> msg, const Endpoint& ep);
  // After a batch: roaming and the endpoints' callbacks, then the packets for the Tun.
  void FinishBatch();
  void WriteError(const Error& err);

  Device::Impl& d_;
  const ReceiveFunc fn_;
  const size_t batch_;
  // Decrypted packets go to the Tun through a writer thread of this receive function, which
  // owns the buffers (or, without one, straight from here); storage_[i] is the one datagram i
  // is received into.
  std::optional<TunWriter> writer_;
  std::vector<std::unique_ptr<uint8_t[]>> own_;  // without a writer thread
  std::vector<uint8_t*> storage_;
  std::vector<std::span<uint8_t>> inline_writes_;
  std::vector<std::span<uint8_t>> bufs_;
  std::vector<size_t> sizes_;
  std::vector<EndpointPtr> eps_;

  // The batch in hand: the allowed-IP table (read at its first data packet), the packets for
  // the Tun (index into storage_ and the packet's end), and the peers it authenticated
  // messages of, with the endpoints they came from.
  const AllowedTable* table_ = nullptr;
  std::vector<std::pair<size_t, size_t>> to_tun_;
  struct Authed {
    PeerPtr peer;
    EndpointPtr ep;
  };
  std::vector<Authed> authed_;

  uint8_t reply_[kBindHeadroom + kMessageCookieReplySize];
  PacketCaches caches_;
};

Receiver::Receiver(Device::Impl& d, ReceiveFunc fn)
    : d_(d),
      fn_(std::move(fn)),
      batch_(std::max<size_t>(1, d.bind->BatchSize())),
      storage_(batch_),
      bufs_(batch_),
      sizes_(batch_),
      eps_(batch_) {
  // A bind that hands over batches gives the Tun batches to join by itself; one that returns a
  // datagram or a few per call gets them through the writer thread.
  if (d_.tun_writer_thread && batch_ < kWriterThreadBelowBatch) {
    writer_.emplace(*d_.tun, batch_, kPacketBufferSize, kMessageTransportOffsetContent,
                    [this](const Error& err) { WriteError(err); });
    for (auto& b : storage_) b = writer_->Take();
  } else {
    for (auto& b : storage_) b = own_.emplace_back(new uint8_t[kPacketBufferSize]).get();
  }
  to_tun_.reserve(batch_);
  authed_.reserve(batch_);
}

void Receiver::WriteError(const Error& err) {
  if (!d_.closed.load()) d_.log.error("Failed to write packets to TUN device: %v", err);
}

void Receiver::Run() {
  const CachesRegistration registration(d_, caches_);
  for (;;) {
    for (size_t i = 0; i < batch_; ++i) bufs_[i] = std::span<uint8_t>(storage_[i], kMaxMessageSize);
    d_.LeaveCaches(caches_);
    Result<size_t> n = fn_(bufs_, sizes_, eps_);
    caches_.gate.Return();
    if (!n.ok()) {
      if (!d_.closed.load() && !Is(n.error(), kErrBindClosed)) {
        d_.log.verbose("Receive function exiting: %v", n.error());
      }
      return;
    }
    const crypto::KeyReuseScope keys;  // the batch's sessions' keys, wiped after it
    table_ = nullptr;
    to_tun_.clear();
    authed_.clear();
    const size_t count = std::min(*n, batch_);
    for (size_t i = 0; i < count; ++i) {
      const size_t size = std::min(sizes_[i], kMaxMessageSize);
      const EndpointPtr& ep = eps_[i];
      if (size < 4 || !ep) continue;
      const std::span<uint8_t> msg(storage_[i], size);
      switch (MessageType(msg)) {
        case kMessageTransportType:
          if (size >= kMessageTransportSize) HandleTransport(i, msg, ep);
          break;
        case kMessageInitiationType:
          if (size == kMessageInitiationSize && AdmitHandshake(msg, *ep)) HandleInitiation(msg, ep);
          break;
        case kMessageResponseType:
          if (size == kMessageResponseSize && AdmitHandshake(msg, *ep)) HandleResponse(msg, ep);
          break;
        case kMessageCookieReplyType:
          if (size == kMessageCookieReplySize) HandleCookieReply(msg);
          break;
      }
    }
    FinishBatch();
  }
}

void Receiver::HandleTransport(size_t i, std::span<uint8_t> msg, const EndpointPtr& ep) {
  const uint32_t receiver = LoadLE32(msg.data() + kMessageTransportOffsetReceiver);
  const uint64_t counter = LoadLE64(msg.data() + kMessageTransportOffsetCounter);
  const IndexEntry* e = d_.LookupIndex(caches_.index, receiver);
  if (!e || !e->keypair) return;
  Keypair& kp = *e->keypair;
  if (d_.clock.Now() - kp.created >= d_.timings.reject_after_time) return;
  const size_t clen = msg.size() - kMessageTransportOffsetContent;
  uint8_t* content = msg.data() + kMessageTransportOffsetContent;
  if (!crypto::ChaCha20Poly1305Open(std::span<uint8_t>(content, clen - 16), kp.receive_key,
                                    NonceOf(counter), std::span<const uint8_t>(content, clen))) {
    return;
  }
  if (!kp.replay.ValidateCounter(counter, d_.timings.reject_after_messages)) return;
  const PeerPtr& peer = e->peer;
  if (peer->ReceivedWithKeypair(e->keypair)) {
    peer->TimersHandshakeComplete();
    peer->SendStagedPackets();
  }
  peer->KeepKeyFreshReceiving();
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->rx_bytes.fetch_add(msg.size());
  // Consecutive packets of one peer from one endpoint are reported once.
  if (authed_.empty() || authed_.back().peer != peer || authed_.back().ep != ep) {
    authed_.push_back({peer, ep});
  }
  const size_t plen = clen - 16;
  if (plen == 0) return;  // a keepalive
  peer->TimersDataReceived();
  const std::span<const uint8_t> plain(content, plen);
  const size_t len = ClaimedLength(plain);
  if (len == 0) return;
  const Addr src = PacketAddr(plain, false);
  if (!table_) table_ = &d_.Allowed(caches_.allowed);
  const PeerPtr* owner = table_->Lookup(src);
  if (owner == nullptr || *owner != peer) {
    d_.log.verbose("%s - IPv%d packet with disallowed source address %s", peer->name,
                   src.Is4() ? 4 : 6, src.String());
    return;
  }
  to_tun_.emplace_back(i, kMessageTransportOffsetContent + len);
}

bool Receiver::AdmitHandshake(std::span<const uint8_t> msg, const Endpoint& ep) {
  if (!d_.cookie_checker.CheckMAC1(msg)) {
    d_.log.verbose("Received invalid handshake message from %s", ep.DstToString());
    return false;
  }
  if (!d_.UnderLoad()) return true;
  const std::vector<uint8_t> src = ep.DstToBytes();
  if (d_.cookie_checker.CheckMAC2(msg, src)) return true;
  d_.cookie_checker.CreateReply(
      msg, LoadLE32(msg.data() + 4), src,
      std::span<uint8_t, kMessageCookieReplySize>(reply_ + kBindHeadroom, kMessageCookieReplySize));
  const std::span<uint8_t> one[] = {std::span<uint8_t>(reply_, sizeof reply_)};
  if (Error err = d_.bind->Send(one, ep, kBindHeadroom)) {
    d_.log.verbose("Failed to send cookie reply: %v", err);
  }
  return false;
}

void Receiver::HandleInitiation(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  const StaticIdentity id = d_.Identity();
  PeerPtr peer;
  Result<ConsumedInitiation> c = ConsumeInitiation(
      id, std::span<const uint8_t, kMessageInitiationSize>(msg.data(), msg.size()),
      [&](const NoisePublicKey& remote, KeyBytes& ss) {
        peer = d_.LookupPeer(remote);
        if (!peer) return false;
        MutexLock lock(peer->hs_mu);
        ss = peer->hs.precomputed_static_static;
        return !crypto::ConstantTimeIsZero(ss);
      });
  if (!c.ok()) {
    d_.log.verbose("Received invalid initiation message from %s", ep->DstToString());
    return;
  }
  uint8_t out[kBindHeadroom + kMessageResponseSize];
  std::span<uint8_t, kMessageResponseSize> resp(out + kBindHeadroom, kMessageResponseSize);
  {
    MutexLock lock(peer->hs_mu);
    const MonoTime now = d_.clock.Now();
    if (!Tai64nAfter(c->timestamp, peer->hs.last_timestamp)) {
      d_.log.verbose("%s - Initiation replayed (timestamp not newer)", peer->name);
      return;
    }
    if (!peer->last_initiation_consumed.IsZero() &&
        now - peer->last_initiation_consumed < d_.timings.handshake_initiation_rate) {
      d_.log.verbose("%s - Initiation flood, dropped", peer->name);
      return;
    }
    if (peer->hs.local_index != 0) d_.DeleteIndex(peer->hs.local_index);
    AcceptInitiation(peer->hs, *c);
    peer->last_initiation_consumed = now;
    const uint32_t idx = d_.NewIndex(peer, nullptr);
    if (Error err = CreateResponse(peer->hs, idx, resp)) {
      d_.DeleteIndex(idx);
      peer->hs.Clear();
      d_.log.error("%s - Failed to create response message: %v", peer->name, err);
      return;
    }
    if (!peer->BeginSession(now)) {
      d_.DeleteIndex(idx);
      return;
    }
  }
  d_.log.verbose("%s - Received handshake initiation", peer->name);
  peer->rx_bytes.fetch_add(msg.size());
  if (d_.roaming.load() || !peer->Endpoint()) peer->SetEndpoint(ep);
  ep->InitiationMessagePublicKey(peer->public_key);
  ep->FromPeer(peer->public_key);
  peer->cookie_gen.AddMacs(resp);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->TimersSessionDerived();
  d_.log.verbose("%s - Sending handshake response", peer->name);
  peer->TimersAnyAuthenticatedPacketSent();
  const std::span<uint8_t> one[] = {std::span<uint8_t>(out, sizeof out)};
  if (Error err = peer->SendBuffers(one)) {
    d_.log.error("%s - Failed to send handshake response: %v", peer->name, err);
  }
}

void Receiver::HandleResponse(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  const uint32_t receiver = LoadLE32(msg.data() + 8);
  std::optional<IndexEntry> e = d_.LookupIndex(receiver);
  if (!e || e->keypair) return;
  const PeerPtr peer = e->peer;
  const StaticIdentity id = d_.Identity();
  {
    MutexLock lock(peer->hs_mu);
    if (peer->hs.state != HandshakeState::kInitiationCreated || peer->hs.local_index != receiver) {
      return;
    }
    if (ConsumeResponse(peer->hs, id,
                        std::span<const uint8_t, kMessageResponseSize>(msg.data(), msg.size()))) {
      d_.log.verbose("Received invalid response message from %s", ep->DstToString());
      return;
    }
    if (!peer->BeginSession(d_.clock.Now())) return;
  }
  d_.log.verbose("%s - Received handshake response", peer->name);
  peer->rx_bytes.fetch_add(msg.size());
  if (d_.roaming.load() || !peer->Endpoint()) peer->SetEndpoint(ep);
  ep->FromPeer(peer->public_key);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  peer->SendKeepalive();
}

void Receiver::HandleCookieReply(std::span<const uint8_t> msg) {
  std::optional<IndexEntry> e = d_.LookupIndex(LoadLE32(msg.data() + 4));
  if (!e) return;
  if (e->peer->cookie_gen.ConsumeReply(
          std::span<const uint8_t, kMessageCookieReplySize>(msg.data(), msg.size()))) {
    d_.log.verbose("%s - Received cookie reply", e->peer->name);
  }
}

void Receiver::FinishBatch() {
  for (const auto& [peer, ep] : authed_) {
    // The endpoint's address is only compared: `ep` is alive, so an equal address is the
    // peer's endpoint itself.
    if (d_.roaming.load() && peer->endpoint_addr.load(std::memory_order_acquire) != ep.get()) {
      MutexLock lock(peer->ep_mu);
      if (peer->endpoint != ep) peer->SetEndpointLocked(ep);
    }
    ep->FromPeer(peer->public_key);
  }
  authed_.clear();
  for (auto& ep : eps_) ep.reset();
  if (to_tun_.empty()) return;
  // Packets that no write joins (all but TCP data: acknowledgements, other protocols) are
  // written here while the writer is idle, which spares waking it for each.
  bool write_here = !writer_;
  if (writer_ && writer_->Idle()) {
    write_here = std::none_of(to_tun_.begin(), to_tun_.end(), [&](const auto& e) {
      return CarriesTcpData(std::span<const uint8_t>(storage_[e.first], e.second)
                                .subspan(kMessageTransportOffsetContent));
    });
  }
  if (!write_here) {
    for (const auto& [i, end] : to_tun_) {
      writer_->Put(storage_[i], end);
      storage_[i] = writer_->Take();
    }
    return;
  }
  inline_writes_.clear();
  for (const auto& [i, end] : to_tun_) inline_writes_.emplace_back(storage_[i], end);
  Result<size_t> w = d_.tun->Write(inline_writes_, kMessageTransportOffsetContent);
  if (!w.ok() && !Is(w.error(), kErrTunClosed)) WriteError(w.error());
}

}  // namespace

void Device::Impl::RoutineReceive(ReceiveFunc fn) { Receiver(*this, std::move(fn)).Run(); }

}  // namespace nyx::wireguard
