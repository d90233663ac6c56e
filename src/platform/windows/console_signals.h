#pragma once
// Ctrl+C, Ctrl+Break and the closing of the console window, turned into something a thread can
// wait for.

#include "base/context.h"

namespace nyx::platform::windows {

// While an instance lives, the console's interrupt and close requests no longer end the
// process: each is recorded, and Wait returns it. Only one instance may exist at a time (a
// second is a programming error).
class ConsoleSignals {
 public:
  ConsoleSignals();
  // Releases a close request's handler, which holds the process until then.
  ~ConsoleSignals();
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;

  // Waits for a request; returns its console event number plus one (CTRL_C_EVENT is 0), or 0
  // when ctx ended the wait.
  int Wait(const Context& ctx);
};

}  // namespace nyx::platform::windows
