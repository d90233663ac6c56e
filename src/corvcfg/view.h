#pragma once
// View<T>: a read-only shared handle on a record received from the server. The record behind a
// view is never changed; a change is made on a copy (AsStruct), which then replaces the view.
// Copying a view shares the record.
//
// JSON: a view is written as its record (null when it holds none) and read into a fresh record;
// null leaves the view as it is, and reading into a view that already holds a record fails with
// "already initialized".

#include <memory>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace nyx::corvcfg {

template <class T>
class View {
 public:
  View() = default;
  explicit View(T record) : p_(std::make_shared<const T>(std::move(record))) {}
  explicit View(std::shared_ptr<const T> record) : p_(std::move(record)) {}

  bool Valid() const { return p_ != nullptr; }
  bool IsZero() const { return p_ == nullptr; }

  // The record; reading through an invalid view is a programming error.
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  const T& get() const {
    if (p_ == nullptr) Fatal("corvcfg: read through an invalid view");
    return *p_;
  }
  // The shared record (null when invalid).
  const std::shared_ptr<const T>& shared() const { return p_; }

  // A copy of the record to change; the record of an invalid view is the zero record.
  T AsStruct() const { return p_ == nullptr ? T{} : *p_; }

  void DecodeJSON(JsonReader& r) {
    const JsonKind k = r.Peek();
    if (k == JsonKind::kInvalid) return;
    if (k == JsonKind::kNull) {
      r.ReadNull();
      return;
    }
    if (p_ != nullptr) {
      r.SkipValue();
      r.SaveError(Error::New("already initialized"));
      return;
    }
    auto fresh = std::make_shared<T>();
    JsonReadValue(r, *fresh);
    p_ = std::move(fresh);
  }
  Error MarshalJSON(JsonWriter& w) const {
    if (p_ == nullptr) {
      w.Null();
    } else {
      JsonWriteValue(w, *p_);
    }
    return {};
  }

  // Deep: two invalid views are equal, an invalid and a valid one are not.
  friend bool operator==(const View& a, const View& b) {
    if (a.p_ == b.p_) return true;
    if (a.p_ == nullptr || b.p_ == nullptr) return false;
    return *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<const T> p_;
};

}  // namespace nyx::corvcfg
