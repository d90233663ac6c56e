#pragma once
// The frame buffers of the control channel: fixed 4096-byte buffers shared through one
// process-wide pool, so that an idle channel holds none. A buffer is wiped when it goes back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nyx::controlbase {

inline constexpr size_t kFrameBufferSize = 4096;

struct FrameBufferReturn {
  void operator()(std::array<uint8_t, kFrameBufferSize>* b) const;
};
// Goes back to the pool when reset or destroyed.
using FrameBuffer = std::unique_ptr<std::array<uint8_t, kFrameBufferSize>, FrameBufferReturn>;

FrameBuffer GetFrameBuffer();

}  // namespace nyx::controlbase
