// The configuration text (get and set) and the configuration operations behind it.

#include <charconv>
#include <string>
#include <vector>

#include "base/crypto/secure_mem.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "wireguard/device_impl.h"

namespace nyx::wireguard {
namespace {

// Linux errno values, which the text protocol answers with on every system.
constexpr int kEIO = 5;
constexpr int kEINVAL = 22;
constexpr int kEPROTO = 71;
constexpr int kEADDRINUSE = 98;

// Each kind maps to one errno in IpcErrno; an error of any other kind answers EIO.
constexpr ErrorKind kErrIpcInvalid{"invalid configuration"};
constexpr ErrorKind kErrIpcIO{"configuration I/O error"};
constexpr ErrorKind kErrIpcProtocol{"configuration protocol error"};
constexpr ErrorKind kErrIpcPortInUse{"listen port unavailable"};

Error Invalid(std::string text) { return Error::Of(kErrIpcInvalid, std::move(text)); }

// Accepts only the whole string as decimal digits that fit in T: from_chars rejects signs, spaces
// and out-of-range values, and the end check rejects trailing bytes, so "65536" for uint16_t or
// "80x" fail and out is left unchanged.
template <class T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

// One peer's part of a set request; optional fields and flags record only what the text named, so
// anything unnamed leaves the peer as it is.
struct PeerOp {
  NoisePublicKey key;
  bool ignore = false;  // this device's own key
  bool remove = false;
  bool update_only = false;
  std::optional<NoisePresharedKey> psk;
  EndpointPtr endpoint;
  std::optional<uint16_t> keepalive;
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;
};

// The whole parsed request, built before any of it is applied.
struct SetOps {
  std::optional<NoisePrivateKey> private_key;
  std::optional<uint16_t> port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerOp> peers;
};

}  // namespace

// Checked in this order, so an error carrying several kinds answers with the first match; a
// non-error gives 0.
int IpcErrno(const Error& err) {
  if (!err) return 0;
  if (Is(err, kErrIpcPortInUse)) return kEADDRINUSE;
  if (Is(err, kErrIpcProtocol)) return kEPROTO;
  if (Is(err, kErrIpcInvalid)) return kEINVAL;
  return kEIO;
}

// ---- configuration operations (ipc_mu held) ----

Error Device::Impl::UpLocked() {
  if (up) return {};
  // An MTU error is ignored and the stored value kept.
  if (Result<int> m = tun->MTU(); m.ok()) mtu.store(*m);
  Result<BindOpenResult> r = bind->Open(want_port);
  if (!r.ok()) return Errorf("unable to open bind on port %d: %w", want_port, r.error());
  // A failed fwmark is only logged; the device still comes up.
  if (fwmark != 0) {
    if (Error err = bind->SetMark(fwmark)) log.error("Unable to set fwmark: %v", err);
  }
  port.store(r->port);
  up = true;
  is_up.store(true);
  for (ReceiveFunc& fn : r->fns) {
    Spawn([this, fn = std::move(fn)] { RoutineReceive(fn); });
  }
  // Peers are copied under the reader lock so Start and SendKeepalive run without state_mu held.
  std::vector<PeerPtr> all;
  {
    ReaderLock lock(state_mu);
    for (auto& [k, p] : peers) all.push_back(p);
  }
  for (auto& p : all) {
    p->Start();
    if (p->persistent_keepalive.load() > 0) p->SendKeepalive();
  }
  log.verbose("Device started");
  return {};
}

// Closes the bind, reports port 0, and stops every peer with its keys zeroed and queues flushed; a
// later UpLocked restarts them, but their sessions must be handshaken anew.
void Device::Impl::DownLocked() {
  if (!up) return;
  up = false;
  is_up.store(false);
  if (Error err = bind->Close()) log.error("Failed to close bind: %v", err);
  port.store(0);
  std::vector<PeerPtr> all;
  {
    ReaderLock lock(state_mu);
    for (auto& [k, p] : peers) all.push_back(p);
  }
  for (auto& p : all) {
    p->Stop();
    p->ZeroAndFlushAll();
  }
  log.verbose("Device closing");
}

// Precomputes the static-static secret with this device's private key when one is set, zeroing it
// if X25519 reports an error.
PeerPtr Device::Impl::NewPeerLocked(const NoisePublicKey& key) {
  auto p = std::make_shared<Peer>(this, key);
  {
    ReaderLock lock(state_mu);
    MutexLock hl(p->hs_mu);  // not shared yet, but the handshake state is hs_mu's
    if (!identity.private_key.IsZero()) {
      if (crypto::X25519(p->hs.precomputed_static_static, identity.private_key.b, key.b)) {
        p->hs.precomputed_static_static = {};
      }
    }
  }
  {
    WriterLock lock(state_mu);
    // Overwrites any entry for the same key; IpcSet only calls this after LookupPeer found none.
    peers[key] = p;
  }
  // While down, UpLocked starts the peer later.
  if (up) p->Start();
  log.verbose("%s - Created", p->name);
  return p;
}

// Drops the peer from the map and its prefixes from allowed_master, without rebuilding the
// published table (callers do that), then stops it and zeroes its keys. A weak reference is kept
// in removed_peers, expired ones being pruned first.
void Device::Impl::RemovePeerLocked(const PeerPtr& p) {
  {
    WriterLock lock(state_mu);
    peers.erase(p->public_key);
  }
  for (auto it = allowed_master.begin(); it != allowed_master.end();) {
    it = it->second == p ? allowed_master.erase(it) : std::next(it);
  }
  p->Stop();
  p->ZeroAndFlushAll();
  std::erase_if(removed_peers, [](const std::weak_ptr<Peer>& w) { return w.expired(); });
  removed_peers.push_back(p);
  log.verbose("%s - Removed", p->name);
}

// A snapshot, because RemovePeerLocked takes the writer lock and erases from peers.
void Device::Impl::RemoveAllPeersLocked() {
  std::vector<PeerPtr> all;
  {
    ReaderLock lock(state_mu);
    for (auto& [k, p] : peers) all.push_back(p);
  }
  for (auto& p : all) RemovePeerLocked(p);
}

// Returns at once for an unchanged key. A zero key leaves the public key zero and removes no peer.
void Device::Impl::SetPrivateKeyLocked(const NoisePrivateKey& key) {
  {
    ReaderLock lock(state_mu);
    if (identity.private_key.Equal(key)) return;
  }
  NoisePublicKey pub;
  if (!key.IsZero()) pub = key.PublicKey();
  // A peer with this device's own key cannot stay.
  if (PeerPtr self = LookupPeer(pub); self && !key.IsZero()) RemovePeerLocked(self);
  std::vector<PeerPtr> all;
  {
    WriterLock lock(state_mu);
    // Every peer's precomputed secret is then redone for the new key and its current keypairs
    // expired, since they were agreed under the old identity.
    identity.private_key = key;
    identity.public_key = pub;
    for (auto& [k, p] : peers) all.push_back(p);
  }
  cookie_checker.Init(pub);
  for (auto& p : all) {
    {
      MutexLock lock(p->hs_mu);
      if (key.IsZero() ||
          crypto::X25519(p->hs.precomputed_static_static, key.b, p->public_key.b)) {
        p->hs.precomputed_static_static = {};
      }
    }
    p->ExpireCurrentKeypairs();
  }
}

// Builds a fresh table outside the lock and only swaps it in under the writer lock.
void Device::Impl::RebuildAllowedLocked() {
  auto t = std::make_shared<AllowedTable>();
  for (auto& [prefix, p] : allowed_master) t->Insert(prefix, p);
  WriterLock lock(state_mu);
  PublishAllowedLocked(std::move(t));
}

// ---- text ----

Error Device::IpcSet(std::string_view text) {
  Impl& d = *impl_;
  MutexLock lock(d.ipc_mu);
  // ipc_mu serialises all configuration; a closed device answers EIO.
  if (d.closed.load()) return Error::Of(kErrIpcIO, "device closed");

  // First the whole text is parsed and checked; nothing is applied unless all of it is good.
  SetOps ops;
  PeerOp* peer = nullptr;
  const NoisePublicKey self_pub = d.Identity().public_key;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // A blank line ends the request: in "listen_port=1\n\nfoo=2" the third line is never read.
    if (line.empty()) break;  // the end of the request
    const size_t eq = line.find('=');
    // The key ends at the first '=', so the value may itself contain '='.
    if (eq == std::string_view::npos) return Invalid(Sprintf("failed to parse line %q", line));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      Result<NoisePublicKey> k = NoisePublicKey::FromHex(value);
      if (!k.ok()) return Invalid(Sprintf("failed to get peer by public key: %v", k.error()));
      // Repeated public keys give separate ops, applied in turn.
      ops.peers.emplace_back();
      peer = &ops.peers.back();
      peer->key = *k;
      // With a new private key in this request, its own public key is what counts.
      const NoisePublicKey own =
          ops.private_key ? (ops.private_key->IsZero() ? NoisePublicKey{} : ops.private_key->PublicKey())
                          : self_pub;
      // A zero own key never matches, so no peer is ignored while the device has no key.
      peer->ignore = !own.IsZero() && *k == own;
      continue;
    }
    // Device keys are accepted only before the first public_key; after it the same names fail as
    // invalid peer keys.
    if (peer == nullptr) {
      if (key == "private_key") {
        Result<NoisePrivateKey> k = NoisePrivateKey::FromHex(value);
        if (!k.ok()) return Invalid(Sprintf("failed to set private_key: %v", k.error()));
        ops.private_key = *k;
      } else if (key == "listen_port") {
        uint16_t port;
        if (!ParseUint(value, port)) return Invalid(Sprintf("failed to parse listen_port: %q", value));
        ops.port = port;
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        // An empty value means mark 0, which clears it.
        if (!value.empty() && !ParseUint(value, mark)) {
          return Invalid(Sprintf("invalid fwmark: %q", value));
        }
        ops.fwmark = mark;
      } else if (key == "replace_peers") {
        if (value != "true") return Invalid(Sprintf("failed to set replace_peers, invalid value: %q", value));
        ops.replace_peers = true;
      } else {
        return Invalid(Sprintf("invalid UAPI device key: %q", key));
      }
      continue;
    }
    if (key == "remove" || key == "update_only" || key == "replace_allowed_ips") {
      if (value != "true") return Invalid(Sprintf("failed to set %s, invalid value: %q", key, value));
      if (key == "remove") peer->remove = true;
      if (key == "update_only") peer->update_only = true;
      if (key == "replace_allowed_ips") peer->replace_allowed_ips = true;
    } else if (key == "preshared_key") {
      Result<NoisePresharedKey> k = NoisePresharedKey::FromHex(value);
      if (!k.ok()) return Invalid(Sprintf("failed to set preshared key: %v", k.error()));
      peer->psk = *k;
    } else if (key == "endpoint") {
      Result<EndpointPtr> ep = d.bind->ParseEndpoint(value);
      if (!ep.ok()) return Invalid(Sprintf("failed to set endpoint %v: %v", value, ep.error()));
      // A parse that succeeds with no endpoint is still refused.
      if (!*ep) return Invalid(Sprintf("failed to set endpoint %v", value));
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs;
      if (!ParseUint(value, secs)) {
        return Invalid(Sprintf("failed to set persistent keepalive interval: %q", value));
      }
      peer->keepalive = secs;
    } else if (key == "allowed_ip") {
      Result<Prefix> p = ParsePrefix(value);
      if (!p.ok()) return Invalid(Sprintf("failed to set allowed ip: %v", p.error()));
      peer->allowed_ips.push_back(p->Masked());
    } else if (key == "protocol_version") {
      // The line changes nothing; it only has to say version 1.
      if (value != "1") return Invalid(Sprintf("invalid protocol version: %v", value));
    } else {
      return Invalid(Sprintf("invalid UAPI peer key: %q", key));
    }
  }

  // Then it is applied. Only the port can still fail, and it comes first.
  if (ops.port && *ops.port != d.want_port) {
    const uint16_t old = d.want_port;
    d.want_port = *ops.port;
    if (d.up) {
      d.DownLocked();
      if (Error err = d.UpLocked()) {
        d.want_port = old;
        if (Error again = d.UpLocked()) d.log.error("Unable to reopen the old port: %v", again);
        return Error::Wrap(Sprintf("failed to set listen_port: %s", err.Text()),
                           {Error::Of(kErrIpcPortInUse), err});
      }
    }
  }
  // While down the mark is only stored; UpLocked applies it.
  if (ops.fwmark && *ops.fwmark != d.fwmark) {
    d.fwmark = *ops.fwmark;
    if (d.up) {
      if (Error err = d.bind->SetMark(d.fwmark)) d.log.error("Failed to set fwmark: %v", err);
    }
  }
  // The key is set before replace_peers, so a peer with the new own key is already gone when all
  // peers are removed.
  if (ops.private_key) d.SetPrivateKeyLocked(*ops.private_key);
  if (ops.replace_peers) d.RemoveAllPeersLocked();

  bool allowed_changed = ops.replace_peers;
  for (PeerOp& op : ops.peers) {
    if (op.ignore) continue;
    PeerPtr p = d.LookupPeer(op.key);
    // Removing an unknown peer is a no-op.
    if (op.remove) {
      if (p) {
        d.RemovePeerLocked(p);
        allowed_changed = true;
      }
      continue;
    }
    if (!p) {
      // update_only never creates a peer.
      if (op.update_only) continue;
      p = d.NewPeerLocked(op.key);
    }
    if (op.psk) {
      MutexLock lock(p->hs_mu);
      p->hs.preshared_key = *op.psk;
    }
    if (op.endpoint) p->SetEndpoint(op.endpoint);
    if (op.replace_allowed_ips) {
      // Only this peer's prefixes are cleared, before this op's own are added.
      for (auto it = d.allowed_master.begin(); it != d.allowed_master.end();) {
        it = it->second == p ? d.allowed_master.erase(it) : std::next(it);
      }
      allowed_changed = true;
    }
    for (const Prefix& prefix : op.allowed_ips) {
      // A prefix another peer held moves to this one.
      d.allowed_master[prefix] = p;
      allowed_changed = true;
    }
    if (op.keepalive) {
      // One keepalive goes out at once when the interval turns on from 0 while up; changing one
      // nonzero interval to another sends none.
      const uint16_t old = p->persistent_keepalive.exchange(*op.keepalive);
      if (old == 0 && *op.keepalive > 0 && d.up) p->SendKeepalive();
    }
  }
  // Any peer op rebuilds the table, even one that changed no prefix.
  if (allowed_changed || !ops.peers.empty()) d.RebuildAllowedLocked();
  return {};
}

