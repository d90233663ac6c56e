#pragma once
// The channel's buffers: fixed-size buffers shared through one process-wide pool, so that an
// idle channel holds none. A buffer holds up to 16 whole frames: the receive side reads ahead
// into it and the transmit side seals several records into it for one stream write, which keeps
// the system calls per record low. Bytes a buffer held are wiped before it goes back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nyx::controlbase {

// The largest frame, header included.
inline constexpr size_t kFrameBufferSize = 4096;
inline constexpr size_t kBatchBufferSize = 16 * kFrameBufferSize;

using BatchArray = std::array<uint8_t, kBatchBufferSize>;

// Wipes the whole buffer and returns it to the pool (the safe default).
struct BatchBufferReturn {
  void operator()(BatchArray* b) const;
};
using BatchBuffer = std::unique_ptr<BatchArray, BatchBufferReturn>;

BatchBuffer GetBatchBuffer();
// Returns b to the pool, wiping only its first `used` bytes: the caller knows nothing was ever
// written past them.
void PutBatchBuffer(BatchBuffer b, size_t used);

}  // namespace nyx::controlbase
