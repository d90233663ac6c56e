#pragma once
// JsonReader: a single-pass JSON tokenizer over an in-memory input, with Go's syntax rules and
// error texts ("invalid character 'x' looking for beginning of value", "unexpected end of JSON
// input"), limits that turn hostile input into an error, and byte positions (so a value's raw
// bytes can be kept). The typed decoder in base/json.h drives it; hand-written decoders may too:
//
//   switch (r.Peek()) {
//     case JsonKind::kObject: {
//       r.BeginObject();
//       JsonReader::Seq seq;
//       std::string_view key;
//       while (r.NextMember(seq, key)) { ...read or r.SkipValue()... }
//       break;
//     }
//     case JsonKind::kNull: r.ReadNull(); break;
//     default: r.Mismatch(&MyTypeName);
//   }
//
// Errors: a syntax or limit error stops the reader (failed() turns true; every read then returns
// an empty value and loops end). A decoding error (a value of the wrong kind, a number out of
// range, a text that does not parse) is saved with SaveError or Mismatch and reading goes on, so
// a later syntax error still wins, as in Go. Finish() gives the error to report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nyx {

// Limits for one decode. Exceeding any of them is an error of kind kErrJsonLimit.
struct JsonLimits {
  size_t max_depth = 64;                   // nesting of arrays and objects (at most 10000)
  size_t max_input_bytes = size_t{256} << 20;
  // One decoded string or key, after unescaping, and the elements of one array or members of
  // one object being decoded. Values that are skipped or kept raw store nothing and are bounded
  // by the input size only.
  size_t max_string_bytes = size_t{16} << 20;
  size_t max_array_len = size_t{1} << 22;
  // Memory of the decoded values, estimated as they are stored (each array element and map
  // entry at its in-memory size), is bounded relative to the input: at most
  // max(decoded_bytes_floor, decoded_bytes_per_input_byte * input size). This turns input such
  // as [{},{},...], where a few bytes each become a large record, into an error long before
  // the element count limit would. A real network map takes about 2 bytes per input byte.
  size_t decoded_bytes_per_input_byte = 16;
  size_t decoded_bytes_floor = size_t{1} << 20;
};

// Error kinds: bad syntax, a limit, and a value that does not fit its target.
inline constexpr ErrorKind kErrJsonSyntax{"json: syntax error"};
inline constexpr ErrorKind kErrJsonLimit{"json: limit exceeded"};
inline constexpr ErrorKind kErrJsonType{"json: cannot unmarshal"};

enum class JsonKind : uint8_t { kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };

// "string", "number", "bool", "array", "object", "null" (Go's names in type errors).
std::string_view JsonKindName(JsonKind kind);

