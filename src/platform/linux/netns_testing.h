#pragma once
// For tests that need real network namespaces: a named namespace that is deleted again when
// the test ends (passed or failed), a scope that moves the calling thread into one, and the
// system's tools (ip, ping, ...) run as child processes with a time limit.
//
// Tests using these carry the CTest label `netns` and start with
//   NYX_TEST_REQUIRE(nyx::platform::linux::HaveNetns(), "network namespaces (run as root)");

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "platform/linux/process.h"
#include "platform/process.h"

namespace nyx::platform::linux {

// Runs a program (looked up nowhere: give the full path) and returns its combined output;
// an error when it fails to start, runs longer than `timeout` or exits non-zero.
inline Result<std::string> RunTool(std::vector<std::string> argv,
                                   Duration timeout = std::chrono::seconds(20)) {
  static LinuxProcessLauncher launcher;
  ProcessOptions o;
  o.path = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.output = OutputMode::kCombined;
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto res = launcher.Run(ctx, o);
  cancel();
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (!res) return Error::Wrap(Sprintf("%s: %v", cmd, res.error()), {res.error()});
  if (!res->status.Success()) {
    return Error::New(Sprintf("%s: %s: %s", cmd, res->status.String(), res->output));
  }
  return res->output;
}

// Root, /dev/net/tun and the ip tool: what creating namespaces, links and TUN devices takes.
inline bool HaveNetns() {
  static const bool have = [] {
    if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0) return false;
    const std::string probe = Sprintf("nyx-probe-%d", ::getpid());
    if (!RunTool({"/usr/sbin/ip", "netns", "add", probe})) return false;
    (void)RunTool({"/usr/sbin/ip", "netns", "del", probe});
    return ::access("/dev/net/tun", R_OK | W_OK) == 0;
  }();
  return have;
}

// A named network namespace ("nyx-<tag>-<pid>-<n>") with its loopback up; deleted (with the
// links in it) on destruction. Processes started in it must be ended by the test.
class TestNetns {
 public:
  explicit TestNetns(std::string_view tag) {
    static std::atomic<int> counter{0};
    name_ = Sprintf("nyx-%s-%d-%d", tag, ::getpid(), counter.fetch_add(1));
    if (auto r = RunTool({"/usr/sbin/ip", "netns", "add", name_}); !r) {
      err_ = r.error();
      return;
    }
    created_ = true;
    if (auto r = Exec({"/usr/sbin/ip", "link", "set", "lo", "up"}); !r) err_ = r.error();
  }
  ~TestNetns() {
    if (created_) (void)RunTool({"/usr/sbin/ip", "netns", "del", name_});
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& name() const { return name_; }
  // Nil when the namespace is ready.
  const Error& err() const { return err_; }
  std::string Path() const { return "/run/netns/" + name_; }

  // argv run inside the namespace (ip netns exec).
  std::vector<std::string> In(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  Result<std::string> Exec(std::vector<std::string> argv,
                           Duration timeout = std::chrono::seconds(20)) const {
    return RunTool(In(std::move(argv)), timeout);
  }

 private:
  std::string name_;
  bool created_ = false;
  Error err_;
};

// Moves the calling thread into a namespace for the scope's life; sockets and TUN devices
// created meanwhile belong to that namespace and stay there.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& path) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~EnterNetns() {
    if (self_ < 0) return;
    if (ok_ && ::setns(self_, CLONE_NEWNET) != 0) Fatal("EnterNetns: cannot return to the namespace");
    ::close(self_);
  }
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

}  // namespace nyx::platform::linux
