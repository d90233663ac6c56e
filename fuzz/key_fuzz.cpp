// Key text parsing on arbitrary bytes: never crashes, and an accepted key prints back to the
// same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace {

template <class K>
void RoundTrip(std::string_view text) {
  auto k = K::ParseText(text);
  if (!k.ok()) return;
  auto again = K::ParseText(std::string(k->MarshalText()));
  if (!again.ok() || !(*again == *k)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<nyx::key::NodePublic>(text);
  RoundTrip<nyx::key::MachinePublic>(text);
  RoundTrip<nyx::key::DiscoPublic>(text);
  auto priv = nyx::key::NodePrivate::ParseText(text);
  (void)priv;
  (void)nyx::key::ParseNodePublicUntyped(text);
  return 0;
}
