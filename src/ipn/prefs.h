#pragma once
// Prefs: what the user or the agent wants the node to do. The backend keeps them with the node's
// persisted identity (under the JSON key "Config") in the state file, in the form ToBytes gives.
// MaskedPrefs: an edit of some preferences, one mask flag per preference.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/netip.h"
#include "corvcfg/ids.h"
#include "types/opt/bool.h"
#include "types/persist/persist.h"
#include "types/preftype/netfilter_mode.h"

namespace nyx::ipn {

// Whether to check for updates, and whether to apply them (unset: the default).
struct AutoUpdatePrefs {
  bool Check = false;
  opt::Bool Apply;

  // Check, and Apply by its Get result ("" and "unset" are alike).
  bool Equals(const AutoUpdatePrefs& o) const {
    return Check == o.Check && Apply.Get() == o.Apply.Get();
  }
};
NYX_JSON_FIELDS(AutoUpdatePrefs, (Check), (Apply));

// Whether to act as an app connector.
struct AppConnectorPrefs {
  bool Advertise = false;
  friend bool operator==(const AppConnectorPrefs&, const AppConnectorPrefs&) = default;
};
NYX_JSON_FIELDS(AppConnectorPrefs, (Advertise));

// A folder shared with the mesh.
struct Share {
  std::string Name;
  std::string Path;
  std::string As;  // the local user it is shared as
  std::vector<uint8_t> BookmarkData;
  friend bool operator==(const Share&, const Share&) = default;
};
NYX_JSON_FIELDS(Share, (Name, "name", omitempty), (Path, "path", omitempty),
                (As, "who", omitempty), (BookmarkData, "bookmarkData", omitempty));

// The legacy key "AllowSingleHosts": always written as true, ignored when read.
struct AllowSingleHostsMarker {
  Error MarshalJSON(JsonWriter& w) const {
    w.Bool(true);
    return {};
  }
  Error UnmarshalJSON(std::string_view) { return {}; }
  friend bool operator==(const AllowSingleHostsMarker&, const AllowSingleHostsMarker&) {
    return true;
  }
};

struct MaskedPrefs;

// The system policy as the preferences consult it: the text of a named setting, if set.
using PolicyLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Prefs {
  std::string ControlURL;
  bool RouteAll = false;
  corvcfg::StableNodeID ExitNodeID;
  Addr ExitNodeIP;
  std::string AutoExitNode;  // exit-node expression; when set, the backend picks the exit node
  corvcfg::StableNodeID InternalExitNodePrior;
  bool ExitNodeAllowLANAccess = false;
  bool CorpDNS = false;
  bool RunSSH = false;
  bool RunWebClient = false;
  bool WantRunning = false;
  bool LoggedOut = false;
  bool ShieldsUp = false;
  std::optional<std::vector<std::string>> AdvertiseTags;
  std::string Hostname;
  bool NotepadURLs = false;
  bool ForceDaemon = false;  // server mode
  bool Egg = false;
  std::optional<std::vector<Prefix>> AdvertiseRoutes;
  std::optional<std::vector<std::string>> AdvertiseServices;
  opt::Bool Sync;
  bool NoSNAT = false;
  opt::Bool NoStatefulFiltering;
  preftype::NetfilterMode NetfilterMode = preftype::NetfilterOff;
  std::string OperatorUser;
  std::string ProfileName;
  AutoUpdatePrefs AutoUpdate;
  AppConnectorPrefs AppConnector;
  bool PostureChecking = false;
  std::string NetfilterKind;
  std::optional<std::vector<Share>> DriveShares;
  std::optional<uint16_t> RelayServerPort;
  std::optional<std::vector<AddrPort>> RelayServerStaticEndpoints;
  AllowSingleHostsMarker AllowSingleHosts;
  std::optional<persist::Persist> Persist;  // JSON key "Config"

  // A deep copy.
  Prefs Clone() const { return *this; }

  // Every field: lists element by element (absent and empty alike), the optional booleans
  // (Sync, NoStatefulFiltering, AutoUpdate.Apply) by their Get result, so "" and "unset" are
  // alike (the stored form writes "" as null, which reads back as "unset"), Persist by its own
  // equality.
  bool Equals(const Prefs& o) const;

  // Copies each preference whose mask flag is set in `edit` from the edit; AutoUpdate's Check
  // and Apply each by their own sub-flag.
  void ApplyEdits(const MaskedPrefs& edit);

  // The JSON with one tab of indentation per level: the stored form.
  std::string ToBytes() const;

  // The policy setting "LoginURL" if set, else ControlURL; the built-in default when that is
  // empty or names the built-in server.
  std::string ControlURLOrDefault(const PolicyLookup& policy = nullptr) const;

  // The printed form used in log lines: "Prefs{ra=true dns=true want=false ... Persist=nil}".
  std::string Pretty() const;
  std::string String() const { return Pretty(); }
};
NYX_JSON_FIELDS(Prefs, (ControlURL), (RouteAll), (ExitNodeID), (ExitNodeIP),
                (AutoExitNode, omitempty), (InternalExitNodePrior), (ExitNodeAllowLANAccess),
                (CorpDNS), (RunSSH), (RunWebClient), (WantRunning), (LoggedOut), (ShieldsUp),
                (AdvertiseTags), (Hostname), (NotepadURLs), (ForceDaemon, "ForceDaemon", omitempty),
                (Egg, omitempty), (AdvertiseRoutes), (AdvertiseServices), (Sync), (NoSNAT),
                (NoStatefulFiltering, omitempty), (NetfilterMode), (OperatorUser, omitempty),
                (ProfileName, omitempty), (AutoUpdate), (AppConnector), (PostureChecking),
                (NetfilterKind), (DriveShares), (RelayServerPort, omitempty),
                (RelayServerStaticEndpoints, omitempty), (AllowSingleHosts), (Persist, "Config"));

// The default preferences.
Prefs NewPrefs();

// Both absent: equal; one absent: not; else Prefs::Equals.
bool Equals(const Prefs* a, const Prefs* b);

// Edits `p`; an absent record is a programming error ("can't edit nil Prefs").
void ApplyEdits(Prefs* p, const MaskedPrefs& edit);

// Reads stored preferences over `base` (usually NewPrefs()): keys present replace its values.
// Empty input leaves base as it is. On error base is unchanged.
Error PrefsFromBytes(std::string_view b, Prefs& base);

// The mask of AutoUpdate: one flag for each of its two fields.
struct AutoUpdatePrefsMask {
  bool CheckSet = false;
  bool ApplySet = false;
  bool IsZero() const { return !CheckSet && !ApplySet; }
  friend bool operator==(const AutoUpdatePrefsMask&, const AutoUpdatePrefsMask&) = default;
};
NYX_JSON_FIELDS(AutoUpdatePrefsMask, (CheckSet, omitempty), (ApplySet, omitempty));

// An edit of the preferences: the new values in `Prefs` and, for each preference in the same
// order as its fields, a flag saying whether the edit changes it. AllowSingleHosts and Persist
// have no flag. In JSON the preferences' keys and the flags share one object.
struct MaskedPrefs {
  ipn::Prefs Prefs;