class JsonReader {
 public:
  // `in` must outlive the reader. The input size limit is the caller's to check (JsonDecode does).
  explicit JsonReader(std::string_view in, const JsonLimits& limits = {});
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The kind of the next value, after whitespace; kInvalid when the input is broken there (the
  // reader has then failed).
  JsonKind Peek() {
    if (!failed_ && p_ != end_) {
      const JsonKind k = kKindOfFirstByte.v[static_cast<unsigned char>(*p_)];
      if (k != JsonKind::kInvalid) return kind_ = k;
    }
    return PeekSlow();
  }

  // Scalars: each reads a value of the kind Peek() just returned.
  bool ReadBool();
  void ReadNull();
  std::string_view ReadNumber();  // the number's text, as in the input
  // The unescaped string (invalid UTF-8 and lone surrogates become U+FFFD). Valid until the
  // next read.
  std::string_view ReadString();
  // The string's literal as in the input, quotes included (validated).
  std::string_view ReadRawString();

  // Containers. A Seq holds one loop's state. NextMember reads the key and the colon and returns
  // true when a member's value follows; false after the closing brace (or on failure). The key
  // stays valid until the next key is read.
  struct Seq {
    bool first = true;
    size_t count = 0;
  };
  void BeginObject();
  bool NextMember(Seq& seq, std::string_view& key) {
    return NextMemberStart(seq) && NextMemberKey(key);
  }
  // Like NextMember, but the key is the literal as in the input, quotes included.
  bool NextMemberRaw(Seq& seq, std::string_view& raw_key);
  // NextMember in two steps, for decoders that match keys in the input themselves:
  // NextMemberStart reads up to the key's opening quote (the reader is then at it; see rest())
  // and returns false after the closing brace; then either NextMemberKey reads the key and the
  // colon, or the caller, having matched the exact bytes `"key":` at rest(), skips them with
  // Advance.
  bool NextMemberStart(Seq& seq) {
    const char* p = p_;
    if (!failed_ && end_ - p >= 2) {
      if (*p == '"' && seq.first) {
        seq.first = false;
        return CountMember(seq);
      }
      if (*p == ',' && p[1] == '"' && !seq.first) {
        p_ = p + 1;
        return CountMember(seq);
      }
      if (*p == '}') {
        p_ = p + 1;
        --depth_;
        return false;
      }
    }
    return NextMemberStartSlow(seq);
  }
  bool NextMemberKey(std::string_view& key);
  // The input from the read position on, and skipping bytes of it that the caller has checked.
  const char* cursor() const { return p_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  void Advance(size_t n) { p_ += n; }
  void BeginArray();
  bool NextElement(Seq& seq) {
    const char* p = p_;
    if (!failed_ && p != end_) {
      if (*p == ']') {
        p_ = p + 1;
        --depth_;
        return false;
      }
      if (seq.first) {
        if (static_cast<unsigned char>(*p) > ' ') {
          seq.first = false;
          return CountElement(seq);
        }
      } else if (*p == ',') {
        p_ = p + 1;
        return CountElement(seq);
      }
    }
    return NextElementSlow(seq);
  }

  // Validates and skips the next value; returns its bytes (empty on failure).
  std::string_view SkipValue();

  // Counts `bytes` of decoded values against the memory budget (see JsonLimits); on exceeding it
  // the reader fails with a limit error and false is returned.
  bool Charge(size_t bytes) {
    decoded_bytes_ += bytes;
    return decoded_bytes_ <= decoded_budget_ || FailBudget();
  }

  // What the memory budget has left.
  size_t decoded_budget_left() const {
    return decoded_budget_ > decoded_bytes_ ? decoded_budget_ - decoded_bytes_ : 0;
  }

  // Byte offset of the read position.
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  const JsonLimits& limits() const { return limits_; }
  bool failed() const { return failed_; }

  // Stops the reader with a syntax or limit error (the first one is kept).
  void Fail(Error err);
  // Keeps the first decoding error; reading goes on.
  void SaveError(Error err);
  // Saves "json: cannot unmarshal <kind> into field Rec.path of type <type>" for the value that
  // Peek() just saw, and skips that value.
  void Mismatch(std::string (*type_name)());
  // The same for a number that does not fit: "cannot unmarshal number 1.5 into ...". The number
  // has been read already.
  void MismatchNumber(std::string_view literal, std::string (*type_name)());

  // The record field being decoded, for error texts: "Inner.outer_key.inner_key".
  void PushField(std::string_view record, std::string_view key) { path_.emplace_back(record, key); }
  void PopField() { path_.pop_back(); }
  // Replaces the innermost field's key (a record pushes itself once and names each field in turn).
  void SetFieldKey(std::string_view key) { path_.back().second = key; }

  // After the top-level value: fails on trailing data, then returns the syntax or limit error if
  // any, else the first decoding error, else nil.
  Error Finish();

 private:
  template <bool kDecode>
  bool ScanString(std::string* out, std::string_view* view);
  bool ReadKey(std::string_view& key, bool raw);
  void FailChar(const char* context);
  void FailEof();
  bool ExpectLiteral(std::string_view lit);
  bool FailBudget();
  void Open();
  bool SkipWsNotEnd();
  JsonKind PeekSlow();
  bool NextMemberStartSlow(Seq& seq);
  bool CountMember(Seq& seq) {
    return ++seq.count <= limits_.max_array_len || FailMemberCount();
  }
  bool FailMemberCount();
  bool NextElementSlow(Seq& seq);
  bool CountElement(Seq& seq) {
    return ++seq.count <= limits_.max_array_len || FailElementCount();
  }
  bool FailElementCount();
  bool NextMemberKeyImpl(std::string_view& key, bool raw);

  // The kind of value each byte starts; kInvalid for whitespace and bytes that start none.
  struct KindTable {
    JsonKind v[256];
  };
  static constexpr KindTable kKindOfFirstByte = [] {
    KindTable t{};
    t.v[static_cast<unsigned char>('{')] = JsonKind::kObject;
    t.v[static_cast<unsigned char>('[')] = JsonKind::kArray;
    t.v[static_cast<unsigned char>('"')] = JsonKind::kString;
    t.v[static_cast<unsigned char>('t')] = JsonKind::kBool;
    t.v[static_cast<unsigned char>('f')] = JsonKind::kBool;
    t.v[static_cast<unsigned char>('n')] = JsonKind::kNull;
    t.v[static_cast<unsigned char>('-')] = JsonKind::kNumber;
    for (int c = '0'; c <= '9'; ++c) t.v[c] = JsonKind::kNumber;
    return t;
  }();
  void SaveTypeError(std::string_view what, std::string_view literal, std::string (*type_name)());

  const char* begin_;
  const char* p_;
  const char* end_;
  JsonLimits limits_;
  size_t depth_ = 0;
  size_t decoded_bytes_ = 0;
  size_t decoded_budget_ = 0;
  JsonKind kind_ = JsonKind::kInvalid;
  bool failed_ = false;
  Error err_;
  Error saved_;
  std::string str_scratch_;
  std::string key_scratch_;
  std::string skip_stack_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
};

}  // namespace nyx
