/*
 * Tests the packet decoder, the address rewriter, the header builders, protocol-number text and
 * JSON forms, and the Geneve codec. Fixtures are `.pkt` text files of "key: value" lines whose
 * "hex" field holds the packet and whose other fields hold the expected decode. Each fixture is
 * decoded inside a `Placed` buffer, whose guard bytes show any write outside the packet. Rewritten
 * and generated packets are gathered in order with parallel names and sent in one batch to a
 * Python checker through `popen`. The checker must answer "ok" for each packet, and the tests that
 * need scapy are skipped when `HaveScapy` finds no scapy.
 */
#include "net/packet/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/hex.h"
#include "base/json.h"
#include "base/test_require.h"
#include "net/packet/checksum.h"

namespace nyx::packet {
namespace {

// ---- the scapy fixtures ----

struct Fixture {
  // The file stem, used for sorting and as the trace label.
  std::string name;
  // Keys and values split at the first colon of each line; a repeated key keeps its last value.
  std::map<std::string, std::string> fields;
  std::vector<uint8_t> bytes;
};

// Reads every `.pkt` file in the fixture directory, skipping blank lines and lines starting with
// '#' and dropping one space after the colon.
std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> out;
  for (const auto& e : std::filesystem::directory_iterator(NYX_PACKET_FIXTURES)) {
    if (e.path().extension() != ".pkt") continue;
    Fixture f;
    f.name = e.path().stem().string();
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      f.fields[line.substr(0, colon)] = value;
    }
    f.bytes = *hex::DecodeString(f.fields["hex"]);
    out.push_back(std::move(f));
  }
  // `directory_iterator` order is unspecified, so sorting by name keeps the verdict order and the
  // failure traces the same from run to run.
  std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return out;
}

// A copy of b placed at an odd offset inside a larger allocation, with room in front as the
// transports keep it.
struct Placed {
  // Layout is 17 guard bytes, the packet, then 5 guard bytes, all first set to 0xEE; a 40-byte
  // packet gives 62 bytes of storage with the packet at 17..56.
  explicit Placed(std::span<const uint8_t> b) : storage(17 + b.size() + 5, 0xEE) {
    std::copy(b.begin(), b.end(), storage.begin() + 17);
  }
  // Subtracting 22 (17 + 5) leaves exactly the packet, so a decoder that reads or writes past
  // either end meets a guard byte.
  std::span<uint8_t> span() { return {storage.data() + 17, storage.size() - 22}; }
  std::vector<uint8_t> storage;
};

TEST(Fixtures, DecodeAsScapyBuiltThem) {
  const std::vector<Fixture> fixtures = LoadFixtures();
  // A floor on the count, so an empty or wrong fixture directory fails instead of passing with no
  // checks.
  ASSERT_GE(fixtures.size(), 15u);
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    Placed buf(f.bytes);
    Parsed p;
    p.Decode(buf.span());
    EXPECT_EQ(p.IPVersion, std::stoi(f.fields.at("version")));
    EXPECT_EQ(int{p.IPProto.value()}, std::stoi(f.fields.at("proto")));
    // For an Unknown protocol only version and protocol are compared; addresses, flags and payload
    // are not.
    if (p.IPProto == Proto::Unknown) continue;
    EXPECT_EQ(p.Src.String(), f.fields.at("src"));
    EXPECT_EQ(p.Dst.String(), f.fields.at("dst"));
    EXPECT_EQ(int{p.TCPFlags}, std::stoi(f.fields.at("flags")));
    const std::string& payload = f.fields.at("payload");
    // An empty "payload" field means the payload is not checked.
    if (!payload.empty()) {
      EXPECT_EQ(hex::EncodeToString(p.Payload()), payload);
    }
    // An "echo" field holds "id seq" in decimal; without it, `EchoIDSeq` must be empty.
    if (f.fields.count("echo")) {
      const auto idseq = p.EchoIDSeq();
      ASSERT_TRUE(idseq.has_value());
      std::istringstream echo(f.fields.at("echo"));
      int id, seq;
      echo >> id >> seq;
      EXPECT_EQ(idseq->first, id);
      EXPECT_EQ(idseq->second, seq);
    } else {
      EXPECT_FALSE(p.EchoIDSeq().has_value());
    }
  }
}

