#pragma once
// Helpers for the event bus's tests: event types, a log collector and a gate.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/source_location.h"
#include "base/time.h"
#include "util/eventbus/event_type.h"

namespace nyx::eventbus::testing {

struct A {
  int n = 0;
};
NYX_EVENT_TYPE(A, "eventbus.A");

struct B {
  static constexpr std::string_view kTypeName = "eventbus.B";
  int n = 0;
};

// How long a test waits in real time for something that should happen at once.
inline constexpr Duration kPatience = 20 * kSecond;

// Collects log lines; shared, so a sink may outlive the test body.
class LogLines : public std::enable_shared_from_this<LogLines> {
 public:
  Logf Sink() {
    return Logf([self = shared_from_this()](const SourceLocation&, std::string_view msg) {
      MutexLock lock(self->mu_);
      self->lines_.emplace_back(msg);
    });
  }
  std::vector<std::string> Lines() const NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ NYX_GUARDED_BY(mu_);
};

// A one-shot signal: Open() once, Wait() any number of times. Copies share the signal, so a
// callback can capture its own copy and outlive the test's.
class Gate {
 public:
  void Open() const { c_.cancel(); }
  bool IsOpen() const { return c_.ctx.Done(); }
  void Wait() const { c_.ctx.Wait(); }
  // Waits in real time; false if still closed after `d`.
  bool WaitFor(Duration d = kPatience) const { return c_.ctx.WaitFor(d); }

 private:
  CancelableContext c_ = WithCancel(Context::Background());
};

}  // namespace nyx::eventbus::testing
