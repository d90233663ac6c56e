/*
 * Tests Logf: formatted messages carry the file and line of the log call itself, prefixes chain
 * while keeping that site, and Write, discarding and copying behave as the header states.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyx {
namespace {

struct Line {
  std::string file;
  int line;
  std::string message;
};

// Captures every sink call; the returned Logf holds `this`, so the Recorder must outlive every
// copy of it.
struct Recorder {
  std::vector<Line> lines;
  Logf logf() {
    return Logf([this](const SourceLocation& loc, std::string_view message) {
      lines.push_back({loc.base_name(), loc.line, std::string(message)});
    });
  }
};

void LogFromHelper(const Logf& logf, int n) { logf("helper %d", n); }

TEST(Logf, RecordsCallersLine) {
  Recorder rec;
  const Logf logf = rec.logf();
  // __LINE__ sits on the same line as the call, so both name one line.
  logf("started %d peers", 3); const int line = __LINE__;
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].message, "started 3 peers");
  EXPECT_EQ(rec.lines[0].file, "log_test.cpp");
  EXPECT_EQ(rec.lines[0].line, line);

  const std::string fmt = "no args %%";
  // A format held in a std::string still converts to FormatWithLoc, and with no arguments Sprintf
  // still turns %% into one %.
  logf(fmt); const int line2 = __LINE__;
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[1].message, "no args %");
  EXPECT_EQ(rec.lines[1].line, line2);

  // A helper that logs names its own line, not its caller's.
  LogFromHelper(logf, 1);
  EXPECT_EQ(rec.lines[2].message, "helper 1");
  // The helper's line lies above the test's first call, so the site recorded is where logf was
  // written, not the helper's caller.
  EXPECT_LT(rec.lines[2].line, line);
}

TEST(Logf, WithPrefixKeepsCallSite) {
  Recorder rec;
  const Logf control = WithPrefix(rec.logf(), "control: ");
  const Logf noise = WithPrefix(control, "noise: ");
  control("map %s", "received"); const int line1 = __LINE__;
  noise("handshake %d", 1); const int line2 = __LINE__;
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0].message, "control: map received");
  EXPECT_EQ(rec.lines[0].line, line1);
  // noise adds its prefix and passes the text to control, which adds its own in front, giving
  // "control: noise: ".
  EXPECT_EQ(rec.lines[1].message, "control: noise: handshake 1");
  EXPECT_EQ(rec.lines[1].line, line2);
  EXPECT_EQ(rec.lines[1].file, "log_test.cpp");
}

TEST(Logf, WriteAndDiscard) {
  Recorder rec;
  const Logf logf = WithPrefix(rec.logf(), "dns: ");
  logf.Write(SourceLocation{"x/y/z.cpp", 7}, "already formatted %d");
  ASSERT_EQ(rec.lines.size(), 1u);
  // Write skips formatting, so %d stays literal, and base_name reduces x/y/z.cpp to z.cpp.
  EXPECT_EQ(rec.lines[0].message, "dns: already formatted %d");
  EXPECT_EQ(rec.lines[0].file, "z.cpp");
  EXPECT_EQ(rec.lines[0].line, 7);

  const Logf discard;
  EXPECT_FALSE(discard);
  discard("dropped %d", 1);
  // Wrapping a discarding Logf gives a discarding Logf.
  EXPECT_FALSE(WithPrefix(discard, "p: "));

  const Logf copy = logf;  // copies share the sink
  copy("from copy");
  EXPECT_EQ(rec.lines.back().message, "dns: from copy");
}

}  // namespace
}  // namespace nyx
