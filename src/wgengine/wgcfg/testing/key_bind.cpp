/*
 * Backs the test bind: each Open creates a Generation shared with the single receive function it
 * returns, which blocks until Close marks that generation closed and wakes it, then fails with
 * kErrBindClosed. ParseEndpoint turns hex node keys into KeyEndpoints unless Reject has listed
 * them.
 */
#include "wgengine/wgcfg/testing/key_bind.h"

#include "base/fmt.h"

namespace nyx::wgcfg::testing {

std::vector<uint8_t> KeyEndpoint::DstToBytes() const {
  return {key_.Raw32().begin(), key_.Raw32().end()};
}

Result<wireguard::BindOpenResult> KeyBind::Open(uint16_t port) {
  MutexLock lock(mu_);
  if (open_) return Error::New("keybind: already open");
  auto gen = std::make_shared<Generation>();
  open_ = gen;
  wireguard::BindOpenResult r;
  // A requested port of 0 is reported back as 1.
  r.port = port == 0 ? 1 : port;
  r.fns.push_back([gen](std::span<const std::span<uint8_t>>, std::span<size_t>,
                        std::span<wireguard::EndpointPtr>) -> Result<size_t> {
    MutexLock l(gen->mu);
    gen->cv.Wait(l, [&]() NYX_REQUIRES(gen->mu) { return gen->closed; });
    return Error::Of(wireguard::kErrBindClosed);
  });
  return r;
}

Error KeyBind::Close() {
  std::shared_ptr<Generation> gen;
  {
    MutexLock lock(mu_);
    // The generation is taken out under mu_ and signalled only after mu_ is released, so the two
    // locks are never held together; a second Close finds nothing and still returns no error.
    gen = std::move(open_);
    open_ = nullptr;
  }
  if (gen) {
    MutexLock l(gen->mu);
    gen->closed = true;
    gen->cv.NotifyAll();
  }
  return {};
}

Result<wireguard::EndpointPtr> KeyBind::ParseEndpoint(std::string_view text) {
  Result<key::NodePublic> k = key::ParseNodePublicUntyped(text);
  if (!k.ok()) return Errorf("keybind: endpoint %q is not a hex node key: %w", text, k.error());
  MutexLock lock(mu_);
  if (rejected_.contains(*k)) return Errorf("keybind: endpoint %s rejected", *k);
  return wireguard::EndpointPtr(std::make_shared<KeyEndpoint>(*k));
}

void KeyBind::Reject(const key::NodePublic& k) {
  MutexLock lock(mu_);
  rejected_.insert(k);
}

}  // namespace nyx::wgcfg::testing
