/*
 * Builds the log-line forms of the engine status and of a notification. EngineStatus::String
 * prints the four counters, then each live peer in map key order. Notify::String adds a tag with a
 * trailing space for each present field, in a fixed order, and then closes the brace.
 */
#include "ipn/notify.h"

#include "base/fmt.h"

namespace nyx::ipn {

std::string EngineStatus::String() const {
  std::string s = Sprintf("{%d %d %d %d map[", RBytes, WBytes, NumLive, LiveDERPs);
  bool first = true;
  for (const auto& [k, p] : LivePeers) {
    if (!first) s.push_back(' ');
    first = false;
    s += Sprintf("%v:{%v %d %d %v}", k, p.NodeKey, p.TxBytes, p.RxBytes, p.LastHandshake);
  }
  s += "]}";
  return s;
}

std::string Notify::String() const {
  std::string s = "Notify{";
  if (ErrMessage.has_value()) s += Sprintf("err=%q ", *ErrMessage);
  if (LoginFinished.has_value()) s += "LoginFinished ";
  if (State.has_value()) s += Sprintf("state=%v ", *State);
  if (Prefs.has_value()) s += Prefs->Pretty() + " ";
  if (NetMap != nullptr) s += "NetMap{...} ";
  if (Engine.has_value()) s += "wg=" + Engine->String() + " ";
  if (BrowseToURL.has_value()) s += "URL=<...> ";
  if (FilesWaiting.has_value()) s += "FilesWaiting ";
  if (!IncomingFiles.empty()) s += "IncomingFiles ";
  if (LocalTCPPort.has_value()) s += Sprintf("tcpport=%d ", *LocalTCPPort);
  if (Health != nullptr) s += "Health{...} ";
  if (SuggestedExitNode.has_value()) s += Sprintf("SuggestedExitNode=%v ", *SuggestedExitNode);
  // When no field is present, s is still "Notify{". Its last character is then '{', so the brace
  // is appended instead of replacing a space.
  if (s.back() == ' ') {
    s.back() = '}';
  } else {
    s.push_back('}');
  }
  return s;
}

}  // namespace nyx::ipn
