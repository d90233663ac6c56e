/*
 * Checks the printed forms of Notify and EngineStatus, and the JSON round trip of NetworkProfile.
 * Each table case fills a fresh Notify and compares both String and the %v format with the
 * expected text. One case sets its fields in the reverse of the printed order, so the output shows
 * String's own fixed order rather than the order of assignment.
 */
#include "ipn/notify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/fmt.h"
#include "base/json.h"

namespace nyx::ipn {
namespace {

// Notify only tests these for presence; no object of either type is needed.
std::shared_ptr<const netmap::NetworkMap> SomeNetMap() {
  // Notify::String only compares NetMap with null, so this pointer is never dereferenced. The
  // deleter does nothing because the static int must not be freed.
  static int dummy;
  return std::shared_ptr<const netmap::NetworkMap>(
      reinterpret_cast<const netmap::NetworkMap*>(&dummy), [](const netmap::NetworkMap*) {});
}
std::shared_ptr<const health::State> SomeHealth() {
  static int dummy;
  return std::shared_ptr<const health::State>(reinterpret_cast<const health::State*>(&dummy),
                                              [](const health::State*) {});
}

TEST(Notify, PrintedForm) {
  struct Case {
    const char* name;
    std::function<void(Notify&)> fill;
    std::string want;
  };
  // In the "prefs" case, NewPrefs has NoStatefulFiltering true, so Pretty prints
  // statefulFiltering=false even without routes. It prints update=check because Check is true and
  // Apply is unset.
  const Case cases[] = {
      {"empty", [](Notify&) {}, "Notify{}"},
      {"version and session are not printed",
       [](Notify& n) {
         // None of these four fields has an item in Notify::String, so the result stays
         // "Notify{}".
         n.Version = "1.2.3";
         n.SessionID = "s";
         n.ClientVersion = corvcfg::ClientVersion{};
         n.DriveShares = std::vector<Share>{};
       },
       "Notify{}"},
      {"error", [](Notify& n) { n.ErrMessage = "bad \"thing\""; }, R"(Notify{err="bad \"thing\""})"},
      {"state", [](Notify& n) { n.State = State::NeedsLogin; }, "Notify{state=NeedsLogin}"},
      {"prefs", [](Notify& n) { n.Prefs = NewPrefs(); },
       "Notify{Prefs{ra=true dns=true want=false statefulFiltering=false update=check "
       "Persist=nil}}"},
      {"login URL hidden", [](Notify& n) { n.BrowseToURL = "https://login.example.net/a/secret"; },
       "Notify{URL=<...>}"},
      {"engine",
       [](Notify& n) {
         // Only the four counters are set, so the peer map prints as "map[]".
         EngineStatus e;
         e.RBytes = 10;
         e.WBytes = 20;
         e.NumLive = 1;
         e.LiveDERPs = 2;
         n.Engine = e;
       },
       "Notify{wg={10 20 1 2 map[]}}"},
      {"files", [](Notify& n) {
         n.FilesWaiting = EmptyMessage{};
         n.IncomingFiles.push_back(PartialFile{});
         // OutgoingFiles has no item in Notify::String, so only the FilesWaiting and IncomingFiles
         // tags appear.
         n.OutgoingFiles.push_back(OutgoingFile{});
       },
       "Notify{FilesWaiting IncomingFiles}"},
      {"everything in order",
       [](Notify& n) {
         // The fields are assigned in the reverse of the printed order, and Prefs is left absent.
         // The expected text therefore depends only on String's fixed order.
         n.SuggestedExitNode = "nExit";
         n.Health = SomeHealth();
         n.LocalTCPPort = 41641;
         n.FilesWaiting = EmptyMessage{};
         n.BrowseToURL = "https://x";
         n.Engine = EngineStatus{};
         n.NetMap = SomeNetMap();
         n.State = State::Running;
         n.LoginFinished = EmptyMessage{};
         n.ErrMessage = "e";
       },
       R"(Notify{err="e" LoginFinished state=Running NetMap{...} wg={0 0 0 0 map[]} URL=<...> )"
       "FilesWaiting tcpport=41641 Health{...} SuggestedExitNode=nExit}"},
  };
  for (const Case& c : cases) {
    Notify n;
    c.fill(n);
    EXPECT_EQ(n.String(), c.want) << c.name;
    // Formatting with %v must give the same text as String.
    EXPECT_EQ(Sprintf("%v", n), c.want) << c.name;
  }
}

TEST(Notify, EngineStatusPeers) {
  EngineStatus e;
  PeerStatusLite p;
  // Thirty-two bytes of 0x11 make a fixed key. Its printed form is taken from String below rather
  // than written out.
  p.NodeKey = key::NodePublicFromRaw32(std::vector<uint8_t>(32, 0x11));
  p.TxBytes = 5;
  p.RxBytes = 6;
  // Unix second zero, which the expected text shows as 1970-01-01 00:00:00 +0000 UTC.
  p.LastHandshake = Time::Unix(0, 0);
  // The key is printed twice: once as the map key and once as the peer's own NodeKey inside the
  // braces.
  e.LivePeers[p.NodeKey] = p;
  const std::string k = p.NodeKey.String();
  EXPECT_EQ(e.String(),
            "{0 0 0 0 map[" + k + ":{" + k + " 5 6 1970-01-01 00:00:00 +0000 UTC}]}");
}

TEST(NetworkProfile, JSON) {
  NetworkProfile np{"example.vizar.net", "example.com", "Example"};
  EXPECT_EQ(*JsonEncode(np),
            R"({"VizarAROName":"example.vizar.net","DomainName":"example.com","DisplayName":"Example"})");
  NetworkProfile back;
  // Decoding the encoded text must succeed and give back a profile equal under the defaulted
  // operator==.
  ASSERT_TRUE(JsonDecode(*JsonEncode(np), back).IsNil());
  EXPECT_EQ(back, np);
}

}  // namespace
}  // namespace nyx::ipn
