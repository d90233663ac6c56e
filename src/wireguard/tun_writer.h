#pragma once
// Hands the packets a receive thread decrypted to a thread of their own that writes them to the
// Tun in batches. The receive thread never waits for the Tun (whose write runs the system's
// whole receive path for the packet), and while a write runs the next packets gather, so a bind
// that returns one datagram per call still gives the Tun batches to join.
//
// Buffers go round: the receive thread takes free buffers (Take), receives into them, queues
// those that hold a packet for the Tun (Put) and keeps the others; the writer returns written
// buffers to the free ones. Both queues are single-producer single-consumer rings; a side only
// sleeps (and is woken through a futex) when it has nothing to do, so no lock is taken and
// nothing allocated per packet.
//
// One receive thread per TunWriter. The writer thread is joined by Stop (or the destructor),
// which writes what is queued first; the Tun's Close ends a write blocked in it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "wireguard/tun.h"

namespace nyx::wireguard {

// A single-producer single-consumer ring of T (trivially copyable) with room for a power of two.
template <typename T>
class SpscRing {
 public:
  explicit SpscRing(size_t capacity) : slots_(capacity), mask_(capacity - 1) {
    if (capacity == 0 || (capacity & mask_) != 0) Fatal("SpscRing: capacity not a power of two");
  }
  bool TryPush(const T& v) {
    const size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == slots_.size()) return false;
    slots_[t & mask_] = v;
    tail_.store(t + 1, std::memory_order_seq_cst);
    return true;
  }
  // Takes up to out.size() entries; returns how many.
  size_t Pop(std::span<T> out) {
    const size_t h = head_.load(std::memory_order_relaxed);
    const size_t n = std::min(out.size(), tail_.load(std::memory_order_seq_cst) - h);
    for (size_t i = 0; i < n; ++i) out[i] = slots_[(h + i) & mask_];
    head_.store(h + n, std::memory_order_seq_cst);
    return n;
  }
  bool Empty() const {
    return tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_seq_cst);
  }

 private:
  std::vector<T> slots_;
  const size_t mask_;
  alignas(64) std::atomic<size_t> head_{0};  // the consumer's
  alignas(64) std::atomic<size_t> tail_{0};  // the producer's
};

// Lets one thread sleep until another has given it something to do; the waking side takes the
// lock and makes a system call only while the other sleeps.
class Parker {
 public:
  // Sleeps unless ready() holds once the sleep is announced; may return without a Wake.
  template <typename F>
  void Sleep(F ready) {
    MutexLock lock(mu_);
    sleeping_.store(true, std::memory_order_seq_cst);
    if (!ready()) cv_.Wait(lock);
    sleeping_.store(false, std::memory_order_seq_cst);
  }
  // After making ready() true for the other side.
  void Wake() {
    if (sleeping_.load(std::memory_order_seq_cst)) WakeAlways();
  }
  // Whether the other side sleeps (or is about to) with nothing to do.
  bool Sleeping() const { return sleeping_.load(std::memory_order_seq_cst); }
  void WakeAlways() {
    // Taking the lock once makes sure a sleeper that announced itself waits already; the
    // notification follows outside it, so the sleeper does not wake into a held lock.
    { MutexLock lock(mu_); }
    cv_.NotifyOne();
  }

 private:
  Mutex mu_;  // guards no data: it orders a Wake after an announced Sleep
  CondVar cv_;
  std::atomic<bool> sleeping_{false};
};

class TunWriter {
 public:
  // Buffers of buffer_size bytes; packets are written with `offset` (the Tun's write offset).
  // `batch`: the most buffers the receive thread holds at once. on_error gets write errors other
  // than the Tun's closing.
  TunWriter(Tun& tun, size_t batch, size_t buffer_size, size_t offset,
            std::function<void(const Error&)> on_error);
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // A free buffer; waits while every buffer is queued for writing.
  uint8_t* Take();
  // Queues the packet buf[offset, end) for the Tun; the buffer belongs to the writer then.
  void Put(uint8_t* buf, size_t end);
  // True when every packet queued so far has been written and the writer waits for more: the
  // receive thread may then write to the Tun itself without overtaking a queued packet.
  bool Idle() const { return writer_park_.Sleeping() && queued_.Empty(); }
  // Writes what is queued, then ends the writer thread. Idempotent.
  void Stop();

 private:
  struct Queued {
    uint8_t* buf;
    size_t end;
  };
  void Run();

  Tun& tun_;
  const size_t offset_;
  std::function<void(const Error&)> on_error_;
  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  SpscRing<uint8_t*> free_;
  SpscRing<Queued> queued_;
  Parker writer_park_;   // the writer waits for queued packets
  Parker taker_park_;    // the receive thread waits for free buffers
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nyx::wireguard
