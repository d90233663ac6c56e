/*
 * Defines field-by-field equality for Peer and Config, plus a null-aware comparison of Config
 * pointers. Vectors compare element by element in order, and the private key compares through its
 * own Equal.
 */
#include "wgengine/wgcfg/config.h"

namespace nyx::wgcfg {

bool Peer::Equal(const Peer& o) const {
  return PublicKey == o.PublicKey && DiscoKey == o.DiscoKey && AllowedIPs == o.AllowedIPs &&
         IsJailed == o.IsJailed && PersistentKeepalive == o.PersistentKeepalive &&
         V4MasqAddr == o.V4MasqAddr && V6MasqAddr == o.V6MasqAddr &&
         WGEndpoint == o.WGEndpoint;
}

bool Config::Equal(const Config& o) const {
  return PrivateKey.Equal(o.PrivateKey) && MTU == o.MTU &&
         NetworkLogging == o.NetworkLogging && Addresses == o.Addresses && DNS == o.DNS &&
         Peers == o.Peers;
}

bool Equal(const Config* a, const Config* b) {
  // Two nulls are equal, and a null never equals a present Config.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace nyx::wgcfg
