/*
 * Tests the log module end to end against a fresh directory per test: Setup's directory creation,
 * line format and error wrapping, size-based rotation, developer-mode copying to standard output,
 * and line atomicity across threads. Because the standard logger is process-wide, TearDown calls
 * Close before removing the directory, so later lines go back to standard error. FormatHeader is
 * checked directly with fixed times.
 */
#include "internal/logger/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_temp_dir.h"

namespace nyx::logger {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::UniqueTempDir("logger");
  }
  void TearDown() override {
    logger::Close();
    fs::remove_all(dir_);
  }

  std::string ReadLog() const {
    std::ifstream in(dir_ / "nyxarvpn.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void WriteFile(const fs::path& p, size_t size, char fill) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, fill);
  }

  fs::path dir_;
};

TEST_F(LoggerTest, SetupCreatesMissingDirectoriesAndWritesLineFormat) {
  const fs::path nested = dir_ / "a" / "b";
  // dir_ points at the nested path during the test so ReadLog finds the file there. It is restored
  // at the end so TearDown removes the whole tree.
  const auto saved = dir_;
  dir_ = nested;
  ASSERT_FALSE(logger::Setup(nested.string(), false));
#ifndef _WIN32  // Windows has no permission bits
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms(0755));
#endif

  // The %v in Error's format renders the error's text, as "boom" in the expected lines shows.
  Info("bağlandı %d eş", 3);
  Error("başarısız: %v", nyx::Error::New("boom"));
  // The same lines through the log functions handed to the agent's parts.
  InfoLogf()("bağlandı %d eş", 3);
  ErrorLogf()("başarısız: %v", nyx::Error::New("boom"));
  const std::string log = ReadLog();
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger\.cpp:(\d+): \[INFO\] bağlandı 3 eş\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger\.cpp:(\d+): \[ERROR\] başarısız: boom\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger\.cpp:(\d+): \[INFO\] bağlandı 3 eş\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger\.cpp:(\d+): \[ERROR\] başarısız: boom\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, line)) << log;
  // Two fixed call sites inside the log module, one per level.
  EXPECT_NE(m[1].str(), m[2].str());
  // The Logf variants ignore the caller's site and reach the same InfoLine and ErrorLine, so their
  // recorded line numbers equal those of the direct calls.
  EXPECT_EQ(m[3].str(), m[1].str());
  EXPECT_EQ(m[4].str(), m[2].str());
  dir_ = saved;
}

TEST_F(LoggerTest, StdRecordsCallersFileAndLineAndAddsNewlineOnce) {
  ASSERT_FALSE(logger::Setup(dir_.string(), false));
  // __LINE__ + 1 is the line of the Std() call below. Unlike Info, Std records the caller's own
  // file and line.
  const int line = __LINE__ + 1;
  Std()("engine line %s", "x");
  Std()("already terminated\n");
  const std::string log = ReadLog();
  EXPECT_NE(log.find(" logger_test.cpp:" + std::to_string(line) + ": engine line x\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": already terminated\n"), std::string::npos);
  // A newline is appended only when the message lacks one, so the already terminated message does
  // not gain a blank line.
  EXPECT_EQ(log.find("terminated\n\n"), std::string::npos);
}

TEST_F(LoggerTest, RotatesOnlyWhenLargerThanMaxLogSize) {
  struct Case {
    size_t size;
    bool rotated;
  };
  // Boundary cases: a file of exactly MaxLogSize is appended to. One byte more and the file is
  // renamed to .bak, replacing the older backup, and a new log is started.
  for (const Case c : {Case{static_cast<size_t>(MaxLogSize), false},
                       Case{static_cast<size_t>(MaxLogSize) + 1, true}}) {
    // Close comes first so the previous iteration's open file does not block removal. Each case
    // then starts from an empty directory.
    logger::Close();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteFile(dir_ / "nyxarvpn.log", c.size, 'x');
    WriteFile(dir_ / "nyxarvpn.log.bak", 10, 'o');  // an older generation that rotation replaces
    ASSERT_FALSE(logger::Setup(dir_.string(), false));
    Info("after start");
    SCOPED_TRACE(c.size);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir_ / "nyxarvpn.log.bak"), c.size);
      const std::string log = ReadLog();
      EXPECT_EQ(log.find('x'), std::string::npos);
      EXPECT_NE(log.find("[INFO] after start"), std::string::npos);
    } else {
      EXPECT_EQ(fs::file_size(dir_ / "nyxarvpn.log.bak"), 10u);
      EXPECT_GT(fs::file_size(dir_ / "nyxarvpn.log"), c.size);  // appended to
    }
  }
}

TEST_F(LoggerTest, DeveloperModeWarnsFirstThenCopiesEveryLineToStdout) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(logger::Setup(dir_.string(), true));
  Info("ilk satır");
  Std()("engine %d", 7);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.rfind("⚠️  Geliştirici Modu Aktif: Loglar ekrana basılıyor.\n", 0), 0u) << out;
  EXPECT_NE(out.find("[INFO] ilk satır\n"), std::string::npos);
  EXPECT_NE(out.find("engine 7\n"), std::string::npos);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("[INFO] ilk satır\n"), std::string::npos);
  EXPECT_EQ(log.find("Geliştirici Modu"), std::string::npos);  // the warning is console-only
  ASSERT_FALSE(logger::Setup(dir_.string(), false));                   // stop the tee for later tests
}

TEST_F(LoggerTest, SetupErrorsWrapTheCause) {
  fs::create_directories(dir_);
  WriteFile(dir_ / "file", 1, 'x');
  // The log directory lies under a regular file: it cannot be created.
  nyx::Error err = logger::Setup((dir_ / "file" / "sub").string(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("log dizini oluşturulamadı: ", 0), 0u) << err.Text();
  // The creation failure is wrapped, so its cause is reachable through Unwrap.
  EXPECT_TRUE(err.Unwrap());
  // The log path is a directory: the file cannot be opened.
  fs::create_directories(dir_ / "d" / "nyxarvpn.log");
  err = logger::Setup((dir_ / "d").string(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("log dosyası açılamadı: ", 0), 0u) << err.Text();
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  ASSERT_FALSE(logger::Setup(dir_.string(), false));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Info("thread %d line %d %s", t, i, std::string(100, 'z'));
      });
    }
  }
  std::istringstream in(ReadLog());
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger\.cpp:\d+: \[INFO\] thread \d line \d+ z{100})");
  int count = 0;
  // Each line must match in full, so a line spliced with another thread's text would fail. The
  // count shows that no line was lost or split.
  for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerHeader, FlagsSelectFields) {
  // Only the base name of this path is printed in the header.
  const auto loc = SourceLocation{"/src/internal/logger/logger.cpp", 42};
  EXPECT_EQ(FormatHeader(kFlagDate | kFlagTime | kFlagShortFile, 2026, 1, 2, 3, 4, 5, loc),
            "2026/01/02 03:04:05 logger.cpp:42: ");
  // The year is zero-padded to four digits and every other field to two, so 987 becomes 0987.
  // Without kFlagShortFile, no file position is written.
  EXPECT_EQ(FormatHeader(kStdFlags, 987, 12, 31, 23, 59, 59, loc), "0987/12/31 23:59:59 ");
}

}  // namespace
}  // namespace nyx::logger
