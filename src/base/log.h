#pragma once
// Log functions: printf-style callables that record their caller's file and line.
//
//   void Start(const Logf& logf) { logf("started %d peers", n); }
//
// A Logf hands each formatted message, with the call site, to its sink. Copies share the sink.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/source_location.h"

namespace nyx {

// A format string together with the call site that supplied it.
struct FormatWithLoc {
  std::string_view format;
  SourceLocation loc;

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatWithLoc(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT: implicit
      : format(s), loc(l) {}
};

class Logf {
 public:
  using Sink = std::function<void(const SourceLocation& loc, std::string_view message)>;

  Logf() = default;  // discards everything
  explicit Logf(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

  template <class... A>
  void operator()(FormatWithLoc f, const A&... args) const {
    if (sink_) (*sink_)(f.loc, Sprintf(f.format, args...));
  }

  // Hands an already formatted message to the sink.
  void Write(const SourceLocation& loc, std::string_view message) const {
    if (sink_) (*sink_)(loc, message);
  }

  explicit operator bool() const noexcept { return sink_ != nullptr; }

 private:
  std::shared_ptr<const Sink> sink_;
};

// A Logf that puts `prefix` in front of every message and passes it on to `logf`.
Logf WithPrefix(Logf logf, std::string prefix);

}  // namespace nyx
