#pragma once
// The WireGuard device as the engine runs it: created with endpoint roaming off (the transport
// manages endpoints; they are never learned from traffic), and reconfigured by writing only
// the difference between the wanted Config and what the device reports it holds.
//
//   std::unique_ptr<wireguard::Device> dev = wgcfg::NewDevice(tun, bind, log);
//   if (Error err = wgcfg::ReconfigDevice(*dev, cfg, logf)) ...;
//
// The device's configuration is read back on every reconfiguration instead of being cached,
// so a device that rejected part of an earlier text gets the rest on the next one.

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "wgengine/wgcfg/config.h"
#include "wireguard/conn.h"
#include "wireguard/device.h"
#include "wireguard/tun.h"

namespace nyx::wgcfg {

std::unique_ptr<wireguard::Device> NewDevice(std::shared_ptr<wireguard::Tun> tun,
                                             std::shared_ptr<wireguard::Bind> bind,
                                             wireguard::Logger log);

// The device's current configuration, peers sorted by public key (byte order).
Result<Config> DeviceConfig(wireguard::Device& dev);

// Reads the device's configuration and writes the difference to `cfg` into it. On failure logs
// "wgcfg.Reconfig failed: %v" and returns the read error, or the write and set errors joined.
Error ReconfigDevice(wireguard::Device& dev, const Config& cfg, const Logf& logf);

}  // namespace nyx::wgcfg
