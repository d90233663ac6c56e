#pragma once
// Printf-style formatting with the verbs and text forms of Go's fmt package, which the system's
// messages were written for:
//   verbs   %v %s %d %q %x %X %o %O %b %c %U %f %F %e %E %g %G %t %p %T %w %%
//   flags   + - # space 0, width and precision (also `*` and explicit argument indexes `%[2]d`)
//   texts   "%!d(string=hello)" (wrong verb), "%!d(MISSING)", "%!(EXTRA int=5, string=x)",
//           "%!(NOVERB)", "%!d(BADINDEX)", "%!(BADWIDTH)", "%!(BADPREC)", "<nil>".
// Width and precision of strings count characters (runes), not bytes: %.200s never splits a
// UTF-8 sequence. %v of a float is Go's %g with the shortest round-trip digits, in exponent
// form when the exponent is < -4 or >= 6 (strconv's rule for the shortest form): "0.5", "100",
// "123456", "1e+06", "1.23456789e+08", "1e-06", "1e+21".
// Deliberate differences from Go: %w in Sprintf prints like %v (Go writes "%!w(...)"), a nil
// Error prints "<nil>" for %s as for %v, and %T names C++ types in Go's style ("int", "string",
// "error", "key.NodePublic", "[]uint8", "*key.NodePublic").
//
// How a value prints (first match wins):
//   1. an ADL function `void FormatValue(std::string& out, const FmtSpec& spec, const T& v)`,
//      or a member `void Format(std::string& out, const FmtSpec& spec) const`: full control
//      (fmt_detail::FormatString/FormatArg help to honour width, precision and the verb);
//   2. a member `String()` returning a string: %v and %s print it, %q quotes it, %x hex-encodes
//      it, width and precision apply; other verbs print "%!d(type=text)";
//   3. bool, integers (enums as their underlying integer), floating point, `char` (a character
//      for %v/%s/%c, a number for %d/%x), strings, pointers (non-nil pointers print what they
//      point to; nil prints "<nil>"), std::optional (empty prints "<nil>"), maps ("map[k:v]"),
//      ranges ("[a b c]"; byte ranges under %x/%X/%s/%q as hex or text).
// %T prints a type's name: a static member `kTypeName`, else the Go-style name above, else the
// C++ name with "nyx::" dropped and "::" written as "." ("key.NodePublic").

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/quote.h"  // Quote, QuoteRune and IsPrint, which callers of Sprintf use beside it

namespace nyx {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
  // %+v and %#v: as Go does, the flags are moved here and `plus`/`sharp` are cleared for %v.
  bool plus_v = false;
  bool sharp_v = false;
};

