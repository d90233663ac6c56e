#pragma once
// Errors are values. An `Error` is either nil (the default) or an immutable, shared error with
// a text, an optional sentinel kind and the causes it wraps. `Result<T>` holds a T or a non-nil
// Error. Exceptions are only for programming errors, through `Fatal`.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/source_location.h"

namespace nyx {

// A sentinel kind: errors made from one compare equal under `Is`, like a package-level error
// variable. Define as `inline constexpr ErrorKind kErrFoo{"foo failed"};` and compare by address.
struct ErrorKind {
  const char* text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  // A new error with this text and no cause.
  static Error New(std::string text);
  // A new error of a sentinel kind; its text is the kind's text.
  static Error Of(const ErrorKind& kind);
  // A new error of a sentinel kind with its own text.
  static Error Of(const ErrorKind& kind, std::string text);
  // An error with the full text `text` that wraps `causes` (what %w does in Errorf).
  static Error Wrap(std::string text, std::vector<Error> causes);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool IsNil() const noexcept { return impl_ == nullptr; }

  // The error's text; "<nil>" for nil.
  const std::string& Text() const noexcept;
  // The first wrapped cause (nil if none).
  Error Unwrap() const;
  // Every wrapped cause (several for joined errors or several %w).
  const std::vector<Error>& Causes() const noexcept;
  const ErrorKind* Kind() const noexcept;

  // Identity: two errors are equal when they are the same error value (or both nil).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

  // For the formatter: %v, %s and %w print Text().
  std::string String() const { return Text(); }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when err or any error it wraps (depth first) is of `kind`.
bool Is(const Error& err, const ErrorKind& kind);
// True when err or any error it wraps is the very error `target`.
bool Is(const Error& err, const Error& target);

// Joins the non-nil errors: nil when none, the texts separated by "\n", each one a cause.
Error Join(std::vector<Error> errs);

// Ends the process with a message: for programming errors only, never for outside input.
[[noreturn]] void Fatal(std::string_view message, SourceLocation loc = SourceLocation::current());

// Result<T>: a value or a non-nil error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {
    if (!std::get<1>(v_)) Fatal("Result constructed from a nil error");
  }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; ends the process (Fatal, naming the caller's line) when the Result holds an error.
  T& value(SourceLocation loc = SourceLocation::current()) & {
    check(loc);
    return std::get<0>(v_);
  }
  const T& value(SourceLocation loc = SourceLocation::current()) const& {
    check(loc);
    return std::get<0>(v_);
  }
  T&& value(SourceLocation loc = SourceLocation::current()) && {
    check(loc);
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error; nil when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  void check(const SourceLocation& loc) const {
    if (!ok()) Fatal("value() of a failed Result: " + std::get<1>(v_).Text(), loc);
  }
  std::variant<T, Error> v_;
};

}  // namespace nyx
