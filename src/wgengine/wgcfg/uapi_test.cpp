/*
 * Tests the conversion both ways. ToUAPI cases start from a held configuration built with Held,
 * change a copy and compare the exact text and log lines written; other tests check the set of
 * keys ever written and that the first sink error ends writing. FromUAPI tests feed device-style
 * text whole, byte by byte and with carriage returns, read back ToUAPI output, and check the error
 * text for malformed values, overlong lines and failing sources.
 */
#include "wgengine/wgcfg/uapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "wgengine/wgcfg/testing/keys.h"

namespace nyx::wgcfg {
namespace {

using ::testing::HasSubstr;
using testing::NodeKey;
using testing::PrivateKey;

std::vector<Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  for (std::string_view t : texts) out.push_back(MustParsePrefix(t));
  return out;
}

// Peers built here have no endpoint, like a freshly built configuration; Held adds the one a
// device reports.
Peer MakePeer(uint8_t n, std::initializer_list<std::string_view> ips, uint16_t keepalive = 0) {
  Peer p;
  p.PublicKey = NodeKey(n);
  p.AllowedIPs = Prefixes(ips);
  p.PersistentKeepalive = keepalive;
  return p;
}

// What a device reports for a peer it was given: its endpoint is the peer's own key.
Peer Held(Peer p) {
  p.WGEndpoint = p.PublicKey;
  return p;
}

std::string Hex(uint8_t n) { return NodeKey(n).UntypedHexString(); }

// Splits on newlines without producing an empty last element for text that ends in one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

// Collects each logged message so cases can compare the exact log lines.
struct Captured {
  std::vector<std::string> lines;
  Logf logf() {
    return Logf([this](const SourceLocation&, std::string_view m) { lines.emplace_back(m); });
  }
};

TEST(ToUAPI, WritesOnlyTheDifference) {
  Config held;
  held.PrivateKey = PrivateKey(1);
  // Peer 3 holds a keepalive of 25 so that switching it off is a change to write.
  held.Peers = {Held(MakePeer(2, {"100.64.0.2/32", "10.0.0.0/24"})),
                Held(MakePeer(3, {"100.64.0.3/32"}, 25))};

  struct Case {
    std::string name;
    std::function<void(Config&)> change;  // applied to a copy of `held`
    std::string want;
    std::vector<std::string> logs;
  };
  // Each expected text keeps ToUAPI's order: public_key, protocol_version, then endpoint, prefixes
  // and keepalive only as needed; a changed held peer gets no endpoint line because its held
  // endpoint is already its key, and removed peers appear only as public_key plus remove=true.
  const std::vector<Case> cases = {
      {"nothing changed", [](Config&) {}, "", {}},
      {"allowed prefixes reordered",
       [](Config& c) { std::swap(c.Peers[0].AllowedIPs[0], c.Peers[0].AllowedIPs[1]); },
       "",
       {}},
      {"new private key", [](Config& c) { c.PrivateKey = PrivateKey(9); },
       "private_key=" + PrivateKey(9).UntypedHexString() + "\n", {}},
      {"new peer without keepalive",
       [](Config& c) { c.Peers.push_back(MakePeer(4, {"100.64.0.4/32", "fd7a:115c:a1e0::4/128"})); },
       "public_key=" + Hex(4) + "\nprotocol_version=1\nendpoint=" + Hex(4) +
           "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.4/32\n"
           "allowed_ip=fd7a:115c:a1e0::4/128\n",
       {}},
      {"new peer with keepalive, which comes last",
       [](Config& c) { c.Peers.push_back(MakePeer(4, {"100.64.0.4/32"}, 10)); },
       "public_key=" + Hex(4) + "\nprotocol_version=1\nendpoint=" + Hex(4) +
           "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.4/32\n"
           "persistent_keepalive_interval=10\n",
       {}},
      {"new peer without prefixes",
       [](Config& c) { c.Peers.push_back(MakePeer(4, {})); },
       "public_key=" + Hex(4) + "\nprotocol_version=1\nendpoint=" + Hex(4) +
           "\nreplace_allowed_ips=true\n",
       {}},
      {"keepalive switched off",
       [](Config& c) { c.Peers[1].PersistentKeepalive = 0; },
       "public_key=" + Hex(3) + "\nprotocol_version=1\npersistent_keepalive_interval=0\n", {}},
      {"prefix added",
       [](Config& c) { c.Peers[1].AllowedIPs.push_back(MustParsePrefix("0.0.0.0/0")); },
       "public_key=" + Hex(3) + "\nprotocol_version=1\nreplace_allowed_ips=true\n"
           "allowed_ip=100.64.0.3/32\nallowed_ip=0.0.0.0/0\n",
       {}},
      {"same count, other prefixes",
       [](Config& c) { c.Peers[0].AllowedIPs[1] = MustParsePrefix("10.0.1.0/24"); },
       "public_key=" + Hex(2) + "\nprotocol_version=1\nreplace_allowed_ips=true\n"
           "allowed_ip=100.64.0.2/32\nallowed_ip=10.0.1.0/24\n",
       {}},
      {"peer removed", [](Config& c) { c.Peers.erase(c.Peers.begin()); },
       "public_key=" + Hex(2) + "\nremove=true\n", {}},
      {"all peers removed", [](Config& c) { c.Peers.clear(); },
       "public_key=" + Hex(2) + "\nremove=true\npublic_key=" + Hex(3) + "\nremove=true\n", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config want = held.Clone();
    tc.change(want);
    // Clearing endpoints shows that ToUAPI decides on the held peer's endpoint, not the wanted
    // one, so unchanged peers still write nothing.
    for (Peer& p : want.Peers) p.WGEndpoint = {};  // a built configuration has none
    std::string out;
    Captured log;
    // ASSERT_FALSE expects an empty Error, meaning every line reached the sink.
    ASSERT_FALSE(ToUAPI(want, log.logf(), StringSink(out), held));
    EXPECT_EQ(out, tc.want);
    EXPECT_EQ(log.lines, tc.logs);
  }
}

// A device whose endpoint for a known peer is not the peer's key gets it set again, and the
// situation is logged as unexpected.
TEST(ToUAPI, ResetsAForeignEndpoint) {
  Config held;
  held.Peers = {MakePeer(2, {"100.64.0.2/32"})};
  // The held endpoint is another peer's key, which ToUAPI has to overwrite.
  held.Peers[0].WGEndpoint = NodeKey(7);
  Config want;
  want.Peers = {MakePeer(2, {"100.64.0.2/32"})};
  std::string out;
  Captured log;
  ASSERT_FALSE(ToUAPI(want, log.logf(), StringSink(out), held));
  // Prefixes and keepalive match, so only the endpoint line follows the peer header.
  EXPECT_EQ(out, "public_key=" + Hex(2) + "\nprotocol_version=1\nendpoint=" + Hex(2) + "\n");
  EXPECT_EQ(log.lines, std::vector<std::string>{Sprintf(
                           "[unexpected] endpoint changed from %s to %s", NodeKey(7), NodeKey(2))});
}

// Only the keys the engine owns are ever written, whatever the configurations hold.
TEST(ToUAPI, NeverWritesDeviceWideOrSecretKeys) {
  Config held;
  held.PrivateKey = PrivateKey(1);
  held.MTU = 1280;
  held.Peers = {Held(MakePeer(2, {"100.64.0.2/32"}, 5)), Held(MakePeer(3, {}))};
  Config want;
  want.PrivateKey = PrivateKey(4);
  want.MTU = 1500;
  want.DNS = {MustParseAddr("100.100.100.100")};
  // Peer 5 is new, peer 2 changes prefixes and keepalive, and peer 3 is removed, so every kind of
  // peer line is written while MTU and DNS differ too.
  want.Peers = {MakePeer(5, {"::/0"}, 7), MakePeer(2, {"10.0.0.0/8"}, 6)};
  std::string out;
  ASSERT_FALSE(ToUAPI(want, Logf(), StringSink(out), held));
  for (std::string_view line : Lines(out)) {
    // A line without '=' yields the whole line as its key, which would fail the check.
    const std::string_view k = line.substr(0, line.find('='));
    EXPECT_THAT((std::vector<std::string_view>{"private_key", "public_key", "protocol_version",
                                               "endpoint", "replace_allowed_ips", "allowed_ip",
                                               "persistent_keepalive_interval", "remove"}),
                ::testing::Contains(k))
        << line;
  }
}

// The first error of the sink ends the writing.
TEST(ToUAPI, StopsAtTheFirstWriteError) {
  Config want;
  want.PrivateKey = PrivateKey(1);
  want.Peers = {MakePeer(2, {"100.64.0.2/32"}), MakePeer(3, {"100.64.0.3/32"})};
  // Trace: the private_key line is call 1, the first public_key line is call 2 and fails;
  // LineWriter makes no more calls, so calls stays 2.
  int calls = 0;
  const TextSink failing = [&](std::string_view) -> Error {
    return ++calls == 2 ? Error::New("pipe closed") : Error();
  };
  Error err = ToUAPI(want, Logf(), failing, Config{});
  EXPECT_EQ(err.Text(), "ToUAPI: pipe closed");
  EXPECT_EQ(calls, 2);
}

// Text as the device's configuration-get writes it.
std::string DeviceText() {
  // Covers device-wide keys, keys FromUAPI reads past, a blank line between peers, a peer without
  // an endpoint and a last line without a newline.
  return "private_key=" + PrivateKey(1).UntypedHexString() +
         "\nlisten_port=41641\nfwmark=51820\n"
         "public_key=" + Hex(2) + "\npreshared_key=" + std::string(64, '0') +
         "\nprotocol_version=1\nendpoint=" + Hex(2) +
         "\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
         "tx_bytes=100\nrx_bytes=200\npersistent_keepalive_interval=25\n"
         "allowed_ip=10.0.0.0/24\nallowed_ip=100.64.0.2/32\n"
         "\n"
         "public_key=" + Hex(3) + "\nprotocol_version=1\npersistent_keepalive_interval=0\n"
         "replace_allowed_ips=true\nallowed_ip=fd7a:115c:a1e0::3/128";  // no final newline
}

TEST(FromUAPI, ReadsTheDevicesText) {
  Result<Config> cfg = FromUAPI(DeviceText());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  Config want;
  want.PrivateKey = PrivateKey(1);
  // Peer 3's text has no endpoint line, so it is built without Held.
  want.Peers = {Held(MakePeer(2, {"10.0.0.0/24", "100.64.0.2/32"}, 25)),
                MakePeer(3, {"fd7a:115c:a1e0::3/128"})};
  EXPECT_EQ(*cfg, want);

  // Byte by byte, and with "\r\n" line ends, the result is the same.
  std::string text = DeviceText();
  size_t pos = 0;
  // One byte per call, however large buf is, makes the reader loop once per byte and join the
  // pieces into lines.
  const TextSource trickle = [&](std::span<char> buf) -> Result<size_t> {
    if (pos == text.size() || buf.empty()) return size_t{0};
    buf[0] = text[pos++];
    return size_t{1};
  };
  Result<Config> again = FromUAPI(trickle);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, want);
  std::string crlf;
  // Each newline becomes a carriage return and newline, which the reader strips.
  for (char c : DeviceText()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Result<Config> from_crlf = FromUAPI(crlf);
  ASSERT_TRUE(from_crlf.ok()) << from_crlf.error().Text();
  EXPECT_EQ(*from_crlf, want);

  // Empty input gives an empty Config rather than an error.
  Result<Config> empty = FromUAPI("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Config{});
}

// What ToUAPI writes for a fresh device reads back as the same configuration.
TEST(FromUAPI, ReadsBackWhatToUAPIWrote) {
  Config want;
  want.PrivateKey = PrivateKey(1);
  want.Peers = {MakePeer(2, {"100.64.0.2/32", "0.0.0.0/0", "::/0"}, 25),
                MakePeer(3, {"fd7a:115c:a1e0::3/128"})};
  std::string text;
  // Against an empty held configuration every peer is new, so the text carries each key, endpoint,
  // prefix and nonzero keepalive.
  ASSERT_FALSE(ToUAPI(want, Logf(), StringSink(text), Config{}));
  Result<Config> got = FromUAPI(text);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The text names each peer's key as its endpoint, so the peers read back carry it.
  for (Peer& p : want.Peers) p.WGEndpoint = p.PublicKey;
  EXPECT_EQ(*got, want);
}

TEST(FromUAPI, RejectsMalformedText) {
  const std::string peer = "public_key=" + Hex(2) + "\n";
  const std::string short_key = NodeKey(2).ShortString();
  struct Case {
    std::string text;
    std::string err;
  };
  // Order matters in these cases: an endpoint line or an empty key before any public_key is
  // rejected as device-wide, while listen_port and remove after one are rejected as peer keys.
  const std::vector<Case> cases = {
      {"private_key\n", "failed to cut line \"private_key\" on ="},
      {"replace_peers=true\n", "unexpected IpcGetOperation key: \"replace_peers\""},
      {"endpoint=" + Hex(2) + "\n", "unexpected IpcGetOperation key: \"endpoint\""},
      {"=x\n", "unexpected IpcGetOperation key: \"\""},
      {peer + "listen_port=1\n", "unexpected IpcGetOperation key: \"listen_port\""},
      {peer + "remove=true\n", "unexpected IpcGetOperation key: \"remove\""},
      {peer + "endpoint=127.0.0.1:41641\n",
       "invalid endpoint \"127.0.0.1:41641\" for peer \"" + short_key +
           "\", expected a hex public key"},
      {peer + "protocol_version=2\n", "invalid protocol version: \"2\""},
      {peer + "persistent_keepalive_interval=65536\n",
       "invalid persistent_keepalive_interval \"65536\""},
      {peer + "persistent_keepalive_interval=-1\n", "invalid persistent_keepalive_interval \"-1\""},
      {peer + "persistent_keepalive_interval=\n", "invalid persistent_keepalive_interval \"\""},
      {peer + "persistent_keepalive_interval=1 \n", "invalid persistent_keepalive_interval \"1 \""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<Config> got = FromUAPI(tc.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), tc.err);
  }
  // Values that fail their own parser name the key and the value.
  const std::vector<std::pair<std::string, std::string>> bad_values = {
      {"private_key=" + std::string(63, 'a') + "\n", "invalid private_key: "},
      {"public_key=" + Hex(2) + "00\n", "invalid public_key \"" + Hex(2) + "00\": "},
      {peer + "allowed_ip=10.0.0.0/33\n", "invalid allowed_ip \"10.0.0.0/33\": "},
      {peer + "allowed_ip=10.0.0.1\n", "invalid allowed_ip \"10.0.0.1\": "},
  };
  // These errors end with the value parser's own message, so only the prefix is compared.
  for (const auto& [text, prefix] : bad_values) {
    SCOPED_TRACE(text);
    Result<Config> got = FromUAPI(text);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(prefix));
  }
}

// Lines are bounded: a line of the limit is read (and judged on its content), a longer one is
// refused, and an endless line from a source that never ends is refused without reading it all.
TEST(FromUAPI, BoundsLines) {
  // "x=" plus 65534 bytes is exactly 65536 bytes, so the line is read and fails only on its
  // unknown key.
  const std::string at_limit = "x=" + std::string(kMaxUAPILineBytes - 2, 'v');
  Result<Config> got = FromUAPI(at_limit + "\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "unexpected IpcGetOperation key: \"x\"");

  const std::string too_long = "line longer than 65536 bytes";
  // One more byte, with or without a final newline, makes 65537 and is refused before the key is
  // looked at.
  got = FromUAPI(at_limit + "v\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), too_long);
  got = FromUAPI(at_limit + "v");  // the last line, without "\n"
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), too_long);

  size_t served = 0;
  const TextSource endless = [&](std::span<char> buf) -> Result<size_t> {
    std::fill(buf.begin(), buf.end(), 'a');
    served += buf.size();
    return buf.size();
  };
  // Trace: the buffer grows to 4096, 8192, 16384, 32768 and 65536 bytes, then to its cap of 69632;
  // with 69632 bytes pending and no newline the reader refuses the line, so served is 69632, below
  // 131072.
  got = FromUAPI(endless);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), too_long);
  EXPECT_LT(served, 2 * kMaxUAPILineBytes);
}

TEST(FromUAPI, ReturnsReadErrors) {
  bool first = true;
  const TextSource failing = [&](std::span<char> buf) -> Result<size_t> {
    // The first call delivers one accepted line and the second fails; the source's error comes
    // back unwrapped.
    if (!first) return Error::New("connection reset");
    first = false;
    const std::string_view text = "listen_port=1\n";
    std::copy(text.begin(), text.end(), buf.begin());
    return text.size();
  };
  Result<Config> got = FromUAPI(failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "connection reset");
}

}  // namespace
}  // namespace nyx::wgcfg
