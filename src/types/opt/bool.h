#pragma once
// opt::Bool: an optional boolean. It holds one of four values: "true", "false", the empty text
// and "unset"; the last two both mean "not set", but only the empty text is the zero value (left
// out under omitempty/omitzero), so an explicit "unset" is still written (as null).
//
// JSON: "true" and "false" are written as true and false, the empty text and "unset" as null;
// reading null gives "unset", true and false give "true" and "false", and any other JSON value
// fails with "invalid opt.Bool value %q".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_writer.h"

namespace nyx::opt {

class Bool {
 public:
  constexpr Bool() = default;  // the empty text

  static constexpr Bool True() { return Bool(V::kTrue); }
  static constexpr Bool False() { return Bool(V::kFalse); }
  static constexpr Bool Unset() { return Bool(V::kUnset); }
  static constexpr Bool FromBool(bool b) { return b ? True() : False(); }
  // The four texts; any other fails with "invalid opt.Bool value %q".
  static Result<Bool> Parse(std::string_view text);

  void Set(bool b) { v_ = b ? V::kTrue : V::kFalse; }
  void Clear() { v_ = V::kUnset; }

  // (value, is-set): "true" gives (true, true), "false" (false, true), else (false, false).
  std::pair<bool, bool> Get() const { return {v_ == V::kTrue, v_ == V::kTrue || v_ == V::kFalse}; }
  // True when the value is set and equal to b.
  bool EqualBool(bool b) const { return v_ == (b ? V::kTrue : V::kFalse); }
  bool IsSet() const { return v_ == V::kTrue || v_ == V::kFalse; }

  // The text: "true", "false", "" or "unset".
  std::string_view Text() const;
  std::string String() const { return std::string(Text()); }

  // Only the empty text is the zero (and "empty") value.
  bool IsZero() const { return v_ == V::kEmpty; }
  bool empty() const { return v_ == V::kEmpty; }

  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(JsonWriter& w) const;

  friend constexpr bool operator==(Bool a, Bool b) { return a.v_ == b.v_; }

 private:
  enum class V : uint8_t { kEmpty, kUnset, kTrue, kFalse };
  constexpr explicit Bool(V v) : v_(v) {}
  V v_ = V::kEmpty;
};

}  // namespace nyx::opt
