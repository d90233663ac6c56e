#pragma once
// The TUN adapter on Linux: /dev/net/tun in layer-3 mode without packet information, the alias
// "Corvane Tunnel" and the MTU set through rtnetlink, and a thread that follows the interface's
// link changes (up, down, MTU) and reports them as events.
//
// With offload (the default), the device carries a virtio-net header and takes TCP
// segmentation offload: the kernel hands over TCP data of up to 64 KB in one read, which Read
// cuts into MTU-sized packets (tun_offload.h), and Write joins consecutive segments of a flow
// into one write.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "platform/linux/closable_fd.h"
#include "platform/linux/tun_offload.h"
#include "platform/tun.h"

namespace nyx::platform::linux {

// The batch size of Read: once one packet is there, Read takes what else is queued, up to this.
// A TCP segmentation batch of 64 KB is some 45 packets at the usual MTUs.
inline constexpr size_t kTunBatchSize = 64;

// Creates LinuxTun devices in the calling thread's network namespace.
class LinuxTunFactory : public TunFactory {
 public:
  Result<std::unique_ptr<TunDevice>> CreateTUN(const TunOptions& opts) override;
};

class LinuxTun final : public TunDevice {
 public:
  // The interface is created in the calling thread's network namespace, and stays there.
  static Result<std::unique_ptr<LinuxTun>> Create(const TunOptions& opts,
                                                  size_t batch_size = kTunBatchSize);
  ~LinuxTun() override;

  Result<std::string> Name() override;
  uint64_t LUID() const override { return static_cast<uint64_t>(ifindex_); }
  int MTU() const override { return mtu_.load(); }
  Error ForceMTU(int mtu) override;
  size_t BatchSize() const override { return batch_size_; }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  UnboundedQueue<uint32_t>& Events() override { return events_; }
  Error Close() override;

  int IfIndex() const { return ifindex_; }

 private:
  LinuxTun(std::unique_ptr<ClosableFd> tun, int ifindex, size_t batch_size, bool vnet);
  Result<size_t> ReadVnet(ClosableFd::Use& use, std::span<const std::span<uint8_t>> bufs,
                          std::span<size_t> sizes, size_t offset, size_t max);
  Result<size_t> WriteVnet(ClosableFd::Use& use, std::span<const std::span<uint8_t>> bufs,
                           size_t offset);
  // After a read that failed with `err`, n packets into the call: nothing to read again, or
  // the call's result.
  std::optional<Result<size_t>> AfterFailedRead(ClosableFd::Use& use, int err, size_t n);
  // After a write that failed with `err`: nothing to write again, or the call's error.
  std::optional<Error> AfterFailedWrite(ClosableFd::Use& use, int err);
  void WatchLinks();
  void OnLink(int type, unsigned flags, int mtu);  // from the link-watching thread only
  void Emit(TunEvent ev);

  std::unique_ptr<ClosableFd> tun_;
  const int ifindex_;
  const size_t batch_size_;
  const bool vnet_;  // reads and writes carry a virtio-net header
  // Read's state (one reader at a time): the last packet read and what is left to cut of it.
  std::vector<uint8_t> rx_;
  GsoSplitter split_;
  bool drained_ = false;  // the last Read ended on an empty queue (the offload path waits then)
  std::atomic<int> mtu_{0};
  UnboundedQueue<uint32_t> events_;

  std::mutex req_mu_;
  int req_fd_ = -1;  // rtnetlink socket for requests; guarded by req_mu_
  uint32_t req_seq_ = 0;

  std::unique_ptr<ClosableFd> links_;  // rtnetlink socket subscribed to link changes
  bool up_ = false;                    // link-watching thread only
  std::thread watcher_;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
};

}  // namespace nyx::platform::linux
