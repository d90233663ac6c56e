#pragma once
// Printf-style formatting with the verbs and text forms of the system's messages:
// %v %s %d %q %x %X %o %b %c %f %e %g %t %p %T %w, flags + - # space 0, width and precision
// (%.200s counts characters, not bytes), %% and Go's error forms for bad verbs and missing or
// extra arguments ("%!d(MISSING)", "%!(EXTRA int=5)").
//
// How a value prints (first match wins):
//   1. an ADL function `void FormatValue(std::string& out, const FmtSpec& spec, const T& v)`,
//      or a member `void Format(std::string& out, const FmtSpec& spec) const`: full control;
//   2. a member `String()` returning a string: %v and %s print it, %q quotes it, %x hex-encodes it;
//   3. bool, integers, floating point, characters, strings, pointers (nil prints "<nil>"),
//      std::optional (empty prints "<nil>"), ranges ("[a b c]", byte vectors under %x as hex).
// %T prints a type's name: a static member `kTypeName`, else the C++ name with "nyx::" dropped
// and "::" written as "." ("key.NodePublic").

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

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
  const void* p = nullptr;     // Pointer: the address; Custom: the object
  const Error* err = nullptr;  // Error
  void (*custom)(std::string& out, const FmtSpec& spec, const void* obj) = nullptr;
  std::string (*type_name)() = nullptr;  // for %T; may be null for builtins (derived from kind)
  uint8_t bits = 64;           // Int/Uint/Float: 8, 16, 32 or 64 (for %T and %x of negatives)
};

// Formats `format` with `args` into `out`. When `wrapped` is given, the errors consumed by %w are
// appended to it (nil errors excluded).
void Format(std::string& out, std::string_view format, const Arg* args, size_t n,
            std::vector<Error>* wrapped);

// "nyx::key::NodePublic" -> "key.NodePublic"; demangles typeid names.
std::string TypeNameFromTypeid(const std::type_info& ti);

template <class T>
std::string TypeNameOf() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else {
    return TypeNameFromTypeid(typeid(T));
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

// Writes one value (for elements of ranges and for custom types): shared with Format.
void FormatString(std::string& out, const FmtSpec& spec, std::string_view s);
void FormatBytes(std::string& out, const FmtSpec& spec, const uint8_t* data, size_t n);
void FormatArg(std::string& out, const FmtSpec& spec, const Arg& arg);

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
    FormatString(out, spec, std::string_view(s));
  } else if constexpr (std::ranges::input_range<T>) {
    using E = std::remove_cvref_t<std::ranges::range_value_t<T>>;
    if constexpr (std::is_same_v<E, uint8_t>) {
      if (spec.verb == 'x' || spec.verb == 'X' || spec.verb == 's' || spec.verb == 'q') {
        std::vector<uint8_t> bytes(std::ranges::begin(v), std::ranges::end(v));
        FormatBytes(out, spec, bytes.data(), bytes.size());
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
    return MakeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = ArgKind::Int;
    a.i = v;
    a.bits = sizeof(D) * 8;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = ArgKind::Uint;
    a.u = v;
    a.bits = sizeof(D) * 8;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = ArgKind::Float;
    a.f = static_cast<double>(v);
    a.bits = sizeof(D) == 4 ? 32 : 64;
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
      a.type_name = &TypeNameOf<D>;
      return a;
    }
    if constexpr (!std::is_void_v<std::remove_pointer_t<D>> &&
                  !std::is_function_v<std::remove_pointer_t<D>>) {
      return MakeArg(*v);  // a non-nil pointer prints what it points to, like %v of a pointer field
    }
    a.kind = ArgKind::Pointer;
    a.p = reinterpret_cast<const void*>(v);
  } else if constexpr (requires { v.has_value(); *v; typename D::value_type; }) {
    if (!v.has_value()) {
      a.kind = ArgKind::Pointer;
      a.p = nullptr;
      return a;
    }
    return MakeArg(*v);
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

// Formats like Sprintf; the errors that %w consumes become the new error's causes.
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

// Go's %q of a string (strconv.Quote).
std::string Quote(std::string_view s);

}  // namespace nyx
