#pragma once
// The packet threads' own copies of what they read for every packet, and the hand-over that
// lets other threads empty them while their owner waits for packets. Not part of the package's
// interface.
//
// Each packet thread (the Tun reader, every receive function's thread) keeps copies of the
// allowed-IP table, of receiver-index entries, and of peers' current keypairs and endpoints. A
// copy is refreshed only when the version number it was taken at has moved; writers move the
// number after the change, under the lock that guards it. So in the steady state a packet
// costs a few atomic loads: no lock, and no reference count shared with other threads.
//
// A copy may keep a dropped session's keys alive. The owner empties its stale copies before
// each blocking read and then marks itself away (AwayGate); a thread that drops a session
// sweeps the copies of the threads that are away (Impl::caches_mu, a leaf, guards the list),
// so no idle thread keeps old keys alive.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "wireguard/device_impl.h"

namespace nyx::wireguard {

// A packet thread's copy of the allowed-IP table.
struct AllowedCache {
  std::shared_ptr<const AllowedTable> table;
  uint64_t version = 0;
};

// A receive thread's copies of receiver-index entries, all taken at one generation of the
// index table; any replaced or deleted entry moves the generation and empties the cache.
struct IndexCache {
  struct Slot {
    uint32_t index = 0;
    IndexEntry entry;
  };
  static constexpr size_t kSlots = 16;
  std::array<Slot, kSlots> slots;
  uint64_t generation = 0;
};

// The sending thread's copies of one peer's current keypair and endpoint.
struct SendSlot {
  PeerPtr peer;
  uint64_t kp_version = ~uint64_t{0};
  KeypairPtr current;
  uint64_t ep_version = ~uint64_t{0};
  EndpointPtr endpoint;
};
struct SendCache {
  static constexpr size_t kSlots = 16;
  std::array<SendSlot, kSlots> slots;
  // The slot of peer p, taken over for p when another peer held it.
  SendSlot& For(Peer& p) {
    SendSlot& s = slots[(reinterpret_cast<uintptr_t>(&p) >> 6) % kSlots];
    if (s.peer.get() != &p) s = SendSlot{p.shared_from_this()};
    return s;
  }
};

// Lets other threads empty a packet thread's copies while it waits for packets. The owner
// marks itself away before each blocking read and back after it; another thread may sweep the
// copies only while it is away, and the owner, coming back during a sweep, waits for its end.
class AwayGate {
 public:
  void Leave() { state_.store(kAway, std::memory_order_seq_cst); }
  void Return() {
    for (int s = kAway; !state_.compare_exchange_weak(s, kHere, std::memory_order_seq_cst);
         s = kAway) {
      std::this_thread::yield();  // a sweep is running; it is short
    }
  }
  template <class F>
  void SweepIfAway(F&& sweep) {
    int s = kAway;
    if (!state_.compare_exchange_strong(s, kSweeping, std::memory_order_seq_cst)) return;
    sweep();
    state_.store(kAway, std::memory_order_release);
  }

 private:
  static constexpr int kHere = 0, kAway = 1, kSweeping = 2;
  std::atomic<int> state_{kHere};
};

// All the copies one packet thread keeps.
struct PacketCaches {
  AwayGate gate;
  AllowedCache allowed;
  IndexCache index;  // receive threads
  SendCache send;    // the Tun-reading thread
  uint64_t swept_generation = 0;  // index_generation when last swept
};

// What a sweep takes out of the copies, released after the sweep and outside every lock.
struct Swept {
  std::vector<IndexEntry> entries;
  std::vector<KeypairPtr> keypairs;
};

// A packet thread's copies, registered with the device for sweeps for the thread's life.
class CachesRegistration {
 public:
  CachesRegistration(Device::Impl& d, PacketCaches& c) : d_(d), c_(c) { d_.RegisterCaches(c_); }
  ~CachesRegistration() { d_.UnregisterCaches(c_); }
  CachesRegistration(const CachesRegistration&) = delete;
  CachesRegistration& operator=(const CachesRegistration&) = delete;

 private:
  Device::Impl& d_;
  PacketCaches& c_;
};

// ---- the per-packet reads through the copies (inline: they are the packet paths' fast path) ----

inline const AllowedTable& Device::Impl::Allowed(AllowedCache& c) {
  if (allowed_version.load(std::memory_order_acquire) != c.version) RefreshAllowed(c);
  return *c.table;
}

inline const IndexEntry* Device::Impl::LookupIndex(IndexCache& c, uint32_t index) {
  // Read before the lookup: a change after it moves the generation again, and the next call
  // drops what this one took.
  const uint64_t gen = index_generation.load(std::memory_order_acquire);
  if (gen != c.generation) {
    for (auto& s : c.slots) s = IndexCache::Slot{};
    c.generation = gen;
  }
  IndexCache::Slot& s = c.slots[index % IndexCache::kSlots];
  if (s.entry.peer && s.index == index) return &s.entry;
  return RefreshIndex(c, index);
}

inline Keypair* Peer::SendKeypair(SendSlot& s) {
  if (kp_version.load(std::memory_order_acquire) != s.kp_version) RefreshKeypair(s);
  return s.current && Usable(*s.current) ? s.current.get() : nullptr;
}

inline const wireguard::Endpoint* Peer::Endpoint(SendSlot& s) {
  if (ep_version.load(std::memory_order_acquire) != s.ep_version) RefreshEndpoint(s);
  return s.endpoint.get();
}

}  // namespace nyx::wireguard
