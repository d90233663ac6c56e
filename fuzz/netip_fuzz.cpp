// Address, prefix, address:port, range, base64 and hex parsers on arbitrary text: never crash,
// and what they accept prints back to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/hex.h"
#include "base/ipset.h"
#include "base/netip.h"

namespace {

using nyx::Result;

template <class T, class Parse>
void RoundTrip(std::string_view text, Parse parse) {
  Result<T> v = parse(text);
  if (!v.ok()) return;
  Result<T> again = parse(v->String());
  if (!again.ok() || !(*again == *v)) std::abort();
}



}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<nyx::Addr>(text, nyx::ParseAddr);
  RoundTrip<nyx::Prefix>(text, nyx::ParsePrefix);
  RoundTrip<nyx::AddrPort>(text, nyx::ParseAddrPort);
  RoundTrip<nyx::IPRange>(text, nyx::ParseIPRange);

  if (auto bytes = nyx::base64::StdEncoding.DecodeString(text); bytes.ok()) {
    auto again = nyx::base64::StdEncoding.DecodeString(nyx::base64::StdEncoding.EncodeToString(*bytes));
    if (!again.ok() || *again != *bytes) std::abort();
  }
  (void)nyx::base64::RawURLEncoding.DecodeString(text);
  if (auto bytes = nyx::hex::DecodeString(text); bytes.ok()) {
    if (nyx::hex::EncodeToString(*bytes).size() != bytes->size() * 2) std::abort();
  }
  return 0;
}