// Runs the scapy checker on each packet; one verdict a packet.
std::vector<std::string> ScapyVerdicts(const std::vector<std::vector<uint8_t>>& pkts) {
#ifdef _WIN32
  (void)pkts;
  // One entry whatever the packet count, so the caller's size check cannot match a batch of
  // several packets.
  return {"no python on Windows"};
#else
  // One file per test process: ctest runs the tests of this file side by side.
  const std::string in =
      ::testing::TempDir() + "/packet_checksums." + std::to_string(::getpid()) + ".hex";
  {
    // The inner scope closes the stream, flushing it before the checker reads the file on its
    // standard input.
    std::ofstream f(in);
    for (const auto& p : pkts) f << hex::EncodeToString(p) << "\n";
  }
  const std::string cmd =
      std::string("/usr/bin/python3 ") + NYX_PACKET_FIXTURES "/verify_checksums.py < " + in;
  std::vector<std::string> out;
  FILE* pipe = popen(cmd.c_str(), "r");
  // On `popen` failure the list is empty, and the caller's size assertion then fails.
  if (pipe == nullptr) return out;
  char line[512];
  // `fgets` takes at most 511 characters per call, so a longer verdict line would arrive as
  // several entries.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  const int status = pclose(pipe);
  std::remove(in.c_str());
  // Exit status 77 replaces whatever was printed with the single verdict "no scapy".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) out.assign(1, "no scapy");
  return out;
#endif
}

bool HaveScapy() {
#ifdef _WIN32
  return false;
#else
  // True only when python3 exits 0 after importing `scapy.all`; all output is discarded.
  return std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") == 0;
#endif
}

