#pragma once
// JSON for records, with Go's encoding/json rules, from one field list per record:
//
//   struct Config {
//     std::string Version = "2.0.0";
//     std::string HostName;
//     std::optional<std::vector<std::string>> Tags;   // absent or null != []
//   };
//   NYX_JSON_FIELDS(Config, (Version, "version"), (HostName, "hostname", omitempty), (Tags));
//
// Each entry is (Member[, "key"][, omitempty | omitzero]); the key defaults to the member's name.
// Put the macro right after the record, in the record's namespace, and before any field list
// that uses the record. Then:
//
//   Error err = JsonDecode(bytes, cfg);          // into an existing value
//   Result<std::string> out = JsonEncode(cfg);   // compact
//   JsonEncodeIndent(cfg, "", "  ");             // json.MarshalIndent layout
//
// Decoding: keys match fields exactly first, then without regard to letter case (ASCII, plus the
// non-ASCII letters that fold to ASCII ones); unknown keys are skipped whatever they hold; null
// leaves a value unchanged, except that it empties a std::optional, a vector or a map; a value
// of the wrong kind, an integer out of range or with a fraction, is an error naming the field
// ("json: cannot unmarshal number into field Config.hostname of type string") and decoding goes
// on, so a later syntax error still wins. Arrays decode into existing vector elements first (as
// Go reuses slice elements), and extra elements are dropped. ON ERROR THE TARGET MAY BE PARTLY
// FILLED: decode into a temporary and keep it only when JsonDecode returns nil.
//
// Types: bool, integers (not char), float, double, std::string, enums (as integers), std::vector
// (std::vector<uint8_t> as base64 text, like Go's []byte), std::optional (Go's pointer, written as
// null when empty), std::map with string, integer or text keys (objects, keys sorted by their
// text on output), records, RawJSON, and types with their own forms (hooks, first match wins;
// the errors they return come back as they are, except that encoding wraps them as Go does:
// "json: error calling MarshalText for type T: ..."):
//   - JSON:  void DecodeJSON(JsonReader& r)               reads the value in the same pass
//            Error UnmarshalJSON(std::string_view raw)   gets the value's exact bytes, even null
//            Error MarshalJSON(JsonWriter& w) const      writes one value
//   - text (a JSON string; null leaves the value unchanged):
//            Error UnmarshalText(std::string_view)  or  static Result<T> ParseText(std::string_view)
//            or an ADL  Error UnmarshalText(std::string_view, T&)  (for enums);
//            MarshalText() const, or an ADL MarshalText(const T&), returning std::string or
//            Result<std::string>; a type that also has void AppendText(std::string&) const is
//            written through it, and it must append exactly what MarshalText returns.
// omitempty leaves a field out when it is false, 0, "", an empty vector, map or optional (an
// optional vector or map also when it holds no elements), an enum at 0, or a class whose empty() is true; records are never empty. omitzero leaves it out
// when IsZero() says so, or at the type's zero value (for a record: every listed field zero).
// Encoding fails on NaN and infinities ("json: unsupported value: NaN"), as Go does.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nyx {

// A JSON value kept as its exact bytes (Go's json.RawMessage). Decoding stores the value's bytes
// as they were in the input (null included); encoding writes them verbatim (after checking that
// they are one JSON value), and empty as null.
class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(std::string json) : json_(std::move(json)) {}

  const std::string& str() const { return json_; }
  bool empty() const { return json_.empty(); }

  Error UnmarshalJSON(std::string_view raw) {
    json_.assign(raw);
    return {};
  }
  Error MarshalJSON(JsonWriter& w) const;

  friend bool operator==(const RawJSON&, const RawJSON&) = default;

 private:
  std::string json_;
};

namespace json_detail {
struct OmitEmptyTag {};
struct OmitZeroTag {};
}  // namespace json_detail

