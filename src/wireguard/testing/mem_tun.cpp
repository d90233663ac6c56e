/*
 * Queues packets both ways under one mutex and condition variable: Inject feeds inbound_, which
 * Read copies into the device's buffers at the given offset, and Write copies each buffer from its
 * offset into written_, which TakeWritten hands to the test. in_progress_ holds the size of the
 * last batch read and is cleared by the next Read, so Idle can tell when the device has finished
 * it.
 */
#include "wireguard/testing/mem_tun.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace nyx::wireguard {

MemTun::MemTun(std::string name, int mtu, size_t batch)
    : name_(std::move(name)), batch_(batch), mtu_(mtu) {}

void MemTun::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  inbound_.push_back(std::move(packet));
  cv_.notify_all();
}

std::optional<std::vector<uint8_t>> MemTun::TakeWritten(Duration timeout) {
  std::unique_lock lock(mu_);
  // Times out with nullopt; otherwise removes and returns the oldest packet.
  if (!cv_.wait_for(lock, timeout.chrono(), [this] { return !written_.empty(); })) {
    return std::nullopt;
  }
  std::vector<uint8_t> p = std::move(written_.front());
  written_.pop_front();
  return p;
}

size_t MemTun::WrittenCount() const {
  std::lock_guard lock(mu_);
  return written_.size();
}

bool MemTun::Idle() const {
  std::lock_guard lock(mu_);
  // A closed tun counts as idle even with packets left unread.
  return closed_ || (inbound_.empty() && in_progress_ == 0);
}

void MemTun::SetOnWrite(std::function<void(std::span<const uint8_t>)> f) {
  std::lock_guard lock(mu_);
  on_write_ = std::move(f);
}

void MemTun::SetMTU(int mtu) {
  {
    std::lock_guard lock(mu_);
    mtu_ = mtu;
  }
  // Pushed after the new MTU is stored, so a reader of the event sees it in MTU().
  events_.Push(TunEventBits(TunEvent::kMTUUpdate));
}

void MemTun::FailReads(Error err, size_t n) {
  std::lock_guard lock(mu_);
  read_err_ = std::move(err);
  reads_to_fail_ = n;
  cv_.notify_all();
}

size_t MemTun::failed_reads() const {
  std::lock_guard lock(mu_);
  return failed_reads_;
}

bool MemTun::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<int> MemTun::MTU() const {
  std::lock_guard lock(mu_);
  return mtu_;
}

Result<size_t> MemTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) {
  last_read_offset_.store(offset);
  std::unique_lock lock(mu_);
  in_progress_ = 0;
  cv_.wait(lock, [this] { return closed_ || reads_to_fail_ > 0 || !inbound_.empty(); });
  if (closed_) return Error::Of(kErrTunClosed);
  // Failures win over queued packets; SIZE_MAX is never decremented, so it fails every read.
  if (reads_to_fail_ > 0) {
    if (reads_to_fail_ != SIZE_MAX) --reads_to_fail_;
    ++failed_reads_;
    return read_err_;
  }
  size_t n = 0;
  // At most one batch: with 16 buffers, batch 8 and 10 queued, 8 are read and 2 wait; an oversized
  // packet is dropped without using a slot.
  while (n < bufs.size() && n < batch_ && !inbound_.empty()) {
    std::vector<uint8_t>& p = inbound_.front();
    if (offset + p.size() > bufs[n].size()) {  // too big for the buffer: dropped
      inbound_.pop_front();
      continue;
    }
    std::memcpy(bufs[n].data() + offset, p.data(), p.size());
    sizes[n] = p.size();
    inbound_.pop_front();
    ++n;
  }
  in_progress_ = n;
  return n;
}

Result<size_t> MemTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  last_write_offset_.store(offset);
  std::function<void(std::span<const uint8_t>)> hook;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Of(kErrTunClosed);
    hook = on_write_;
  }
  for (auto b : bufs) {
    std::span<const uint8_t> p = b.subspan(offset);
    // No lock is held here, so the hook may call back into the tun.
    if (hook) hook(p);
    std::lock_guard lock(mu_);
    written_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
  }
  return bufs.size();
}

Error MemTun::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  events_.Close();
  return {};
}

}  // namespace nyx::wireguard
