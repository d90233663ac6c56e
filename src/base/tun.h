#pragma once
// What every TUN device has in common, whichever side of the data path it sits on: the
// system's adapter (platform::TunDevice), the WireGuard device's face (wireguard::Tun), and
// anything that sits between the two and plays both. One event type and one closed error, so
// events and errors pass through a layer unchanged.

#include <cstdint>

#include "base/error.h"

namespace nyx {

// What a device reports on its event queue. The values are bits: one queued event may carry
// several.
enum class TunEvent : uint32_t {
  kUp = 1,         // the interface came up
  kDown = 2,       // the interface went down
  kMTUUpdate = 4,  // MTU() changed
};

// The event as its queue carries it.
constexpr uint32_t TunEventBits(TunEvent e) { return static_cast<uint32_t>(e); }
// Whether the bits of one queued event include e.
constexpr bool HasTunEvent(uint32_t bits, TunEvent e) { return (bits & TunEventBits(e)) != 0; }

// Read and Write after Close fail with an error of this kind.
inline constexpr ErrorKind kErrTunClosed{"tun device closed"};

}  // namespace nyx
