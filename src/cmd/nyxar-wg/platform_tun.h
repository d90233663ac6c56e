/*
 * Wraps a platform TUN device, which it owns, as a WireGuard Tun by forwarding every call to it.
 * Read and Write also turn the platform's closed-device error into WireGuard's. A compile-time
 * check keeps both sets of event bits equal, so Events can hand the device's queue over unchanged.
 */
#pragma once
// The system's TUN adapter as the WireGuard device's Tun.

#include <memory>
#include <string>
#include <utility>

#include "platform/tun.h"
#include "wireguard/tun.h"

namespace nyx::nyxarwg {

class PlatformTun final : public wireguard::Tun {
 public:
  explicit PlatformTun(std::unique_ptr<platform::TunDevice> dev) : dev_(std::move(dev)) {}

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return Closed(dev_->Read(bufs, sizes, offset));
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return Closed(dev_->Write(bufs, offset));
  }
  size_t BatchSize() const override { return dev_->BatchSize(); }
  Result<int> MTU() const override { return dev_->MTU(); }
  Result<std::string> Name() const override { return dev_->Name(); }
  // The adapter's event bits are the device's (up 1, down 2, MTU 4).
  UnboundedQueue<uint32_t>& Events() override { return dev_->Events(); }
  Error Close() override { return dev_->Close(); }

  platform::TunDevice& device() { return *dev_; }

 private:
  // If the two event enums ever differ, the build fails instead of Events passing bits the
  // WireGuard side would misread.
  static_assert(static_cast<uint32_t>(platform::TunEvent::kUp) == wireguard::kTunEventUp &&
                static_cast<uint32_t>(platform::TunEvent::kDown) == wireguard::kTunEventDown &&
                static_cast<uint32_t>(platform::TunEvent::kMTUUpdate) == wireguard::kTunEventMTUUpdate);

  // Only the closed error is rewritten, so WireGuard code can spot a shut adapter by its own error
  // code; success and every other failure pass through as they came.
  static Result<size_t> Closed(Result<size_t> r) {
    if (!r && Is(r.error(), platform::kErrTunClosed)) return Error::Of(wireguard::kErrTunClosed);
    return r;
  }

  const std::unique_ptr<platform::TunDevice> dev_;
};

}  // namespace nyx::nyxarwg