uint16_t At16(std::span<const uint8_t> b, size_t off) {
  // Big-endian 16-bit read: bytes 0x12 0x34 at `off` give 0x1234.
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

TEST(Rewrite, ChecksumsVerifiedByScapy) {
#ifdef _WIN32
  // `GTEST_SKIP` returns from the test body, so nothing below runs on Windows.
  GTEST_SKIP() << "the scapy checks run in the Linux build";
#endif
  NYX_TEST_REQUIRE(HaveScapy(), "python3-scapy (scripts/setup installs it)");
  std::vector<std::vector<uint8_t>> rewritten;
  std::vector<std::string> names;
  for (const Fixture& f : LoadFixtures()) {
    Placed buf(f.bytes);
    Parsed p;
    p.Decode(buf.span());
    // Packets that did not decode are dropped by the filter; their transport is not touched.
    if (p.IPVersion == 0 || p.IPProto == Proto::Unknown) continue;
    // Saved to check that `CaptureMeta` records the addresses from before the rewrite.
    const AddrPort oldSrc = p.Src, oldDst = p.Dst;
    const bool v4 = p.IPVersion == 4;
    // The new addresses match the packet's family, chosen from its IP version.
    UpdateSrcAddr(p, MustParseAddr(v4 ? "10.1.2.3" : "2001:db8::abcd"));
    UpdateDstAddr(p, MustParseAddr(v4 ? "192.168.77.1" : "fd00:1:2::7"));
    EXPECT_TRUE(p.CaptureMeta.DidSNAT && p.CaptureMeta.DidDNAT) << f.name;
    EXPECT_EQ(p.CaptureMeta.OriginalSrc, oldSrc) << f.name;
    EXPECT_EQ(p.CaptureMeta.OriginalDst, oldDst) << f.name;
    // Changing the address leaves the port as it was.
    EXPECT_EQ(p.Src.Port(), oldSrc.Port()) << f.name;
    // The decoder reads back what the rewriter wrote.
    Parsed again;
    // Decoding the same buffer again shows the rewritten bytes are where the decoder looks.
    again.Decode(buf.span());
    EXPECT_EQ(again.Src, p.Src) << f.name;
    EXPECT_EQ(again.Dst, p.Dst) << f.name;
    // Nothing outside the packet was touched.
    EXPECT_EQ(buf.storage[16], 0xEE);
    EXPECT_EQ(buf.storage[buf.storage.size() - 5], 0xEE);
    // A copy for the batch check; `names` keeps the same index for the failure messages.
    rewritten.emplace_back(buf.span().begin(), buf.span().end());
    names.push_back(f.name);
    if (f.name == "ipv4_udp_no_checksum") {
      // Offset 26 is the UDP checksum field behind a 20-byte IPv4 header (offset 6 within UDP).
      EXPECT_EQ(At16(buf.span(), 20 + 6), 0) << "a UDP checksum of 0 (none) must stay 0";
    }
    if (f.name == "ipv4_gre_checksum") {
      // GRE's checksum covers no pseudo-header: everything past the IP header is as it was.
      EXPECT_TRUE(std::equal(f.bytes.begin() + 20, f.bytes.end(), buf.span().begin() + 20));
    }
  }
  // An engine-made ICMPv6 echo reply.
  ICMP6Header h;
  h.Src = MustParseAddr("fd7a:115c:a1e0::1");
  h.Dst = MustParseAddr("fd7a:115c:a1e0::2");
  h.Type = ICMP6Type::EchoReply;
  // The first four bytes are identifier 9 and sequence 3 (big-endian), then the text "pong!".
  const uint8_t echo[] = {0, 9, 0, 3, 'p', 'o', 'n', 'g', '!'};
  rewritten.push_back(Generate(h, echo));
  names.push_back("generated ICMPv6 echo reply");

  const std::vector<std::string> verdicts = ScapyVerdicts(rewritten);
  // Exactly one verdict per packet, in order; a "no scapy" or Windows reply fails here unless the
  // batch has one packet.
  ASSERT_EQ(verdicts.size(), rewritten.size());
  for (size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << names[i];
}

TEST(Rewrite, UDPChecksumThatComesOutZeroIsWrittenAsAllOnes) {
  std::vector<uint8_t> pkt;
  for (const Fixture& f : LoadFixtures()) {
    // Keeps the last fixture with that name; none leaves `pkt` empty.
    if (f.name == "ipv4_udp") pkt = f.bytes;
  }
  ASSERT_FALSE(pkt.empty());
  // Choose the new last word of the destination so that the incremental result is 0:
  // new word = checksum + old word (one's complement addition).
  const uint16_t cs = At16(pkt, 26), oldWord = At16(pkt, 18);
  uint32_t w = uint32_t{cs} + oldWord;
  // End-around carry fold: 0xF000 + 0x2000 = 0x11000 folds to 0x1000 + 1 = 0x1001.
  w = (w & 0xFFFF) + (w >> 16);
  // The first two destination bytes stay; only the last word changes, to the computed value.
  std::array<uint8_t, 4> dst = {pkt[16], pkt[17], static_cast<uint8_t>(w >> 8),
                                static_cast<uint8_t>(w)};
  Parsed p;
  // Decoded in place in `pkt`, so the rewrite changes `pkt` itself.
  p.Decode(pkt);
  UpdateDstAddr(p, AddrFrom4(dst));
  // A sum that comes out zero must be written as 0xFFFF, since 0 in the UDP field means no
  // checksum.
  EXPECT_EQ(At16(pkt, 26), 0xFFFF);
  if (HaveScapy()) {
    const auto v = ScapyVerdicts({pkt});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], "ok");
  }
}

