/*
 * Tests the preference set's stored JSON form, its printed summaries, masked edits, equality,
 * cloning and control URL choice. Full and Other build preference sets that differ from the
 * defaults and from each other in every field. Byte-exact fixtures pin the tab-indented stored
 * form. FieldCases pairs each mask flag with a copy of the matching field, so the edit tests can
 * check one flag at a time. Reads go through PrefsFromBytes over a base value, so most tests start
 * from NewPrefs or Full and compare results with Equals.
 */
#include "ipn/prefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "ipn/control_url.h"
#include "types/key/testdata/vectors.h"

namespace nyx::ipn {
namespace {

// Hex text of a test private key; the stored form must contain it and neither printed form may.
const std::string kAHex(key::testdata::kAPrivate);
// Digit strings spliced into kFullStored after the type prefixes of the two keys that
// SamplePersist leaves untouched.
const std::string kZero64(64, '0');
const std::string kZero128(128, '0');

// Fixtures are written with two spaces per level; the stored form has one tab per level.
std::string Tabbed(std::string_view text) {
  // Fixtures are raw literals so they stay readable; this turns them into the exact bytes ToBytes
  // writes.
  std::string out;
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only pairs of spaces at the start of a line become tabs. line_start stays true across
    // converted pairs, so after a newline "    \"Check\"" becomes "\t\t\"Check\"". A lone or inner
    // space is copied and ends the run.
    if (line_start && text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
      out.push_back('\t');
      ++i;
      continue;
    }
    // Any copied character other than a newline ends the indent, so spaces inside values and after
    // colons stay spaces.
    line_start = text[i] == '\n';
    out.push_back(text[i]);
  }
  return out;
}

// Identity used by Full and by the persist print cases; the Config block in kFullStored must match
// exactly the fields set here.
persist::Persist SamplePersist() {
  persist::Persist p;
  p.PrivateNodeKey = *key::ParseNodePrivateUntyped(kAHex);
  p.UserProfile.ID = corvcfg::UserID{7};
  p.UserProfile.LoginName = "alice@example.com";
  p.UserProfile.DisplayName = "Alice";
  p.UserProfile.ProfilePicURL = "https://pic";
  p.NodeID = "nSelf";
  return p;
}

// Every preference away from its default.
Prefs Full() {
  // Starts from a default-constructed Prefs rather than NewPrefs, and sets every field explicitly
  // so that each one is away from NewPrefs' value.
  Prefs p;
  p.ControlURL = "https://ctl.example.net";
  p.RouteAll = false;
  p.ExitNodeID = "nExit1";
  p.ExitNodeIP = MustParseAddr("100.64.0.7");
  p.AutoExitNode = "any";
  p.InternalExitNodePrior = "nPrior";
  p.ExitNodeAllowLANAccess = true;
  p.CorpDNS = false;
  p.RunSSH = true;
  p.RunWebClient = true;
  p.WantRunning = true;
  p.LoggedOut = true;
  p.ShieldsUp = true;
  p.AdvertiseTags = std::vector<std::string>{"tag:a", "tag:b"};
  p.Hostname = "box";
  p.NotepadURLs = true;
  p.ForceDaemon = true;
  p.Egg = true;
  p.AdvertiseRoutes = std::vector<Prefix>{MustParsePrefix("10.0.0.0/24"), MustParsePrefix("fd00::/64")};
  // A present but empty list, stored as [] rather than null; Equals treats it like an absent list,
  // but the stored form keeps the difference.
  p.AdvertiseServices = std::vector<std::string>{};
  p.Sync = opt::Bool::False();
  p.NoSNAT = true;
  // Unset rather than the empty text, so the key is still written, as null.
  p.NoStatefulFiltering = opt::Bool::Unset();
  p.NetfilterMode = preftype::NetfilterNoDivert;
  p.OperatorUser = "op";
  p.ProfileName = "work";
  p.AutoUpdate.Check = false;
  p.AutoUpdate.Apply = opt::Bool::True();
  p.AppConnector.Advertise = true;
  p.PostureChecking = true;
  p.NetfilterKind = "nftables";
  // The second share is default-constructed and is stored as an empty object.
  p.DriveShares = std::vector<Share>{Share{"docs", "C:\\Docs", "alice", {1, 2, 3}}, Share{}};
  p.RelayServerPort = 40000;
  p.RelayServerStaticEndpoints =
      std::vector<AddrPort>{MustParseAddrPort("192.0.2.1:7"), MustParseAddrPort("[2001:db8::1]:8")};
  p.Persist = SamplePersist();
  return p;
}

// Differs from Full() in every preference.
Prefs Other() {
  // Starting from NewPrefs leaves the booleans, NetfilterMode and AutoUpdate at defaults that
  // differ from Full's values, and leaves Persist absent.
  Prefs p = NewPrefs();
  p.ControlURL = "https://other.example.net";
  p.ExitNodeID = "nExit2";
  p.ExitNodeIP = MustParseAddr("100.64.0.8");
  p.AutoExitNode = "other";
  p.InternalExitNodePrior = "nPrior2";
  p.AdvertiseTags = std::vector<std::string>{"tag:c"};
  p.Hostname = "other-host";
  p.AdvertiseRoutes = std::vector<Prefix>{MustParsePrefix("192.168.0.0/16")};
  p.AdvertiseServices = std::vector<std::string>{"svc"};
  p.Sync = opt::Bool::True();
  p.OperatorUser = "op2";
  p.ProfileName = "home";
  p.NetfilterKind = "iptables";
  p.DriveShares = std::vector<Share>{Share{"pics", "", "", {}}};
  p.RelayServerStaticEndpoints = std::vector<AddrPort>{MustParseAddrPort("198.51.100.1:9")};
  return p;
}

// Keys with empty values, such as AutoExitNode, ForceDaemon, Egg, OperatorUser, ProfileName and
// both relay fields, are left out. Absent lists and optional booleans are written as null.
// AllowSingleHosts is written as true, and Config is null when there is no identity.
const std::string kNewPrefsStored = Tabbed(R"({
  "ControlURL": "",
  "RouteAll": true,
  "ExitNodeID": "",
  "ExitNodeIP": "",
  "InternalExitNodePrior": "",
  "ExitNodeAllowLANAccess": false,
  "CorpDNS": true,
  "RunSSH": false,
  "RunWebClient": false,
  "WantRunning": false,
  "LoggedOut": false,
  "ShieldsUp": false,
  "AdvertiseTags": null,
  "Hostname": "",
  "NotepadURLs": false,
  "AdvertiseRoutes": null,
  "AdvertiseServices": null,
  "Sync": null,
  "NoSNAT": false,
  "NoStatefulFiltering": true,
  "NetfilterMode": 2,
  "AutoUpdate": {
    "Check": true,
    "Apply": null
  },
  "AppConnector": {
    "Advertise": false
  },
  "PostureChecking": false,
  "NetfilterKind": "",
  "DriveShares": null,
  "AllowSingleHosts": true,
  "Config": null
})");