// Field options for NYX_JSON_FIELDS.
namespace json_tags {
inline constexpr json_detail::OmitEmptyTag omitempty{};
inline constexpr json_detail::OmitZeroTag omitzero{};
}  // namespace json_tags

namespace json_detail {

struct FieldInfo {
  std::string_view key;
  void (*decode)(JsonReader&, void* record) = nullptr;
  void (*encode)(JsonWriter&, const void* record) = nullptr;
  bool (*omitted)(const void* record) = nullptr;  // null: always written
  bool (*is_zero)(const void* record) = nullptr;
  bool (*equal)(const void* a, const void* b) = nullptr;  // null: the type has no ==
};

// A record's fields with lookup tables; built once per record type.
class RecordInfo {
 public:
  RecordInfo(std::string_view name, std::initializer_list<FieldInfo> fields);
  RecordInfo(const RecordInfo&) = delete;
  RecordInfo& operator=(const RecordInfo&) = delete;

  std::string_view name() const { return name_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  // The field for a key: exact match first, then case-insensitive; `hint` is the index to try
  // first (keys usually come in field order). Null when none matches.
  const FieldInfo* Find(std::string_view key, size_t hint) const;
  // Field i's key as written: quoted and escaped.
  std::string_view quoted_key(size_t i) const { return quoted_[i]; }

  // Field i's key as compact input has it, `"key":`, in 8-byte words under masks, for matching
  // keys in place (the decoder tries the fields after the last one first). A key that is
  // longer, or has bytes that would be escaped, never matches (its first word is zero, which
  // no input word at a quote equals).
  static constexpr size_t kPatternBytes = 32;
  struct KeyPattern {
    uint64_t word[kPatternBytes / 8] = {};
    uint64_t mask[kPatternBytes / 8] = {};
    uint32_t len = 0;    // bytes of `"key":`
    uint32_t words = 0;  // words in use
  };
  const KeyPattern* patterns() const { return patterns_.data(); }

 private:
  const FieldInfo* Probe(const std::vector<uint16_t>& table, const std::vector<std::string>* keys,
                         std::string_view key) const;

  std::string_view name_;
  std::vector<FieldInfo> fields_;
  std::vector<std::string> folded_;
  std::vector<std::string> quoted_;
  std::vector<KeyPattern> patterns_;
  std::vector<uint16_t> exact_table_;  // open addressing: field index + 1, 0 when free
  std::vector<uint16_t> folded_table_;
  size_t max_key_len_ = 0;
};

void DecodeRecord(JsonReader& r, const RecordInfo& info, void* record);
void EncodeRecord(JsonWriter& w, const RecordInfo& info, const void* record);
bool RecordIsZero(const RecordInfo& info, const void* record);
bool RecordFieldsEqual(const RecordInfo& info, const void* a, const void* b);

std::string TypeNameOf(const std::type_info& ti);
bool ParseInt(std::string_view s, int64_t& out);
bool ParseUint(std::string_view s, uint64_t& out);
bool ParseDouble(std::string_view s, double& out);
bool ParseFloat(std::string_view s, float& out);
Error DecodeBase64(std::string_view s, std::vector<uint8_t>& out);
void AppendBase64(std::string& out, const std::vector<uint8_t>& data);
Error InputTooLarge(size_t size, size_t limit);
Error HookError(const char* hook, std::string type_name, Error cause);

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
concept IsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                    !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                    !std::is_same_v<T, char32_t>;

template <class T>
concept HasRecord = requires(const T* p) {
  { NyxJsonRecordInfo(p) } -> std::same_as<const RecordInfo&>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<Error>;
};
// A streaming decode hook: reads one value from the reader itself (null included), reporting
// problems through the reader (SaveError, Mismatch), so a large nested value is read in the same
// pass as the rest.
template <class T>
concept HasDecodeJSON = requires(T& v, JsonReader& r) {
  { v.DecodeJSON(r) } -> std::same_as<void>;
};
template <class T>
concept HasMarshalJSON = requires(const T& v, JsonWriter& w) {
  { v.MarshalJSON(w) } -> std::same_as<Error>;
};
template <class T>
concept HasMemberUnmarshalText = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Error>;
};
template <class T>
concept HasParseText = requires(std::string_view s) {
  { T::ParseText(s) } -> std::same_as<Result<T>>;
};
template <class T>
concept HasAdlUnmarshalText = requires(T& v, std::string_view s) {
  { UnmarshalText(s, v) } -> std::same_as<Error>;
};
template <class T>
concept TextDecodable = HasMemberUnmarshalText<T> || HasParseText<T> || HasAdlUnmarshalText<T>;

template <class R>
concept TextResult = std::same_as<R, std::string> || std::same_as<R, Result<std::string>>;
template <class T>
concept HasMemberMarshalText = requires(const T& v) {
  { v.MarshalText() } -> TextResult;
};
template <class T>
concept HasAdlMarshalText = requires(const T& v) {
  { MarshalText(v) } -> TextResult;
};
template <class T>
concept TextEncodable = HasMemberMarshalText<T> || HasAdlMarshalText<T>;
// Writes exactly MarshalText's text (which then cannot fail) without a string of its own.
template <class T>
concept HasAppendText = requires(const T& v, std::string& out) {
  { v.AppendText(out) } -> std::same_as<void>;
};
// Reused by AppendText for the text of one value at a time.
inline std::string& TextScratch() {
  thread_local std::string s;
  return s;
}

// Go's names for types in error texts: "string", "int64", "[]string", "map[string]int32", "*T".
template <class T>
std::string JsonTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (IsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (kIsVector<T>) {
    return "[]" + JsonTypeName<typename T::value_type>();
  } else if constexpr (kIsOptional<T>) {
    return "*" + JsonTypeName<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[" + JsonTypeName<typename T::key_type>() + "]" +
           JsonTypeName<typename T::mapped_type>();
  } else {
    return TypeNameOf(typeid(T));
  }
}

template <class T>
Error ParseTextInto(std::string_view s, T& v) {
  if constexpr (HasMemberUnmarshalText<T>) {
    return v.UnmarshalText(s);
  } else if constexpr (HasParseText<T>) {
    Result<T> res = T::ParseText(s);
    if (!res.ok()) return res.error();
    v = std::move(*res);
    return {};
  } else {
    return UnmarshalText(s, v);
  }
}

template <class T>
Result<std::string> TextOf(const T& v) {
  if constexpr (HasMemberMarshalText<T>) {
    return v.MarshalText();
  } else {
    return MarshalText(v);
  }
}

// Reads null (leaving the value as it is) or reports a mismatch; true when `want` is next.
inline bool Expect(JsonReader& r, JsonKind want, std::string (*type_name)()) {
  const JsonKind k = r.Peek();
  if (k == want) return true;
  if (k == JsonKind::kNull) {
    r.ReadNull();
  } else if (k != JsonKind::kInvalid) {
    r.Mismatch(type_name);
  }
  return false;
}

// An integer (or enum) from a number's text: no fraction or exponent, within the type's range.
template <class T>
bool ParseInteger(std::string_view s, T& out) {
  using I = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                        std::type_identity<T>>::type;
  if constexpr (std::is_signed_v<I>) {
    int64_t x;
    if (!ParseInt(s, x) || x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
      return false;
    }
    out = static_cast<T>(x);
  } else {
    uint64_t x;
    if (!ParseUint(s, x) || x > std::numeric_limits<I>::max()) return false;
    out = static_cast<T>(x);
  }
  return true;
}

template <class T>
void DecodeValue(JsonReader& r, T& v);

template <class K>
bool DecodeMapKey(JsonReader& r, std::string_view key, K& out) {
  if constexpr (TextDecodable<K>) {
    if (Error err = ParseTextInto(key, out)) {
      r.SaveError(std::move(err));
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<K, std::string>) {
    out.assign(key);
    return true;
  } else if constexpr (IsInteger<K> || std::is_enum_v<K>) {
    // Go's strconv.ParseInt also takes a '+' sign here.
    std::string_view digits = key;
    if (std::is_signed_v<K> && digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' &&
        digits[1] <= '9') {
      digits.remove_prefix(1);
    }
    if (ParseInteger(digits, out)) return true;
    r.MismatchNumber(key, &JsonTypeName<K>);
    return false;
  } else {
    static_assert(kAlwaysFalse<K>, "JSON map keys are strings, integers or text types");
  }
}

// The elements of an array into an empty vector (the common case), sized exactly: a few small
// elements are collected on the stack first so that short arrays take one allocation, and a
// long array grows as usual and gives its spare capacity back at the end.
template <class V>
void DecodeFreshArray(JsonReader& r, JsonReader::Seq& seq, V& v) {
  using E = typename V::value_type;
  constexpr size_t kStackBytes = 256;
  constexpr size_t kBuf = sizeof(E) * 2 <= kStackBytes ? std::min<size_t>(16, kStackBytes / sizeof(E)) : 0;
  if constexpr (kBuf > 0) {
    union Slot {
      Slot() {}
      ~Slot() {}
      E e;
    };
    Slot buf[kBuf];
    size_t n = 0;
    bool more = false;
    while ((more = r.NextElement(seq)) && r.Charge(sizeof(E))) {
      new (&buf[n].e) E();
      DecodeValue(r, buf[n].e);
      if (++n == kBuf) break;
    }
    v.reserve(more ? 2 * kBuf : n);
    for (size_t i = 0; i < n; ++i) {
      v.push_back(std::move(buf[i].e));
      buf[i].e.~E();
    }
    if (!more) return;
  }
  if constexpr (kBuf == 0) {
    // Large elements (records): after the first few, v is reserved for as many elements as the
    // rest of the input would hold at the input bytes per element seen so far (within the memory
    // budget), so that a long array is built in place instead of moved at every doubling and
    // once more to shrink; a reservation that proves much too large is given back below.
    constexpr size_t kProbe = 16;
    const size_t start = r.offset();
    while (v.size() < kProbe && r.NextElement(seq) && r.Charge(sizeof(E))) {
      DecodeValue(r, v.emplace_back());
    }
    if (v.size() == kProbe && !r.failed()) {
      const size_t per_element = std::max<size_t>(1, (r.offset() - start) / kProbe);
      // Hostile input (small elements first, then a long tail of something else) reserves at
      // most the budget's share and four bytes of records per input byte.
      const size_t more = std::min({r.remaining() / per_element,
                                    r.decoded_budget_left() / sizeof(E),
                                    4 * r.remaining() / sizeof(E), r.limits().max_array_len});
      v.reserve(kProbe + more);
      while (r.NextElement(seq) && r.Charge(sizeof(E))) DecodeValue(r, v.emplace_back());
    }
    if (v.capacity() - v.size() > v.size() / 16) v.shrink_to_fit();
  } else {
    while (r.NextElement(seq) && r.Charge(sizeof(E))) DecodeValue(r, v.emplace_back());
    if (v.capacity() - v.size() > v.size() / 16) v.shrink_to_fit();
  }
}

template <class T>
void DecodeValue(JsonReader& r, T& v) {
  constexpr auto name = &JsonTypeName<T>;
  if constexpr (HasDecodeJSON<T>) {
    v.DecodeJSON(r);
  } else if constexpr (HasUnmarshalJSON<T>) {
    std::string_view raw = r.SkipValue();
    if (r.failed()) return;
    if (Error err = v.UnmarshalJSON(raw)) r.SaveError(std::move(err));
  } else if constexpr (TextDecodable<T>) {
    if (!Expect(r, JsonKind::kString, name)) return;
    std::string_view s = r.ReadString();
    if (r.failed()) return;
    if (Error err = ParseTextInto(s, v)) r.SaveError(std::move(err));
  } else if constexpr (HasRecord<T>) {
    if (Expect(r, JsonKind::kObject, name)) {
      DecodeRecord(r, NyxJsonRecordInfo(static_cast<const T*>(nullptr)), &v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!Expect(r, JsonKind::kString, name)) return;
    std::string_view s = r.ReadString();
    if (!r.failed()) v.assign(s);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (Expect(r, JsonKind::kBool, name)) {
      bool b = r.ReadBool();
      if (!r.failed()) v = b;
    }
  } else if constexpr (IsInteger<T> || std::is_enum_v<T>) {
    if (!Expect(r, JsonKind::kNumber, name)) return;
    std::string_view s = r.ReadNumber();
    if (r.failed()) return;
    if (!ParseInteger(s, v)) r.MismatchNumber(s, name);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (!Expect(r, JsonKind::kNumber, name)) return;
    std::string_view s = r.ReadNumber();
    if (r.failed()) return;
    T x;
    bool ok;
    if constexpr (std::is_same_v<T, double>) {
      ok = ParseDouble(s, x);
    } else {
      ok = ParseFloat(s, x);
    }
    if (ok) {
      v = x;
    } else {
      r.MismatchNumber(s, name);
    }
  } else if constexpr (kIsOptional<T>) {
    const JsonKind k = r.Peek();
    if (k == JsonKind::kNull) {
      r.ReadNull();
      v.reset();
    } else if (k != JsonKind::kInvalid) {
      if (!v.has_value()) v.emplace();
      DecodeValue(r, *v);
    }
  } else if constexpr (kIsVector<T>) {
    using E = typename T::value_type;
    const JsonKind k = r.Peek();
    if (k == JsonKind::kNull) {
      r.ReadNull();
      v.clear();
      return;
    }
    if constexpr (std::is_same_v<E, uint8_t>) {
      if (k == JsonKind::kString) {
        std::string_view s = r.ReadString();
        if (r.failed()) return;
        if (Error err = DecodeBase64(s, v)) r.SaveError(std::move(err));
        return;
      }
    }
    if (k != JsonKind::kArray) {
      if (k != JsonKind::kInvalid) r.Mismatch(name);
      return;
    }
    r.BeginArray();
    JsonReader::Seq seq;
    if constexpr (!std::is_same_v<E, bool>) {
      if (v.empty()) {
        DecodeFreshArray(r, seq, v);
        return;
      }
    }
    size_t i = 0;
    while (r.NextElement(seq)) {
      if (i == v.size()) {
        if (!r.Charge(sizeof(E))) break;
        v.emplace_back();
      }
      if constexpr (std::is_same_v<E, bool>) {
        bool b = v[i];  // std::vector<bool> hands out proxies
        DecodeValue(r, b);
        v[i] = b;
      } else {
        DecodeValue(r, v[i]);
      }
      ++i;
    }
    if (!r.failed() && i < v.size()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  } else if constexpr (kIsMap<T>) {
    const JsonKind k = r.Peek();
    if (k == JsonKind::kNull) {
      r.ReadNull();
      v.clear();
      return;
    }
    if (k != JsonKind::kObject) {
      if (k != JsonKind::kInvalid) r.Mismatch(name);
      return;
    }
    r.BeginObject();
    JsonReader::Seq seq;
    std::string_view key;
    while (r.NextMember(seq, key)) {
      typename T::key_type mk{};
      if (!DecodeMapKey(r, key, mk)) {
        r.SkipValue();
        continue;
      }
      // Keys mostly come sorted (as encoders write them): try the end first.
      const size_t before = v.size();
      auto it = v.try_emplace(v.end(), std::move(mk));
      if (v.size() == before) {
        it->second = typename T::mapped_type{};
      } else if (!r.Charge(sizeof(typename T::value_type) + 4 * sizeof(void*))) {
        break;  // a tree node: the entry and about four pointers of its own
      }
      DecodeValue(r, it->second);
    }
  } else {
    static_assert(kAlwaysFalse<T>, "nyx::JsonDecode: this type has no JSON form");
  }
}

template <class T>
void EncodeValue(JsonWriter& w, const T& v);

template <class K>
Result<std::string> MapKeyText(const K& k) {
  if constexpr (TextEncodable<K>) {
    return TextOf(k);
  } else if constexpr (IsInteger<K>) {
    return std::to_string(k);
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  } else {
    static_assert(kAlwaysFalse<K>, "JSON map keys are strings, integers or text types");
  }
}

template <class T>
void EncodeValue(JsonWriter& w, const T& v) {
  if constexpr (HasMarshalJSON<T>) {
    if (w.failed()) return;
    if (Error err = v.MarshalJSON(w)) {
      w.Fail(HookError("MarshalJSON", JsonTypeName<T>(), std::move(err)));
    }
  } else if constexpr (TextEncodable<T> && HasAppendText<T>) {
    std::string& text = TextScratch();
    text.clear();
    v.AppendText(text);
    w.String(text);
  } else if constexpr (TextEncodable<T>) {
    Result<std::string> text = TextOf(v);
    if (text.ok()) {
      w.String(*text);
    } else {
      w.Fail(HookError("MarshalText", JsonTypeName<T>(), text.error()));
    }
  } else if constexpr (HasRecord<T>) {
    EncodeRecord(w, NyxJsonRecordInfo(static_cast<const T*>(nullptr)), &v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_enum_v<T>) {
    EncodeValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (kIsOptional<T>) {
    if (v.has_value()) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (kIsVector<T>) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      std::string text;
      AppendBase64(text, v);
      w.String(text);
    } else {
      w.BeginArray();
      for (const auto& e : v) EncodeValue(w, e);
      w.EndArray();
    }
  } else if constexpr (kIsMap<T>) {
    w.BeginObject();
    if constexpr (std::is_same_v<typename T::key_type, std::string>) {
      for (const auto& [k, e] : v) {
        w.Key(k);
        EncodeValue(w, e);
      }
    } else {
      // Go sorts by the keys' text forms.
      std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [k, e] : v) {
        Result<std::string> text = MapKeyText(k);
        if (!text.ok()) {
          w.Fail(HookError("MarshalText", JsonTypeName<typename T::key_type>(), text.error()));
          return;
        }
        items.emplace_back(std::move(*text), &e);
      }
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, e] : items) {
        w.Key(k);
        EncodeValue(w, *e);
      }
    }
    w.EndObject();
  } else {
    static_assert(kAlwaysFalse<T>, "nyx::JsonEncode: this type has no JSON form");
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (kIsOptional<T>) {
    // An optional list or map tells absent from empty, but both count as empty here. A list
    // type of its own that derives from std::vector counts as a list.
    using V = typename T::value_type;
    constexpr bool kListOrMap =
        kIsVector<V> || kIsMap<V> ||
        requires { requires kIsVector<typename V::Base> && std::derived_from<V, typename V::Base>; };
    if constexpr (kListOrMap) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (HasRecord<T>) {
    return false;
  } else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
concept ZeroCheckable = requires(const T& v) {
  { v.IsZero() } -> std::convertible_to<bool>;
} || HasRecord<T> || std::is_arithmetic_v<T> || std::is_enum_v<T> || kIsOptional<T> ||
    requires(const T& v) {
  { v.empty() } -> std::convertible_to<bool>;
} || std::equality_comparable<T>;

// Go's zero value test; types it cannot judge are never zero.
template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
    return v.IsZero();
  } else if constexpr (HasRecord<T>) {
    return RecordIsZero(NyxJsonRecordInfo(static_cast<const T*>(nullptr)), &v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return v == 0 && !std::signbit(v);  // -0 is not Go's zero
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) {
    return v.empty();
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <auto MP>
struct MemberOf;
template <class C, class M, M C::*MP>
struct MemberOf<MP> {
  using Class = C;
  using Type = M;
};

template <auto MP>
void DecodeField(JsonReader& r, void* record) {
  DecodeValue(r, static_cast<typename MemberOf<MP>::Class*>(record)->*MP);
}
template <auto MP>
void EncodeField(JsonWriter& w, const void* record) {
  EncodeValue(w, static_cast<const typename MemberOf<MP>::Class*>(record)->*MP);
}
template <auto MP>
bool FieldEmpty(const void* record) {
  return IsEmptyValue(static_cast<const typename MemberOf<MP>::Class*>(record)->*MP);
}
// Whether == on T compiles all the way down: std::vector and std::map declare == for any
// element type, so look at their elements.
template <class T>
struct DeepEqualityComparable : std::bool_constant<std::equality_comparable<T>> {};
template <class T, class A>
struct DeepEqualityComparable<std::vector<T, A>> : DeepEqualityComparable<T> {};
template <class K, class V, class C, class A>
struct DeepEqualityComparable<std::map<K, V, C, A>> : DeepEqualityComparable<V> {};
template <class T>
struct DeepEqualityComparable<std::optional<T>> : DeepEqualityComparable<T> {};

template <auto MP>
bool FieldEqual(const void* a, const void* b) {
  using C = typename MemberOf<MP>::Class;
  return static_cast<const C*>(a)->*MP == static_cast<const C*>(b)->*MP;
}
template <auto MP>
bool FieldZero(const void* record) {
  return IsZeroValue(static_cast<const typename MemberOf<MP>::Class*>(record)->*MP);
}

inline void ApplyFieldArg(FieldInfo& f, std::string_view key) { f.key = key; }
inline void ApplyFieldArg(FieldInfo&, OmitEmptyTag) {}
inline void ApplyFieldArg(FieldInfo&, OmitZeroTag) {}

template <auto MP, class... A>
FieldInfo MakeField(std::string_view member_name, A... args) {
  constexpr bool kOmitEmpty = (std::is_same_v<A, OmitEmptyTag> || ...);
  constexpr bool kOmitZero = (std::is_same_v<A, OmitZeroTag> || ...);
  static_assert(!(kOmitEmpty && kOmitZero), "a field is omitempty or omitzero, not both");
  static_assert(!kOmitZero || ZeroCheckable<typename MemberOf<MP>::Type>,
                "omitzero needs IsZero() or operator== on the field's type");
  FieldInfo f;
  f.key = member_name;
  (ApplyFieldArg(f, args), ...);
  f.decode = &DecodeField<MP>;
  f.encode = &EncodeField<MP>;
  f.is_zero = &FieldZero<MP>;
  if constexpr (DeepEqualityComparable<typename MemberOf<MP>::Type>::value) {
    f.equal = &FieldEqual<MP>;
  }
  if constexpr (kOmitEmpty) f.omitted = &FieldEmpty<MP>;
  if constexpr (kOmitZero) f.omitted = &FieldZero<MP>;
  return f;
}

}  // namespace json_detail

// Decodes `in` into `out` (see the top of this file); nil on success.
template <class T>
Error JsonDecode(std::string_view in, T& out, const JsonLimits& limits = {}) {
  if (in.size() > limits.max_input_bytes) {
    return json_detail::InputTooLarge(in.size(), limits.max_input_bytes);
  }
  JsonReader r(in, limits);
  json_detail::DecodeValue(r, out);
  return r.Finish();
}

template <class T>
Result<std::string> JsonEncode(const T& v) {
  JsonWriter w;
  json_detail::EncodeValue(w, v);
  return std::move(w).Finish();
}

template <class T>
Result<std::string> JsonEncodeIndent(const T& v, std::string_view prefix, std::string_view indent) {
  JsonWriter w(prefix, indent);
  json_detail::EncodeValue(w, v);
  return std::move(w).Finish();
}

// Compares two records field by field over their field list (members left out of the list are
// not compared). A listed field whose type has no == is a programming error.
template <class T>
  requires json_detail::HasRecord<T>
bool JsonFieldsEqual(const T& a, const T& b) {
  return json_detail::RecordFieldsEqual(NyxJsonRecordInfo(static_cast<const T*>(nullptr)), &a, &b);
}

// One value through a reader or writer, for hand-written UnmarshalJSON/MarshalJSON hooks.
template <class T>
void JsonReadValue(JsonReader& r, T& v) {
  json_detail::DecodeValue(r, v);
}
template <class T>
void JsonWriteValue(JsonWriter& w, const T& v) {
  json_detail::EncodeValue(w, v);
}

}  // namespace nyx

// The field list of a record: NYX_JSON_FIELDS(Type, (Member[, "key"][, omitempty|omitzero]), ...).
// Write it after the record, in the record's namespace.
#define NYX_JSON_FIELDS(Type, ...)                                                    \
  [[maybe_unused]] inline const ::nyx::json_detail::RecordInfo& NyxJsonRecordInfo(    \
      const Type*) {                                                                  \
    using NyxJsonSelf = Type;                                                         \
    using namespace ::nyx::json_tags;                                                 \
    static const ::nyx::json_detail::RecordInfo info(                                 \
        #Type, {NYX_JSON_DETAIL_FOR_EACH(NYX_JSON_DETAIL_FIELD, __VA_ARGS__)});       \
    return info;                                                                      \
  }                                                                                   \
  static_assert(true, "")

#define NYX_JSON_DETAIL_FIELD(spec) NYX_JSON_DETAIL_FIELD_I spec,
#define NYX_JSON_DETAIL_FIELD_I(member, ...) \
  ::nyx::json_detail::MakeField<&NyxJsonSelf::member>(#member __VA_OPT__(, ) __VA_ARGS__)

// FOR_EACH over up to 256 arguments.
#define NYX_JSON_DETAIL_FOR_EACH(macro, ...) \
  __VA_OPT__(NYX_JSON_DETAIL_EXPAND(NYX_JSON_DETAIL_FOR_EACH_I(macro, __VA_ARGS__)))
#define NYX_JSON_DETAIL_FOR_EACH_I(macro, a, ...) \
  macro(a) __VA_OPT__(NYX_JSON_DETAIL_FOR_EACH_AGAIN NYX_JSON_DETAIL_PARENS(macro, __VA_ARGS__))
#define NYX_JSON_DETAIL_FOR_EACH_AGAIN() NYX_JSON_DETAIL_FOR_EACH_I
#define NYX_JSON_DETAIL_PARENS ()
#define NYX_JSON_DETAIL_EXPAND(...) \
  NYX_JSON_DETAIL_EXPAND3(NYX_JSON_DETAIL_EXPAND3(NYX_JSON_DETAIL_EXPAND3(NYX_JSON_DETAIL_EXPAND3(__VA_ARGS__))))
#define NYX_JSON_DETAIL_EXPAND3(...) \
  NYX_JSON_DETAIL_EXPAND2(NYX_JSON_DETAIL_EXPAND2(NYX_JSON_DETAIL_EXPAND2(NYX_JSON_DETAIL_EXPAND2(__VA_ARGS__))))
#define NYX_JSON_DETAIL_EXPAND2(...) \
  NYX_JSON_DETAIL_EXPAND1(NYX_JSON_DETAIL_EXPAND1(NYX_JSON_DETAIL_EXPAND1(NYX_JSON_DETAIL_EXPAND1(__VA_ARGS__))))
#define NYX_JSON_DETAIL_EXPAND1(...) __VA_ARGS__
