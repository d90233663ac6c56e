#pragma once
// A call site (file and line), captured through default arguments.
//
// std::source_location needs __builtin_source_location, which clang 14 (used for the fuzz
// targets) lacks; the __builtin_FILE/__builtin_LINE pair works on every compiler we build with.

namespace nyx {

struct SourceLocation {
  const char* file = "";
  int line = 0;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }

  // The file's base name ("logger.cpp" for "src/internal/logger/logger.cpp").
  constexpr const char* base_name() const noexcept {
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
  }
};

}  // namespace nyx
