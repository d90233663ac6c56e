#pragma once
// A Logf that keeps every line, for tests that check what was (and was not) logged.

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace nyx::controlclient::testing {

class LogCapture {
 public:
  Logf logf() {
    return Logf([this](const SourceLocation&, std::string_view m) {
      MutexLock l(mu_);
      lines_.emplace_back(m);
    });
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }
  // The number of lines that contain needle.
  int Count(std::string_view needle) {
    int n = 0;
    for (const std::string& s : Lines()) n += s.find(needle) != std::string::npos;
    return n;
  }
  bool Has(std::string_view needle) { return Count(needle) > 0; }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::controlclient::testing