// Built by splicing key digits into the raw literal. The Config block carries the private node key
// in clear, each key's hex following its type prefix.
const std::string kFullStored = Tabbed(R"({
  "ControlURL": "https://ctl.example.net",
  "RouteAll": false,
  "ExitNodeID": "nExit1",
  "ExitNodeIP": "100.64.0.7",
  "AutoExitNode": "any",
  "InternalExitNodePrior": "nPrior",
  "ExitNodeAllowLANAccess": true,
  "CorpDNS": false,
  "RunSSH": true,
  "RunWebClient": true,
  "WantRunning": true,
  "LoggedOut": true,
  "ShieldsUp": true,
  "AdvertiseTags": [
    "tag:a",
    "tag:b"
  ],
  "Hostname": "box",
  "NotepadURLs": true,
  "ForceDaemon": true,
  "Egg": true,
  "AdvertiseRoutes": [
    "10.0.0.0/24",
    "fd00::/64"
  ],
  "AdvertiseServices": [],
  "Sync": false,
  "NoSNAT": true,
  "NoStatefulFiltering": null,
  "NetfilterMode": 1,
  "OperatorUser": "op",
  "ProfileName": "work",
  "AutoUpdate": {
    "Check": false,
    "Apply": true
  },
  "AppConnector": {
    "Advertise": true
  },
  "PostureChecking": true,
  "NetfilterKind": "nftables",
  "DriveShares": [
    {
      "name": "docs",
      "path": "C:\\Docs",
      "who": "alice",
      "bookmarkData": "AQID"
    },
    {}
  ],
  "RelayServerPort": 40000,
  "RelayServerStaticEndpoints": [
    "192.0.2.1:7",
    "[2001:db8::1]:8"
  ],
  "AllowSingleHosts": true,
  "Config": {
    "PrivateNodeKey": "privkey:)" + kAHex + R"(",
    "OldPrivateNodeKey": "privkey:)" + kZero64 + R"(",
    "UserProfile": {
      "ID": 7,
      "LoginName": "alice@example.com",
      "DisplayName": "Alice",
      "ProfilePicURL": "https://pic"
    },
    "NetworkLockKey": "nlpriv:)" + kZero128 + R"(",
    "NodeID": "nSelf"
  }
})");

// statefulFiltering=false shows because NewPrefs sets NoStatefulFiltering to true. update=check
// shows because Check is true while Apply is empty.
TEST(Prefs, NewPrefsDefaults) {
  const Prefs p = NewPrefs();
  EXPECT_EQ(p.Pretty(),
            "Prefs{ra=true dns=true want=false statefulFiltering=false update=check Persist=nil}");
  EXPECT_EQ(Sprintf("%v", p), p.Pretty());
  EXPECT_EQ(p.ToBytes(), kNewPrefsStored);
}

