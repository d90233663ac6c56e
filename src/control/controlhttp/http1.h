#pragma once
// The HTTP/1.1 side of the dialer, over any platform::Conn: the upgrade exchange that carries
// the Noise initiation, and the reading of the key answer. Everything here reads bytes a server
// chose, so every read is bounded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "corvcfg/map.h"
#include "platform/sockets.h"

namespace nyx::controlhttp {

// The most a server's answer head (status line and header fields) may take.
inline constexpr size_t kMaxResponseHeaderBytes = 32 << 10;
// The most of the key answer's body that is read.
inline constexpr size_t kMaxKeyBodyBytes = 64 << 10;

// Sends the upgrade request to `authority` (the Host header) carrying the initiation message
// on conn and reads the answer. On "101 Switching Protocols" to our protocol it returns the
// stream to go on with: it hands out first the bytes that came with the answer and then reads
// conn. Otherwise conn is closed and the error says why ("unexpected HTTP response: 200 OK").
Result<std::unique_ptr<platform::Conn>> UpgradeConn(const Context& ctx,
                                                    std::unique_ptr<platform::Conn> conn,
                                                    std::string_view authority,
                                                    std::span<const uint8_t> initiation);

// The server's keys from a key answer's body: the JSON record, or a bare 64-digit hexadecimal
// key of an old server (only the legacy key then). When neither reads, both errors joined.
Result<corvcfg::OverTLSPublicKeyResponse> ParseServerPubKeys(std::string_view body);

}  // namespace nyx::controlhttp
