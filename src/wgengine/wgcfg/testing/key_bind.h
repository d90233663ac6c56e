#pragma once
// A bind for configuration tests: like the engine's transport, it names a peer's endpoint by
// the peer's node public key in hex. Nothing is sent anywhere and nothing is ever received;
// the receive functions wait until the bind is closed.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "types/key/node.h"
#include "wireguard/conn.h"

namespace nyx::wgcfg::testing {

class KeyEndpoint : public wireguard::Endpoint {
 public:
  explicit KeyEndpoint(key::NodePublic k) : key_(k) {}
  std::string DstToString() const override { return key_.UntypedHexString(); }
  std::vector<uint8_t> DstToBytes() const override;

 private:
  const key::NodePublic key_;
};

class KeyBind : public wireguard::Bind {
 public:
  ~KeyBind() override { (void)Close(); }

  Result<wireguard::BindOpenResult> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t) override { return {}; }
  Error Send(std::span<const std::span<uint8_t>>, const wireguard::Endpoint&, size_t) override {
    return {};
  }
  // A hex node public key; anything else, and a key passed to Reject, fails.
  Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return 1; }

  // From now on ParseEndpoint fails for k (a device set naming it fails as a whole).
  void Reject(const key::NodePublic& k);

 private:
  struct Generation {
    Mutex mu;
    CondVar cv;
    bool closed NYX_GUARDED_BY(mu) = false;
  };
  Mutex mu_;
  std::shared_ptr<Generation> open_ NYX_GUARDED_BY(mu_);
  std::set<key::NodePublic> rejected_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::wgcfg::testing
