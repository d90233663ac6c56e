/*
 * Lets one thread close a descriptor that others are blocked on. Enter and Leave count threads
 * inside an operation in users_. WaitReadyFor polls the descriptor together with an eventfd. Close
 * sets closing_, writes the eventfd to wake every poller, waits for the count to reach zero, and
 * only then closes both descriptors.
 */
#include "platform/linux/closable_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fmt.h"
#include "platform/linux/errno.h"

namespace nyx::platform::linux {

Result<std::unique_ptr<ClosableFd>> ClosableFd::Adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // On failure fd is closed here, so the caller never owns it afterwards.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return Error::New(Sprintf("fcntl: %s", ErrnoText(err)));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Error::New(Sprintf("eventfd: %s", ErrnoText(err)));
  }
  return std::unique_ptr<ClosableFd>(new ClosableFd(fd, wake));
}

ClosableFd::~ClosableFd() { Close(); }

ClosableFd::Use ClosableFd::Enter() {
  // Counting before checking closing_ means that either Close sees this user or this Enter sees
  // the flag and backs out.
  users_.fetch_add(1);
  if (closing_.load()) {
    Leave();
    return Use();
  }
  return Use(this);
}

void ClosableFd::Leave() {
  if (users_.fetch_sub(1) == 1 && closing_.load()) {
    // Notifying under mu_ keeps the wake from falling between Close's check of users_ and its
    // wait.
    std::lock_guard lock(mu_);
    idle_.notify_all();
  }
}

bool ClosableFd::WaitReady(const Use& use, short events) {
  return WaitReadyFor(use, events, -1) == Wait::kReady;
}

ClosableFd::Wait ClosableFd::WaitReadyFor(const Use& use, short events, int timeout_ms) {
  (void)use;
  for (;;) {
    if (closing_.load()) return Wait::kClosing;
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;  // (the time limit starts again: fine for its users)
      // Let the caller's next call report the error.
      return closing_.load() ? Wait::kClosing : Wait::kReady;
    }
    if (n == 0) return Wait::kTimeout;
    // The wake descriptor is checked first, so Close wins when both are ready.
    if (fds[1].revents != 0) return Wait::kClosing;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

void ClosableFd::Close() {
  std::unique_lock lock(mu_);
  if (closing_.load()) {  // another Close is under way or done: wait for it
    // A second caller returns only after the first has closed the descriptors.
    idle_.wait(lock, [this] { return closed_; });
    return;
  }
  closing_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof(one));
  // Only once no Use remains are the descriptors closed, so no thread can call into a reused
  // number.
  idle_.wait(lock, [this] { return users_.load() == 0; });
  ::close(fd_);
  ::close(wake_);
  closed_ = true;
  idle_.notify_all();
}

}  // namespace nyx::platform::linux
