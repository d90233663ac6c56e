#pragma once
// Flow keys and a least-recently-used cache of flows.
//
//   Cache<Flow> c(512);
//   c.Add(Tuple(Proto::UDP, src, dst), flow);    // the 513th distinct flow pushes out the oldest
//   if (Flow* f = c.Get(key)) ...                  // a hit makes the flow the newest
//
// A Tuple is a fixed-size value (addresses in their 16-byte form, IPv4 as IPv4-mapped), so a
// lookup allocates nothing. A Cache is not safe for concurrent use: its owner locks it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/netip.h"
#include "net/packet/ipproto.h"

namespace nyx::flowtrack {

class Tuple {
 public:
  Tuple() = default;
  Tuple(packet::Proto proto, const AddrPort& src, const AddrPort& dst)
      : srcHi_(src.Addr().Hi()),
        srcLo_(src.Addr().Lo()),
        dstHi_(dst.Addr().Hi()),
        dstLo_(dst.Addr().Lo()),
        srcPort_(src.Port()),
        dstPort_(dst.Port()),
        proto_(proto) {}

  packet::Proto Proto() const { return proto_; }
  // Mapped IPv4 addresses come back as IPv4.
  AddrPort Src() const { return AddrPort(Addr::From16(srcHi_, srcLo_).Unmap(), srcPort_); }
  AddrPort Dst() const { return AddrPort(Addr::From16(dstHi_, dstLo_).Unmap(), dstPort_); }

  // "(TCP 1.2.3.4:5 => 6.7.8.9:10)"
  std::string String() const;
  // {"proto":6,"src":"1.2.3.4:5","dst":"6.7.8.9:10"}
  Error MarshalJSON(JsonWriter& w) const;

  size_t Hash() const {
    uint64_t h = srcHi_ * 0x9E3779B97F4A7C15ull ^ srcLo_;
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull ^ dstHi_;
    h = (h ^ (h >> 31)) * 0x94D049BB133111EBull ^ dstLo_;
    h = (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull ^
        (uint64_t{srcPort_} << 24 | uint64_t{dstPort_} << 8 | proto_.value());
    return static_cast<size_t>(h ^ (h >> 32));
  }

  friend bool operator==(const Tuple& a, const Tuple& b) {
    return a.srcLo_ == b.srcLo_ && a.dstLo_ == b.dstLo_ && a.srcHi_ == b.srcHi_ &&
           a.dstHi_ == b.dstHi_ && a.srcPort_ == b.srcPort_ && a.dstPort_ == b.dstPort_ &&
           a.proto_.value() == b.proto_.value();
  }

 private:
  uint64_t srcHi_ = 0, srcLo_ = 0, dstHi_ = 0, dstLo_ = 0;
  uint16_t srcPort_ = 0, dstPort_ = 0;
  packet::Proto proto_;
};

struct TupleHash {
  size_t operator()(const Tuple& t) const noexcept { return t.Hash(); }
};

template <class V>
class Cache {
 public:
  // maxEntries 0: unbounded.
  explicit Cache(size_t maxEntries = 0) : max_(maxEntries) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  size_t MaxEntries() const { return max_; }
  size_t Len() const { return list_.size(); }

  // The value of key, made the newest entry; nullptr when absent.
  V* Get(const Tuple& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    list_.splice(list_.begin(), list_, it->second);
    return &it->second->second;
  }

  // Sets key's value and makes it the newest; beyond MaxEntries the oldest entry goes.
  void Add(const Tuple& key, V value) {
    if (index_.empty() && index_.bucket_count() < 2) index_.reserve(max_ == 0 ? 16 : max_ + 1);
    const auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      list_.splice(list_.begin(), list_, it->second);
      return;
    }
    if (max_ != 0 && list_.size() >= max_) {
      // Reuse the oldest entry's node for the new one.
      auto oldest = std::prev(list_.end());
      index_.erase(oldest->first);
      oldest->first = key;
      oldest->second = std::move(value);
      list_.splice(list_.begin(), list_, oldest);
    } else {
      list_.emplace_front(key, std::move(value));
    }
    index_.emplace(key, list_.begin());
  }

  // Drops the oldest entry, if any.
  void RemoveOldest() {
    if (list_.empty()) return;
    index_.erase(list_.back().first);
    list_.pop_back();
  }

 private:
  using Entry = std::pair<Tuple, V>;
  size_t max_;
  std::list<Entry> list_;  // newest first
  std::unordered_map<Tuple, typename std::list<Entry>::iterator, TupleHash> index_;
};

}  // namespace nyx::flowtrack
