/*
 * Converts between Config and the device's key=value configuration text. ToUAPI matches wanted and
 * held peers by public key and sends only the differing lines through a LineWriter, which stops
 * calling the sink after its first error. FromUAPI pulls bounded lines from a LineReader, keeps
 * device-wide keys until the first public_key, then fills the most recently started peer. The
 * String helpers adapt a std::string and a string_view to the sink and source types.
 */
#include "wgengine/wgcfg/uapi.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/fmt.h"

namespace nyx::wgcfg {
namespace {

// Writes "key=value\n" lines until the first sink error, which it keeps.
class LineWriter {
 public:
  explicit LineWriter(const TextSink& w) : w_(w) {}
  // Once a write has failed, later lines are dropped, so the caller checks err() once at the end.
  void Line(std::string_view key, std::string_view value) {
    if (err_) return;
    std::string line;
    line.reserve(key.size() + value.size() + 2);
    line.append(key).append("=").append(value).append("\n");
    err_ = w_(line);
  }
  const Error& err() const { return err_; }

 private:
  const TextSink& w_;
  Error err_;
};

// Allowed prefixes that need no rewrite: the same list, or the same prefixes in another order.
bool SameAllowedIPs(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  return std::set<Prefix>(a.begin(), a.end()) == std::set<Prefix>(b.begin(), b.end());
}

// Reads lines of at most kMaxUAPILineBytes from a source, never holding much more than that.
// Each byte is scanned once, and the buffer is compacted only when it runs out of room, so the
// work stays linear in the input however small the pieces the source hands over.
class LineReader {
 public:
  explicit LineReader(const TextSource& r) : r_(r) {}

