#pragma once
// The protocol's message formats: four message types, little-endian integers.
//
//   initiation (148): type 1, 3 zero bytes, sender index, ephemeral (32),
//                     sealed static (32+16), sealed timestamp (12+16), mac1 (16), mac2 (16)
//   response (92):    type 2, 3 zero bytes, sender index, receiver index, ephemeral (32),
//                     sealed empty (16), mac1 (16), mac2 (16)
//   cookie reply (64): type 3, 3 zero bytes, receiver index, nonce (24), sealed cookie (16+16)
//   transport (32+):  type 4, 3 zero bytes, receiver index, counter (8), sealed packet (n+16)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace nyx::wireguard {

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportOffsetReceiver = 4;
inline constexpr size_t kMessageTransportOffsetCounter = 8;
inline constexpr size_t kMessageTransportOffsetContent = 16;
inline constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + 16;  // empty
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMaxContentSize = kMaxMessageSize - kMessageTransportSize;
inline constexpr size_t kPaddingMultiple = 16;

inline constexpr size_t kMacSize = 16;
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kCookieNonceSize = 24;
inline constexpr size_t kTai64nSize = 12;

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, static_cast<uint32_t>(v));
  StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The message type of a datagram: its first four bytes (type and the three zero bytes).
inline uint32_t MessageType(std::span<const uint8_t> msg) {
  return msg.size() < 4 ? 0 : LoadLE32(msg.data());
}

}  // namespace nyx::wireguard
