// The thread-leak check seen from outside: each test of the fixture executable (built with the
// check linked in, as the concurrency tests are) runs in a process of its own, and only the
// ones that really leave a thread behind fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "testing/threadleak/thread_leak.h"

namespace nyx::threadleak {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct FixtureRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
};

FixtureRun RunFixture(const std::string& filter, const std::string& patience) {
  const std::string cmd = "NYX_THREAD_LEAK_PATIENCE=" + patience + " '" NYX_THREAD_LEAK_FIXTURE
                          "' --gtest_filter=" + filter + " 2>&1";
  FixtureRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int ws = pclose(p);
  if (ws != -1 && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

TEST(ThreadLeakCheck, FailsOnlyTestsThatLeaveThreadsRunning) {
  struct Case {
    const char* test;
    bool leaks;
    const char* patience;  // short where the wait is bound to run out
  };
  const Case cases[] = {
      {"Leaky.DetachedThread", true, "300ms"},
      {"Leaky.BlockedExecutorTask", true, "300ms"},
      {"Clean.JoinedThread", false, "20s"},
      {"Clean.IdleExecutorThreads", false, "20s"},
      {"Clean.FirstRealTimer", false, "20s"},
      {"Clean.ThreadEndingAfterTheTest", false, "20s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    const FixtureRun r = RunFixture(c.test, c.patience);
    EXPECT_THAT(r.output, HasSubstr("[ RUN      ] " + std::string(c.test)));  // it did run
    if (c.leaks) {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_THAT(r.output, HasSubstr("thread leak: 1 more thread(s) running than when the test "
                                      "started"));
      EXPECT_THAT(r.output, HasSubstr("new threads: "));
      EXPECT_THAT(r.output, HasSubstr("[  FAILED  ] " + std::string(c.test)));
    } else {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_THAT(r.output, Not(HasSubstr("thread leak")));
    }
  }
}

TEST(ThreadLeakCheck, ListsThisProcessThreads) {
  const auto before = ThreadIds();
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(before->empty());
  std::promise<void> release;
  std::thread t([f = release.get_future()]() mutable { f.wait(); });
  const auto during = ThreadIds();
  release.set_value();
  t.join();
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->size(), before->size() + 1);
}

}  // namespace
}  // namespace nyx::threadleak
