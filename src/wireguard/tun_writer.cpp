#include "wireguard/tun_writer.h"

#include <algorithm>
#include <bit>

namespace nyx::wireguard {
namespace {

// Buffers beyond the receive thread's batch: how many packets may wait for the Tun.
constexpr size_t kQueueDepth = 256;

}  // namespace

TunWriter::TunWriter(Tun& tun, size_t batch, size_t buffer_size, size_t offset,
                     std::function<void(const Error&)> on_error)
    : tun_(tun),
      offset_(offset),
      on_error_(std::move(on_error)),
      free_(std::bit_ceil(batch + kQueueDepth)),
      queued_(std::bit_ceil(batch + kQueueDepth)) {
  const size_t n = batch + kQueueDepth;
  pool_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Not zeroed: a receive only touches the pages a datagram fills.
    pool_.emplace_back(new uint8_t[buffer_size]);
    (void)free_.TryPush(pool_.back().get());
  }
  thread_ = std::thread([this] { Run(); });
}

TunWriter::~TunWriter() { Stop(); }

uint8_t* TunWriter::Take() {
  uint8_t* b = nullptr;
  for (;;) {
    if (free_.Pop(std::span<uint8_t*>(&b, 1)) == 1) return b;
    taker_park_.Sleep([this] { return !free_.Empty(); });
  }
}

void TunWriter::Put(uint8_t* buf, size_t end) {
  // Never full: the ring has room for every buffer.
  (void)queued_.TryPush(Queued{buf, end});
  writer_park_.Wake();
}

void TunWriter::Stop() {
  if (stop_.exchange(true)) return;
  writer_park_.WakeAlways();
  if (thread_.joinable()) thread_.join();
}

void TunWriter::Run() {
  const size_t max = std::max<size_t>(1, tun_.BatchSize());
  std::vector<Queued> q(max);
  std::vector<std::span<uint8_t>> spans(max);
  bool closed = false;
  for (;;) {
    const size_t n = queued_.Pop(std::span(q));
    if (n == 0) {
      if (stop_.load()) return;
      writer_park_.Sleep([this] { return !queued_.Empty() || stop_.load(); });
      continue;
    }
    for (size_t i = 0; i < n; ++i) spans[i] = std::span<uint8_t>(q[i].buf, q[i].end);
    if (!closed) {
      Result<size_t> w = tun_.Write(std::span(spans).first(n), offset_);
      if (!w.ok()) {
        if (Is(w.error(), kErrTunClosed)) {
          closed = true;  // what follows is dropped
        } else if (on_error_) {
          on_error_(w.error());
        }
      }
    }
    for (size_t i = 0; i < n; ++i) (void)free_.TryPush(q[i].buf);
    taker_park_.Wake();
  }
}

}  // namespace nyx::wireguard
