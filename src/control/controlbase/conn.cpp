#include "control/controlbase/conn.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/secure_mem.h"
#include "base/fmt.h"
#include "control/controlbase/symmetric.h"

namespace nyx::controlbase {

Conn::Cipher::~Cipher() { crypto::SecureZero(key); }

std::array<uint8_t, crypto::kChaCha20Poly1305NonceSize> Conn::Cipher::NextNonce() {
  return RecordNonce(counter++);
}

Conn::Conn(std::unique_ptr<platform::Conn> stream, uint16_t version, key::MachinePublic peer,
           std::array<uint8_t, 32> handshake_hash, const Key& tx_key, const Key& rx_key)
    : stream_(std::move(stream)), version_(version), peer_(peer), handshake_hash_(handshake_hash) {
  if (stream_ == nullptr) Fatal("controlbase.Conn without a stream");
  MutexLock rl(rx_mu_);
  rx_.emplace(rx_key);
  MutexLock tl(tx_mu_);
  tx_.emplace(tx_key);
}

Conn::~Conn() { (void)Close(); }

Error Conn::Close() {
  // The stream first: a reader or writer blocked in it returns and lets go of its lock.
  Error err = stream_->Close();
  {
    MutexLock lock(rx_mu_);
    rx_.reset();
    ReleaseRxBuffer();
  }
  {
    MutexLock lock(tx_mu_);
    tx_.reset();
  }
  return err;
}

void Conn::ReleaseRxBuffer() {
  rx_plaintext_ = {};
  rx_buf_.reset();
  rx_n_ = 0;
  rx_next_ = 0;
}

Result<size_t> Conn::Write(std::span<const uint8_t> buf, const Context& ctx) {
  MutexLock lock(tx_mu_);
  if (tx_err_) return tx_err_;
  if (!tx_) return Error::Of(platform::kErrNetClosing);
  if (buf.empty()) return size_t{0};

  FrameBuffer frame = GetFrameBuffer();
  Error err;
  size_t sent = 0;
  while (sent < buf.size()) {
    const std::span<const uint8_t> chunk = buf.subspan(sent, std::min(buf.size() - sent, kMaxPlaintextSize));
    if (!tx_->Valid()) {
      err = Error::Of(kErrCipherExhausted);
      break;
    }
    const size_t ct_len = chunk.size() + crypto::kAeadTagSize;
    (*frame)[0] = kMsgTypeRecord;
    PutBE16(frame->data() + 1, static_cast<uint16_t>(ct_len));
    crypto::ChaCha20Poly1305Seal(std::span(*frame).subspan(kHeaderLen, ct_len), tx_->key,
                                 tx_->NextNonce(), chunk);
    Result<size_t> w = stream_->Write(std::span(*frame).first(kHeaderLen + ct_len), ctx);
    if (!w.ok()) {
      err = Error::Wrap(Sprintf("cipher state desynchronized due to partial write (%v)", w.error()),
                        {Error::Of(kErrPartialWrite), w.error()});
      break;
    }
    sent += chunk.size();
  }
  if (err) {
    // The peer's receive nonce may no longer match ours: nothing more can be sent.
    tx_err_ = err;
    tx_.reset();
    return err;
  }
  return sent;
}

Result<size_t> Conn::Read(std::span<uint8_t> buf, const Context& ctx) {
  MutexLock lock(rx_mu_);
  if (!rx_) return Error::Of(platform::kErrNetClosing);
  if (buf.empty()) return size_t{0};
  while (rx_plaintext_.empty()) {
    if (Error err = ReadFrame(ctx)) return err;
  }
  const size_t n = std::min(buf.size(), rx_plaintext_.size());
  std::memcpy(buf.data(), rx_plaintext_.data(), n);
  rx_plaintext_ = rx_plaintext_.subspan(n);
  // Drained: an idle channel holds no buffer.
  if (rx_plaintext_.empty() && rx_next_ == rx_n_) ReleaseRxBuffer();
  return n;
}

Error Conn::ReadFrame(const Context& ctx) {
  // A whole frame already buffered behind the last one?
  if (rx_buf_ != nullptr && rx_n_ - rx_next_ >= kHeaderLen) {
    const size_t size = kHeaderLen + BE16(rx_buf_->data() + rx_next_ + 1);
    if (size > kMaxMessageSize) return ReadTooBig(size);
    if (rx_n_ - rx_next_ >= size) {
      const std::span<uint8_t> frame = std::span(*rx_buf_).subspan(rx_next_, size);
      rx_next_ += size;
      return DecryptFrame(frame);
    }
  }

  // Move what is left of the buffer to its start.
  if (rx_buf_ != nullptr) {
    std::memmove(rx_buf_->data(), rx_buf_->data() + rx_next_, rx_n_ - rx_next_);
    rx_n_ -= rx_next_;
    rx_next_ = 0;
    if (rx_n_ == 0) ReleaseRxBuffer();
  }
  if (rx_buf_ == nullptr) {
    // Wait for the first bytes without holding a pooled buffer.
    Result<size_t> r = stream_->Read(rx_hdr_, ctx);
    if (!r.ok()) return r.error();
    rx_buf_ = GetFrameBuffer();
    std::memcpy(rx_buf_->data(), rx_hdr_.data(), *r);
    rx_n_ = *r;
  }

  auto fill = [&](size_t want) NYX_REQUIRES(rx_mu_) -> Error {
    while (rx_n_ < want) {
      Result<size_t> r = stream_->Read(std::span(*rx_buf_).subspan(rx_n_), ctx);
      if (!r.ok()) return r.error();
      rx_n_ += *r;
    }
    return Error();
  };
  if (Error err = fill(kHeaderLen)) return err;
  const size_t size = kHeaderLen + BE16(rx_buf_->data() + 1);
  if (size > kMaxMessageSize) return ReadTooBig(size);
  if (Error err = fill(size)) return err;
  rx_next_ = size;
  return DecryptFrame(std::span(*rx_buf_).first(size));
}

Error Conn::DecryptFrame(std::span<uint8_t> frame) {
  if (frame[0] != kMsgTypeRecord) {
    return Errorf("received message with unexpected type %d, want %d", frame[0], kMsgTypeRecord);
  }
  if (!rx_->Valid()) return Error::Of(kErrCipherExhausted);
  const std::span<uint8_t> ct = frame.subspan(kHeaderLen);
  const auto nonce = rx_->NextNonce();
  bool ok = false;
  if (ct.size() >= crypto::kAeadTagSize) {
    const std::span<uint8_t> pt = ct.first(ct.size() - crypto::kAeadTagSize);
    ok = crypto::ChaCha20Poly1305Open(pt, rx_->key, nonce, ct);
    if (ok) rx_plaintext_ = pt;
  }
  if (!ok) {
    // Reading ends here: what follows cannot be trusted to line up with our nonce.
    rx_.reset();
    ReleaseRxBuffer();
    return Error::Of(kErrAuthFailed);
  }
  return Error();
}

}  // namespace nyx::controlbase
