#include "control/controlbase/conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
  PutBatchBuffer(std::move(rx_buf_), rx_used_);
  rx_used_ = 0;
  rx_n_ = 0;
  rx_next_ = 0;
}

Result<size_t> Conn::Write(std::span<const uint8_t> buf, const Context& ctx) {
  MutexLock lock(tx_mu_);
  if (tx_err_) return tx_err_;
  if (!tx_) return Error::Of(platform::kErrNetClosing);
  if (buf.empty()) return size_t{0};

  crypto::KeyReuseScope same_key;  // one key for all the records of this call
  BatchBuffer batch = GetBatchBuffer();
  size_t used = 0;  // bytes of batch ever written, wiped when it goes back
  Error err;
  size_t sent = 0;
  while (sent < buf.size() && !err) {
    // Seal as many records as the batch holds, then send them in one write.
    size_t n = 0, taken = 0;
    while (sent + taken < buf.size() && n + kMaxMessageSize <= batch->size()) {
      if (!tx_->Valid()) {
        err = Error::Of(kErrCipherExhausted);
        break;
      }
      const size_t len = std::min(buf.size() - sent - taken, kMaxPlaintextSize);
      const size_t ct_len = len + crypto::kAeadTagSize;
      uint8_t* frame = batch->data() + n;
      frame[0] = kMsgTypeRecord;
      PutBE16(frame + 1, static_cast<uint16_t>(ct_len));
      crypto::ChaCha20Poly1305Seal(std::span(frame + kHeaderLen, ct_len), tx_->key,
                                   tx_->NextNonce(), buf.subspan(sent + taken, len));
      n += kHeaderLen + ct_len;
      taken += len;
    }
    used = std::max(used, n);
    if (n == 0) break;
    Result<size_t> w = stream_->Write(std::span(*batch).first(n), ctx);
    if (!w.ok()) {
      err = Error::Wrap(Sprintf("cipher state desynchronized due to partial write (%v)", w.error()),
                        {Error::Of(kErrPartialWrite), w.error()});
      break;
    }
    sent += taken;
  }
  PutBatchBuffer(std::move(batch), used);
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
  if (rx_pending_err_) return std::exchange(rx_pending_err_, Error());
  // Every record this call opens uses one key: set it once, wipe it when the call ends.
  crypto::KeyReuseScope same_key;
  if (!rx_) return Error::Of(platform::kErrNetClosing);
  if (buf.empty()) return size_t{0};
  while (rx_plaintext_.empty()) {
    Result<std::span<uint8_t>> frame = NextFrame(ctx);
    if (!frame.ok()) return frame.error();
    // A record whose plaintext fits opens straight into the caller's buffer; a larger one
    // opens in place and is handed out over several reads.
    const size_t pt_len = frame->size() - std::min(frame->size(), kHeaderLen + crypto::kAeadTagSize);
    const bool direct = pt_len > 0 && pt_len <= buf.size();
    if (Error err = DecryptFrame(*frame, direct ? buf.first(pt_len) : std::span<uint8_t>())) return err;
    if (direct) {
      // Records already buffered whose plaintext still fits follow into the same buffer, under
      // one setting of the key; nothing more is read from the stream for them.
      size_t n = pt_len;
      while (rx_buf_ != nullptr && rx_n_ - rx_next_ >= kHeaderLen) {
        const size_t size = kHeaderLen + BE16(rx_buf_->data() + rx_next_ + 1);
        if (size > rx_n_ - rx_next_ || size < kHeaderLen + crypto::kAeadTagSize + 1) break;
        const size_t len = size - kHeaderLen - crypto::kAeadTagSize;
        // Anything unusual is left for the next read, which reports it as usual.
        if (len > buf.size() - n || (*rx_buf_)[rx_next_] != kMsgTypeRecord || !rx_->Valid()) break;
        const std::span<uint8_t> next = std::span(*rx_buf_).subspan(rx_next_, size);
        rx_next_ += size;
        // A forged record ends reading; the bytes before it are the caller's, and the next read
        // reports the failure.
        if (Error err = DecryptFrame(next, buf.subspan(n, len))) {
          rx_pending_err_ = err;
          break;
        }
        n += len;
      }
      if (rx_buf_ != nullptr && rx_next_ == rx_n_) ReleaseRxBuffer();
      return n;
    }
  }
  const size_t n = std::min(buf.size(), rx_plaintext_.size());
  std::memcpy(buf.data(), rx_plaintext_.data(), n);
  rx_plaintext_ = rx_plaintext_.subspan(n);
  // Drained: an idle channel holds no buffer.
  if (rx_plaintext_.empty() && rx_next_ == rx_n_) ReleaseRxBuffer();
  return n;
}

Result<std::span<uint8_t>> Conn::NextFrame(const Context& ctx) {
  // A whole frame already buffered behind the last one?
  if (rx_buf_ != nullptr && rx_n_ - rx_next_ >= kHeaderLen) {
    const size_t size = kHeaderLen + BE16(rx_buf_->data() + rx_next_ + 1);
    if (size > kMaxMessageSize) return ReadTooBig(size);
    if (rx_n_ - rx_next_ >= size) {
      const std::span<uint8_t> frame = std::span(*rx_buf_).subspan(rx_next_, size);
      rx_next_ += size;
      return frame;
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
    rx_buf_ = GetBatchBuffer();
    std::memcpy(rx_buf_->data(), rx_hdr_.data(), *r);
    rx_n_ = *r;
    rx_used_ = rx_n_;
  }

  // Reads at least up to `want`, and whatever more has arrived that fits: later frames are
  // then taken from the buffer without another read.
  auto fill = [&](size_t want) NYX_REQUIRES(rx_mu_) -> Error {
    while (rx_n_ < want) {
      Result<size_t> r = stream_->Read(std::span(*rx_buf_).subspan(rx_n_), ctx);
      if (!r.ok()) return r.error();
      rx_n_ += *r;
      rx_used_ = std::max(rx_used_, rx_n_);
    }
    return Error();
  };
  if (Error err = fill(kHeaderLen)) return err;
  const size_t size = kHeaderLen + BE16(rx_buf_->data() + 1);
  if (size > kMaxMessageSize) return ReadTooBig(size);
  if (Error err = fill(size)) return err;
  rx_next_ = size;
  return std::span(*rx_buf_).first(size);
}

Error Conn::DecryptFrame(std::span<uint8_t> frame, std::span<uint8_t> out) {
  if (frame[0] != kMsgTypeRecord) {
    return Errorf("received message with unexpected type %d, want %d", frame[0], kMsgTypeRecord);
  }
  if (!rx_->Valid()) return Error::Of(kErrCipherExhausted);
  const std::span<uint8_t> ct = frame.subspan(kHeaderLen);
  const auto nonce = rx_->NextNonce();
  bool ok = false;
  if (ct.size() >= crypto::kAeadTagSize) {
    const size_t n = ct.size() - crypto::kAeadTagSize;
    // In place unless the caller gave a buffer of its own.
    const std::span<uint8_t> pt = out.empty() ? ct.first(n) : out;
    ok = crypto::ChaCha20Poly1305Open(pt, rx_->key, nonce, ct);
    if (ok && out.empty()) rx_plaintext_ = pt;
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
