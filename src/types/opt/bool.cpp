/*
 * Converts opt::Bool to and from its four texts and its JSON form; text parsing keeps "unset" and
 * the empty text distinct, while JSON reads only true, false and null and writes both unset forms
 * as null.
 */
#include "types/opt/bool.h"

#include "base/fmt.h"

namespace nyx::opt {

Result<Bool> Bool::Parse(std::string_view text) {
  if (text == "true") return True();
  if (text == "false") return False();
  if (text == "unset") return Unset();
  if (text.empty()) return Bool();
  return Errorf("invalid opt.Bool value %q", text);
}

std::string_view Bool::Text() const {
  switch (v_) {
    case V::kTrue:
      return "true";
    case V::kFalse:
      return "false";
    case V::kUnset:
      return "unset";
    case V::kEmpty:
      break;
  }
  return "";
}

Error Bool::UnmarshalJSON(std::string_view raw) {
  if (raw == "true") {
    v_ = V::kTrue;
  } else if (raw == "false") {
    v_ = V::kFalse;
  } else if (raw == "null") {
    v_ = V::kUnset;
  } else {
    // A quoted JSON string such as "true" ends up here, since raw is the undecoded JSON text.
    return Errorf("invalid opt.Bool value %q", raw);
  }
  return {};
}

Error Bool::MarshalJSON(JsonWriter& w) const {
  switch (v_) {
    case V::kTrue:
      w.Bool(true);
      break;
    case V::kFalse:
      w.Bool(false);
      break;
    default:
      w.Null();
  }
  return {};
}

}  // namespace nyx::opt
