/*
 * Declares the Linux launcher that starts child processes, makes this process a subreaper for
 * orphans, and kills remaining children.
 */
#pragma once
// Child processes on Linux.

#include <memory>

#include "platform/process.h"

namespace nyx::platform::linux {

class LinuxProcessLauncher : public ProcessLauncher {
 public:
  Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts) override;
  Error AdoptOrphans() override;
  void KillChildren() override;
};

}  // namespace nyx::platform::linux
