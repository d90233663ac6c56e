#pragma once
// The reported forms of the tracker's warnings: UnhealthyState (one warning, as JSON), State
// (every warning to show) and Change (the event published on the bus for each change).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "health/warnable.h"
#include "util/eventbus/event_type.h"

namespace nyx::health {

struct UnhealthyStateAction {
  std::string URL;
  std::string Label;

  friend bool operator==(const UnhealthyStateAction&, const UnhealthyStateAction&) = default;
};
NYX_JSON_FIELDS(UnhealthyStateAction, (URL), (Label));

// One warning as reported to the user interface.
struct UnhealthyState {
  health::WarnableCode WarnableCode;
  health::Severity Severity;
  std::string Title;
  std::string Text;
  std::optional<Time> BrokenSince;
  health::Args Args;
  std::vector<health::WarnableCode> DependsOn;
  bool ImpactsConnectivity = false;
  std::optional<UnhealthyStateAction> PrimaryAction;
  // The change tag: see WithETag.
  std::string ETag;

  friend bool operator==(const UnhealthyState&, const UnhealthyState&) = default;
};
NYX_JSON_FIELDS(UnhealthyState, (WarnableCode), (Severity), (Title), (Text),
                (BrokenSince, omitempty), (Args, omitempty), (DependsOn, omitempty),
                (ImpactsConnectivity, omitempty), (PrimaryAction, omitempty), (ETag, omitempty));

// The lowercase hex SHA-256 of s's JSON form with ETag left empty, followed by a newline.
Result<std::string> ComputeETag(const UnhealthyState& s);
// s with its ETag filled in (left empty if the state cannot be written as JSON).
UnhealthyState WithETag(UnhealthyState s);

// Every warning to show, by code; absent when there is nothing to report.
struct State {
  std::optional<std::map<WarnableCode, UnhealthyState>> Warnings;

  friend bool operator==(const State&, const State&) = default;
};
NYX_JSON_FIELDS(State, (Warnings));

// Published on the bus for every change of a warning, and when the coordination server's display
// messages change.
struct Change {
  bool ControlHealthChanged = false;
  bool WarnableChanged = false;
  // The warnable concerned (null for a display-message change).
  const health::Warnable* Warnable = nullptr;
  // Its new reported state (without ETag); absent when it became healthy.
  std::optional<health::UnhealthyState> UnhealthyState;
};
NYX_EVENT_TYPE(Change, "health.Change");

}  // namespace nyx::health