// Reports the bound port while up and the wanted one while down; zero private key, port and fwmark
// are left out. Peers come sorted by key, and allowed_master is scanned once to group each peer's
// prefixes.
Result<std::string> Device::IpcGet() {
  Impl& d = *impl_;
  MutexLock lock(d.ipc_mu);
  std::string out;
  const StaticIdentity id = d.Identity();
  if (!id.private_key.IsZero()) out += "private_key=" + id.private_key.Hex() + "\n";
  const uint16_t port = d.up ? d.port.load() : d.want_port;
  if (port != 0) out += Sprintf("listen_port=%d\n", port);
  if (d.fwmark != 0) out += Sprintf("fwmark=%d\n", d.fwmark);

  std::map<NoisePublicKey, PeerPtr> sorted;
  {
    ReaderLock sl(d.state_mu);
    for (auto& [k, p] : d.peers) sorted.emplace(k, p);
  }
  std::map<PeerPtr, std::vector<Prefix>> ips;
  for (auto& [prefix, p] : d.allowed_master) ips[p].push_back(prefix);
  for (auto& [k, p] : sorted) {
    out += "public_key=" + k.Hex() + "\n";
    {
      MutexLock hl(p->hs_mu);
      out += "preshared_key=" + p->hs.preshared_key.Hex() + "\n";
    }
    out += "protocol_version=1\n";
    if (EndpointPtr ep = p->Endpoint()) out += "endpoint=" + ep->DstToString() + "\n";
    const int64_t hs = p->last_handshake_nano.load();
    // Nanoseconds are split, e.g. 1500000000 gives sec=1 and nsec=500000000.
    out += Sprintf("last_handshake_time_sec=%d\n", hs / kSecond.Nanoseconds());
    out += Sprintf("last_handshake_time_nsec=%d\n", hs % kSecond.Nanoseconds());
    out += Sprintf("tx_bytes=%d\n", p->tx_bytes.load());
    out += Sprintf("rx_bytes=%d\n", p->rx_bytes.load());
    out += Sprintf("persistent_keepalive_interval=%d\n", p->persistent_keepalive.load());
    // A peer without prefixes gets an empty list and prints no allowed_ip lines.
    for (const Prefix& prefix : ips[p]) out += "allowed_ip=" + prefix.String() + "\n";
  }
  return out;
}

// The first line names the operation; for set the rest is the request text. Every reply ends with
// an errno line and a blank line, and an unknown operation answers EINVAL.
std::string Device::IpcHandle(std::string_view request) {
  const size_t nl = request.find('\n');
  const std::string_view op = request.substr(0, nl);
  // With no newline there is no request text, so a bare "set=1" applies nothing.
  const std::string_view rest = nl == std::string_view::npos ? "" : request.substr(nl + 1);
  if (op == "get=1") {
    Result<std::string> text = IpcGet();
    if (!text.ok()) {
      impl_->log.error("%v", text.error());
      return Sprintf("errno=%d\n\n", IpcErrno(text.error()));
    }
    return *text + "errno=0\n\n";
  }
  if (op == "set=1") {
    Error err = IpcSet(rest);
    if (err) impl_->log.error("%v", err);
    return Sprintf("errno=%d\n\n", IpcErrno(err));
  }
  impl_->log.error("invalid UAPI operation: %q", op);
  return Sprintf("errno=%d\n\n", kEINVAL);
}

}  // namespace nyx::wireguard
