#pragma once
// Interrupt (Ctrl+C) and termination requests to this process, turned into something a thread
// can wait for.

#include "base/context.h"

namespace nyx::platform::linux {

// While an instance lives, SIGINT and SIGTERM no longer end the process: each is recorded, and
// Wait returns it. The previous handlers come back when the instance is destroyed. Only one
// instance may exist at a time (a second is a programming error).
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Waits for a signal; returns its number, or 0 when ctx ended the wait.
  int Wait(const Context& ctx);
};

}  // namespace nyx::platform::linux
