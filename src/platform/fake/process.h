#pragma once
// A process launcher that starts nothing: it records every request and answers with what the
// test scripted.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/process.h"

namespace nyx::platform::fake {

class FakeProcessLauncher : public ProcessLauncher {
 public:
  // Decides a request's outcome: an error fails Start with it, a result is what Wait returns.
  using Script = std::function<Result<ProcessResult>(const ProcessOptions&)>;

  // Until set, every process succeeds with no output.
  void SetScript(Script script);
  // Every request so far, in order.
  std::vector<ProcessOptions> Calls() const;

  Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts) override;
  // Fake processes end when they are waited for: there is nothing to adopt or kill.
  Error AdoptOrphans() override { return {}; }
  void KillChildren() override {}

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<ProcessOptions> calls_;
  int next_pid_ = 1000;
};

}  // namespace nyx::platform::fake
