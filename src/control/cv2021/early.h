#pragma once
// The server's optional first message on a new control channel. Before its HTTP/2 frames the
// server may send the magic 0xFF 0xFF 0xFF 'C' 'V', a 4-byte big-endian length and that many
// bytes of JSON (corvcfg::EarlyNoise). EarlyPayloadReader sits between the channel and the
// HTTP/2 layer: its first Read looks for the payload, then the stream reads on as if it had not
// been there. Bytes that are not the magic are handed back first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "corvcfg/map.h"

namespace nyx::cv2021 {

inline constexpr size_t kEarlyHeaderLen = 9;
inline constexpr std::array<uint8_t, 5> kEarlyMagic = {0xFF, 0xFF, 0xFF, 'C', 'V'};
inline constexpr uint32_t kMaxEarlyPayloadLen = 10 << 20;

// The announced length is above kMaxEarlyPayloadLen.
inline constexpr ErrorKind kErrInvalidEarlyPayloadLength{"invalid early payload length"};
// The stream ended inside the header or the payload.
inline constexpr ErrorKind kErrUnexpectedEOF{"unexpected EOF"};

class EarlyPayloadReader {
 public:
  using ReadFunc = std::function<Result<size_t>(std::span<uint8_t> buf, const Context& ctx)>;

  explicit EarlyPayloadReader(ReadFunc source) : source_(std::move(source)) {}

  // The stream after the payload. One reader at a time (the connection's reader thread). An
  // error while looking for the payload is the result of this and every later Read.
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx = Context());

  // Waits until the first Read has looked for the payload: the payload, absent when the server
  // sent none, or the error that ended the search. ctx ends the wait.
  Result<std::optional<corvcfg::EarlyNoise>> Payload(const Context& ctx) const;

 private:
  // The first Read's work: reads the header and, after the magic, the payload.
  Error ReadEarly(const Context& ctx);
  // Reads exactly buf.size() bytes (kErrEOF when none came, kErrUnexpectedEOF when some did).
  Error ReadFull(std::span<uint8_t> buf, const Context& ctx);
  void Finish(Error err, std::optional<corvcfg::EarlyNoise> payload);

  ReadFunc source_;
  // Only the reader touches these.
  bool started_ = false;
  Error sticky_;
  std::array<uint8_t, kEarlyHeaderLen> head_{};
  size_t head_off_ = 0;
  size_t head_len_ = 0;

  mutable Mutex mu_;
  mutable StoppableCondVar ready_cv_;
  bool ready_ NYX_GUARDED_BY(mu_) = false;
  Error err_ NYX_GUARDED_BY(mu_);
  std::optional<corvcfg::EarlyNoise> payload_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::cv2021