TEST(Rewrite, TCPv4ChecksumsVerifyWithOurOwnSum) {
  for (const Fixture& f : LoadFixtures()) {
    if (f.name != "ipv4_tcp_psh_ack") continue;
    std::vector<uint8_t> b = f.bytes;
    Parsed p;
    p.Decode(b);
    UpdateDstAddr(p, MustParseAddr("203.0.113.9"));
    // A valid IPv4 header checksum makes the sum over the whole 20-byte header 0.
    EXPECT_EQ(InternetChecksum(std::span(b).first(20)), 0);
    // TCP over its pseudo-header.
    std::vector<uint8_t> ph(b.begin() + 12, b.begin() + 20);
    // Zero byte, protocol 6, then the TCP length; its high byte is fixed at 0, so this holds only
    // for transports under 256 bytes.
    ph.insert(ph.end(), {0, 6, 0, static_cast<uint8_t>(b.size() - 20)});
    ph.insert(ph.end(), b.begin() + 20, b.end());
    EXPECT_EQ(InternetChecksum(ph), 0);
    // The original destination includes the fixture's port 40000.
    EXPECT_EQ(p.CaptureMeta.OriginalDst, MustParseAddrPort("100.64.0.2:40000"));
    // Leaves after the single matching fixture; reaching the end of the loop means it is absent.
    return;
  }
  FAIL() << "fixture missing";
}

// ---- decoding edge cases ----

// An IPv4 header (20 bytes, no options) with the given protocol, total length and fragment
// word, then `transport` bytes.
std::vector<uint8_t> IPv4(uint8_t proto, size_t transport, uint16_t frag = 0, int totalLen = -1) {
  std::vector<uint8_t> b(20 + transport, 0);
  // A negative `totalLen` writes the real buffer size; any other value is written as given, so the
  // length can disagree with the buffer.
  const size_t len = totalLen < 0 ? b.size() : static_cast<size_t>(totalLen);
  // 0x45 is version 4 with a header length of 5 words (20 bytes).
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  // The fragment word holds the flags and the offset; 0x2000 is the more-fragments bit with offset
  // 0.
  b[6] = static_cast<uint8_t>(frag >> 8);
  b[7] = static_cast<uint8_t>(frag);
  b[8] = 64;
  b[9] = proto;
  b[12] = 100, b[13] = 64, b[14] = 0, b[15] = 1;
  b[16] = 100, b[17] = 64, b[18] = 0, b[19] = 2;
  if (transport >= 4) {
    b[20] = 0x13, b[21] = 0x88, b[22] = 0, b[23] = 53;  // ports 5000 -> 53
  }
  if (proto == 6 && transport >= 20) b[32] = 0x50;  // data offset 5
  return b;
}

