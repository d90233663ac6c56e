#pragma once
// What the control client publishes on the event bus (client "controlClient.direct").

#include <cstdint>

#include "base/time.h"
#include "corvcfg/map.h"
#include "util/eventbus/event_type.h"

namespace nyx::corvcfg {
// The server's latest-version facts, published as received.
NYX_EVENT_TYPE(ClientVersion, "corvcfg.ClientVersion");
}  // namespace nyx::corvcfg

namespace nyx::controlclient {

// The server's clock, as a map response stated it. ClientID names the Direct that heard it.
struct ControlTime {
  int64_t ClientID = 0;
  Time Value;
};
NYX_EVENT_TYPE(ControlTime, "controlclient.ControlTime");

// Whether the server wants this node to update itself automatically.
struct AutoUpdate {
  int64_t ClientID = 0;
  bool Value = false;
};
NYX_EVENT_TYPE(AutoUpdate, "controlclient.AutoUpdate");

}  // namespace nyx::controlclient