// Writing each fixture back out must give identical bytes, so any change to key order, omission
// rules or indentation fails here. The last part checks that a read rebuilds an equal Prefs,
// private key included.
TEST(Prefs, StoredFormRoundTripsByteForByte) {
  EXPECT_EQ(Full().ToBytes(), kFullStored);
  for (const std::string* fixture : {&kNewPrefsStored, &kFullStored}) {
    Prefs back = NewPrefs();
    ASSERT_TRUE(PrefsFromBytes(*fixture, back).IsNil());
    EXPECT_EQ(back.ToBytes(), *fixture);
  }
  Prefs back = NewPrefs();
  ASSERT_TRUE(PrefsFromBytes(kFullStored, back).IsNil());
  EXPECT_TRUE(back.Equals(Full()));
  ASSERT_TRUE(back.Persist.has_value());
  EXPECT_TRUE(back.Persist->PrivateNodeKey.Equal(Full().Persist->PrivateNodeKey));
}

// Keys that a stored file leaves out keep the base's values; AllowSingleHosts is always
// written as true and never read.
TEST(Prefs, ReadingOverBase) {
  // AllowSingleHosts is accepted with a value of any type, so it cannot fail the read; only
  // WantRunning changes.
  Prefs p = NewPrefs();
  ASSERT_TRUE(PrefsFromBytes(R"({"WantRunning":true,"AllowSingleHosts":"anything"})", p).IsNil());
  Prefs want = NewPrefs();
  want.WantRunning = true;
  EXPECT_TRUE(p.Equals(want));
  EXPECT_NE(p.ToBytes().find("\t\"AllowSingleHosts\": true,\n"), std::string::npos);

  // Empty input is not an error and leaves every field as it was.
  ASSERT_TRUE(PrefsFromBytes("", p).IsNil());
  EXPECT_TRUE(p.Equals(want));
}

TEST(Prefs, OptionalBoolsInJSON) {
  struct Case {
    // opt::Bool() is the empty text, which is a different value from opt::Bool::Unset().
    opt::Bool value;
    std::string sync;     // Sync is always written
    std::string nsf;      // NoStatefulFiltering is left out when the empty text
  };
  const Case cases[] = {
      {opt::Bool(), "\t\"Sync\": null,\n", ""},
      {opt::Bool::Unset(), "\t\"Sync\": null,\n", "\t\"NoStatefulFiltering\": null,\n"},
      {opt::Bool::True(), "\t\"Sync\": true,\n", "\t\"NoStatefulFiltering\": true,\n"},
      {opt::Bool::False(), "\t\"Sync\": false,\n", "\t\"NoStatefulFiltering\": false,\n"},
  };
  for (const Case& c : cases) {
    Prefs p = NewPrefs();
    p.Sync = c.value;
    p.NoStatefulFiltering = c.value;
    const std::string out = p.ToBytes();
    EXPECT_NE(out.find(c.sync), std::string::npos) << out;
    if (c.nsf.empty()) {
      EXPECT_EQ(out.find("NoStatefulFiltering"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.nsf), std::string::npos) << out;
    }
    // Default construction matters here: reading over NewPrefs would leave NoStatefulFiltering
    // true whenever the key is left out.
    Prefs back;
    ASSERT_TRUE(PrefsFromBytes(out, back).IsNil());
    // null reads as "unset"; a key left out keeps the base's value (here the empty text).
    const opt::Bool want_sync = c.value.IsSet() ? c.value : opt::Bool::Unset();
    EXPECT_EQ(back.Sync, want_sync);
    EXPECT_EQ(back.NoStatefulFiltering, c.value);
    // Writing again must match. The empty text and unset both write Sync as null, so in the stored
    // form they differ only through NoStatefulFiltering.
    EXPECT_EQ(back.ToBytes(), out);
  }

  // A "unset" value survives the round trip and compares equal.
  Prefs unset = NewPrefs();
  unset.NoStatefulFiltering = opt::Bool::Unset();
  Prefs back = NewPrefs();
  ASSERT_TRUE(PrefsFromBytes(unset.ToBytes(), back).IsNil());
  EXPECT_TRUE(back.Equals(unset));

  // Optional booleans accept only JSON true, false or null. Strings and numbers are rejected,
  // including the text "unset" that the printed forms use.
  for (const char* bad : {R"({"Sync":"true"})", R"({"Sync":1})", R"({"NoStatefulFiltering":[]})",
                          R"({"AutoUpdate":{"Apply":"unset"}})"}) {
    Prefs p = NewPrefs();
    Error err = PrefsFromBytes(bad, p);
    ASSERT_FALSE(err.IsNil()) << bad;
    EXPECT_NE(err.Text().find("invalid opt.Bool value"), std::string::npos) << err.Text();
  }
}