TEST(Decode, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    uint8_t version;
    Proto proto;
  };
  std::vector<uint8_t> ihl4 = IPv4(6, 20);
  ihl4[0] = 0x44;  // a 16-byte header cannot be
  std::vector<uint8_t> ihl0 = IPv4(17, 8);
  ihl0[0] = 0x40;
  std::vector<uint8_t> v6hop(48, 0);
  // IPv6 payload length 8 and next header 0.
  v6hop[0] = 0x60, v6hop[5] = 8, v6hop[6] = 0;
  std::vector<uint8_t> short4 = IPv4(6, 0);
  // 19 bytes, one short of a minimal IPv4 header.
  short4.pop_back();
  // 39 bytes, one short of the 40-byte IPv6 header.
  std::vector<uint8_t> v6short(39, 0);
  v6short[0] = 0x60;
  std::vector<uint8_t> v6long(48, 0);
  // The payload length says 9 but only 8 bytes follow the header; next header is 17.
  v6long[0] = 0x60, v6long[5] = 9, v6long[6] = 17;
  // Each case gives the expected version and protocol; version 0 means the IP header itself was
  // not accepted.
  const std::vector<Case> cases = {
      {"empty", {}, 0, Proto::Unknown},
      {"not IP", {0x10, 1, 2, 3}, 0, Proto::Unknown},
      {"19 bytes of IPv4", short4, 0, Proto::Unknown},
      {"total length beyond buffer", IPv4(6, 20, 0, 41), 4, Proto::Unknown},
      {"header length 4 words", ihl4, 4, Proto::Unknown},
      {"header length 0", ihl0, 4, Proto::Unknown},
      {"fragment offset 1", IPv4(6, 24, 1), 4, Proto::Unknown},
      {"fragment offset 9", IPv4(6, 24, 9), 4, Proto::Unknown},
      {"fragment offset 10", IPv4(6, 24, 10), 4, Proto::Fragment},
      {"first fragment of TCP", IPv4(6, 20, 0x2000), 4, Proto::TCP},
      {"TCP 19 bytes", IPv4(6, 19), 4, Proto::Unknown},
      {"UDP 7 bytes", IPv4(17, 7), 4, Proto::Unknown},
      {"ICMP 3 bytes", IPv4(1, 3), 4, Proto::Unknown},
      {"ICMP 4 bytes", IPv4(1, 4), 4, Proto::ICMPv4},
      {"CVMP with more fragments", IPv4(99, 7, 0x2000), 4, Proto::Unknown},
      {"CVMP 6 bytes", IPv4(99, 6), 4, Proto::Unknown},
      {"CVMP 7 bytes", IPv4(99, 7), 4, Proto::CVMP},
      {"IGMP 7 bytes", IPv4(2, 7), 4, Proto::Unknown},
      {"IGMP 8 bytes", IPv4(2, 8), 4, Proto::IGMP},
      {"SCTP 11 bytes", IPv4(132, 11), 4, Proto::Unknown},
      {"GRE", IPv4(47, 4), 4, Proto::GRE},
      {"ESP", IPv4(50, 8), 4, Proto(50)},
      {"protocol 255 in the header", IPv4(255, 8), 4, Proto::Unknown},
      {"IPv6 39 bytes", v6short, 0, Proto::Unknown},
      {"IPv6 hop-by-hop", v6hop, 6, Proto::Unknown},
      {"IPv6 payload length beyond buffer", v6long, 6, Proto::Unknown},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = c.pkt;
    Parsed p;
    p.Decode(b);
    EXPECT_EQ(p.IPVersion, c.version) << c.name;
    // Compared through `String` so a mismatch prints protocol names instead of raw values.
    EXPECT_EQ(p.IPProto.String(), c.proto.String()) << c.name;
    // GRE and protocol 50 decode with both ports 0.
    if (c.proto == Proto::GRE || c.proto == Proto(50)) {
      EXPECT_EQ(p.Src.Port(), 0) << c.name;
      EXPECT_EQ(p.Dst.Port(), 0) << c.name;
    }
  }
}

TEST(Decode, ReusedRecordForgetsThePreviousPacket) {
  std::vector<uint8_t> tcp = IPv4(6, 20);
  // Byte 33 is the TCP flags byte (20 + 13).
  tcp[33] = TCPSyn;
  std::vector<uint8_t> gre = IPv4(47, 4);
  Parsed p;
  p.Decode(tcp);
  EXPECT_TRUE(p.IsTCPSyn());
  // Decoding into the same record must clear flags, ports and NAT marks left by the previous
  // packet.
  p.Decode(gre);
  EXPECT_EQ(p.TCPFlags, 0);
  EXPECT_EQ(p.Src.Port(), 0);
  EXPECT_FALSE(p.CaptureMeta.DidSNAT);
}

TEST(Decode, PayloadNeverInverted) {
  // Data offset 15 words (60 bytes) in a 40-byte packet followed by trailing bytes.
  std::vector<uint8_t> far = IPv4(6, 20 + 40, 0, 40);
  far[32] = 0xF0;
  // Total length 30 ends inside the TCP header (the buffer holds all 20 of it).
  std::vector<uint8_t> shortLen = IPv4(6, 20 + 8, 0, 30);
  // Total length 24 ends inside the UDP header.
  std::vector<uint8_t> udpShort = IPv4(17, 8 + 4, 0, 24);
  // Each of these must still decode to a known protocol but with an empty payload.
  for (auto* b : {&far, &shortLen, &udpShort}) {
    Parsed p;
    p.Decode(*b);
    ASSERT_NE(p.IPProto, Proto::Unknown);
    EXPECT_TRUE(p.Payload().empty());
  }
  // Data offset 5: the payload starts right behind the 20-byte TCP header.
  std::vector<uint8_t> normal = IPv4(6, 20 + 3);
  normal[40] = 'a', normal[41] = 'b', normal[42] = 'c';
  Parsed p;
  p.Decode(normal);
  EXPECT_EQ(p.PayloadOffset(), p.TransportOffset() + 20);
  EXPECT_EQ(std::string(p.Payload().begin(), p.Payload().end()), "abc");
}

