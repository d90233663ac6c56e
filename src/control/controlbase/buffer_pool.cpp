#include "control/controlbase/buffer_pool.h"

#include <vector>

#include "base/crypto/secure_mem.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace nyx::controlbase {
namespace {

// Idle buffers kept for reuse; more than this many are freed.
constexpr size_t kMaxIdleBuffers = 64;

class Pool {
 public:
  std::array<uint8_t, kFrameBufferSize>* Get() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        auto* b = idle_.back();
        idle_.pop_back();
        return b;
      }
    }
    return new std::array<uint8_t, kFrameBufferSize>{};
  }
  void Put(std::array<uint8_t, kFrameBufferSize>* b) {
    crypto::SecureZero(*b);
    MutexLock lock(mu_);
    if (idle_.size() >= kMaxIdleBuffers) {
      lock.Unlock();
      delete b;
      return;
    }
    idle_.push_back(b);
  }

 private:
  Mutex mu_;
  std::vector<std::array<uint8_t, kFrameBufferSize>*> idle_ NYX_GUARDED_BY(mu_);
};

// Never destroyed: channels may outlive static destruction on other threads.
Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void FrameBufferReturn::operator()(std::array<uint8_t, kFrameBufferSize>* b) const {
  ThePool().Put(b);
}

FrameBuffer GetFrameBuffer() { return FrameBuffer(ThePool().Get()); }

}  // namespace nyx::controlbase
