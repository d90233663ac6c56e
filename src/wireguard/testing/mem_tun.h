#pragma once
// An in-memory Tun for tests: packets injected by the test are what the device reads; packets
// the device writes are kept for the test to take.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "wireguard/tun.h"

namespace nyx::wireguard {

class MemTun : public Tun {
 public:
  explicit MemTun(std::string name = "memtun", int mtu = 1420, size_t batch = 8);

  // A packet "from the operating system" for the device to read.
  void Inject(std::vector<uint8_t> packet);
  // The oldest packet the device wrote, waiting up to `timeout` (real time) for one.
  std::optional<std::vector<uint8_t>> TakeWritten(Duration timeout);
  size_t WrittenCount() const;
  // True when every injected packet has been read and its batch processed (the reader asked
  // for the next batch).
  bool Idle() const;
  // Called for every packet the device writes, on the writing thread, with no lock held.
  void SetOnWrite(std::function<void(std::span<const uint8_t>)> f);
  // Changes the MTU and sends the MTU-changed event.
  void SetMTU(int mtu);
  void SendEvent(TunEvent ev) { events_.Push(TunEventBits(ev)); }
  // The next n reads fail with err at once, whether packets wait or not (SIZE_MAX: every
  // read from now on).
  void FailReads(Error err, size_t n);
  // How many reads failed that way so far.
  size_t failed_reads() const;
  bool closed() const;
  // The offsets of the last Read and Write calls (to check the buffer layout).
  size_t last_read_offset() const { return last_read_offset_.load(); }
  size_t last_write_offset() const { return last_write_offset_.load(); }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  size_t BatchSize() const override { return batch_; }
  Result<int> MTU() const override;
  Result<std::string> Name() const override { return name_; }
  UnboundedQueue<uint32_t>& Events() override { return events_; }
  Error Close() override;

 private:
  const std::string name_;
  const size_t batch_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int mtu_;
  bool closed_ = false;
  size_t in_progress_ = 0;
  Error read_err_;
  size_t reads_to_fail_ = 0;
  size_t failed_reads_ = 0;
  std::deque<std::vector<uint8_t>> inbound_;  // to be read
  std::deque<std::vector<uint8_t>> written_;
  std::function<void(std::span<const uint8_t>)> on_write_;
  UnboundedQueue<uint32_t> events_;
  std::atomic<size_t> last_read_offset_{0};
  std::atomic<size_t> last_write_offset_{0};
};

}  // namespace nyx::wireguard
