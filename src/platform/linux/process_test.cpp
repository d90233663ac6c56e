/*
 * Runs real /bin/sh and /bin/echo children through LinuxProcessLauncher. The tests check output
 * capture in each mode, exit and signal reporting, verbatim arguments, environment, input and
 * directory handling, and the standard input size limit. They also cover the output cap,
 * cancellation, and Wait returning while descendants hold the pipe open. Every test makes the
 * fixture a subreaper in SetUp and kills leftover children in TearDown.
 */
#include "platform/linux/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "base/context.h"

namespace nyx::platform::linux {
namespace {

// Wraps a script as sh -c; by default both streams are captured into output.
ProcessOptions Shell(std::string script, OutputMode mode = OutputMode::kCombined) {
  ProcessOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.output = mode;
  return o;
}

class ProcessTest : public ::testing::Test {
 protected:
  // What the children leave behind comes to us, and goes with them.
  void SetUp() override { ASSERT_FALSE(launcher_.AdoptOrphans()); }
  // Kills leftovers such as the background sleep in the descendants test, which would otherwise
  // outlive the test.
  void TearDown() override { launcher_.KillChildren(); }
  LinuxProcessLauncher launcher_;
};

TEST_F(ProcessTest, RunReportsOutputAndHowTheChildEnded) {
  // In combined mode stderr lands in output, so error_output stays empty. The signal cases expect
  // the lowered sigdescr_np text.
  struct Case {
    std::string script;
    OutputMode mode;
    std::string output, error_output, status;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", OutputMode::kCombined, "out\nerr\n", "", "exit status 3"},
      {"echo out; echo err >&2", OutputMode::kSeparate, "out\n", "err\n", "exit status 0"},
      {"echo out; echo err >&2; exit 1", OutputMode::kDiscard, "", "", "exit status 1"},
      {"kill -TERM $$", OutputMode::kCombined, "", "", "signal: terminated"},
      {"kill -KILL $$", OutputMode::kCombined, "", "", "signal: killed"},
  };
  for (const auto& tc : cases) {
    auto r = launcher_.Run(Context(), Shell(tc.script, tc.mode));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->output, tc.output) << tc.script;
    EXPECT_EQ(r->error_output, tc.error_output) << tc.script;
    EXPECT_EQ(r->status.String(), tc.status) << tc.script;
    // Only a zero exit code counts as no error; nonzero codes and signals both give an error.
    EXPECT_EQ(r->status.Err().IsNil(), tc.status == "exit status 0") << tc.script;
  }
}

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatim) {
  ProcessOptions o;
  o.path = "/bin/echo";
  // Shell metacharacters reach echo unchanged, which shows no shell parses the arguments.
  o.args = {"a  b", "$HOME", "; rm -rf /", "`id`", "*"};
  o.output = OutputMode::kCombined;
  auto r = launcher_.Run(Context(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "a  b $HOME ; rm -rf / `id` *\n");
}

TEST_F(ProcessTest, EnvironmentInputAndDirectoryAreTheRequestedOnes) {
  ProcessOptions o = Shell("cat; echo \"[$NYX_A][${NYX_B-unset}]\"; pwd");
  o.env_set = {"NYX_A=x=y"};
  o.env_unset = {"NYX_B"};
  o.stdin_data = "line one\n";
  o.dir = "/tmp";
  ::setenv("NYX_B", "inherited", 1);
  // NYX_B was set in this process so that env_unset has something to remove; ${NYX_B-unset} prints
  // "unset" only when the variable is absent.
  auto r = launcher_.Run(Context(), o);
  ::unsetenv("NYX_B");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "line one\n[x=y][unset]\n/tmp\n");

  // 1 MiB exceeds the pipe capacity, so Start fails before anything is spawned.
  o.stdin_data = std::string(1 << 20, 'x');
  auto big = launcher_.Start(o);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Text().find("standard input larger than"), std::string::npos);
}

TEST_F(ProcessTest, CaptureIsCappedWhileTheChildIsStillDrained) {
  // 300000 bytes are far more than both the 1000-byte cap and a pipe's capacity. The child
  // finishes only because the excess keeps being read and dropped.
  ProcessOptions o = Shell("head -c 300000 /dev/zero; echo done >&2", OutputMode::kSeparate);
  o.max_output = 1000;
  auto r = launcher_.Run(Context(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_EQ(r->error_output, "done\n");
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->status.Success());
}

TEST_F(ProcessTest, StartFailsForAProgramThatCannotRun) {
  ProcessOptions o;
  o.path = "/nonexistent/program";
  auto r = launcher_.Start(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "start /nonexistent/program: no such file or directory");
  // A directory cannot be executed, so Start fails here too.
  o.path = "/tmp";
  EXPECT_FALSE(launcher_.Start(o).ok());
}

TEST_F(ProcessTest, CancelledRunKillsTheChild) {
  // The 100 ms deadline ends the run long before sleep 30 would finish.
  auto scope = WithTimeout(Context(), 100 * kMillisecond);
  auto r = launcher_.Run(scope.ctx, Shell("exec sleep 30"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
}

TEST_F(ProcessTest, WaitEndedByItsContextLeavesTheChildToSignal) {
  auto p = launcher_.Start(Shell("exec sleep 30"));
  ASSERT_TRUE(p.ok());
  auto scope = WithCancel(Context());
  // The cancel may land before Wait starts or while it polls; either way Wait returns kCanceled
  // with the child still running.
  std::thread canceller([&] { scope.cancel(); });
  auto first = (*p)->Wait(scope.ctx);
  canceller.join();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(Is(first.error(), kCanceled));

  // The cancelled Wait left the child unreaped, so SIGINT still reaches it and the second Wait
  // reports it.
  ASSERT_FALSE((*p)->Signal(ProcessSignal::kInterrupt));
  auto r = (*p)->Wait(Context());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.String(), "signal: interrupt");
  EXPECT_EQ((*p)->Signal(ProcessSignal::kKill).Text(), "process already finished");
}

TEST_F(ProcessTest, WaitDoesNotWaitForDescendantsHoldingTheOutputOpen) {
  // The background sleep keeps the pipe open for 30 s; the wait ends with the shell.
  auto scope = WithTimeout(Context(), 10 * kSecond);
  auto r = launcher_.Run(scope.ctx, Shell("sleep 30 & echo started"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->output, "started\n");
  EXPECT_TRUE(r->status.Success());
}

}  // namespace
}  // namespace nyx::platform::linux
