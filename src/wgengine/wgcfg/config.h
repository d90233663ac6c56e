#pragma once
// Config: what the WireGuard device must run, in the engine's own terms: this node's private
// key and addresses, and one Peer per peer with its keys, allowed prefixes and translation
// settings. The builder from a network map is nmcfg::WGCfg; ToUAPI and FromUAPI (uapi.h) turn
// it into and out of the device's configuration text; device.h applies it to a device.
//
// Copies are deep (Clone is a copy); Equal compares every field, lists in order.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/netip.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace nyx::wgcfg {

// A private identifier of the flow logger (32 bytes).
using PrivateLogID = std::array<uint8_t, 32>;

// The flow logger's identifiers; all zero when network logging is off.
struct NetworkLoggingConfig {
  PrivateLogID NodeID{};
  PrivateLogID DomainID{};
  bool LogExitFlowEnabled = false;

  friend bool operator==(const NetworkLoggingConfig&, const NetworkLoggingConfig&) = default;
};

struct Peer {
  key::NodePublic PublicKey;
  key::DiscoPublic DiscoKey;
  std::vector<Prefix> AllowedIPs;  // routed to this peer
  // The source address this node uses towards this peer, where it must not use its own.
  std::optional<Addr> V4MasqAddr;
  std::optional<Addr> V6MasqAddr;
  bool IsJailed = false;              // judged by the jailed filter
  uint16_t PersistentKeepalive = 0;   // seconds; 0 = off
  // The device's endpoint of this peer, as the key the transport resolves to paths. Only set
  // when read back from a device.
  key::NodePublic WGEndpoint;

  Peer Clone() const { return *this; }
  bool Equal(const Peer& o) const;
  friend bool operator==(const Peer& a, const Peer& b) { return a.Equal(b); }
};

struct Config {
  key::NodePrivate PrivateKey;
  std::vector<Prefix> Addresses;  // this node's own addresses
  uint16_t MTU = 0;
  std::vector<Addr> DNS;
  std::vector<Peer> Peers;
  NetworkLoggingConfig NetworkLogging;

  Config Clone() const { return *this; }
  bool Equal(const Config& o) const;
  friend bool operator==(const Config& a, const Config& b) { return a.Equal(b); }
};

// Absent configurations (null) equal only each other.
bool Equal(const Config* a, const Config* b);

}  // namespace nyx::wgcfg
