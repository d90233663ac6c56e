#pragma once
// Box<T>: an optional record held on the heap, for records that are usually absent, so that
// their absence costs one pointer instead of the record's size. It behaves like std::optional<T>
// (has_value, *, ->, emplace, reset) and copies deeply. JSON: null when empty (and left out
// by omitempty and omitzero); reading null empties it.

#include <memory>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace nyx::corvcfg {

template <class T>
class Box {
 public:
  Box() = default;
  Box(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT: implicit, like optional
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit, like optional
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }
  T& value() { return get(); }
  const T& value() const { return get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  bool IsZero() const { return p_ == nullptr; }
  bool empty() const { return p_ == nullptr; }

  void DecodeJSON(JsonReader& r) {
    const JsonKind k = r.Peek();
    if (k == JsonKind::kInvalid) return;
    if (k == JsonKind::kNull) {
      r.ReadNull();
      p_.reset();
      return;
    }
    if (p_ == nullptr) p_ = std::make_unique<T>();
    JsonReadValue(r, *p_);
  }
  Error MarshalJSON(JsonWriter& w) const {
    if (p_ == nullptr) {
      w.Null();
    } else {
      JsonWriteValue(w, *p_);
    }
    return {};
  }

  friend bool operator==(const Box& a, const Box& b) {
    if (a.p_ == nullptr || b.p_ == nullptr) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T& get() const {
    if (p_ == nullptr) Fatal("corvcfg: access to an empty Box");
    return *p_;
  }
  std::unique_ptr<T> p_;
};

}  // namespace nyx::corvcfg
