// A map response from the coordination server, as arbitrary bytes: decoding never crashes or
// runs away, and what decodes encodes, and that encoding decodes and encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "corvcfg/map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  nyx::corvcfg::MapResponse resp;
  if (nyx::JsonDecode(in, resp)) return 0;
  auto out = nyx::JsonEncode(resp);
  if (!out.ok()) return 0;  // a value the server may send but not be written back (a year 10000)
  nyx::corvcfg::MapResponse again;
  if (nyx::Error err = nyx::JsonDecode(*out, again)) std::abort();
  auto out2 = nyx::JsonEncode(again);
  if (!out2.ok() || *out2 != *out) std::abort();
  return 0;
}
