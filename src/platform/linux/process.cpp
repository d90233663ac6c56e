/*
 * Starts child processes on Linux, feeds them input, collects their output and reports how they
 * ended. Start writes any standard input into a pipe before the child exists and connects stdout
 * and stderr to pipes, to this process's streams, or to nothing. It then spawns the child and
 * gives the pid, an optional pidfd and the non-blocking read ends to a LinuxProcess. Wait polls a
 * cancel eventfd, the pidfd and the capture pipes, draining output into result_ until TryReap sees
 * the child end. Signal and reaping share mu_, so a signal never goes to a recycled pid. The
 * launcher can also make this process a subreaper and kill and reap its direct children listed in
 * /proc.
 */
#include "platform/linux/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/fmt.h"
#include "platform/linux/errno.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/spawn.h"

namespace nyx::platform {

// An exit code takes precedence: it is used whenever code is not negative. Otherwise the signal is
// described with glibc's sigdescr_np, so SIGTERM's "Terminated" becomes "signal: terminated".
std::string ExitStatus::String() const {
  if (code >= 0) return Sprintf("exit status %d", code);
  const char* descr = ::sigdescr_np(signal);
  if (descr == nullptr) return Sprintf("signal %d", signal);
  std::string text = descr;
  // Only an ASCII capital first letter is lowered, which gives the lowercase form the tests
  // expect.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

namespace linux {
namespace {

// Closes a descriptor when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // Moving leaves the source at -1, so only one Fd ever closes a given descriptor.
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  // Self-assignment is skipped because Reset would otherwise close the descriptor that is about to
  // be taken back.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the returned number.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Once fd_ is -1, calling Reset again does nothing.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Both ends carry O_CLOEXEC. On failure no descriptor is left open.
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New(Sprintf("pipe: %s", ErrnoText(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The switch covers every enumerator; the trailing return only catches an out-of-range value,
// which is mapped to SIGKILL.
int NativeSignal(ProcessSignal sig) {
  switch (sig) {
    case ProcessSignal::kInterrupt: return SIGINT;
    case ProcessSignal::kTerminate: return SIGTERM;
    case ProcessSignal::kKill: return SIGKILL;
  }
  return SIGKILL;
}

// A status that is neither a normal exit nor a termination by signal leaves ExitStatus at its
// defaults.
ExitStatus FromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
  }
  return st;
}

// One capture: the read end of a pipe and what has been kept of it.
struct Capture {
  Fd fd;
  // Points at a string inside the owning LinuxProcess's result_.
  std::string* sink = nullptr;

  // Reads what is available now. Returns false once the writers have all gone (or on error).
  bool ReadAvailable(size_t max_bytes, bool& truncated) {
    // Reads until the non-blocking read reports EAGAIN. Bytes beyond max_bytes are still read and
    // then dropped, so the child is never stalled by a full pipe. For example, with max_bytes 1000
    // and 900 bytes already kept, a 16 KiB read keeps 100 bytes and sets truncated. End of file or
    // any other error closes fd.
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n > 0) {
        // room drops to zero once the cap is reached, so keep is zero and the whole chunk is
        // discarded.
        const size_t room = sink->size() < max_bytes ? max_bytes - sink->size() : 0;
        const size_t keep = std::min(room, static_cast<size_t>(n));
        sink->append(buf, keep);
        if (keep < static_cast<size_t>(n)) truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      fd.Reset();
      return false;
    }
  }
};

// Owns one spawned child. If nobody reaps it, the destructor sends SIGKILL and reaps it, so no
// zombie is left behind.
class LinuxProcess : public Process {
 public:
  // A capture whose Fd is -1 (discard or inherit mode) stays inactive, and Wait never polls it.
  LinuxProcess(pid_t pid, Fd pidfd, Fd out, Fd err, size_t max_output)
      : pid_(pid), pidfd_(std::move(pidfd)), max_output_(max_output) {
    captures_[0].fd = std::move(out);
    captures_[0].sink = &result_.output;
    captures_[1].fd = std::move(err);
    captures_[1].sink = &result_.error_output;
  }

  // mu_ is held, so no concurrent Signal can race the kill. The blocking waitpid then collects the
  // child's status.
  ~LinuxProcess() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int ws = 0;
    // Only EINTR is retried; ECHILD, meaning the child was reaped elsewhere, ends the loop.
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }

  int Pid() const override { return pid_; }

  Error Signal(ProcessSignal sig) override {
    std::lock_guard lock(mu_);
    // After reaping, the pid may name an unrelated process, so no signal is sent.
    if (reaped_) return Error::New("process already finished");
    const int s = NativeSignal(sig);
    // Reaping happens under mu_, so the pid still names our child here.
    if (::kill(pid_, s) != 0) return Error::New(Sprintf("signal %d: %s", pid_, ErrnoText(errno)));
    return {};
  }

  // Each call gets its own non-blocking eventfd, which ctx's OnDone callback writes to. Its count
  // is never read, so once written it keeps poll returning until the ctx check ends Wait. reg is
  // declared after cancel, so it is destroyed first, while the eventfd is still open.
  Result<ProcessResult> Wait(const Context& ctx) override {
    Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (cancel.get() < 0) return Error::New(Sprintf("eventfd: %s", ErrnoText(errno)));
    const int cancel_fd = cancel.get();
    auto reg = ctx.OnDone([cancel_fd] {
      const uint64_t one = 1;
      (void)!::write(cancel_fd, &one, sizeof(one));
    });
    for (;;) {
      // The reap check comes before the ctx check, so a child that has already ended is reported
      // even if ctx is done.
      if (TryReap()) {
        // The child has ended: take what it left in the pipes, but do not wait for
        // descendants that still hold them open.
        for (auto& c : captures_) {
          if (c.fd.get() >= 0) {
            // One last non-blocking drain, after which the read end is closed, even if a
            // descendant still holds the write end.
            c.ReadAvailable(max_output_, result_.truncated);
            c.fd.Reset();
          }
        }
        // status_ is copied under mu_. result_ is returned by copy, so a later Wait returns the
        // same result again.
        std::lock_guard lock(mu_);
        result_.status = status_;
        return result_;
      }
      if (ctx.Done()) return ctx.Err();

      // Four slots: the cancel eventfd, the pidfd when there is one, and each capture that is
      // still open. Slot indexes are recorded because absent entries shift the ones after them.
      pollfd fds[4];
      nfds_t n = 0;
      fds[n++] = {cancel_fd, POLLIN, 0};
      const int pid_slot = pidfd_.get() >= 0 ? static_cast<int>(n) : -1;
      if (pidfd_.get() >= 0) fds[n++] = {pidfd_.get(), POLLIN, 0};
      int cap_slot[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (captures_[i].fd.get() < 0) continue;
        cap_slot[i] = static_cast<int>(n);
        fds[n++] = {captures_[i].fd.get(), POLLIN, 0};
      }
      // Without a process descriptor the end of the child is noticed by polling.
      const int timeout_ms = pid_slot >= 0 ? -1 : 10;
      // Example: with no pidfd, each round sleeps at most 10 ms before TryReap looks again.
      const int rc = ::poll(fds, n, timeout_ms);
      if (rc < 0 && errno != EINTR) return Error::New(Sprintf("poll: %s", ErrnoText(errno)));
      // On a timeout or EINTR the loop goes back to TryReap. Readiness of the pidfd or the cancel
      // eventfd needs no handling here, because the top of the loop checks reaping and ctx.
      if (rc <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Any revents, including POLLHUP or POLLERR, triggers a read, and that read closes the
        // capture on end of file or error.
        if (cap_slot[i] >= 0 && fds[cap_slot[i]].revents != 0) {
          captures_[i].ReadAvailable(max_output_, result_.truncated);
        }
      }
    }
  }

 private:
  // True once the child has been waited for.
  bool TryReap() {
    // r == 0 from WNOHANG means the child is still running, and reaped_ stays false.
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    int ws = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &ws, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reaped_ = true;
      status_ = FromWaitStatus(ws);
    } else if (r < 0) {
      // ECHILD: someone else reaped it; the status is lost.
      reaped_ = true;
    }
    return reaped_;
  }

  const pid_t pid_;
  // Holds -1 when pidfd_open failed; Wait then falls back to 10 ms polling.
  Fd pidfd_;
  const size_t max_output_;
  Capture captures_[2];
  // Written by the captures and by Wait without mu_.
  ProcessResult result_;

  std::mutex mu_;  // guards reaped_ and status_; held while signalling and reaping
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace

Result<std::unique_ptr<Process>> LinuxProcessLauncher::Start(const ProcessOptions& opts) {
  // Steps run in a fixed order: fill stdin, make the output pipes, spawn, then close the parent's
  // copies of the child's ends. Every early return releases descriptors through the Fd
  // destructors.
  SpawnRequest req;
  req.path = opts.path;
  // argv[0] is the path itself, followed by the args exactly as given.
  req.argv.push_back(opts.path);
  req.argv.insert(req.argv.end(), opts.args.begin(), opts.args.end());
  req.envp = MergeEnvironment(opts.env_set, opts.env_unset);
  req.dir = opts.dir;

  Fd stdin_read;
  if (opts.stdin_data) {
    auto p = MakePipe();
    if (!p.ok()) return p.error();
    // The whole input goes into the pipe before the child exists: no writer thread, and no
    // broken pipe if the child never reads it.
    const int cap = ::fcntl(p->write.get(), F_GETPIPE_SZ);
    // A failing fcntl also rejects the input here, and the message then reports -1 as the limit.
    if (cap < 0 || opts.stdin_data->size() > static_cast<size_t>(cap)) {
      return Error::New(Sprintf("start %s: standard input larger than %d bytes", opts.path, cap));
    }
    size_t off = 0;
    // The total fits in the empty pipe's capacity, so these writes complete; the loop only handles
    // partial writes and EINTR.
    while (off < opts.stdin_data->size()) {
      const ssize_t n = ::write(p->write.get(), opts.stdin_data->data() + off, opts.stdin_data->size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New(Sprintf("start %s: write input: %s", opts.path, ErrnoText(errno)));
      off += static_cast<size_t>(n);
    }
    // The read end stays open until Spawn has run and is then closed in the parent.
    stdin_read = std::move(p->read);
    req.stdin_fd = stdin_read.get();
  }

  Fd out_read, out_write, err_read, err_write;
  // kDiscard leaves req's output stream fields at their defaults.
  switch (opts.output) {
    case OutputMode::kDiscard:
      break;
    case OutputMode::kInherit:
      req.stdout_fd = req.stderr_fd = kInheritStream;
      break;
    case OutputMode::kCombined:
    // Both modes first point stdout and stderr at one pipe. Separate mode then moves stderr to a
    // second pipe, so err_read stays -1 in combined mode.
    case OutputMode::kSeparate: {
      auto p = MakePipe();
      if (!p.ok()) return p.error();
      out_read = std::move(p->read);
      out_write = std::move(p->write);
      req.stdout_fd = req.stderr_fd = out_write.get();
      if (opts.output == OutputMode::kSeparate) {
        auto q = MakePipe();
        if (!q.ok()) return q.error();
        err_read = std::move(q->read);
        err_write = std::move(q->write);
        req.stderr_fd = err_write.get();
      }
      break;
    }
  }

  auto pid = Spawn(req);
  if (!pid.ok()) return pid.error();
  // Only the child holds the write ends now, so its end is seen as end of file.
  out_write.Reset();
  // stdin_read is closed here as well, leaving the pipe's read end to the child.
  err_write.Reset();
  stdin_read.Reset();
  // The read ends become non-blocking so that ReadAvailable can stop at EAGAIN.
  for (Fd* fd : {&out_read, &err_read}) {
    if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  // syscall returns -1 on failure, which Fd treats as empty, so Wait polls instead.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  return std::unique_ptr<Process>(
      new LinuxProcess(*pid, std::move(pidfd), std::move(out_read), std::move(err_read), opts.max_output));
}

}  // namespace linux
}  // namespace nyx::platform

namespace nyx::platform {

// Orphaned descendants are then reparented to this process rather than to init, so KillChildren
// can find them by their ppid.
Error linux::LinuxProcessLauncher::AdoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Error::New(Sprintf("prctl PR_SET_CHILD_SUBREAPER: %s", ErrnoText(errno)));
  }
  return {};
}

// Kills and reaps every process whose parent is this one. When AdoptOrphans is in effect, this
// includes reparented descendants. Passing ec means a failure to open /proc gives an empty scan
// instead of an exception.
void linux::LinuxProcessLauncher::KillChildren() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries such as "self" either fail from_chars or leave characters unparsed, so they are
    // skipped, as are pids of zero or below.
    if (perr != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    auto st = linux::ReadProcStat(pid);
    if (!st.ok() || st->ppid != self) continue;
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace nyx::platform