TEST(Decode, EchoIDSeqReadsAtTheTransportOffset) {
  // IPv4 with 4 bytes of options: the identifier sits at bytes 28-29, not 24-25.
  std::vector<uint8_t> b = IPv4(1, 4 + 8);
  // 0x46 sets a 6-word (24-byte) header, so the ICMP header starts at 24 and its identifier at 28.
  b[0] = 0x46;
  b[20] = b[21] = 1;  // the options (NOP NOP EOL EOL)
  b[22] = b[23] = 0;
  b[24] = 8;  // echo request
  b[25] = 0;
  b[28] = 0x12, b[29] = 0x34, b[30] = 0, b[31] = 7;
  Parsed p;
  p.Decode(b);
  ASSERT_TRUE(p.IsEchoRequest());
  EXPECT_EQ(p.EchoIDSeq(), std::make_pair(uint16_t{0x1234}, uint16_t{7}));
  // Same type 8 but a nonzero code, so the identifier and sequence are no longer read.
  b[25] = 1;  // code 1 is not an echo
  p.Decode(b);
  EXPECT_FALSE(p.EchoIDSeq().has_value());
}

TEST(Decode, StringForms) {
  std::vector<uint8_t> b = IPv4(17, 8);
  Parsed p;
  p.Decode(b);
  EXPECT_EQ(p.String(), "UDP{100.64.0.1:5000 > 100.64.0.2:53}");
  b[0] = 0x10;
  p.Decode(b);
  EXPECT_EQ(p.String(), "Unknown{???}");
  for (const Fixture& f : LoadFixtures()) {
    if (f.name != "ipv6_udp") continue;
    std::vector<uint8_t> v6 = f.bytes;
    p.Decode(v6);
    EXPECT_EQ(p.String(), "UDP{[fd7a:115c:a1e0::1]:5000 > [fd7a:115c:a1e0::2]:53}");
    EXPECT_EQ(p.IP6Header().IPID, 0x12345u);
  }
}

TEST(Hexdump, Layout) {
  std::vector<uint8_t> b(18);
  // Bytes are '@' + i (0x40...), with byte 1 set to 0 to show a non-printable byte as '.'.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>('@' + i);
  b[1] = 0;
  // Sixteen bytes a line in two groups of eight, a 4-digit hex offset, and a short last line
  // padded so the text column lines up.
  EXPECT_EQ(Hexdump(b),
            "  0000  40 00 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  @.BCDEFGHIJKLMNO\n"
            "  0010  50 51                                             PQ");
}

// ---- protocol numbers ----

TEST(Proto, TextAndJSON) {
  struct Case {
    std::string in;
    int want;  // -1: error
  };
  // Accepts names and decimal numbers; "" gives 0, and 256 and -1 fall outside 0-255.
  for (const Case& c : std::vector<Case>{{"TCP", 6},
                                         {"6", 6},
                                         {"", 0},
                                         {"ipv6-icmp", 58},
                                         {"ICMPv6", 58},
                                         {"ip-in-ip", 4},
                                         {"cvmp", 99},
                                         {"255", 255},
                                         {"256", -1},
                                         {"-1", -1},
                                         {"foo", -1}}) {
    Result<Proto> p = Proto::ParseText(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(p.ok()) << c.in;
      EXPECT_EQ(p.error().Text(),
                "proto name \"" + c.in + "\" not known; use protocol number 0-255");
    } else {
      ASSERT_TRUE(p.ok()) << c.in;
      EXPECT_EQ(p->value(), c.want) << c.in;
    }
  }
  // JSON accepts a quoted name, a bare number or a bare name; an unterminated quote is an error.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, int>>{
           {"\"udp\"", 17}, {"17", 17}, {"udp", 17}, {"\"\"", 0}, {"\"", -1}, {"\"udp", -1}}) {
    Proto p;
    const Error err = p.UnmarshalJSON(raw);
    if (want < 0) {
      EXPECT_TRUE(err) << raw;
    } else {
      EXPECT_FALSE(err) << raw << ": " << err.Text();
      EXPECT_EQ(p.value(), want) << raw;
    }
  }
  // JSON writes the numeric value.
  EXPECT_EQ(*JsonEncode(std::vector<Proto>{Proto::TCP, Proto(200)}), "[6,200]");
  EXPECT_EQ(Proto::ICMPv6.MarshalText(), "ipv6-icmp");
  EXPECT_EQ(Proto(99).MarshalText(), "99");
  EXPECT_EQ(Proto::Fragment.String(), "Frag");
  EXPECT_EQ(Proto(200).String(), "IPProto-200");
}

