/*
 * Strips an optional early payload from the front of a byte stream. The first Read runs ReadEarly,
 * which pulls the 9-byte header through ReadFull and then either decodes the announced JSON or
 * keeps the header bytes to hand back later. Finish publishes the outcome under mu_ and wakes any
 * Payload waiter. Later Reads return the kept error, then the kept header bytes, then read
 * straight from the source.
 */
#include "control/cv2021/early.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/fmt.h"
#include "base/json.h"
#include "platform/sockets.h"

namespace nyx::cv2021 {

namespace {
// The payload is read in steps of this size, so a long announcement that never arrives costs
// no more memory than what did arrive.
constexpr size_t kPayloadStep = 64 * 1024;
}  // namespace

Error EarlyPayloadReader::ReadFull(std::span<uint8_t> buf, const Context& ctx) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = source_(buf.subspan(got), ctx);
    if (!n.ok()) {
      // EOF after some bytes means the stream ended inside the header or payload; EOF with nothing
      // read passes through as plain EOF, so an empty stream ends normally.
      if (Is(n.error(), platform::kErrEOF) && got > 0) return Error::Of(kErrUnexpectedEOF);
      return n.error();
    }
    got += *n;
  }
  return Error();
}

void EarlyPayloadReader::Finish(Error err, std::optional<corvcfg::EarlyNoise> payload) {
  MutexLock lock(mu_);
  ready_ = true;
  err_ = std::move(err);
  payload_ = std::move(payload);
  ready_cv_.NotifyAll();
}

Error EarlyPayloadReader::ReadEarly(const Context& ctx) {
  if (Error err = ReadFull(head_, ctx)) return err;
  if (!std::equal(kEarlyMagic.begin(), kEarlyMagic.end(), head_.begin())) {
    head_len_ = head_.size();  // not a payload: these bytes are the stream's first
    return Error();
  }
  // The length is the four bytes after the 5-byte magic, most significant first; for example 00 00
  // 01 00 gives len 256.
  const uint32_t len = (uint32_t{head_[5]} << 24) | (uint32_t{head_[6]} << 16) |
                       (uint32_t{head_[7]} << 8) | uint32_t{head_[8]};
  if (len > kMaxEarlyPayloadLen) return Error::Of(kErrInvalidEarlyPayloadLength);
  std::string json;
  while (json.size() < len) {
    const size_t old = json.size();
    // The buffer grows by at most kPayloadStep at a time: a 10 MiB announcement followed by 100
    // bytes allocates only 64 KiB before the EOF.
    json.resize(old + std::min<size_t>(kPayloadStep, len - old));
    Error err = ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(json.data()) + old,
                                            json.size() - old),
                         ctx);
    if (err) {
      if (Is(err, platform::kErrEOF)) err = Error::Of(kErrUnexpectedEOF);
      return Errorf("reading early payload: %w", err);
    }
  }
  corvcfg::EarlyNoise payload;
  if (Error err = JsonDecode(json, payload)) return Errorf("decoding early payload: %w", err);
  Finish(Error(), std::move(payload));
  return Error();
}

Result<size_t> EarlyPayloadReader::Read(std::span<uint8_t> buf, const Context& ctx) {
  if (!started_) {
    started_ = true;
    sticky_ = ReadEarly(ctx);
    bool found;
    {
      MutexLock lock(mu_);
      found = ready_;
    }
    // ReadEarly calls Finish only after a decoded payload; this call covers errors and the
    // no-magic case, so every Payload waiter wakes.
    if (!found) Finish(sticky_, std::nullopt);
  }
  // sticky_ is set only on the first call, so a failure repeats on every later Read without
  // touching the source again.
  if (sticky_) return sticky_;
  if (buf.empty()) return size_t{0};
  if (head_off_ < head_len_) {
    const size_t n = std::min(buf.size(), head_len_ - head_off_);
    std::memcpy(buf.data(), head_.data() + head_off_, n);
    head_off_ += n;
    return n;
  }
  return source_(buf, ctx);
}

Result<std::optional<corvcfg::EarlyNoise>> EarlyPayloadReader::Payload(const Context& ctx) const {
  MutexLock lock(mu_);
  if (!ready_cv_.Wait(lock, ctx, [this]() NYX_REQUIRES(mu_) { return ready_; })) return ctx.Err();
  if (err_) return err_;
  return payload_;
}

}  // namespace nyx::cv2021
