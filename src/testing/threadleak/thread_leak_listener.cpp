// Registers the thread-leak check with GoogleTest from a static initialiser: linking this
// object into a test executable is all it takes (the concurrency-labelled executables get it
// from the top-level CMakeLists.txt).
//
// NYX_THREAD_LEAK_PATIENCE (a duration such as "500ms"; default 10s) bounds how long a test's
// end waits for its threads to finish before the test fails.

#include <gtest/gtest.h>

#include "base/envknob.h"
#include "testing/threadleak/thread_leak.h"

namespace nyx::threadleak {
namespace {

constexpr Duration kDefaultPatience = 10 * kSecond;

class Listener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { checker_.Begin(); }

  // GoogleTest calls the listeners' OnTestEnd in reverse order, so this runs before the result
  // printer and a failure added here counts for the test that just ended.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const Duration patience =
        envknob::DurationValue("NYX_THREAD_LEAK_PATIENCE").value_or(kDefaultPatience);
    const std::string leak = checker_.End(patience);
    if (!leak.empty()) {
      ADD_FAILURE_AT(test.file(), test.line()) << "thread leak: " << leak;
    }
  }

 private:
  Checker checker_;
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener());  // gtest owns it
  return true;
}();

}  // namespace
}  // namespace nyx::threadleak
