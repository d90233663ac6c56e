/*
 * Implements a one-pass JSON tokenizer that walks an in-memory buffer with a single cursor p_,
 * using Go's syntax rules and error texts. Peek classifies the next value and sets kind_, and then
 * one of the scalar reads, a BeginObject/BeginArray loop over NextMember/NextElement, or SkipValue
 * consumes it. Opening a container raises depth_, and reading its closing bracket lowers it again.
 * Every fatal error goes through Fail, which keeps the first error and moves the cursor to the
 * end, so later calls find no input. Decoding errors are kept separately in saved_, and Finish
 * reports a fatal error ahead of any saved one.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace nyx {
namespace {

using utf8::DecodeRune;
using utf8::EncodeRune;
using utf8::kRuneError;

// Hard cap on nesting that the constructor applies whatever the caller's limits say, so
// SkipValue's stack and the depth counter stay bounded.
constexpr size_t kMaxDepthCeiling = 10000;

// Bytes a string may hold as they are: 0x20..0x7F except '"' and '\\'.
constexpr auto kPlain = [] {
  struct Table {
    bool v[256] = {};
  } t;
  // The table also marks 0x7F plain, which matches the SSE path: as a signed byte 0x7F is not
  // below 0x20.
  for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\';
  return t;
}();

// The first byte at or after p that is not plain (or end).
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare flags both control characters and bytes from 0x80 on.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    // Bit i of the mask is set when byte i of the block is special; for example, a mask of 0b1000
    // gives p + 3.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && kPlain.v[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Only the four JSON whitespace bytes count; other control bytes are left for the caller to
// reject.
inline bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const char* SkipWhitespace(const char* p, const char* end) {
  // Compact input has none: test the first byte before looping.
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p != end && IsWs(*p)) ++p;
  // A byte at or below ' ' that is not whitespace stops the loop at once and is then reported by
  // the caller.
  return p;
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (at least 4 bytes available), or -1.
inline int32_t Hex4(const char* p) {
  // Digits are accumulated high nibble first, so "00e9" gives 0xe9.
  int32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexVal(p[i]);
    if (h < 0) return -1;
    r = (r << 4) | h;
  }
  return r;
}

// Go's quoteChar: the byte as a quoted character for syntax error texts ('x', '\n', '\x01', 'é').
std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      // Control bytes and DEL print as two-digit hex escapes, for example 0x01 as '\x01'.
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        // A byte read as the rune U+0080..U+00FF: these ones do not print.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else {
        // Any other high byte is treated as the rune with the same value and written as its UTF-8
        // bytes, so 0xE9 becomes two bytes.
        char buf[4];
        s.append(buf, EncodeRune(buf, c));
      }
  }
  s += '\'';
  return s;
}

}  // namespace

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
    case JsonKind::kInvalid: break;
  }
  // kInvalid and any value outside the enum both fall through to this name.
  return "invalid value";
}

JsonReader::JsonReader(std::string_view in, const JsonLimits& limits)
    : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), limits_(limits) {
  // Clamping here means a caller asking for depth 50000 gets 10000.
  if (limits_.max_depth > kMaxDepthCeiling) limits_.max_depth = kMaxDepthCeiling;
  const size_t ratio = limits_.decoded_bytes_per_input_byte;
  // Saturates at SIZE_MAX instead of wrapping; with the defaults, a 1000-byte input gives 16000,
  // and the floor below then raises that to 1048576.
  decoded_budget_ = ratio != 0 && in.size() > SIZE_MAX / ratio ? SIZE_MAX : ratio * in.size();
  decoded_budget_ = std::max(decoded_budget_, limits_.decoded_bytes_floor);
}

bool JsonReader::FailBudget() {
  Fail(Error::Of(kErrJsonLimit, "json: decoded values would take more than " +
                                    std::to_string(decoded_budget_) + " bytes for " +
                                    std::to_string(end_ - begin_) + " bytes of input"));
  return false;
}

void JsonReader::Fail(Error err) {
  // Only the first fatal error is kept; later failures, which often follow from the first, are
  // ignored.
  if (failed_) return;
  failed_ = true;
  err_ = std::move(err);
  // Moving the cursor to the end makes every fast path and loop stop with no further checks.
  p_ = end_;
  kind_ = JsonKind::kInvalid;
}

void JsonReader::SaveError(Error err) {
  if (!saved_) saved_ = std::move(err);
}

void JsonReader::FailChar(const char* context) {
  // At the end of input the message is the end-of-input text instead of an invalid character.
  if (p_ == end_) return FailEof();
  Fail(Error::Of(kErrJsonSyntax, "invalid character " + QuoteChar(static_cast<unsigned char>(*p_)) +
                                     " " + context));
}

void JsonReader::FailEof() { Fail(Error::Of(kErrJsonSyntax, "unexpected end of JSON input")); }


// Peek calls this only when its table lookup failed, that is, at whitespace, at the end, after a
// failure, or at a byte that starts no value.
JsonKind JsonReader::PeekSlow() {
  if (failed_) return JsonKind::kInvalid;
  p_ = SkipWhitespace(p_, end_);
  if (p_ == end_) {
    FailEof();
    return JsonKind::kInvalid;
  }
  // This repeats kKindOfFirstByte, but it runs after whitespace has been skipped.
  switch (*p_) {
    case '{': kind_ = JsonKind::kObject; break;
    case '[': kind_ = JsonKind::kArray; break;
    case '"': kind_ = JsonKind::kString; break;
    case 't':
    case 'f': kind_ = JsonKind::kBool; break;
    case 'n': kind_ = JsonKind::kNull; break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': kind_ = JsonKind::kNumber; break;
    default:
      FailChar("looking for beginning of value");
      return JsonKind::kInvalid;
  }
  return kind_;
}

bool JsonReader::ExpectLiteral(std::string_view lit) {
  // p_ is at the literal's first byte, which Peek() has checked.
  for (size_t i = 1; i < lit.size(); ++i) {
    ++p_;
    if (p_ == end_) {
      FailEof();
      return false;
    }
    if (*p_ != lit[i]) {
      std::string context = "in literal ";
      context += lit;
      context += " (expecting ";
      context += QuoteChar(static_cast<unsigned char>(lit[i]));
      context += ')';
      FailChar(context.c_str());
      return false;
    }
  }
  ++p_;
  return true;
}

bool JsonReader::ReadBool() {
  if (failed_) return false;
  // Peek has already shown the byte is 't' or 'f', so anything other than 't' is read as false.
  if (*p_ == 't') return ExpectLiteral("true");
  ExpectLiteral("false");
  // False is returned both for the literal false and on failure; callers tell them apart with
  // failed().
  return false;
}

void JsonReader::ReadNull() {
  if (failed_) return;
  ExpectLiteral("null");
}

std::string_view JsonReader::ReadNumber() {
  if (failed_) return {};
  const char* start = p_;
  // Follows the JSON grammar: an optional minus sign, then either one 0 or a run of digits, so
  // "01" stops after the 0 and the '1' is rejected later as trailing data.
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return FailEof(), std::string_view();
    if (!IsDigit(*p_)) return FailChar("in numeric literal"), std::string_view();
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return FailEof(), std::string_view();
    if (!IsDigit(*p_)) return FailChar("after decimal point in numeric literal"), std::string_view();
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    // The exponent sign is optional, but at least one digit must follow it, so "1e+" ends in the
    // end-of-input error.
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return FailEof(), std::string_view();
    if (!IsDigit(*p_)) return FailChar("in exponent of numeric literal"), std::string_view();
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  return {start, static_cast<size_t>(p_ - start)};
}

template <bool kDecode>
bool JsonReader::ScanString(std::string* out, std::string_view* view) {
  // p_ is at the opening quote.
  const char* const s = p_ + 1;
  const char* p = s;
  const size_t max = limits_.max_string_bytes;
  auto too_long = [&] {
    Fail(Error::Of(kErrJsonLimit,
                   "json: string longer than " + std::to_string(max) + " bytes"));
    return false;
  };
  // Fast path: no escapes and valid UTF-8, so the string is a slice of the input.
  for (;;) {
    p = SkipPlain(p, end_);
    if (p == end_) {
      p_ = end_;
      FailEof();
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (kDecode) {
        // The length limit applies only when decoding; validation-only scans store nothing.
        if (static_cast<size_t>(p - s) > max) return too_long();
        *view = std::string_view(s, static_cast<size_t>(p - s));
      }
      p_ = p + 1;
      return true;
    }
    // SkipPlain stops only at '"', '\\', a control byte or a byte of 0x80 or more, so an ASCII
    // byte here is a backslash or a control byte.
    if (c < 0x80) break;  // an escape or a control character
    size_t n;
    const uint32_t r =
        DecodeRune(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end_ - p), &n);
    // A valid multi-byte rune keeps the fast path; an invalid byte moves to the slow path, where
    // it is replaced.
    if (r == kRuneError && n == 1) break;
    p += n;
  }
  // Slow path: unescape into *out.
  if constexpr (kDecode) out->assign(s, p);
  for (;;) {
    const char* q = SkipPlain(p, end_);
    if constexpr (kDecode) out->append(p, q);
    p = q;
    if constexpr (kDecode) {
      // Checked after each plain run and before the next escape, so the string can go over the
      // limit by at most one escape's output before it fails.
      if (out->size() > max) return too_long();
    }
    if (p == end_) {
      p_ = end_;
      FailEof();
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      if constexpr (kDecode) *view = *out;
      return true;
    }
    if (c == '\\') {
      if (end_ - p < 2) {
        p_ = end_;
        FailEof();
        return false;
      }
      char e = p[1];
      char short_form = 0;
      switch (e) {
        case '"': case '\\': case '/': short_form = e; break;
        case 'b': short_form = '\b'; break;
        case 'f': short_form = '\f'; break;
        case 'n': short_form = '\n'; break;
        case 'r': short_form = '\r'; break;
        case 't': short_form = '\t'; break;
        case 'u': break;
        default:
          // The cursor is placed at the escape letter so the error quotes that letter, not the
          // backslash.
          p_ = p + 1;
          FailChar("in string escape code");
          return false;
      }
      if (short_form != 0) {
        if constexpr (kDecode) out->push_back(short_form);
        p += 2;
        continue;
      }
      // \uXXXX: check the digits one by one for Go's error text.
      for (int i = 2; i < 6; ++i) {
        if (p + i == end_) {
          p_ = end_;
          FailEof();
          return false;
        }
        if (HexVal(p[i]) < 0) {
          // Pointing at the first bad digit makes the message quote that byte.
          p_ = p + i;
          FailChar("in \\u hexadecimal character escape");
          return false;
        }
      }
      uint32_t r = static_cast<uint32_t>(Hex4(p + 2));
      p += 6;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate pairs with an immediately following \u low surrogate; otherwise it
        // becomes U+FFFD and what follows is read on its own.
        int32_t r2 = (end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') ? Hex4(p + 2) : -1;
        if (r2 >= 0xDC00 && r2 < 0xE000) {
          // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00);
          p += 6;
        } else {
          r = kRuneError;
        }
      } else if (r >= 0xDC00 && r < 0xE000) {
        // A low surrogate with no high surrogate before it is replaced as well.
        r = kRuneError;
      }
      if constexpr (kDecode) {
        char buf[4];
        out->append(buf, EncodeRune(buf, r));
      }
      continue;
    }
    if (c < 0x20) {
      p_ = p;
      FailChar("in string literal");
      return false;
    }
    size_t n;
    const uint32_t r =
        DecodeRune(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end_ - p), &n);
    if constexpr (kDecode) {
      // A single bad byte is replaced with the three bytes below, and decoding goes on at the next
      // byte.
      if (r == kRuneError && n == 1) {
        out->append("\xEF\xBF\xBD");
      } else {
        out->append(p, n);
      }
    }
    p += n;
  }
}

std::string_view JsonReader::ReadString() {
  if (failed_) return {};
  std::string_view v;
  // The view points into the input on the fast path and into str_scratch_ on the slow path;
  // str_scratch_ is reused, which is why the result lasts only until the next read.
  if (!ScanString<true>(&str_scratch_, &v)) return {};
  return v;
}

std::string_view JsonReader::ReadRawString() {
  if (failed_) return {};
  const char* start = p_;
  // The scan validates escapes and control bytes but builds nothing; the result is a slice of the
  // input.
  if (!ScanString<false>(nullptr, nullptr)) return {};
  return {start, static_cast<size_t>(p_ - start)};
}

void JsonReader::Open() {
  ++p_;
  // The failing Open still advances past the bracket, but Fail then moves the cursor to the end.
  if (++depth_ > limits_.max_depth) Fail(Error::Of(kErrJsonLimit, "json: exceeded max depth"));
}

void JsonReader::BeginObject() {
  if (!failed_) Open();
}

void JsonReader::BeginArray() {
  if (!failed_) Open();
}

bool JsonReader::ReadKey(std::string_view& key, bool raw) {
  if (raw) {
    const char* start = p_;
    if (!ScanString<false>(nullptr, nullptr)) return false;
    key = std::string_view(start, static_cast<size_t>(p_ - start));
  } else if (!ScanString<true>(&key_scratch_, &key)) {
    return false;
  }
  // Whitespace is allowed between the key and the colon, as in "a" : 1.
  p_ = SkipWhitespace(p_, end_);
  if (p_ == end_ || *p_ != ':') {
    FailChar("after object key");
    return false;
  }
  ++p_;
  return true;
}

// Skips whitespace; fails at the end of the input.
bool JsonReader::SkipWsNotEnd() {
  p_ = SkipWhitespace(p_, end_);
  if (p_ == end_) {
    FailEof();
    return false;
  }
  return true;
}

bool JsonReader::FailMemberCount() {
  Fail(Error::Of(kErrJsonLimit, "json: object has more than " +
                                    std::to_string(limits_.max_array_len) + " members"));
  return false;
}

// Called when the inline fast path cannot decide: on whitespace, at the end, after a failure, or
// at an unexpected byte.
bool JsonReader::NextMemberStartSlow(Seq& seq) {
  if (failed_) return false;
  const char* p = SkipWhitespace(p_, end_);
  if (p == end_) {
    p_ = p;
    FailEof();
    return false;
  }
  if (*p == '}') {
    p_ = p + 1;
    // Closing the object undoes the depth increase made by Open.
    --depth_;
    return false;
  }
  if (seq.first) {
    seq.first = false;
  } else {
    if (*p != ',') {
      p_ = p;
      FailChar("after object key:value pair");
      return false;
    }
    // After the comma, the check below needs a quote, so "{"a":1,}" fails there with the
    // object-key message.
    p = SkipWhitespace(p + 1, end_);
  }
  p_ = p;
  if (p == end_ || *p != '"') {
    FailChar("looking for beginning of object key string");
    return false;
  }
  // Each member counts against max_array_len, just as array elements do.
  return CountMember(seq);
}

bool JsonReader::NextMemberKeyImpl(std::string_view& key, bool raw) {
  if (failed_) return false;
  const char* p = p_;
  if (!raw) {
    // Most keys are plain ASCII followed by a colon: take them as a slice of the input here.
    const char* q = SkipPlain(p + 1, end_);
    // SkipPlain stops at a backslash or a byte of 0x80 or more, so escaped or non-ASCII keys fail
    // this test and go to ReadKey, which decodes them.
    if (q != end_ && *q == '"' && static_cast<size_t>(q - p - 1) <= limits_.max_string_bytes) {
      const char* colon = q + 1;
      // Only a colon directly after the quote is taken here; whitespace before the colon goes
      // through ReadKey.
      if (colon != end_ && *colon == ':') {
        key = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
        p_ = colon + 1;
        return true;
      }
    }
  }
  // Raw keys always take this path, which scans the literal without decoding it.
  return ReadKey(key, raw);
}

bool JsonReader::NextMemberKey(std::string_view& key) { return NextMemberKeyImpl(key, false); }

bool JsonReader::NextMemberRaw(Seq& seq, std::string_view& raw_key) {
  // The raw key comes back as an input slice, quotes included, and the scratch buffers are not
  // touched.
  return NextMemberStart(seq) && NextMemberKeyImpl(raw_key, true);
}

bool JsonReader::FailElementCount() {
  Fail(Error::Of(kErrJsonLimit, "json: array has more than " +
                                    std::to_string(limits_.max_array_len) + " elements"));
  return false;
}

bool JsonReader::NextElementSlow(Seq& seq) {
  if (failed_) return false;
  if (!SkipWsNotEnd()) return false;
  // A ']' is accepted even after a comma; the comment below explains why that case fails anyway.
  if (*p_ == ']') {
    // "[1,]" is caught by the value's Peek(): a ']' here ends "[]" or follows an element.
    ++p_;
    --depth_;
    return false;
  }
  if (seq.first) {
    seq.first = false;
  } else {
    if (*p_ != ',') {
      FailChar("after array element");
      return false;
    }
    ++p_;
  }
  // Each element counts against max_array_len; going over it stops the reader.
  return CountElement(seq);
}

std::string_view JsonReader::SkipValue() {
  // This first Peek sets the start of the value past any leading whitespace, so the returned slice
  // begins at the value itself.
  if (Peek() == JsonKind::kInvalid) return {};
  const char* start = p_;
  // SkipValue can be called while another SkipValue is running, so it uses only the part of
  // skip_stack_ above base.
  const size_t base = skip_stack_.size();
  // Open containers are tracked on skip_stack_ ('{' or '['); `first` is the innermost one's
  // loop state (element counts are not limited while skipping: nothing is stored).
  bool first = true;
  for (;;) {
    // Here a value starts.
    switch (Peek()) {
      case JsonKind::kInvalid:
        skip_stack_.resize(base);
        return {};
      case JsonKind::kObject:
        Open();
        skip_stack_.push_back('{');
        // A new container starts its loop, and its first element or member needs no comma.
        first = true;
        break;
      case JsonKind::kArray:
        Open();
        skip_stack_.push_back('[');
        first = true;
        break;
      case JsonKind::kString: ScanString<false>(nullptr, nullptr); first = false; break;
      case JsonKind::kNumber: ReadNumber(); first = false; break;
      case JsonKind::kBool: ReadBool(); first = false; break;
      case JsonKind::kNull: ReadNull(); first = false; break;
    }
    // Close finished containers until another value is due.
    for (;;) {
      if (failed_) {
        skip_stack_.resize(base);
        return {};
      }
      // An empty stack above base means the value given to SkipValue is complete.
      if (skip_stack_.size() == base) return {start, static_cast<size_t>(p_ - start)};
      Seq seq{first, 0};
      bool more;
      if (skip_stack_.back() == '{') {
        std::string_view key;
        // The raw key is scanned without being decoded and is thrown away; only its syntax
        // matters.
        more = NextMemberRaw(seq, key);
      } else {
        more = NextElement(seq);
      }
      if (more) break;
      // NextMember and NextElement also return false on failure, so this goes back to the failed_
      // check at the top of the loop.
      if (failed_) continue;
      skip_stack_.pop_back();
      // The closed container is itself a value in its parent, so the parent's next entry needs a
      // comma.
      first = false;
    }
  }
}

void JsonReader::Mismatch(std::string (*type_name)()) {
  // kind_ is saved first because SkipValue calls Peek, which overwrites it.
  const JsonKind kind = kind_;
  SkipValue();
  // No type error is saved if the skip hit a syntax error; Finish would report that error instead.
  if (!failed_) SaveTypeError(JsonKindName(kind), {}, type_name);
}

void JsonReader::MismatchNumber(std::string_view literal, std::string (*type_name)()) {
  if (!failed_) SaveTypeError("number", literal, type_name);
}

void JsonReader::SaveTypeError(std::string_view what, std::string_view literal,
                               std::string (*type_name)()) {
  // Only the first decoding error is kept, matching SaveError.
  if (saved_) return;
  std::string text = "json: cannot unmarshal ";
  text += what;
  if (!literal.empty()) {
    text += ' ';
    text += literal;
  }
  if (path_.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    // The text names the outermost record, then each key along the path, for example
    // "Inner.outer_key.inner_key".
    text += path_.back().first;
    for (const auto& [record, key] : path_) {
      text += '.';
      text += key;
    }
  }
  text += " of type ";
  text += type_name();
  saved_ = Error::Of(kErrJsonType, std::move(text));
}

Error JsonReader::Finish() {
  if (!failed_) {
    // Only whitespace may follow the top-level value; anything else is a syntax error.
    p_ = SkipWhitespace(p_, end_);
    if (p_ != end_) FailChar("after top-level value");
  }
  // A fatal error takes precedence over any saved decoding error.
  if (failed_) return err_;
  return saved_;
}

}  // namespace nyx
