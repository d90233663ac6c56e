/*
 * Tests the native Files and SystemInfo against real files in a fresh directory per test. The
 * tests check error kinds and texts, that the size limit is inclusive, truncation and permission
 * bits under a fixed umask, and atomic replacement. They also check which file modes
 * ReadPrivateFile refuses.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.h"
#include "platform/platform.h"

namespace nyx::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, removed with all its contents after the test.
    dir_ = testing::UniqueTempDir("files");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
  Files& files_ = *Native().files;
};

TEST_F(FilesTest, ReadFileReportsMissingFileByKindAndRefusesOversizedFiles) {
  auto missing = files_.ReadFile(Path("none"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + Path("none") + ": no such file or directory");

  // 101 bytes against a limit of 100, then against a limit of 101: the limit is inclusive.
  std::ofstream(Path("big")) << std::string(101, 'x');
  auto big = files_.ReadFile(Path("big"), 100);
  ASSERT_FALSE(big.ok());
  EXPECT_FALSE(Is(big.error(), kErrNotExist));
  EXPECT_EQ(*files_.ReadFile(Path("big"), 101), std::string(101, 'x'));

  // Reading the directory itself must fail with a text naming the cause.
  auto dir = files_.ReadFile(dir_.string(), 100);
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().Text().find("is a directory"), std::string::npos) << dir.error().Text();
}

TEST_F(FilesTest, WriteFileSyncedTruncatesAndSetsPermissionBits) {
  // A umask of 022 removes no bit of 0644, so the later mode check sees exactly 0644.
  const mode_t old = ::umask(022);
  ASSERT_FALSE(files_.WriteFileSynced(Path("f"), "a longer first content", 0644));
  // A shorter second write must leave no tail of the first content.
  ASSERT_FALSE(files_.WriteFileSynced(Path("f"), "short", 0644));
  ::umask(old);
  EXPECT_EQ(*files_.ReadFile(Path("f"), 1000), "short");
  EXPECT_EQ(fs::status(Path("f")).permissions() & fs::perms::all, fs::perms(0644));

  // A missing parent directory makes the write fail when it opens the file.
  Error err = files_.WriteFileSynced(Path("no/such/dir/f"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("open ", 0), 0u);
}

TEST_F(FilesTest, ReplaceFileReplacesAnExistingTarget) {
  ASSERT_FALSE(files_.WriteFileSynced(Path("new"), "new", 0644));
  ASSERT_FALSE(files_.WriteFileSynced(Path("old"), "old", 0644));
  ASSERT_FALSE(files_.ReplaceFile(Path("new"), Path("old")));
  EXPECT_EQ(*files_.ReadFile(Path("old"), 10), "new");
  EXPECT_FALSE(fs::exists(Path("new")));
  // A missing source is an error.
  EXPECT_TRUE(files_.ReplaceFile(Path("gone"), Path("old")));
}

TEST(Executable, PathIsAbsoluteAndExists) {
  auto p = Native().system_info->ExecutablePath();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(fs::path(*p).is_absolute());
  EXPECT_TRUE(fs::exists(*p));
}

TEST_F(FilesTest, ReadPrivateFileRefusesFilesOthersCanRead) {
  struct Case {
    unsigned mode;
    bool refused;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const auto& tc : cases) {
    // Rewritten for each case; chmod then sets the exact mode without the umask.
    ASSERT_FALSE(files_.WriteFileSynced(Path("secret"), "s3cret", 0600));
    ASSERT_EQ(::chmod(Path("secret").c_str(), tc.mode), 0);
    auto got = files_.ReadPrivateFile(Path("secret"), 100);
    if (tc.refused) {
      ASSERT_FALSE(got.ok()) << std::oct << tc.mode;
      EXPECT_TRUE(Is(got.error(), kErrFileExposed));
      EXPECT_EQ(got.error().Text(), Path("secret") + " can be read by other users");
    } else {
      ASSERT_TRUE(got.ok()) << std::oct << tc.mode << ": " << got.error().Text();
      EXPECT_EQ(*got, "s3cret");
    }
  }
  // A missing file still reports kErrNotExist, not an exposure.
  auto missing = files_.ReadPrivateFile(Path("none"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

}  // namespace
}  // namespace nyx::platform