TEST(Prefs, PrintedForm) {
  struct Case {
    const char* name;
    std::function<void(Prefs&)> change;
    std::string want;
  };
  // The cases pin when optional parts appear. sync shows only when false. exit shows the IP when
  // one is set, else the ID. lan shows only with an exit. snat and statefulFiltering show whenever
  // routes are non-empty. snat=false shows alone when NoSNAT is set. The URL shows only when not
  // the default.
  const Case cases[] = {
      {"zero", [](Prefs&) {}, "Prefs{ra=false dns=false want=false update=off Persist=nil}"},
      {"flags",
       [](Prefs& p) {
         p.RouteAll = p.CorpDNS = p.WantRunning = true;
         p.RunSSH = p.RunWebClient = p.LoggedOut = true;
         p.ForceDaemon = p.NotepadURLs = p.ShieldsUp = true;
       },
       "Prefs{ra=true dns=true want=true ssh=true webclient=true loggedout=true server=true "
       "notepad=true shields=true update=off Persist=nil}"},
      {"sync false", [](Prefs& p) { p.Sync = opt::Bool::False(); },
       "Prefs{ra=false dns=false want=false sync=false update=off Persist=nil}"},
      {"sync true", [](Prefs& p) { p.Sync = opt::Bool::True(); },
       "Prefs{ra=false dns=false want=false update=off Persist=nil}"},
      {"exit by ID", [](Prefs& p) { p.ExitNodeID = "nX"; },
       "Prefs{ra=false dns=false want=false exit=nX lan=false update=off Persist=nil}"},
      {"exit IP wins",
       [](Prefs& p) {
         p.ExitNodeID = "nX";
         // With both set, the IP is printed and the ID is dropped.
         p.ExitNodeIP = MustParseAddr("100.64.1.2");
         p.ExitNodeAllowLANAccess = true;
       },
       "Prefs{ra=false dns=false want=false exit=100.64.1.2 lan=true update=off Persist=nil}"},
      {"auto exit", [](Prefs& p) { p.AutoExitNode = "any"; },
       "Prefs{ra=false dns=false want=false auto=any update=off Persist=nil}"},
      {"routes",
       [](Prefs& p) {
         p.AdvertiseRoutes = std::vector<Prefix>{MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")};
       },
       "Prefs{ra=false dns=false want=false routes=[0.0.0.0/0 ::/0] snat=true "
       "statefulFiltering=true update=off Persist=nil}"},
      {"routes without SNAT or stateful filtering",
       [](Prefs& p) {
         p.AdvertiseRoutes = std::vector<Prefix>{MustParsePrefix("10.1.0.0/16")};
         p.NoSNAT = true;
         // statefulFiltering prints as the negation of NoStatefulFiltering; empty text or unset
         // prints true.
         p.NoStatefulFiltering = opt::Bool::True();
       },
       "Prefs{ra=false dns=false want=false routes=[10.1.0.0/16] snat=false "
       "statefulFiltering=false update=off Persist=nil}"},
      {"empty route list", [](Prefs& p) { p.AdvertiseRoutes = std::vector<Prefix>{}; },
       "Prefs{ra=false dns=false want=false update=off Persist=nil}"},
      {"no SNAT alone", [](Prefs& p) { p.NoSNAT = true; },
       "Prefs{ra=false dns=false want=false snat=false update=off Persist=nil}"},
      {"stateful filtering explicitly on", [](Prefs& p) { p.NoStatefulFiltering = opt::Bool::False(); },
       "Prefs{ra=false dns=false want=false update=off Persist=nil}"},
      {"tags and services",
       [](Prefs& p) {
         p.AdvertiseTags = std::vector<std::string>{"tag:a", "tag:b"};
         p.AdvertiseServices = std::vector<std::string>{"svc:x"};
       },
       "Prefs{ra=false dns=false want=false tags=tag:a,tag:b services=svc:x update=off "
       "Persist=nil}"},
      {"url", [](Prefs& p) { p.ControlURL = "https://ctl.example.net"; },
       R"(Prefs{ra=false dns=false want=false url="https://ctl.example.net" update=off Persist=nil})"},
      {"default url", [](Prefs& p) { p.ControlURL = std::string(kDefaultControlURL); },
       "Prefs{ra=false dns=false want=false update=off Persist=nil}"},
      {"synonym url", [](Prefs& p) { p.ControlURL = std::string(kDefaultControlURLSynonym); },
       "Prefs{ra=false dns=false want=false url=\"" + std::string(kDefaultControlURLSynonym) +
           "\" update=off Persist=nil}"},
      {"host op kind",
       [](Prefs& p) {
         // Quotes inside the host name are escaped in the printed form.
         p.Hostname = "my \"box\"";
         p.OperatorUser = "bob";
         p.NetfilterKind = "nftables";
       },
       R"(Prefs{ra=false dns=false want=false host="my \"box\"" op="bob" netfilterKind=nftables update=off Persist=nil})"},
      {"update on", [](Prefs& p) { p.AutoUpdate.Apply = opt::Bool::True(); },
       "Prefs{ra=false dns=false want=false update=on Persist=nil}"},
      {"update check",
       [](Prefs& p) {
         p.AutoUpdate.Check = true;
         // update=check needs Check true and Apply not true; Apply true prints on whatever Check
         // is, as the full case shows.
         p.AutoUpdate.Apply = opt::Bool::False();
       },
       "Prefs{ra=false dns=false want=false update=check Persist=nil}"},
      {"app connector", [](Prefs& p) { p.AppConnector.Advertise = true; },
       "Prefs{ra=false dns=false want=false update=off appconnector=advertise Persist=nil}"},
      {"relay server",
       [](Prefs& p) {
         // A port of 0 is still printed because the field holds a value; only an absent port is
         // left out.
         p.RelayServerPort = 0;
         p.RelayServerStaticEndpoints = std::vector<AddrPort>{MustParseAddrPort("192.0.2.1:7")};
       },
       "Prefs{ra=false dns=false want=false update=off relayServerPort=0 "
       "relayServerStaticEndpoints=[192.0.2.1:7] Persist=nil}"},
      {"persist", [](Prefs& p) { p.Persist = SamplePersist(); },
       R"(Prefs{ra=false dns=false want=false update=off Persist{o=, n=[eEfd1] u="alice@example.com" ak=-}})"},
      {"full", [](Prefs& p) { p = Full(); },
       "Prefs{ra=false dns=false want=true ssh=true webclient=true loggedout=true sync=false "
       "server=true notepad=true shields=true exit=100.64.0.7 lan=true auto=any "
       "routes=[10.0.0.0/24 fd00::/64] snat=false statefulFiltering=true tags=tag:a,tag:b "
       R"(url="https://ctl.example.net" host="box" op="op" netfilterKind=nftables update=on )"
       "appconnector=advertise relayServerPort=40000 "
       "relayServerStaticEndpoints=[192.0.2.1:7 [2001:db8::1]:8] "
       R"(Persist{o=, n=[eEfd1] u="alice@example.com" ak=-}})"},
  };
  for (const Case& c : cases) {
    // Every case starts from a default-constructed Prefs, so the zero case prints ra=false
    // dns=false update=off.
    Prefs p;
    c.change(p);
    EXPECT_EQ(p.Pretty(), c.want) << c.name;
  }
  // The stored form holds the private key; the printed form never does.
  EXPECT_EQ(Full().Pretty().find(kAHex.substr(0, 16)), std::string::npos);
  EXPECT_NE(Full().ToBytes().find(kAHex), std::string::npos);
}

// Pairs the setter for a field's mask flag with a copy of that same field, so a test can build the
// expected result of a one-flag edit by hand.
struct FieldCase {
  const char* name;
  std::function<void(MaskedPrefs&)> mask;
  std::function<void(Prefs& dst, const Prefs& src)> copy;
};

// #F names the case and F##Set names the flag, so the macro fits only fields whose flag is the
// field name plus Set; AutoUpdate's two nested flags are written out by hand.
#define FIELD(F)                                            \
  FieldCase {                                               \
    #F, [](MaskedPrefs& m) { m.F##Set = true; },            \
        [](Prefs& d, const Prefs& s) { d.F = s.F; }         \
  }

const std::vector<FieldCase>& FieldCases() {
  // Built once on first use. The every-flag tests expect the whole preference set to come from the
  // edit, so a field missing here makes them fail.
  static const std::vector<FieldCase> cases = {
      FIELD(ControlURL), FIELD(RouteAll), FIELD(ExitNodeID), FIELD(ExitNodeIP),
      FIELD(AutoExitNode), FIELD(InternalExitNodePrior), FIELD(ExitNodeAllowLANAccess),
      FIELD(CorpDNS), FIELD(RunSSH), FIELD(RunWebClient), FIELD(WantRunning), FIELD(LoggedOut),
      FIELD(ShieldsUp), FIELD(AdvertiseTags), FIELD(Hostname), FIELD(NotepadURLs),
      FIELD(ForceDaemon), FIELD(Egg), FIELD(AdvertiseRoutes), FIELD(AdvertiseServices),
      FIELD(Sync), FIELD(NoSNAT), FIELD(NoStatefulFiltering), FIELD(NetfilterMode),
      FIELD(OperatorUser), FIELD(ProfileName),
      FieldCase{"AutoUpdate.Check", [](MaskedPrefs& m) { m.AutoUpdateSet.CheckSet = true; },
                [](Prefs& d, const Prefs& s) { d.AutoUpdate.Check = s.AutoUpdate.Check; }},
      FieldCase{"AutoUpdate.Apply", [](MaskedPrefs& m) { m.AutoUpdateSet.ApplySet = true; },
                [](Prefs& d, const Prefs& s) { d.AutoUpdate.Apply = s.AutoUpdate.Apply; }},
      FIELD(AppConnector), FIELD(PostureChecking), FIELD(NetfilterKind), FIELD(DriveShares),
      FIELD(RelayServerPort), FIELD(RelayServerStaticEndpoints),
  };
  return cases;
}
#undef FIELD

// Each mask flag moves exactly its own preference; equality notices each of them.
TEST(Prefs, ApplyEditsAppliesExactlyTheMaskedFields) {
  // Other differs from Full in every field, so each one-flag edit must make got differ from Full.
  // The ToBytes check also catches lists that Equals treats as alike when absent or empty.
  for (const FieldCase& c : FieldCases()) {
    MaskedPrefs edit;
    edit.Prefs = Other();
    c.mask(edit);
    Prefs got = Full();
    got.ApplyEdits(edit);
    Prefs want = Full();
    c.copy(want, Other());
    EXPECT_TRUE(got.Equals(want)) << c.name;
    EXPECT_EQ(got.ToBytes(), want.ToBytes()) << c.name;
    EXPECT_FALSE(got.Equals(Full())) << c.name << ": the edit changed nothing or Equals missed it";
  }
}

TEST(Prefs, ApplyEditsWithEveryFlag) {
  MaskedPrefs edit;
  edit.Prefs = Other();
  // Sets every flag by reusing the per-field cases.
  for (const FieldCase& c : FieldCases()) c.mask(edit);
  Prefs got = Full();
  // Exercises the pointer form of ApplyEdits; the test above only uses the member form.
  ApplyEdits(&got, edit);
  // Every preference comes from the edit; the persisted identity has no flag and stays.
  Prefs want = Other();
  want.Persist = Full().Persist;
  EXPECT_TRUE(got.Equals(want));

  Prefs untouched = Full();
  // An empty mask changes nothing, even though its Prefs holds values that differ from Full's.
  untouched.ApplyEdits(MaskedPrefs{});
  EXPECT_TRUE(untouched.Equals(Full()));
}

TEST(Prefs, ApplyEditsToNothingIsProgrammingError) {
  // A null target aborts the process with this message rather than returning an error.
  EXPECT_DEATH(ApplyEdits(nullptr, MaskedPrefs{}), "can't edit nil Prefs");
}

TEST(Prefs, EqualsAndClone) {
  // Two null pointers compare equal; a null and a non-null pointer do not.
  EXPECT_TRUE(Equals(nullptr, nullptr));
  const Prefs a = Full();
  EXPECT_FALSE(Equals(&a, nullptr));
  EXPECT_FALSE(Equals(nullptr, &a));
  EXPECT_TRUE(Equals(&a, &a));

  // Absent and empty lists are alike, and so are the optional booleans "" and "unset".
  Prefs x = NewPrefs();
  Prefs y = NewPrefs();
  y.AdvertiseTags = std::vector<std::string>{};
  y.DriveShares = std::vector<Share>{};
  y.AutoUpdate.Apply = opt::Bool();
  y.Sync = opt::Bool::Unset();
  EXPECT_TRUE(x.Equals(y));
  // For NoStatefulFiltering too, the empty text and unset compare equal, while either one differs
  // from False or True.
  x.NoStatefulFiltering = opt::Bool();
  y.NoStatefulFiltering = opt::Bool::Unset();
  EXPECT_TRUE(x.Equals(y));
  y.Sync = opt::Bool::False();
  EXPECT_FALSE(x.Equals(y));
  y.Sync = opt::Bool();
  y.NoStatefulFiltering = opt::Bool::True();
  EXPECT_FALSE(x.Equals(y));

  // Persist takes part.
  Prefs p = Full();
  p.Persist->NodeID = "nOther";
  EXPECT_FALSE(p.Equals(Full()));
  // An absent identity differs from a present one.
  p.Persist.reset();
  EXPECT_FALSE(p.Equals(Full()));

  // A clone is independent of its original.
  const Prefs orig = Full();
  // Clone copies lists, share bytes, the port and the identity deeply; each change to the clone
  // below must leave orig as it was.
  Prefs c = orig.Clone();
  EXPECT_TRUE(c.Equals(orig));
  c.AdvertiseTags->push_back("tag:z");
  c.DriveShares->at(0).BookmarkData.push_back(9);
  *c.RelayServerPort = 1;
  c.Persist->UserProfile.LoginName = "mallory";
  EXPECT_EQ(orig.AdvertiseTags->size(), 2u);
  EXPECT_EQ(orig.DriveShares->at(0).BookmarkData.size(), 3u);
  EXPECT_EQ(*orig.RelayServerPort, 40000);
  EXPECT_EQ(orig.Persist->UserProfile.LoginName, "alice@example.com");
  // An absent list stays absent in the clone rather than becoming empty.
  EXPECT_FALSE(NewPrefs().Clone().AdvertiseTags.has_value());
}

TEST(Prefs, ControlURLOrDefault) {
  const std::string def(kDefaultControlURL);
  const std::string syn(kDefaultControlURLSynonym);
  struct Case {
    std::string control_url;
    std::optional<std::string> policy;
    std::string want;
  };
  // A policy value that is present overrides ControlURL. Empty text or the synonym, from either
  // source, gives the default URL; an empty policy value also gives the default rather than
  // falling back to ControlURL.
  const Case cases[] = {
      {"", std::nullopt, def},
      {def, std::nullopt, def},
      {syn, std::nullopt, def},
      {"https://ctl.example.net", std::nullopt, "https://ctl.example.net"},
      {"https://ctl.example.net", "https://policy.example.net", "https://policy.example.net"},
      {"https://ctl.example.net", syn, def},
      {"https://ctl.example.net", "", def},
  };
  for (const Case& c : cases) {
    Prefs p;
    p.ControlURL = c.control_url;
    std::vector<std::string> asked;
    PolicyLookup policy = [&](std::string_view name) {
      asked.emplace_back(name);
      return c.policy;
    };
    EXPECT_EQ(p.ControlURLOrDefault(policy), c.want) << c.control_url;
    // Each call asks the policy exactly once, and only under the name LoginURL.
    EXPECT_EQ(asked, std::vector<std::string>{"LoginURL"});
    if (!c.policy.has_value()) {
      // Compared only when the lookup gives no value, since the no-argument form consults no
      // policy.
      EXPECT_EQ(p.ControlURLOrDefault(), c.want);
    }
  }
}

TEST(MaskedPrefs, PrintedForm) {
  struct Case {
    const char* name;
    std::function<void(MaskedPrefs&)> change;
    std::string want;
  };
  // Only flagged fields are printed, in field order. Unflagged fields are left out even when they
  // differ from the defaults. Optional booleans print quoted here, unlike in Prefs' form.
  const Case cases[] = {
      {"nothing", [](MaskedPrefs&) {}, "MaskedPrefs{}"},
      {"hostname only",
       [](MaskedPrefs& m) {
         m.Prefs = Full();
         m.HostnameSet = true;
       },
       R"(MaskedPrefs{Hostname="box"})"},
      {"auto update check", [](MaskedPrefs& m) { m.AutoUpdateSet.CheckSet = true; },
       "MaskedPrefs{AutoUpdate={Check=false}}"},
      {"auto update apply",
       [](MaskedPrefs& m) {
         m.Prefs.AutoUpdate.Apply = opt::Bool::Unset();
         m.AutoUpdateSet.ApplySet = true;
       },
       "MaskedPrefs{AutoUpdate={Apply=unset}}"},
      {"unset lists and port",
       [](MaskedPrefs& m) {
         m.AdvertiseTagsSet = m.AdvertiseRoutesSet = m.RelayServerPortSet = true;
         // Unflagged defaults print as they are: an unset address as invalid IP, absent lists as
         // [], an absent port as <nil>.
         m.ExitNodeIPSet = true;
       },
       "MaskedPrefs{ExitNodeIP=invalid IP AdvertiseTags=[] AdvertiseRoutes=[] "
       "RelayServerPort=<nil>}"},
      {"everything",
       [](MaskedPrefs& m) {
         m.Prefs = Full();
         for (const FieldCase& c : FieldCases()) c.mask(m);
       },
       "MaskedPrefs{ControlURL=\"https://ctl.example.net\" RouteAll=false ExitNodeID=\"nExit1\" "
       "ExitNodeIP=100.64.0.7 AutoExitNode=\"any\" InternalExitNodePrior=\"nPrior\" "
       "ExitNodeAllowLANAccess=true CorpDNS=false RunSSH=true RunWebClient=true "
       "WantRunning=true LoggedOut=true ShieldsUp=true AdvertiseTags=[\"tag:a\" \"tag:b\"] "
       "Hostname=\"box\" NotepadURLs=true ForceDaemon=true Egg=true "
       "AdvertiseRoutes=[10.0.0.0/24 fd00::/64] AdvertiseServices=[] Sync=\"false\" "
       "NoSNAT=true NoStatefulFiltering=\"unset\" NetfilterMode=nodivert OperatorUser=\"op\" "
       "ProfileName=\"work\" AutoUpdate={Check=false Apply=true} "
       "AppConnector={Advertise:true} PostureChecking=true NetfilterKind=\"nftables\" "
       "DriveShares=[{Name:docs Path:C:\\Docs As:alice BookmarkData:[1 2 3]} "
       "{Name: Path: As: BookmarkData:[]}] RelayServerPort=40000 "
       "RelayServerStaticEndpoints=[192.0.2.1:7 [2001:db8::1]:8]}"},
  };
  for (const Case& c : cases) {
    MaskedPrefs m;
    c.change(m);
    EXPECT_EQ(m.Pretty(), c.want) << c.name;
    // The free Pretty on a pointer gives the same text; on null it prints <nil> inside the braces.
    EXPECT_EQ(Pretty(&m), c.want) << c.name;
  }
  EXPECT_EQ(Pretty(nullptr), "MaskedPrefs{<nil>}");
  // The private key is not printed even when the edit carries an identity.
  MaskedPrefs m;
  m.Prefs = Full();
  for (const FieldCase& c : FieldCases()) c.mask(m);
  EXPECT_EQ(m.Pretty().find(kAHex.substr(0, 16)), std::string::npos);
}

TEST(MaskedPrefs, JSONSharesOneObject) {
  MaskedPrefs m;
  m.Prefs = NewPrefs();
  m.Prefs.Hostname = "h";
  m.HostnameSet = true;
  m.AutoUpdateSet.ApplySet = true;
  Result<std::string> out = JsonEncode(m);
  ASSERT_TRUE(out.ok());
  // Encoding writes one flat object. The preference keys come first, exactly as in the stored
  // form, and after them only the flags that are set, with AutoUpdateSet nested.
  EXPECT_TRUE(out->starts_with(R"({"ControlURL":"","RouteAll":true,")")) << *out;
  const std::string tail =
      R"("AllowSingleHosts":true,"Config":null,"HostnameSet":true,"AutoUpdateSet":{"ApplySet":true}})";
  ASSERT_GE(out->size(), tail.size());
  EXPECT_EQ(out->substr(out->size() - tail.size()), tail) << *out;

  MaskedPrefs back;
  // Decoding gives back equal preferences and the same flags, and re-encoding matches byte for
  // byte.
  ASSERT_TRUE(JsonDecode(*out, back).IsNil());
  EXPECT_TRUE(back.Prefs.Equals(m.Prefs));
  EXPECT_EQ(back.Pretty(), m.Pretty());
  EXPECT_EQ(*JsonEncode(back), *out);

  // A hand-written edit, keys in any letter case.
  MaskedPrefs edit;
  // Keys match whatever their letter case, and unknown keys are skipped along with their nested
  // values.
  ASSERT_TRUE(JsonDecode(R"({"wantrunning":true,"WantRunningSet":true,"autoupdateset":{"checkset":true},
                              "AutoUpdate":{"Check":false},"Unknown":[1,{"x":2}]})",
                         edit)
                  .IsNil());
  Prefs p = NewPrefs();
  // Only WantRunning and AutoUpdate.Check are flagged, so only those two fields change.
  p.ApplyEdits(edit);
  Prefs want = NewPrefs();
  want.WantRunning = true;
  want.AutoUpdate.Check = false;
  EXPECT_TRUE(p.Equals(want));
}

