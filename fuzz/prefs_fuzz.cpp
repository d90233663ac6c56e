// Stored preferences and preference edits on arbitrary bytes: never crashes; stored
// preferences that are accepted survive their stored form unchanged, and an accepted edit
// survives a write and a second read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ipn/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nyx;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  ipn::Prefs p = ipn::NewPrefs();
  if (ipn::PrefsFromBytes(bytes, p).IsNil()) {
    const std::string stored = p.ToBytes();
    ipn::Prefs again = ipn::NewPrefs();
    if (!ipn::PrefsFromBytes(stored, again).IsNil() || !again.Equals(p)) std::abort();
    if (again.ToBytes() != stored) std::abort();
    (void)p.Pretty();
  }

  ipn::MaskedPrefs edit;
  if (JsonDecode(bytes, edit).IsNil()) {
    Result<std::string> out = JsonEncode(edit);
    if (!out.ok()) return 0;  // values the writer refuses (for example an invalid opt.Bool text)
    ipn::MaskedPrefs back;
    if (!JsonDecode(*out, back).IsNil() || back.Pretty() != edit.Pretty()) std::abort();
    ipn::Prefs q = ipn::NewPrefs();
    q.ApplyEdits(edit);
  }
  return 0;
}
