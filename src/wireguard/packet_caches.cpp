// The packet threads' copies (see packet_caches.h): refreshing them, and sweeping them while
// their threads wait for packets.

#include "wireguard/packet_caches.h"

#include <algorithm>
#include <utility>

namespace nyx::wireguard {

// ---- refreshing a copy whose version moved ----

void Device::Impl::RefreshAllowed(AllowedCache& c) {
  ReaderLock lock(state_mu);
  c.table = allowed;
  c.version = allowed_version.load(std::memory_order_relaxed);
}

const IndexEntry* Device::Impl::RefreshIndex(IndexCache& c, uint32_t index) {
  IndexCache::Slot& s = c.slots[index % IndexCache::kSlots];
  const IndexEntry old = std::exchange(s.entry, IndexEntry{});  // released after the lock
  ReaderLock lock(index_mu);
  auto it = index_table.find(index);
  if (it == index_table.end()) return nullptr;
  s.entry = it->second;
  s.index = index;
  return &s.entry;
}

void Peer::RefreshKeypair(SendSlot& s) {
  MutexLock lock(kp_mu);
  s.current = current;
  s.kp_version = kp_version.load(std::memory_order_relaxed);
}

void Peer::RefreshEndpoint(SendSlot& s) {
  MutexLock lock(ep_mu);
  s.endpoint = endpoint;
  s.ep_version = ep_version.load(std::memory_order_relaxed);
}

// ---- sweeps ----

void Device::Impl::RegisterCaches(PacketCaches& c) {
  MutexLock lock(caches_mu);
  caches.push_back(&c);
}

void Device::Impl::UnregisterCaches(PacketCaches& c) {
  MutexLock lock(caches_mu);
  std::erase(caches, &c);
}

void Device::Impl::SweepStale(PacketCaches& c, Swept& out) {
  const uint64_t gen = index_generation.load(std::memory_order_seq_cst);
  if (gen == c.swept_generation) return;
  if (c.index.generation != gen) {
    for (auto& slot : c.index.slots) {
      if (slot.entry.peer) out.entries.push_back(std::exchange(slot.entry, IndexEntry{}));
    }
    c.index.generation = gen;
  }
  // Every dropped keypair left the index, so a keypair copy can only have gone stale when the
  // generation moved.
  for (SendSlot& slot : c.send.slots) {
    if (slot.current && slot.peer->kp_version.load(std::memory_order_acquire) != slot.kp_version) {
      out.keypairs.push_back(std::exchange(slot.current, nullptr));
      slot.kp_version = ~uint64_t{0};
    }
  }
  c.swept_generation = gen;
}

void Device::Impl::LeaveCaches(PacketCaches& c) {
  for (;;) {
    {
      Swept swept;
      SweepStale(c, swept);
    }
    const uint64_t swept_at = c.swept_generation;  // away, the copies are the sweepers'
    c.gate.Leave();
    // A drop after the sweep moved the generation first: either this load sees it, or the
    // dropping thread sees this one away and sweeps for it.
    if (index_generation.load(std::memory_order_seq_cst) == swept_at) return;
    c.gate.Return();
  }
}

void Device::Impl::SweepAwayCaches() {
  Swept swept;  // released after the lock
  MutexLock lock(caches_mu);
  for (PacketCaches* c : caches) c->gate.SweepIfAway([&] { SweepStale(*c, swept); });
}

}  // namespace nyx::wireguard