// ---- building ----

TEST(Build, ICMP4EchoReplyIsWellFormed) {
  ICMP4Header h;
  h.Src = MustParseAddr("100.64.0.1");
  h.Dst = MustParseAddr("100.64.0.2");
  h.IPID = 0x00FF;
  h.Type = ICMP4Type::EchoRequest;
  // Swaps source and destination and byte-swaps the ID (0x00FF becomes 0xFF00); the echo type flip
  // is checked below through `IsEchoResponse`.
  h.ToResponse();
  EXPECT_EQ(h.Src, MustParseAddr("100.64.0.2"));
  EXPECT_EQ(h.IPID, 0xFF00);
  const uint8_t payload[] = {0, 1, 0, 2, 'x'};
  std::vector<uint8_t> b = Generate(h, payload);
  // 20 bytes of IPv4, 4 of ICMP header and 5 of payload make 29.
  ASSERT_EQ(b.size(), 29u);
  EXPECT_EQ(InternetChecksum(std::span(b).first(20)), 0);
  EXPECT_EQ(InternetChecksum(std::span(b).subspan(20)), 0);
  Parsed p;
  p.Decode(b);
  EXPECT_TRUE(p.IsEchoResponse());
  EXPECT_EQ(p.EchoIDSeq(), std::make_pair(uint16_t{1}, uint16_t{2}));
}

TEST(Build, MarshalErrors) {
  IP4Header h;
  h.Src = MustParseAddr("1.2.3.4");
  h.Dst = MustParseAddr("::1");
  std::vector<uint8_t> b(20);
  EXPECT_EQ(h.Marshal(b).Text(), "wrong address family for src/dst IP");
  std::vector<uint8_t> small(19);
  EXPECT_EQ(h.Marshal(small).Text(), "buffer too small");
  // 65536 is one more than a 16-bit total length can hold.
  std::vector<uint8_t> huge(65536);
  EXPECT_EQ(h.Marshal(huge).Text(), "packet too large");
  CorvaneRejectedHeader r;
  std::vector<uint8_t> rb(40);
  // A default-constructed header carries no valid source address.
  EXPECT_EQ(r.Marshal(rb).Text(), "bogus src IP");
}

TEST(CVMP, RejectNoticeRoundTrip) {
  for (bool broken : {false, true}) {
    CorvaneRejectedHeader h;
    h.IPSrc = MustParseAddr("100.64.0.2");  // refused
    h.IPDst = MustParseAddr("100.64.0.1");
    h.Src = MustParseAddrPort("100.64.0.1:40000");
    h.Dst = MustParseAddrPort("100.64.0.2:22");
    h.Proto = Proto::TCP;
    h.Reason = CorvaneRejectReason::RejectedDueToACLs;
    h.MaybeBroken = broken;
    std::vector<uint8_t> b = Generate(h, {});
    // The broken form is one byte longer, and that last byte is 1.
    ASSERT_EQ(b.size(), broken ? 28u : 27u);
    if (broken) {
      EXPECT_EQ(b.back(), 1);
    }
    Parsed p;
    p.Decode(b);
    ASSERT_EQ(p.IPProto, Proto::CVMP);
    const auto got = p.AsCorvaneRejectedHeader();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Src, h.Src);
    EXPECT_EQ(got->Dst, h.Dst);
    EXPECT_EQ(got->MaybeBroken, broken);
    EXPECT_EQ(got->String(), "CVMP-reject-flow{TCP 100.64.0.1:40000 > 100.64.0.2:22}: acl");
    EXPECT_FALSE(p.AsCVMPPing().has_value());
  }
  // A reason without a name prints as its byte in hex.
  EXPECT_EQ(String(CorvaneRejectReason(7)), "0x07");
}

