#pragma once
// What the backend tells its front end (Notify), what the front end starts it with (Options),
// and the small records these carry.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "ipn/prefs.h"
#include "ipn/state.h"
#include "types/key/node.h"

namespace nyx::netmap {
struct NetworkMap;
}  // namespace nyx::netmap
namespace nyx::health {
struct State;
}  // namespace nyx::health

namespace nyx::ipn {

// A marker that carries no data (present or absent is the news).
struct EmptyMessage {};

// One peer in the engine's status report.
struct PeerStatusLite {
  key::NodePublic NodeKey;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  Time LastHandshake;  // zero: never
};

// The packet engine's status.
struct EngineStatus {
  int64_t RBytes = 0;  // bytes received
  int64_t WBytes = 0;  // bytes sent
  int NumLive = 0;     // peers with a recent handshake
  int LiveDERPs = 0;   // live relay connections
  std::map<key::NodePublic, PeerStatusLite> LivePeers;

  // "{RBytes WBytes NumLive LiveDERPs map[nodekey:...:{nodekey:... tx rx handshake} ...]}".
  std::string String() const;
};

// A file being received (file transfer is not part of this agent; carried only).
struct PartialFile {
  std::string Name;
  Time Started;
  int64_t DeclaredSize = 0;
  int64_t Received = 0;
  std::string PartialPath;
  std::string FinalPath;
  bool Done = false;
};

// A file being sent (carried only).
struct OutgoingFile {
  std::string ID;
  corvcfg::StableNodeID PeerID;
  std::string Name;
  Time Started;
  int64_t DeclaredSize = 0;
  int64_t Sent = 0;
  bool Finished = false;
  bool Succeeded = false;
};

// One notification. Each field but Version is optional and present only when it has news.
struct Notify {
  std::string Version;
  std::string SessionID;
  std::optional<std::string> ErrMessage;
  std::optional<EmptyMessage> LoginFinished;
  std::optional<ipn::State> State;
  std::optional<ipn::Prefs> Prefs;  // with the private keys cleared
  std::shared_ptr<const netmap::NetworkMap> NetMap;
  std::optional<EngineStatus> Engine;
  std::optional<std::string> BrowseToURL;
  std::optional<EmptyMessage> FilesWaiting;
  std::vector<PartialFile> IncomingFiles;
  std::vector<OutgoingFile> OutgoingFiles;
  std::optional<uint16_t> LocalTCPPort;
  std::optional<corvcfg::ClientVersion> ClientVersion;
  std::optional<std::vector<Share>> DriveShares;
  std::shared_ptr<const health::State> Health;
  std::optional<corvcfg::StableNodeID> SuggestedExitNode;

  // "Notify{err=\"...\" LoginFinished state=Running Prefs{...} NetMap{...} wg={...} URL=<...>
  // FilesWaiting IncomingFiles tcpport=N Health{...} SuggestedExitNode=ID}" with only the present
  // items; "Notify{}" with none. The login URL itself is never printed.
  std::string String() const;
};

// The arguments of the backend's start.
struct Options {
  std::string FrontendLogID;               // reported in the host information; the agent's is empty
  std::optional<ipn::Prefs> UpdatePrefs;   // preferences to apply at start
  std::string AuthKey;                     // pre-authorisation key; secret, never printed
};

// The mesh network that a login belongs to.
struct NetworkProfile {
  std::string VizarAROName;  // the network's name suffix
  std::string DomainName;
  std::string DisplayName;
  friend bool operator==(const NetworkProfile&, const NetworkProfile&) = default;
};
NYX_JSON_FIELDS(NetworkProfile, (VizarAROName), (DomainName), (DisplayName));

}  // namespace nyx::ipn
