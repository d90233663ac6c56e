#pragma once
// The system's TUN adapter (platform::TunDevice) as the WireGuard device's Tun. Both faces share
// the event bits and the closed error (base/tun.h), so the adapter only forwards; a layer that
// filters or injects packets between the adapter and the device takes its place unchanged.

#include <memory>
#include <string>
#include <utility>

#include "platform/tun.h"
#include "wireguard/tun.h"

namespace nyx::wireguard {

class PlatformTun final : public Tun {
 public:
  explicit PlatformTun(std::unique_ptr<platform::TunDevice> dev) : dev_(std::move(dev)) {}

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return dev_->Read(bufs, sizes, offset);
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return dev_->Write(bufs, offset);
  }
  size_t BatchSize() const override { return dev_->BatchSize(); }
  Result<int> MTU() const override { return dev_->MTU(); }
  Result<std::string> Name() const override { return dev_->Name(); }
  UnboundedQueue<uint32_t>& Events() override { return dev_->Events(); }
  Error Close() override { return dev_->Close(); }

  // The adapter underneath (its LUID, ForceMTU).
  platform::TunDevice& device() { return *dev_; }

 private:
  const std::unique_ptr<platform::TunDevice> dev_;
};

}  // namespace nyx::wireguard