TEST(CVMP, PongAndDiscoAdvertisement) {
  CVMPPongReply pong;
  IP6Header ip;
  ip.IPProto = Proto::CVMP;
  ip.Src = MustParseAddr("fd7a:115c:a1e0::1");
  ip.Dst = MustParseAddr("fd7a:115c:a1e0::2");
  pong.IP6 = ip;
  pong.Data = {1, 2, 3, 4, 5, 6, 7, 8};
  pong.PeerAPIPort = 4242;
  std::vector<uint8_t> b = Generate(pong, {});
  ASSERT_EQ(b.size(), 51u);
  Parsed p;
  p.Decode(b);
  auto got = p.AsCVMPPong();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Data, pong.Data);
  EXPECT_EQ(got->PeerAPIPort, 4242);
  // Without the port bytes the pong is still recognised, port 0.
  b.resize(49);
  // Byte 5 is the low byte of the IPv6 payload length: 49 - 40 = 9, matching the shortened buffer.
  b[5] = 9;
  p.Decode(b);
  got = p.AsCVMPPong();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PeerAPIPort, 0);

  CVMPDiscoKeyAdvertisement adv;
  adv.Src = MustParseAddr("100.64.0.9");
  adv.Dst = MustParseAddr("100.64.0.1");
  std::array<uint8_t, 32> raw{};
  raw[0] = 0xAB, raw[31] = 0xCD;
  adv.Key = key::DiscoPublicFromRaw32(raw);
  std::vector<uint8_t> ab = Generate(adv, {});
  ASSERT_EQ(ab.size(), 53u);
  p.Decode(ab);
  const auto a = p.AsCVMPDiscoAdvertisement();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Src, adv.Src);
  EXPECT_EQ(a->Key, adv.Key);
  ab.pop_back();  // 32 payload bytes: too short
  // Byte 3 is the low byte of the IPv4 total length, updated so the header agrees with the
  // one-byte-shorter buffer.
  ab[3] = static_cast<uint8_t>(ab.size());
  p.Decode(ab);
  EXPECT_FALSE(p.AsCVMPDiscoAdvertisement().has_value());
}

TEST(Geneve, EncodeDecode) {
  GeneveHeader h;
  h.Version = 3;
  h.Protocol = GeneveProtocolWireGuard;
  h.VNI.Set(0x1ABCDEF);  // masked to 24 bits
  h.Control = true;
  std::array<uint8_t, 8> b{};
  ASSERT_FALSE(h.Encode(b));
  // Eight bytes: flags and version, protocol, the 24-bit VNI, then a zero byte.
  EXPECT_EQ(hex::EncodeToString(b), "c0807a12abcdef00");
  GeneveHeader back;
  ASSERT_FALSE(back.Decode(b));
  EXPECT_EQ(back, h);
  EXPECT_EQ(back.VNI.Get(), 0xABCDEFu);
  // Seven bytes are one short of the header.
  EXPECT_TRUE(Is(back.Decode(std::span(b).first(7)), kErrShortBuffer));
  h.Version = 4;
  EXPECT_EQ(h.Encode(b).Text(), "version must be <= 3");
  GeneveHeader unset;
  // A default `GeneveHeader` has no VNI set, and `Encode` refuses it.
  EXPECT_EQ(unset.Encode(b).Text(), "VNI is unset");
}

}  // namespace
}  // namespace nyx::packet
