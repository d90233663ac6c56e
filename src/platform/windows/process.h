#pragma once
// Child processes on Windows.

#include <memory>

#include "platform/process.h"

namespace nyx::platform::windows {

// CreateProcess with a quoted command line, an explicit environment block and the three
// standard streams; the child inherits no other handle. Each child is the head of a process
// group of its own, so that kInterrupt and kTerminate (a console break) reach it alone.
class WindowsProcessLauncher : public ProcessLauncher {
 public:
  Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts) override;
  Error AdoptOrphans() override;
  void KillChildren() override;
};

}  // namespace nyx::platform::windows
