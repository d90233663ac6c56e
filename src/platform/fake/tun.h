#pragma once
// An in-memory TUN adapter, and the factory that makes them. The test plays the system: it queues the packets the system sends
// into the adapter (Read returns them), takes the packets written to it, changes the link and
// fails reads or writes on request.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "platform/tun.h"

namespace nyx::platform::fake {

class FakeTun final : public TunDevice {
 public:
  explicit FakeTun(const TunOptions& opts, size_t batch_size = 8);
  ~FakeTun() override;

  // --- the system's side ---
  // A packet the system routes into the adapter; a blocked Read wakes.
  void Inject(std::vector<uint8_t> packet);
  // Waits for the next packet written to the adapter; nullopt when ctx ends the wait first.
  std::optional<std::vector<uint8_t>> NextWritten(const Context& ctx);
  std::vector<std::vector<uint8_t>> Written() const;  // every packet written so far, in order
  void SetUp(bool up);                                // reports kUp or kDown when it changes
  void SetMTUFromOutside(int mtu);                    // as the system's own tools would
  // The next Read, or Write, fails with this error (nil: no failure).
  void FailNextRead(Error err);
  void FailNextWrite(Error err);
  bool IsClosed() const;

  // --- TunDevice ---
  Result<std::string> Name() override;
  uint64_t LUID() const override { return 1; }
  int MTU() const override;
  Error ForceMTU(int mtu) override;
  size_t BatchSize() const override { return batch_size_; }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  UnboundedQueue<uint32_t>& Events() override { return events_; }
  Error Close() override;

 private:
  void SetMTULocked(int mtu);

  const std::string name_;
  const size_t batch_size_;
  mutable std::mutex mu_;
  StoppableCondVar cv_;
  std::deque<std::vector<uint8_t>> inbound_;  // to be read
  std::vector<std::vector<uint8_t>> written_;
  size_t taken_ = 0;  // written packets handed out by NextWritten
  Error read_err_, write_err_;
  int mtu_;
  bool up_ = false;
  bool closed_ = false;
  UnboundedQueue<uint32_t> events_;
};

// Creates FakeTun adapters and keeps them, so the test can play the system's side of each.
class FakeTunFactory : public TunFactory {
 public:
  // A non-nil error makes the creations fail with it (nil: succeed).
  void SetError(Error err);
  // Every adapter created so far, in order (closed ones too).
  std::vector<std::shared_ptr<FakeTun>> Created() const;

  Result<std::unique_ptr<TunDevice>> CreateTUN(const TunOptions& opts) override;

 private:
  mutable Mutex mu_;
  Error err_ NYX_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeTun>> created_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::platform::fake
