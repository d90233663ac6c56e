#include "control/controlbase/buffer_pool.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/crypto/secure_mem.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace nyx::controlbase {
namespace {

// Idle buffers kept for reuse; more than this many are freed.
constexpr size_t kMaxIdleBuffers = 16;

class Pool {
 public:
  BatchArray* Get() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        BatchArray* b = idle_.back();
        idle_.pop_back();
        return b;
      }
    }
    return new BatchArray{};
  }
  // b is wiped already.
  void Put(BatchArray* b) {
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
  std::vector<BatchArray*> idle_ NYX_GUARDED_BY(mu_);
};

// Never destroyed: channels may outlive static destruction on other threads.
Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void BatchBufferReturn::operator()(BatchArray* b) const {
  crypto::SecureZero(*b);
  ThePool().Put(b);
}

BatchBuffer GetBatchBuffer() { return BatchBuffer(ThePool().Get()); }

void PutBatchBuffer(BatchBuffer b, size_t used) {
  if (b == nullptr) return;
  BatchArray* raw = b.release();
  crypto::SecureZero(std::span(*raw).first(std::min(used, raw->size())));
  ThePool().Put(raw);
}

}  // namespace nyx::controlbase