  bool ControlURLSet = false;
  bool RouteAllSet = false;
  bool ExitNodeIDSet = false;
  bool ExitNodeIPSet = false;
  bool AutoExitNodeSet = false;
  bool InternalExitNodePriorSet = false;
  bool ExitNodeAllowLANAccessSet = false;
  bool CorpDNSSet = false;
  bool RunSSHSet = false;
  bool RunWebClientSet = false;
  bool WantRunningSet = false;
  bool LoggedOutSet = false;
  bool ShieldsUpSet = false;
  bool AdvertiseTagsSet = false;
  bool HostnameSet = false;
  bool NotepadURLsSet = false;
  bool ForceDaemonSet = false;
  bool EggSet = false;
  bool AdvertiseRoutesSet = false;
  bool AdvertiseServicesSet = false;
  bool SyncSet = false;
  bool NoSNATSet = false;
  bool NoStatefulFilteringSet = false;
  bool NetfilterModeSet = false;
  bool OperatorUserSet = false;
  bool ProfileNameSet = false;
  AutoUpdatePrefsMask AutoUpdateSet;
  bool AppConnectorSet = false;
  bool PostureCheckingSet = false;
  bool NetfilterKindSet = false;
  bool DriveSharesSet = false;
  bool RelayServerPortSet = false;
  bool RelayServerStaticEndpointsSet = false;

  // "MaskedPrefs{" and one item per set flag ("Hostname=\"x\"", "AutoUpdate={Check=true}"),
  // separated by spaces, then "}".
  std::string Pretty() const;
  std::string String() const { return Pretty(); }

  Error MarshalJSON(JsonWriter& w) const;
  void DecodeJSON(JsonReader& r);
};
// The flags' part of the JSON; MarshalJSON and DecodeJSON add the preferences' keys.
NYX_JSON_FIELDS(MaskedPrefs, (ControlURLSet, omitempty), (RouteAllSet, omitempty),
                (ExitNodeIDSet, omitempty), (ExitNodeIPSet, omitempty),
                (AutoExitNodeSet, omitempty), (InternalExitNodePriorSet, omitempty),
                (ExitNodeAllowLANAccessSet, omitempty), (CorpDNSSet, omitempty),
                (RunSSHSet, omitempty), (RunWebClientSet, omitempty), (WantRunningSet, omitempty),
                (LoggedOutSet, omitempty), (ShieldsUpSet, omitempty), (AdvertiseTagsSet, omitempty),
                (HostnameSet, omitempty), (NotepadURLsSet, omitempty), (ForceDaemonSet, omitempty),
                (EggSet, omitempty), (AdvertiseRoutesSet, omitempty),
                (AdvertiseServicesSet, omitempty), (SyncSet, omitempty), (NoSNATSet, omitempty),
                (NoStatefulFilteringSet, omitempty), (NetfilterModeSet, omitempty),
                (OperatorUserSet, omitempty), (ProfileNameSet, omitempty),
                (AutoUpdateSet, omitzero), (AppConnectorSet, omitempty),
                (PostureCheckingSet, omitempty), (NetfilterKindSet, omitempty),
                (DriveSharesSet, omitempty), (RelayServerPortSet, omitempty),
                (RelayServerStaticEndpointsSet, omitempty));

// "MaskedPrefs{<nil>}" for an absent edit, else MaskedPrefs::Pretty.
std::string Pretty(const MaskedPrefs* m);

}  // namespace nyx::ipn