  // The next line without its "\n" (and a "\r" before it); nullopt at the end of the input.
  // The view is valid until the next call.
  Result<std::optional<std::string_view>> Next() {
    for (;;) {
      // Only bytes no earlier call searched are searched, so a line arriving in many small reads
      // is still scanned once per byte.
      const char* nl = end_ == scanned_ ? nullptr
                                        : static_cast<const char*>(std::memchr(
                                              buf_.data() + scanned_, '\n', end_ - scanned_));
      scanned_ = end_;
      // A line ends at a newline, or at the end of input when bytes remain, which accepts a last
      // line without a final newline.
      if (nl != nullptr || (eof_ && start_ < end_)) {
        const size_t stop = nl == nullptr ? end_ : static_cast<size_t>(nl - buf_.data());
        std::string_view line(buf_.data() + start_, stop - start_);
        // The limit is checked before a trailing carriage return is dropped.
        if (line.size() > kMaxUAPILineBytes) return TooLong();
        start_ = scanned_ = nl == nullptr ? end_ : stop + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      if (eof_) return std::optional<std::string_view>();
      // With no newline yet, more than kMaxUAPILineBytes pending bytes already make this line too
      // long, so reading stops without waiting for its end.
      if (end_ - start_ > kMaxUAPILineBytes) return TooLong();
      if (buf_.size() - end_ < kChunk) {
        if (start_ > 0) {
          // Compaction slides the unfinished line to the front and shifts all three cursors by the
          // same amount.
          std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
          end_ -= start_;
          scanned_ -= start_;
          start_ = 0;
        }
        // Here end_ <= kMaxUAPILineBytes, so the cap leaves room for a chunk.
        if (buf_.size() - end_ < kChunk) {
          // From an empty buffer with no newlines the size goes 4096, 8192, 16384, 32768, 65536,
          // then the cap of 69632, which leaves 4096 free when at most 65536 bytes are pending.
          buf_.resize(std::min(std::max(2 * buf_.size(), end_ + kChunk), kMaxBuffer));
        }
      }
      const size_t room = buf_.size() - end_;
      Result<size_t> n = r_(std::span<char>(buf_.data() + end_, room));
      if (!n.ok()) return n.error();
      if (*n > room) Fatal("wgcfg: text source returned more bytes than asked for");
      end_ += *n;
      // A read of 0 bytes marks the end of input; the next pass returns the last partial line, if
      // any, and then nullopt.
      if (*n == 0) eof_ = true;
    }
  }

 private:
  static constexpr size_t kChunk = 4096;
  static constexpr size_t kMaxBuffer = kMaxUAPILineBytes + kChunk;
  static Error TooLong() { return Errorf("line longer than %d bytes", kMaxUAPILineBytes); }

  const TextSource& r_;
  std::vector<char> buf_;
  size_t start_ = 0;    // the first byte of the current line
  size_t scanned_ = 0;  // no "\n" in [start_, scanned_)
  size_t end_ = 0;      // the end of the bytes read
  bool eof_ = false;
};

std::optional<uint16_t> ParseUint16(std::string_view s) {
  uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars leaves trailing text unparsed, so the end check rejects values like "1 "; it also
  // rejects "-1" and, as out of range, "65536".
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Error ToUAPI(const Config& want, const Logf& logf, const TextSink& w, const Config& prev) {
  LineWriter out(w);
  if (!want.PrivateKey.Equal(prev.PrivateKey)) {
    out.Line("private_key", want.PrivateKey.UntypedHexString());
  }

  std::map<key::NodePublic, const Peer*> old;
  // If prev lists a key twice, emplace keeps the first entry.
  for (const Peer& p : prev.Peers) old.emplace(p.PublicKey, &p);

  std::set<key::NodePublic> wanted;
  // New peers are compared against a default Peer, so a new peer gets a keepalive line only when
  // its interval differs from the default one.
  static const Peer kNoPeer;
  for (const Peer& p : want.Peers) {
    wanted.insert(p.PublicKey);
    auto it = old.find(p.PublicKey);
    const bool present = it != old.end();
    const Peer& was = present ? *it->second : kNoPeer;
    // The device should hold the peer's own key as its endpoint; anything else, and any new peer,
    // gets the endpoint written.
    const bool set_endpoint = !present || was.WGEndpoint != p.PublicKey;
    const bool change_ips = !present || !SameAllowedIPs(was.AllowedIPs, p.AllowedIPs);
    const bool change_keepalive = was.PersistentKeepalive != p.PersistentKeepalive;
    if (!set_endpoint && !change_ips && !change_keepalive) continue;

    const std::string hex = p.PublicKey.UntypedHexString();
    out.Line("public_key", hex);
    out.Line("protocol_version", "1");
    if (set_endpoint) {
      if (present) logf("[unexpected] endpoint changed from %s to %s", was.WGEndpoint, p.PublicKey);
      out.Line("endpoint", hex);
    }
    if (change_ips) {
      // Written even when no prefixes follow, so the device drops the peer's earlier prefixes.
      out.Line("replace_allowed_ips", "true");
      for (const Prefix& ip : p.AllowedIPs) out.Line("allowed_ip", ip.String());
    }
    // Last: setting a keepalive can start a handshake, which should see the rest already.
    if (change_keepalive) {
      out.Line("persistent_keepalive_interval", std::to_string(p.PersistentKeepalive));
    }
  }

  // Removals follow every added or changed peer and come in key order, since old is an ordered
  // map.
  for (const auto& [k, p] : old) {
    if (wanted.contains(k)) continue;
    out.Line("public_key", k.UntypedHexString());
    out.Line("remove", "true");
  }
  if (out.err()) return Errorf("ToUAPI: %w", out.err());
  return {};
}

Result<Config> FromUAPI(const TextSource& r) {
  Config cfg;
  // peer points at the last element of cfg.Peers and is reset right after each emplace_back, so
  // growing the vector never leaves it stale.
  Peer* peer = nullptr;
  LineReader lines(r);
  for (;;) {
    Result<std::optional<std::string_view>> next = lines.Next();
    if (!next.ok()) return next.error();
    if (!next->has_value()) break;
    const std::string_view line = **next;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Errorf("failed to cut line %q on =", line);
    const std::string_view k = line.substr(0, eq);
    const std::string_view v = line.substr(eq + 1);

    if (k == "public_key") {
      Result<key::NodePublic> pub = key::ParseNodePublicUntyped(v);
      if (!pub.ok()) return Errorf("invalid public_key %q: %w", v, pub.error());
      cfg.Peers.emplace_back();
      peer = &cfg.Peers.back();
      peer->PublicKey = *pub;
      continue;
    }
    // Before the first public_key only device-wide keys are allowed; listen_port and fwmark are
    // accepted but not stored.
    if (peer == nullptr) {
      if (k == "private_key") {
        Result<key::NodePrivate> priv = key::ParseNodePrivateUntyped(v);
        if (!priv.ok()) return Errorf("invalid private_key: %w", priv.error());
        cfg.PrivateKey = *priv;
      } else if (k != "listen_port" && k != "fwmark") {
        return Errorf("unexpected IpcGetOperation key: %q", k);
      }
      continue;
    }
    if (k == "endpoint") {
      Result<key::NodePublic> ep = key::ParseNodePublicUntyped(v);
      if (!ep.ok()) {
        return Errorf("invalid endpoint %q for peer %q, expected a hex public key", v,
                      peer->PublicKey.ShortString());
      }
      peer->WGEndpoint = *ep;
    } else if (k == "persistent_keepalive_interval") {
      std::optional<uint16_t> secs = ParseUint16(v);
      if (!secs) return Errorf("invalid persistent_keepalive_interval %q", v);
      peer->PersistentKeepalive = *secs;
    } else if (k == "allowed_ip") {
      Result<Prefix> ip = ParsePrefix(v);
      if (!ip.ok()) return Errorf("invalid allowed_ip %q: %w", v, ip.error());
      peer->AllowedIPs.push_back(*ip);
    } else if (k == "protocol_version") {
      if (v != "1") return Errorf("invalid protocol version: %q", v);
    } else if (k != "replace_allowed_ips" && k != "preshared_key" &&
               k != "last_handshake_time_sec" && k != "last_handshake_time_nsec" &&
               k != "tx_bytes" && k != "rx_bytes") {
      // Reached only for a peer key outside the accepted lists, so preshared keys, handshake times
      // and traffic counters are read past without being stored.
      return Errorf("unexpected IpcGetOperation key: %q", k);
    }
  }
  return cfg;
}

Result<Config> FromUAPI(std::string_view text) { return FromUAPI(StringSource(text)); }

TextSink StringSink(std::string& out) {
  return [&out](std::string_view text) -> Error {
    out.append(text);
    return {};
  };
}

TextSource StringSource(std::string_view text) {
  auto rest = std::make_shared<std::string_view>(text);
  // rest is shared, so copies of the returned function advance through the same text; once it is
  // used up each call returns 0.
  return [rest](std::span<char> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), rest->size());
    if (n > 0) std::memcpy(buf.data(), rest->data(), n);
    rest->remove_prefix(n);
    return n;
  };
}

}  // namespace nyx::wgcfg
