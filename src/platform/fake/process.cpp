/*
 * Start records the request, copies the script and takes the next pid under the lock, then runs
 * the script without holding it. The result becomes a FakeProcess that returns it from Wait. A
 * FakeProcess only tracks whether it has been waited for.
 */
#include "platform/fake/process.h"

namespace nyx::platform::fake {
namespace {

class FakeProcess : public Process {
 public:
  FakeProcess(int pid, ProcessResult result) : pid_(pid), result_(std::move(result)) {}
  int Pid() const override { return pid_; }
  Error Signal(ProcessSignal) override {
    std::lock_guard lock(mu_);
    // Before Wait, a signal is accepted and does nothing; after Wait, it fails.
    if (waited_) return Error::New("process already finished");
    return {};
  }
  Result<ProcessResult> Wait(const Context&) override {
    std::lock_guard lock(mu_);
    waited_ = true;
    return result_;
  }

 private:
  const int pid_;
  const ProcessResult result_;
  std::mutex mu_;
  bool waited_ = false;
};

}  // namespace

void FakeProcessLauncher::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<ProcessOptions> FakeProcessLauncher::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Result<std::unique_ptr<Process>> FakeProcessLauncher::Start(const ProcessOptions& opts) {
  Script script;
  int pid = 0;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(opts);
    script = script_;
    // Pids start at 1000 and are used up even when the script then fails, so the pids of started
    // processes may skip values.
    pid = next_pid_++;
  }
  ProcessResult result;
  // Without a script, the result is exit code 0 with everything else default.
  result.status.code = 0;
  if (script) {
    // Runs outside the lock, so a script may call Calls or SetScript without deadlocking.
    auto r = script(opts);
    if (!r.ok()) return r.error();
    result = std::move(*r);
  }
  return std::unique_ptr<Process>(new FakeProcess(pid, std::move(result)));
}

}  // namespace nyx::platform::fake
