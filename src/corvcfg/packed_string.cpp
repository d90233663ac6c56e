#include "corvcfg/packed_string.h"

#include <limits>
#include <ostream>

#include "base/fmt.h"

namespace nyx::corvcfg {

void PackedString::Assign(std::string_view s) {
  if (s.empty()) {
    Release();
    return;
  }
  // JSON strings are bounded far below this by the reader's limits.
  if (s.size() > std::numeric_limits<uint32_t>::max()) Fatal("corvcfg: string too long");
  const auto n = static_cast<uint32_t>(s.size());
  char* p = new char[sizeof n + n + 1];
  std::memcpy(p, &n, sizeof n);
  std::memcpy(p + sizeof n, s.data(), n);
  p[sizeof n + n] = '\0';
  Release();
  p_ = p;
}

void PrintTo(const PackedString& s, std::ostream* os) { *os << Quote(s.view()); }

}  // namespace nyx::corvcfg