namespace fmt_detail {

enum class ArgKind : uint8_t { Int, Uint, Float, Bool, Char, String, Pointer, Error, Custom };

struct Arg {
  ArgKind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  const void* p = nullptr;     // Pointer: the address (nullptr: nil); Custom: the object
  const Error* err = nullptr;  // Error
  void (*custom)(std::string& out, const FmtSpec& spec, const void* obj) = nullptr;
  std::string (*type_name)() = nullptr;  // for %T; null means derived from kind and bits
  uint8_t bits = 64;           // Int/Uint/Float: 8, 16, 32 or 64
  bool pointer = false;        // a non-nil pointer: `p` is its address (for %p), the rest the
                               // value it points to
};

// Formats `format` with `args` into `out`. When `wrapped` is given (Errorf), %w consumes errors:
// the non-nil ones are appended to it, a nil error prints "%!w(<nil>)" and a non-error
// "%!w(type=value)". Without it (Sprintf) %w prints like %v.
void Format(std::string& out, std::string_view format, const Arg* args, size_t n,
            std::vector<Error>* wrapped);

// "nyx::key::NodePublic" -> "key.NodePublic"; demangles typeid names and drops "nyx::",
// "(anonymous namespace)::" and libstdc++'s "__cxx11::".
std::string TypeNameFromTypeid(const std::type_info& ti);
// Go's name of a built-in integer type of this signedness and size in bits ("int64", "uint8").
std::string IntTypeName(bool is_signed, int bits);

template <class T>
struct IsStdArray : std::false_type {};
template <class E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {
  static constexpr size_t size = N;
};

template <class T>
concept OptionalLike = requires(const T& v) {
  v.has_value();
  *v;
  typename T::value_type;
};

template <class T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept CharPointer = std::is_pointer_v<T> &&
    std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <class T>
std::string TypeNameOf() {
  using D = std::remove_cvref_t<T>;
  if constexpr (requires { D::kTypeName; }) {
    return std::string(D::kTypeName);
  } else if constexpr (std::is_same_v<D, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    return "uint8";
  } else if constexpr (std::is_same_v<D, int>) {
    return "int";
  } else if constexpr (std::is_integral_v<D>) {
    return IntTypeName(std::is_signed_v<D>, static_cast<int>(sizeof(D) * 8));
  } else if constexpr (std::is_floating_point_v<D>) {
    return sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_pointer_v<D>) {
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (std::is_void_v<P> || std::is_function_v<P>) {
      return "unsafe.Pointer";
    } else {
      return "*" + TypeNameOf<P>();
    }
  } else if constexpr (OptionalLike<D> && !std::ranges::input_range<D>) {
    return "*" + TypeNameOf<typename D::value_type>();
  } else if constexpr (MapLike<D>) {
    return "map[" + TypeNameOf<typename D::key_type>() + "]" +
           TypeNameOf<typename D::mapped_type>();
  } else if constexpr (IsStdArray<D>::value) {
    return "[" + std::to_string(IsStdArray<D>::size) + "]" +
           TypeNameOf<std::ranges::range_value_t<D>>();
  } else if constexpr (std::ranges::input_range<D>) {
    return "[]" + TypeNameOf<std::ranges::range_value_t<D>>();
  } else {
    return TypeNameFromTypeid(typeid(D));
  }
}

template <class T>
concept HasFormatValue = requires(std::string& out, const FmtSpec& spec, const T& v) {
  FormatValue(out, spec, v);
};
template <class T>
concept HasFormatMember = requires(std::string& out, const FmtSpec& spec, const T& v) {
  v.Format(out, spec);
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// Helpers shared with Format, for elements of ranges and for custom types.
// A string under `spec` (%v %s %q %x %X; width and precision in runes; other verbs
// "%!d(string=...)").
void FormatString(std::string& out, const FmtSpec& spec, std::string_view s);
// A byte sequence: %v/%d "[1 2 3]", %s as text, %q quoted, %x/%X hex ("% x" spaced).
void FormatBytes(std::string& out, const FmtSpec& spec, const uint8_t* data, size_t n);
// One argument under `spec` (%w prints like %v).
void FormatArg(std::string& out, const FmtSpec& spec, const Arg& arg);
// The text of a value of a String() type under a verb it does not take: "%!d(type=text)".
void FormatBadVerb(std::string& out, const FmtSpec& spec, std::string_view type_name,
                   std::string_view text);
// `s` padded to spec.width (counting runes), on the left unless spec.minus.
void Pad(std::string& out, const FmtSpec& spec, std::string_view s);

template <class T>
Arg MakeArg(const T& v);

template <class T>
void CustomThunk(std::string& out, const FmtSpec& spec, const void* obj) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasFormatValue<T>) {
    FormatValue(out, spec, v);
  } else if constexpr (HasFormatMember<T>) {
    v.Format(out, spec);
  } else if constexpr (HasString<T>) {
    const auto& s = v.String();
    switch (spec.verb) {
      case 'v': case 's': case 'q': case 'x': case 'X':
        FormatString(out, spec, std::string_view(s));
        break;
      default:
        FormatBadVerb(out, spec, TypeNameOf<T>(), std::string_view(s));
    }
  } else if constexpr (MapLike<T>) {
    out.append("map[");
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(' ');
      first = false;
      FormatArg(out, spec, MakeArg(key));
      out.push_back(':');
      FormatArg(out, spec, MakeArg(value));
    }
    out.push_back(']');
  } else if constexpr (std::ranges::input_range<T>) {
    using E = std::remove_cvref_t<std::ranges::range_value_t<T>>;
    if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, std::byte>) {
      if (spec.verb == 'x' || spec.verb == 'X' || spec.verb == 's' || spec.verb == 'q') {
        if constexpr (std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T>) {
          FormatBytes(out, spec, reinterpret_cast<const uint8_t*>(std::ranges::data(v)),
                      std::ranges::size(v));
        } else {
          std::vector<uint8_t> bytes;
          for (const auto& e : v) bytes.push_back(static_cast<uint8_t>(e));
          FormatBytes(out, spec, bytes.data(), bytes.size());
        }
        return;
      }
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      FormatArg(out, spec, MakeArg(e));
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(T) == 0, "nyx::Sprintf: this type has no text form");
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a{};
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = ArgKind::Error;
    a.err = &v;
    a.type_name = &TypeNameOf<D>;
  } else if constexpr (HasFormatValue<D> || HasFormatMember<D> || HasString<D>) {
    a.kind = ArgKind::Custom;
    a.p = &v;
    a.custom = &CustomThunk<D>;
    a.type_name = &TypeNameOf<D>;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = ArgKind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = ArgKind::Char;
    a.i = static_cast<unsigned char>(v);
    a.bits = 8;
  } else if constexpr (std::is_enum_v<D>) {
    a = MakeArg(static_cast<std::underlying_type_t<D>>(v));
    a.type_name = &TypeNameOf<D>;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = ArgKind::Int;
    a.i = v;
    a.bits = sizeof(D) * 8;
    a.type_name = &TypeNameOf<D>;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = ArgKind::Uint;
    a.u = v;
    a.bits = sizeof(D) * 8;
    a.type_name = &TypeNameOf<D>;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = ArgKind::Float;
    a.f = static_cast<double>(v);
    a.bits = sizeof(D) == 4 ? 32 : 64;
  } else if constexpr (CharPointer<D>) {
    if (v == nullptr) {  // a null C string is nil, not an empty string
      a.kind = ArgKind::Pointer;
      return a;
    }
    a.kind = ArgKind::String;
    a.s = std::string_view(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = ArgKind::String;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = ArgKind::Pointer;
    a.p = nullptr;
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      a.kind = ArgKind::Pointer;
      a.p = nullptr;
      return a;
    }
    if constexpr (!std::is_void_v<std::remove_pointer_t<D>> &&
                  !std::is_function_v<std::remove_pointer_t<D>>) {
      a = MakeArg(*v);  // a non-nil pointer prints what it points to, like %v of a pointer field
      a.type_name = &TypeNameOf<D>;
      a.p = static_cast<const void*>(v);
      a.pointer = true;
      return a;
    }
    a.kind = ArgKind::Pointer;
    a.p = reinterpret_cast<const void*>(v);
    a.type_name = &TypeNameOf<D>;
  } else if constexpr (OptionalLike<D> && !std::ranges::input_range<D>) {
    if (!v.has_value()) {
      a.kind = ArgKind::Pointer;
      a.p = nullptr;
      return a;
    }
    a = MakeArg(*v);
    a.type_name = &TypeNameOf<D>;
    return a;
  } else {
    a.kind = ArgKind::Custom;
    a.p = &v;
    a.custom = &CustomThunk<D>;
    a.type_name = &TypeNameOf<D>;
  }
  return a;
}

}  // namespace fmt_detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    fmt_detail::Format(out, format, nullptr, 0, nullptr);
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    fmt_detail::Format(out, format, list, sizeof...(A), nullptr);
  }
  return out;
}

// Formats like Sprintf; the errors that %w consumes become the new error's causes (Is finds
// them). Never nil.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string out;
  std::vector<Error> wrapped;
  if constexpr (sizeof...(A) == 0) {
    fmt_detail::Format(out, format, nullptr, 0, &wrapped);
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    fmt_detail::Format(out, format, list, sizeof...(A), &wrapped);
  }
  return Error::Wrap(std::move(out), std::move(wrapped));
}

}  // namespace nyx