TEST(Prefs, HostileInputFails) {
  // Each input must fail: malformed or trailing JSON, a non-object top level, wrong value types,
  // out-of-range addresses, prefixes, ports and numbers, bad bookmark text, a too-short key, 5000
  // levels of nesting, and invalid UTF-8 in an unterminated string.
  const std::string cases[] = {
      "{",
      "[]",
      "null x",
      R"({"RouteAll":"yes"})",
      R"({"ExitNodeIP":"300.1.1.1"})",
      R"({"ExitNodeIP":"1.2.3.4/8"})",
      R"({"AdvertiseRoutes":["10.0.0.1/33"]})",
      R"({"AdvertiseRoutes":"10.0.0.0/8"})",
      R"({"RelayServerPort":70000})",
      R"({"RelayServerPort":-1})",
      R"({"RelayServerStaticEndpoints":["1.2.3.4"]})",
      R"({"NetfilterMode":1.5})",
      R"({"NetfilterMode":99999999999999999999})",
      R"({"DriveShares":[{"bookmarkData":"***"}]})",
      R"({"Config":{"PrivateNodeKey":"privkey:12"}})",
      R"({"Config":[]})",
      R"({"AutoUpdate":{"Check":1}})",
      std::string(5000, '[') + std::string(5000, ']'),
      "{\"Hostname\":\"\xff\xfe\"" + std::string(100, ' '),
  };
  for (const std::string& in : cases) {
    Prefs p = Full();
    Error err = PrefsFromBytes(in, p);
    EXPECT_FALSE(err.IsNil()) << in.substr(0, 60);
    // A failed read must leave the base untouched, so PrefsFromBytes may not keep keys it applied
    // before finding the error.
    EXPECT_TRUE(p.Equals(Full())) << "base changed by a failed read: " << in.substr(0, 60);
    MaskedPrefs m;
    // MaskedPrefs decoding must reject the same inputs.
    EXPECT_FALSE(JsonDecode(in, m).IsNil()) << in.substr(0, 60);
  }
}

}  // namespace
}  // namespace nyx::ipn
