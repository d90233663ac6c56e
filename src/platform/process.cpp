#include "platform/process.h"

namespace nyx::platform {

Error ExitStatus::Err() const {
  if (Success()) return {};
  return Error::New(String());
}

Result<ProcessResult> ProcessLauncher::Run(const Context& ctx, const ProcessOptions& opts) {
  auto proc = Start(opts);
  if (!proc.ok()) return proc.error();
  auto result = (*proc)->Wait(ctx);
  if (result.ok()) return result;
  // The wait was cut short: the child must not outlive the call.
  (void)(*proc)->Signal(ProcessSignal::kKill);
  (void)(*proc)->Wait(Context());
  return result.error();
}

}  // namespace nyx::platform
