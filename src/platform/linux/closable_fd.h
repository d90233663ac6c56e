#pragma once
// A descriptor that some threads block on while another closes it. Close wakes every operation
// blocked on it, waits until no thread is inside a system call on it any more, and only then
// closes it: the number cannot be reused under a thread that still holds it.
//
//   while (auto use = fd.Enter()) {
//     ssize_t n = ::recv(use.fd(), ...);
//     if (n < 0 && errno == EAGAIN) { if (!fd.WaitReady(use, POLLIN)) break; continue; }
//     ...
//   }

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace nyx::platform::linux {

class ClosableFd {
 public:
  // Takes `fd` over and puts it in non-blocking mode. Error when the wake-up descriptor
  // cannot be made (fd is closed then).
  static Result<std::unique_ptr<ClosableFd>> Adopt(int fd);
  ~ClosableFd();  // Close
  ClosableFd(const ClosableFd&) = delete;
  ClosableFd& operator=(const ClosableFd&) = delete;

  // One operation on the descriptor; the descriptor stays open while it lives.
  class Use {
   public:
    Use() = default;
    Use(Use&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (owner_ != nullptr) owner_->Leave();
    }
    explicit operator bool() const { return owner_ != nullptr; }
    int fd() const { return owner_->fd_; }

   private:
    friend class ClosableFd;
    explicit Use(ClosableFd* owner) : owner_(owner) {}
    ClosableFd* owner_ = nullptr;
  };

  // Empty once Close has begun.
  Use Enter();
  // Waits until the descriptor is ready for `events` (POLLIN, POLLOUT) or Close begins; false in
  // the second case. `use` must be a live Use of this descriptor.
  bool WaitReady(const Use& use, short events);
  enum class Wait { kReady, kClosing, kTimeout };
  // As WaitReady, for at most timeout_ms milliseconds (negative: no limit).
  Wait WaitReadyFor(const Use& use, short events, int timeout_ms);
  // Idempotent. Must not be called while the calling thread holds a Use of this descriptor.
  void Close();
  bool Closing() const { return closing_.load(); }
  // Readable once Close has begun: for waits that poll further descriptors of their own.
  int wake_fd() const { return wake_; }

 private:
  ClosableFd(int fd, int wake) : fd_(fd), wake_(wake) {}
  void Leave();

  const int fd_;
  const int wake_;  // an eventfd, readable from Close on
  std::atomic<uint32_t> users_{0};
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace nyx::platform::linux
