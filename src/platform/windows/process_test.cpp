/*
 * Tests the Windows process launcher and the command-line quoting it depends on. The QuoteArgument
 * and CommandLine cases check quoting rules directly. The WindowsProcess tests start a helper
 * program built next to the test executable, with a mode word as the first argument. They then
 * check what comes back: arguments, streams, exit status, stdin, output limits, environment edits,
 * start failure and a wait that times out before a kill.
 */
#include "platform/windows/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "platform/windows/system.h"
#include "platform/windows/command_line.h"

namespace nyx::platform::windows {
namespace {

// The helper program built beside the test executable.
std::string Helper() {
  return (std::filesystem::path(*WindowsSystemInfo().ExecutablePath()).parent_path() / NYX_TEST_SERVICE).string();
}

// Takes the options by value so it can fill in the helper's path. On failure it records a test
// failure and returns an empty ProcessResult, so the caller's checks fail instead of reading an
// error result.
ProcessResult RunHelper(ProcessOptions opts) {
  WindowsProcessLauncher launcher;
  opts.path = opts.path.empty() ? Helper() : opts.path;
  auto r = launcher.Run(Context(), opts);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : ProcessResult{};
}

// A trailing backslash stays single when nothing is quoted ("C:\\dir\\"). Inside quotes it is
// doubled, so the closing quote is not read as escaped ("C:\\my dir\\" ends in two backslashes
// before the quote).
TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArgument(c.in), c.want) << c.in;
}

TEST(CommandLine, QuotesTheProgramAndRefusesImpossiblePaths) {
  EXPECT_EQ(*CommandLine("C:\\Program Files\\x.exe", {"-service", "a b"}), "\"C:\\Program Files\\x.exe\" -service \"a b\"");
  // A double quote in the program path cannot be written inside the quotes that wrap it, so the
  // path is refused, as is an empty one.
  EXPECT_FALSE(CommandLine("C:\\x\".exe", {}).ok());
  EXPECT_FALSE(CommandLine("", {}).ok());
}

// What the child's C runtime makes of the command line is exactly what was passed.
TEST(WindowsProcess, ArgumentsArriveUnchanged) {
  // The helper's "args" mode prints each argument on its own line. These values cover empty
  // strings, trailing and doubled backslashes before quotes, shell metacharacters that must reach
  // the child literally, and non-ASCII text.
  const std::vector<std::string> args = {"plain", "", "two words", "trailing\\", "in \"quotes\"",
                                         "\\\\server\\share\\", "a\\\\\"b", "& | > %PATH% ^", "ünïcode"};
  ProcessOptions opts;
  opts.args = {"args"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.output = OutputMode::kCombined;
  std::string want;
  for (const auto& a : args) want += a + "\n";
  const ProcessResult r = RunHelper(opts);
  EXPECT_EQ(r.output, want);
  EXPECT_TRUE(r.status.Success());
}

TEST(WindowsProcess, CapturesStreamsExitStatusInputAndEnvironment) {
  ProcessOptions separate;
  separate.args = {"streams"};
  separate.output = OutputMode::kSeparate;
  ProcessResult r = RunHelper(separate);
  EXPECT_EQ(r.output, "out");
  EXPECT_EQ(r.error_output, "err");

  ProcessOptions combined = separate;
  combined.output = OutputMode::kCombined;
  EXPECT_EQ(RunHelper(combined).output, "outerr");

  ProcessOptions exit;
  exit.args = {"exit", "3"};
  r = RunHelper(exit);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.status.Err().Text(), "exit status 3");

  ProcessOptions input;
  input.args = {"stdin"};
  // The helper echoes stdin. The long input checks that everything written arrives whole, up to
  // the final "end".
  input.stdin_data = std::string(50000, 'x') + "end";
  input.output = OutputMode::kCombined;
  EXPECT_EQ(RunHelper(input).output, *input.stdin_data);

  ProcessOptions truncated = input;
  // With a 10-byte limit only the first ten 'x' bytes are kept and the result is flagged as
  // truncated.
  truncated.max_output = 10;
  r = RunHelper(truncated);
  EXPECT_EQ(r.output, std::string(10, 'x'));
  EXPECT_TRUE(r.truncated);

  ProcessOptions env;
  env.args = {"env", "NYX_TEST_VALUE"};
  env.env_set = {"NYX_TEST_VALUE=set here"};
  env.output = OutputMode::kCombined;
  EXPECT_EQ(RunHelper(env).output, "set here");
  env.args = {"env", "PATH"};
  env.env_set = {};
  env.env_unset = {"path"};  // names compare without regard to case
  EXPECT_EQ(RunHelper(env).output, "<unset>");
}

TEST(WindowsProcess, MissingProgramAndCancelledWait) {
  WindowsProcessLauncher launcher;
  ProcessOptions missing;
  missing.path = "C:\\no\\such\\program.exe";
  auto started = launcher.Start(missing);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Text().rfind("start C:\\no\\such\\program.exe: ", 0), 0u) << started.error().Text();

  ProcessOptions sleep;
  sleep.path = Helper();
  sleep.args = {"sleep"};
  auto proc = launcher.Start(sleep);
  ASSERT_TRUE(proc.ok()) << proc.error().Text();
  // The helper sleeps, so a 100 ms deadline ends the wait while the child is still running.
  auto scope = WithTimeout(Context::Background(), 100 * kMillisecond);
  auto waited = (*proc)->Wait(scope.ctx);
  scope.cancel();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(Is(waited.error(), kDeadlineExceeded));
  // Signal returns an Error, so false here means the kill was delivered; the following Wait then
  // reaps the child.
  ASSERT_FALSE((*proc)->Signal(ProcessSignal::kKill));
  auto ended = (*proc)->Wait(Context());
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->status.Success());
  EXPECT_TRUE((*proc)->Signal(ProcessSignal::kKill)) << "a waited-for child cannot be signalled";
}

}  // namespace
}  // namespace nyx::platform::windows
