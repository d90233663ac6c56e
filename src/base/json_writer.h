#pragma once
// JsonWriter: builds JSON text with the exact bytes Go's encoding/json produces.
//
// Compact form by default; with a prefix and an indent it lays out like json.MarshalIndent: each
// element or member on its own line starting with the prefix and one indent per level, "key": value
// with one space, empty {} and [] on one line, no prefix before the first line and no newline after
// the last. Strings are escaped as Go does (\" \\ \b \f \n \r \t, other control characters and
// < > & as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, invalid UTF-8 bytes as \ufffd); floats
// use Go's shortest forms (1e-7, 1e+21, 0.5; NaN and infinities are errors).
//
// Errors are sticky: the first one (from Fail or a NaN) is what Finish() returns, and every call
// after it does nothing. Misuse (a key outside an object, unbalanced ends, two top-level values)
// is a programming error (Fatal).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx {

class JsonWriter;
namespace json_detail {
class RecordInfo;
void EncodeRecord(JsonWriter& w, const RecordInfo& info, const void* record);
}  // namespace json_detail

class JsonWriter {
 public:
  JsonWriter() = default;
  JsonWriter(std::string_view prefix, std::string_view indent);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Bool(bool v);
  void Null();
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // as a Go float64
  void Float(float v);    // as a Go float32

  // A JSON value given as text, written verbatim: the value's exact bytes (without the whitespace
  // around it), also in the indented layout. Text that is not exactly one JSON value writes
  // nothing and returns the syntax error (the writer does not fail by itself).
  Error Raw(std::string_view json);

  void Fail(Error err);
  bool failed() const { return !err_.IsNil(); }
  const Error& error() const { return err_; }

  // The text, or the first error.
  Result<std::string> Finish() &&;
  // The text so far.
  const std::string& text() const { return out_; }

 private:
  friend void json_detail::EncodeRecord(JsonWriter&, const json_detail::RecordInfo&, const void*);
  // A key already in its written form: quoted and escaped.
  void QuotedKey(std::string_view quoted);

  void BeforeValue();
  void Newline(size_t depth);
  void End(char open, char close);

  std::string out_;
  std::string prefix_;
  std::string indent_;
  bool pretty_ = false;
  bool first_ = true;       // the innermost open container has no element yet
  bool after_key_ = false;  // a key was written; its value comes next
  bool top_written_ = false;
  std::string stack_;  // '{' or '[' per open container
  Error err_;
};

// Appends s as a quoted JSON string with Go's escapes.
void AppendJsonString(std::string& out, std::string_view s);
// Appends v in Go's JSON number form for a float of `bits` (32 or 64) bits. v must be finite.
void AppendJsonFloat(std::string& out, double v, int bits);

}  // namespace nyx
