// Reading the device's configuration text back (FromUAPI) on arbitrary bytes: never crashes;
// reading the text in small pieces gives the same result as reading it whole; and an accepted
// configuration, written out for an empty device, reads back as the same configuration (with
// each peer's endpoint being its own key, as written).
//
// The first byte chooses the piece size; the rest is the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "wgengine/wgcfg/uapi.h"

namespace {

using nyx::Result;
using nyx::wgcfg::Config;

bool SameResult(const Result<Config>& a, const Result<Config>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().Text() == b.error().Text();
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const Result<Config> whole = nyx::wgcfg::FromUAPI(text);
  size_t pos = 0;
  const nyx::wgcfg::TextSource pieces = [&](std::span<char> buf) -> Result<size_t> {
    const size_t n = std::min({piece, buf.size(), text.size() - pos});
    std::memcpy(buf.data(), text.data() + pos, n);
    pos += n;
    return n;
  };
  if (!SameResult(whole, nyx::wgcfg::FromUAPI(pieces))) std::abort();
  if (!whole.ok()) return 0;

  std::string out;
  if (nyx::wgcfg::ToUAPI(*whole, nyx::Logf(), nyx::wgcfg::StringSink(out), Config{})) std::abort();
  Result<Config> again = nyx::wgcfg::FromUAPI(out);
  if (!again.ok()) std::abort();
  Config want = whole->Clone();
  for (auto& p : want.Peers) p.WGEndpoint = p.PublicKey;
  if (!(*again == want)) std::abort();
  return 0;
}
