#pragma once
// PackedString: an immutable-size text held in one pointer (8 bytes; the empty text allocates
// nothing), for records with many string fields that are usually empty (Hostinfo), so that a
// network map of thousands of peers stays compact. It converts to std::string_view and
// std::string, compares with any text, and reads and writes JSON as a string.

#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx::corvcfg {

class PackedString {
 public:
  PackedString() = default;
  PackedString(std::string_view s) { Assign(s); }         // NOLINT: implicit
  PackedString(const char* s) { Assign(s); }              // NOLINT: implicit
  PackedString(const std::string& s) { Assign(s); }       // NOLINT: implicit
  PackedString(const PackedString& o) { Assign(o.view()); }
  PackedString(PackedString&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PackedString& operator=(const PackedString& o) {
    if (this != &o) Assign(o.view());
    return *this;
  }
  PackedString& operator=(PackedString&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  PackedString& operator=(std::string_view s) {
    Assign(s);
    return *this;
  }
  PackedString& operator=(const char* s) {
    Assign(s);
    return *this;
  }
  PackedString& operator=(const std::string& s) {
    Assign(s);
    return *this;
  }
  ~PackedString() { Release(); }

  size_t size() const {
    if (p_ == nullptr) return 0;
    uint32_t n;
    std::memcpy(&n, p_, sizeof n);
    return n;
  }
  bool empty() const { return p_ == nullptr; }
  const char* data() const { return p_ == nullptr ? "" : p_ + sizeof(uint32_t); }
  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit
  operator std::string() const { return str(); }        // NOLINT: implicit
  void clear() { Release(); }

  // JSON (a string) and the zero test.
  Error UnmarshalText(std::string_view s) {
    Assign(s);
    return {};
  }
  std::string MarshalText() const { return str(); }
  bool IsZero() const { return empty(); }

  friend bool operator==(const PackedString& a, const PackedString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const PackedString& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const PackedString& a, const PackedString& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const PackedString& a, std::string_view b) {
    return a.view() <=> b;
  }
  // Exact overloads, so that comparing with a literal or a std::string is not ambiguous.
  friend bool operator==(const PackedString& a, const char* b) { return a.view() == b; }
  friend bool operator==(const PackedString& a, const std::string& b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const PackedString& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const PackedString& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  void Assign(std::string_view s);
  void Release() {
    delete[] p_;
    p_ = nullptr;
  }
  char* p_ = nullptr;  // the size (4 bytes), then the bytes and a NUL; null when empty
};

// Test output: the text, quoted.
void PrintTo(const PackedString& s, std::ostream* os);

}  // namespace nyx::corvcfg
