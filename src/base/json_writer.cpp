/*
 * Builds JSON text in the byte form of Go's encoding/json. Free helpers escape strings and format
 * floats, and JsonWriter calls them while tracking nesting. JsonWriter keeps a stack of open
 * containers, a first-element flag and an after-key flag. Every value goes through BeforeValue,
 * which places the comma and, in the indented layout, the newline and indentation. Every public
 * call is skipped once an error is stored, so Finish returns the first error or the finished text.
 */
#include "base/json_writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_reader.h"
#include "base/utf8.h"

namespace nyx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes Go writes as they are inside strings (its htmlSafeSet).
constexpr auto kSafe = [] {
  struct Table {
    bool v[128] = {};
  } t;
  for (int c = 0x20; c < 0x80; ++c) {
    t.v[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

void AppendU00(std::string& out, unsigned char c) {
  const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, sizeof esc);
}

// Go's formatting of the shortest round-trip digits: 'f' form, or 'e' form for exponents below
// -6 or from 21 on, with "e-07" shortened to "e-7".
template <class F>
void AppendFloat(std::string& out, F v, bool exp_form) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (exp_form) {
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.data(), n - 2);
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Split "-d.ddde+XX" into sign, digits and exponent, then place the point.
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(i, e - i);
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  // std::from_chars rejects a leading '+', so it is skipped; a '-' is kept and parsed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // For 1.2345678901234567e+19, int_len is 20 and nd is 17, so the 17 digits are followed by 3
  // zeros. Zero prints as "0e+00", which gives "0".
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (nd <= int_len) {
      out.append(digits, nd);
      out.append(int_len - nd, '0');
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, nd - int_len);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

// Called only with a non-finite value, so anything that is not NaN and not positive is -Inf.
std::string FloatErrorText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

// start marks the beginning of the pending run of bytes that need no escape. That run is copied in
// one append just before each escape and once more at the end. Valid multi-byte runes other than
// U+2028 and U+2029 stay in the run.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  for (size_t i = 0; i < n;) {
#if defined(__SSE2__)
    // Runs of bytes written as they are, 16 at a time.
    while (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A signed compare flags both control characters and bytes from 0x80 on.
      __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        // The lowest set mask bit is the first byte needing attention; the scalar code below
        // handles it.
        i += static_cast<size_t>(std::countr_zero(mask));
        break;
      }
      i += 16;
    }
    if (i == n) break;
#endif
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kSafe.v[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: AppendU00(out, c); break;
      }
      start = ++i;
      continue;
    }
    size_t size;
    const uint32_t r = utf8::DecodeRune(p + i, n - i, &size);
    if (r == utf8::kRuneError && size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + size;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, double v, int bits) {
  const double abs = std::fabs(v);
  if (bits == 32) {
    const float f = static_cast<float>(v);
    const float fa = std::fabs(f);
    // The value is narrowed to float first, so both the shortest digits and the 1e-6 and 1e21
    // thresholds are those of a 32-bit float. 0.1f prints as "0.1", not the float64 expansion.
    AppendFloat(out, f, fa != 0 && (fa < 1e-6f || fa >= 1e21f));
  } else {
    AppendFloat(out, v, abs != 0 && (abs < 1e-6 || abs >= 1e21));
  }
}

JsonWriter::JsonWriter(std::string_view prefix, std::string_view indent)
    : prefix_(prefix), indent_(indent), pretty_(true) {}

// The prefix comes after each newline, so the first line never gets one.
void JsonWriter::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(prefix_);
  for (size_t i = 0; i < depth; ++i) out_.append(indent_);
}

// Decides where a value goes. After a key it needs nothing more, because the key already wrote its
// separator. At top level only one value is allowed. In an array it writes a comma after the first
// element and, if indented, a newline at the array's depth.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    if (top_written_) Fatal("JsonWriter: a second top-level value");
    top_written_ = true;
    return;
  }
  if (stack_.back() != '[') Fatal("JsonWriter: a value in an object without a key");
  if (!first_) out_.push_back(',');
  first_ = false;
  if (pretty_) Newline(stack_.size());
}

void JsonWriter::BeginObject() {
  if (failed()) return;
  BeforeValue();
  out_.push_back('{');
  stack_.push_back('{');
  first_ = true;
}

void JsonWriter::BeginArray() {
  if (failed()) return;
  BeforeValue();
  out_.push_back('[');
  stack_.push_back('[');
  first_ = true;
}

void JsonWriter::End(char open, char close) {
  if (failed()) return;
  if (stack_.empty() || stack_.back() != open || after_key_) {
    Fatal("JsonWriter: unbalanced end of object or array");
  }
  stack_.pop_back();
  // Only a container that got elements breaks the line before its close, so an empty one stays as
  // {} or []. first_ becomes false because the closed container counts as an element of its
  // parent.
  if (!first_ && pretty_) Newline(stack_.size());
  out_.push_back(close);
  first_ = false;
}

void JsonWriter::EndObject() { End('{', '}'); }
void JsonWriter::EndArray() { End('[', ']'); }

// Works like Key, but the key is appended as it is, so it must already be quoted and escaped.
void JsonWriter::QuotedKey(std::string_view quoted) {
  if (failed()) return;
  if (stack_.empty() || stack_.back() != '{' || after_key_) Fatal("JsonWriter: a key outside an object");
  if (!first_) out_.push_back(',');
  first_ = false;
  if (pretty_) Newline(stack_.size());
  out_.append(quoted);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::Key(std::string_view key) {
  if (failed()) return;
  if (stack_.empty() || stack_.back() != '{' || after_key_) Fatal("JsonWriter: a key outside an object");
  if (!first_) out_.push_back(',');
  first_ = false;
  if (pretty_) Newline(stack_.size());
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  if (failed()) return;
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Bool(bool v) {
  if (failed()) return;
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  if (failed()) return;
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Int(int64_t v) {
  if (failed()) return;
  BeforeValue();
  // 24 bytes hold the 20 characters of the longest int64 or uint64.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  if (failed()) return;
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Double(double v) {
  if (failed()) return;
  // BeforeValue runs before the check, but a failed writer's text is never returned by Finish.
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Error::New("json: unsupported value: " + FloatErrorText(v)));
    return;
  }
  AppendJsonFloat(out_, v, 64);
}

void JsonWriter::Float(float v) {
  if (failed()) return;
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Error::New("json: unsupported value: " + FloatErrorText(v)));
    return;
  }
  AppendJsonFloat(out_, v, 32);
}

// The text is fully checked before BeforeValue runs. Invalid text therefore writes nothing, leaves
// the pending key or array slot open, and does not set the writer's own error.
Error JsonWriter::Raw(std::string_view json) {
  if (failed()) return {};
  // Validate that the text is exactly one JSON value; then write the value's bytes as they are
  // (the whitespace around it is not part of the value).
  JsonLimits limits;
  limits.max_depth = 10000;
  limits.max_string_bytes = json.size();
  limits.max_array_len = json.size();
  JsonReader r(json, limits);
  const std::string_view value = r.SkipValue();
  if (Error err = r.Finish()) return err;
  BeforeValue();
  out_.append(value);
  return {};
}

void JsonWriter::Fail(Error err) {
  // Only the first error is kept; later ones are dropped.
  if (err_.IsNil()) err_ = std::move(err);
}

Result<std::string> JsonWriter::Finish() && {
  if (!err_.IsNil()) return err_;
  // Unclosed containers are checked only when no error is stored, since a failed writer stops
  // closing them.
  if (!stack_.empty() || after_key_) Fatal("JsonWriter: unclosed object or array");
  return std::move(out_);
}

}  // namespace nyx
