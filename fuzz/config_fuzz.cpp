// The configuration file reader on arbitrary bytes: never crashes, and whatever it accepts
// survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = nyx::config::Parse(bytes);
  if (!cfg.ok()) return 0;
  auto written = nyx::config::Marshal(*cfg);
  if (!written.ok()) std::abort();
  auto again = nyx::config::Parse(*written);
  if (!again.ok() || !(*again == *cfg)) std::abort();
  return 0;
}
