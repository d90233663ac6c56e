// The JSON reader on arbitrary bytes, decoding into a record with every kind of field: never
// crashes, and what it accepts encodes to bytes that decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fuzzjson {

struct Inner {
  std::string Name;
  std::vector<int32_t> Ports;
  bool operator==(const Inner&) const = default;
};
NYX_JSON_FIELDS(Inner, (Name), (Ports, omitempty));

struct Record {
  std::string Text;
  bool Flag = false;
  int64_t Big = 0;
  uint16_t Small = 0;
  double Real = 0;
  std::optional<std::vector<std::string>> List;
  std::map<std::string, Inner> ByName;
  std::map<int32_t, std::string> ByNumber;
  std::vector<uint8_t> Bytes;
  std::optional<Inner> Maybe;
  nyx::RawJSON Raw;
  bool operator==(const Record&) const = default;
};
NYX_JSON_FIELDS(Record, (Text, "text"), (Flag, "flag"), (Big, "big"), (Small, "small"),
                (Real, "real"), (List, "list"), (ByName, "by_name", omitempty),
                (ByNumber, "by_number", omitempty), (Bytes, "bytes", omitempty),
                (Maybe, "maybe", omitempty), (Raw, "raw", omitempty));

}  // namespace fuzzjson

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzzjson::Record rec;
  if (nyx::JsonDecode(in, rec)) return 0;
  auto out = nyx::JsonEncode(rec);
  if (!out.ok()) return 0;  // e.g. a NaN cannot be produced from JSON, but a hook could refuse
  fuzzjson::Record again;
  if (nyx::JsonDecode(*out, again)) std::abort();
  auto out2 = nyx::JsonEncode(again);
  if (!out2.ok() || *out2 != *out) std::abort();
  return 0;
}
