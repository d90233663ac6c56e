/*
 * Turns SIGINT and SIGTERM into bytes on a self-pipe. The handler writes the signal number, and
 * Wait reads one byte at a time, polling the pipe together with an eventfd that the context writes
 * when it ends. The globals are shared by the single live instance and the handler. The
 * constructor installs the handlers, and the destructor restores the previous ones before closing
 * the pipe.
 */
#include "platform/linux/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/error.h"

namespace nyx::platform::linux {
namespace {

// The write end of the self-pipe, read by the handler (async-signal-safe: an atomic int and
// write(2)).
std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
struct sigaction g_old_int, g_old_term;

// errno is saved and restored so the interrupted code never sees the write's errno. The write end
// is non-blocking, so a full pipe just drops the byte.
void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  // A valid write descriptor means an instance is already live.
  if (g_write_fd.load() >= 0) Fatal("TerminationSignals: a second instance");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) Fatal("TerminationSignals: pipe failed");
  g_read_fd = fds[0];
  g_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART most interrupted system calls resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
}

TerminationSignals::~TerminationSignals() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  // The old handlers are back, and the write end is swapped to -1 before closing, so a late
  // handler call writes nothing.
  const int wfd = g_write_fd.exchange(-1);
  ::close(wfd);
  ::close(g_read_fd);
  g_read_fd = -1;
}

int TerminationSignals::Wait(const Context& ctx) {
  // Each call gets its own eventfd. Its count is never read, so once ctx ends, poll keeps
  // returning and the ctx.Done check ends the loop.
  const int cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd < 0) Fatal("TerminationSignals: eventfd failed");
  int got = 0;
  {
    auto reg = ctx.OnDone([cancel_fd] {
      const uint64_t one = 1;
      (void)!::write(cancel_fd, &one, sizeof(one));
    });
    while (got == 0) {
      unsigned char b = 0;
      // The pipe is read before ctx is checked, so a pending signal wins over a finished context.
      if (::read(g_read_fd, &b, 1) == 1) {
        got = b;
        break;
      }
      if (ctx.Done()) break;
      pollfd fds[2] = {{g_read_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) Fatal("TerminationSignals: poll failed");
    }
  }
  ::close(cancel_fd);
  // 0 is returned only when ctx ended, since no signal has number 0.
  return got;
}

}  // namespace nyx::platform::linux
