#pragma once
// The agent's settings record, kept in "nyxar_config.json" next to the executable.

#include <string>
#include <string_view>

#include "base/json.h"

namespace nyx::models {

// The format stamp that Save always writes.
inline constexpr std::string_view kConfigVersion = "2.0.0";

struct Config {
  std::string Version{kConfigVersion};  // "version": format stamp, kept as read by Load
  std::string HostName;                 // "hostname": device name; empty means the machine's
  bool RouterEnabled = false;           // "router_enabled": set up as a subnet router
  std::string RouteCidr;                // "route_cidr": local network to announce; empty: none

  bool operator==(const Config&) const = default;
};

// Every key is always written, in this order.
NYX_JSON_FIELDS(Config, (Version, "version"), (HostName, "hostname"),
                (RouterEnabled, "router_enabled"), (RouteCidr, "route_cidr"));

}  // namespace nyx::models
