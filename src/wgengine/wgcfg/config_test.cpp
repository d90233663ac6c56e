/*
 * Tests that Config equality looks at every field, including list order, that Clone gives an
 * independent copy, and that null pointers equal only each other.
 */
#include "wgengine/wgcfg/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wgengine/wgcfg/testing/keys.h"

namespace nyx::wgcfg {
namespace {

using testing::DiscoKey;
using testing::NodeKey;
using testing::PrivateKey;

// Every field gets a non-default value, so each change in the table below alters something that
// equality must notice.
Config Full() {
  Config c;
  c.PrivateKey = PrivateKey(1);
  c.Addresses = {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("fd7a:115c:a1e0::1/128")};
  c.MTU = 1280;
  c.DNS = {MustParseAddr("100.100.100.100")};
  c.NetworkLogging.NodeID.fill(7);
  c.NetworkLogging.DomainID.fill(8);
  c.NetworkLogging.LogExitFlowEnabled = true;
  Peer p;
  p.PublicKey = NodeKey(2);
  p.DiscoKey = DiscoKey(3);
  p.AllowedIPs = {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("10.0.0.0/24")};
  p.V4MasqAddr = MustParseAddr("100.99.0.1");
  p.V6MasqAddr = MustParseAddr("fd00::1");
  p.IsJailed = true;
  p.PersistentKeepalive = 25;
  p.WGEndpoint = NodeKey(2);
  // The second peer differs only in its public key, so swapping the two peers changes the list.
  c.Peers = {p, p};
  c.Peers[1].PublicKey = NodeKey(4);
  return c;
}

// Every field takes part in equality: a change to any one of them makes the copy unequal, and
// the copy is independent of the original.
TEST(Config, EqualityCoversEveryFieldAndClonesAreIndependent) {
  const Config base = Full();
  // A clone must equal the original first, otherwise every inequality check below would pass for
  // the wrong reason.
  ASSERT_EQ(base.Clone(), base);
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> changes = {
      {"private key", [](Config& c) { c.PrivateKey = PrivateKey(9); }},
      {"address added", [](Config& c) { c.Addresses.push_back(MustParsePrefix("10.1.0.1/32")); }},
      {"addresses reordered", [](Config& c) { std::swap(c.Addresses[0], c.Addresses[1]); }},
      {"MTU", [](Config& c) { c.MTU = 1500; }},
      {"DNS", [](Config& c) { c.DNS.clear(); }},
      {"node log ID", [](Config& c) { c.NetworkLogging.NodeID[31] = 0; }},
      {"domain log ID", [](Config& c) { c.NetworkLogging.DomainID[0] = 0; }},
      {"exit flows", [](Config& c) { c.NetworkLogging.LogExitFlowEnabled = false; }},
      {"peers reordered", [](Config& c) { std::swap(c.Peers[0], c.Peers[1]); }},
      {"peer removed", [](Config& c) { c.Peers.pop_back(); }},
      {"public key", [](Config& c) { c.Peers[0].PublicKey = NodeKey(5); }},
      {"disco key", [](Config& c) { c.Peers[0].DiscoKey = DiscoKey(5); }},
      {"allowed IPs reordered",
       [](Config& c) { std::swap(c.Peers[0].AllowedIPs[0], c.Peers[0].AllowedIPs[1]); }},
      {"v4 masquerade absent", [](Config& c) { c.Peers[0].V4MasqAddr.reset(); }},
      {"v6 masquerade changed",
       [](Config& c) { c.Peers[1].V6MasqAddr = MustParseAddr("fd00::2"); }},
      {"jailed", [](Config& c) { c.Peers[1].IsJailed = false; }},
      {"keepalive", [](Config& c) { c.Peers[1].PersistentKeepalive = 0; }},
      {"endpoint", [](Config& c) { c.Peers[1].WGEndpoint = {}; }},
  };
  // Each change is applied to a fresh clone, so one change is tested at a time.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Config c = base.Clone();
    change(c);
    // Both operator== and the pointer form of Equal must see the difference.
    EXPECT_FALSE(c == base);
    EXPECT_FALSE(Equal(&c, &base));
    // Comparing against a newly built Full() catches a change that reached the original through
    // shared state.
    EXPECT_EQ(base, Full()) << "the change reached the original";
  }
}

TEST(Config, AbsentEqualsOnlyAbsent) {
  const Config empty;
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&empty, nullptr));
  EXPECT_FALSE(Equal(nullptr, &empty));
  // The same non-null pointer passed twice compares by value and is equal.
  EXPECT_TRUE(Equal(&empty, &empty));
}

}  // namespace
}  // namespace nyx::wgcfg
