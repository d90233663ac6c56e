// The relay map, filter and DNS records and the port-range text forms on arbitrary bytes: never
// crash, and what they accept is stable once written (written, read and written again gives
// the same bytes; a port-range text reads back to the same value).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "corvcfg/derp_map.h"
#include "corvcfg/dns_config.h"
#include "corvcfg/filter_types.h"

namespace {

template <class T>
void CheckJson(std::string_view in) {
  T rec{};
  if (nyx::JsonDecode(in, rec)) return;
  auto out = nyx::JsonEncode(rec);
  if (!out.ok()) return;
  T again{};
  if (nyx::JsonDecode(*out, again)) std::abort();
  auto out2 = nyx::JsonEncode(again);
  if (!out2.ok() || *out2 != *out) std::abort();
}

void CheckText(std::string_view in) {
  auto ppr = nyx::corvcfg::ParseProtoPortRange(in);
  if (ppr.ok()) {
    auto back = nyx::corvcfg::ParseProtoPortRange(ppr->String());
    if (!back.ok() || *back != *ppr) std::abort();
  }
  auto hp = nyx::corvcfg::ParseHostPortRange(in);
  if (hp.ok() && (hp->Ports.First == 0) != (hp->Ports == nyx::corvcfg::PortRangeAny)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckJson<nyx::corvcfg::DERPMap>(in);
  CheckJson<std::vector<nyx::corvcfg::FilterRule>>(in);
  CheckJson<nyx::corvcfg::DNSConfig>(in);
  CheckJson<nyx::corvcfg::VIPService>(in);
  if (size < 256) CheckText(in);
  return 0;
}
