/*
 * Tests the configuration round trip against a fresh temporary directory per test, using the
 * native file interface. The cases cover a missing file, keys read over the defaults, malformed
 * and oversized files that must fail with a wrapped error under a fixed prefix, the exact saved
 * bytes and permissions, a failed save that leaves no temporary behind, and the default path next
 * to the executable.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.h"
#include "platform/platform.h"

namespace nyx::config {
namespace {

namespace fs = std::filesystem;
using models::Config;

// Each test gets its own unique directory, removed in TearDown, so FilesInDir counts only what the
// code under test created.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::UniqueTempDir("config");
    path_ = (dir_ / kConfigFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw bytes with no newline translation, so invalid UTF-8 and exact sizes reach LoadFrom
  // unchanged.
  void Write(std::string_view bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t FilesInDir() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
  std::string path_;
  platform::Files& files_ = *platform::Native().files;
};

TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  auto cfg = LoadFrom(files_, path_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The fields in order are version, hostname, router_enabled and route_cidr, matching the order
  // in the saved JSON. The defaults are version "2.0.0" with the rest empty or false.
  EXPECT_EQ(*cfg, (Config{"2.0.0", "", false, ""}));
  // Loading never writes: a missing file stays missing.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigFile, LoadsPresentKeysOverDefaults) {
  struct Case {
    const char* name;
    const char* file;
    Config want;
  };
  // As these cases show, key matching ignores case, so "HostName" and "hostname" name the same
  // field and the later key wins. A null value, or a top-level null, keeps the default. Unknown
  // keys are skipped however deeply nested. An invalid byte inside a string is replaced rather
  // than rejected.
  const Case cases[] = {
      {"route only", R"({"route_cidr": "10.0.0.0/8"})", {"2.0.0", "", false, "10.0.0.0/8"}},
      {"capital keys", R"({"HOSTNAME": "ofis-pc", "Router_Enabled": true})", {"2.0.0", "ofis-pc", true, ""}},
      {"later key for the same field wins", R"({"hostname": "first", "HostName": "folded"})", {"2.0.0", "folded", false, ""}},
      {"old version kept as read", R"({"version": "1.0", "hostname": "a"})", {"1.0", "a", false, ""}},
      {"null leaves default", R"({"version": null, "hostname": null, "router_enabled": null})", {"2.0.0", "", false, ""}},
      {"extra keys ignored", R"({"extra": {"deep": [1, 2, {"x": null}]}, "hostname": "h"})", {"2.0.0", "h", false, ""}},
      {"top-level null", "null", {"2.0.0", "", false, ""}},
      {"invalid UTF-8 replaced", "{\"hostname\": \"a\xff" "b\"}", {"2.0.0", "a\xEF\xBF\xBD" "b", false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same file. std::ofstream truncates by default, so no bytes carry over
    // from a longer earlier case.
    Write(c.file);
    auto cfg = LoadFrom(files_, path_);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(*cfg, c.want);
  }
}

TEST_F(ConfigFile, HostileFilesGiveErrorsNeverCrashes) {
  struct Case {
    const char* name;
    std::string file;
    const char* prefix;
  };
  // A million open brackets. The test requires an error result here, with no crash from the
  // nesting depth.
  const std::string deep = "{\"x\": " + std::string(1000000, '[') + "}";
  // All cases but the last fail in Parse, and type mismatches such as a number for hostname are
  // errors, unlike null. The 100 MB value exceeds kMaxConfigFileBytes and fails at the read, hence
  // the other prefix.
  const Case cases[] = {
      {"empty", "", "config dosyası bozuk (JSON hatası): "},
      {"truncated", R"({"hostname": "ab)", "config dosyası bozuk (JSON hatası): "},
      {"not an object", "[1, 2]", "config dosyası bozuk (JSON hatası): "},
      {"number for hostname", R"({"hostname": 5})", "config dosyası bozuk (JSON hatası): "},
      {"string for router_enabled", R"({"router_enabled": "yes"})", "config dosyası bozuk (JSON hatası): "},
      {"trailing garbage", R"({"hostname": "a"} x)", "config dosyası bozuk (JSON hatası): "},
      {"deep nesting", deep, "config dosyası bozuk (JSON hatası): "},
      {"100 MB", "{\"hostname\": \"" + std::string(100 << 20, 'a') + "\"}", "config dosyası okunamadı: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.file);
    auto cfg = LoadFrom(files_, path_);
    ASSERT_FALSE(cfg.ok());
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(cfg.error().Text().rfind(c.prefix, 0), 0u) << cfg.error().Text();
    EXPECT_TRUE(cfg.error().Unwrap()) << "the cause is wrapped";
  }
}

// A path that exists but is a directory is not "not exist", so LoadFrom returns the wrapped read
// error instead of the defaults.
TEST_F(ConfigFile, UnreadableFileIsAReadError) {
  fs::create_directories(path_);  // a directory where the file should be
  auto cfg = LoadFrom(files_, path_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text().rfind("config dosyası okunamadı: ", 0), 0u) << cfg.error().Text();
}

TEST_F(ConfigFile, SaveWritesExactBytesInFieldOrder) {
  // Starts from an old file with an unknown key. That key is not kept on save, because only the
  // record's fields are written.
  Write(R"({"version": "1.0", "hostname": "eski", "extra": 1})");
  auto loaded = LoadFrom(files_, path_);
  ASSERT_TRUE(loaded.ok());
  Config cfg = *loaded;
  cfg.HostName = "ev<&>";
  cfg.RouterEnabled = true;
  cfg.RouteCidr = "192.168.1.0/24";
  ASSERT_FALSE(SaveTo(files_, path_, cfg));
  EXPECT_EQ(cfg.Version, "2.0.0");
  EXPECT_EQ(Read(),
            "{\n"
            "  \"version\": \"2.0.0\",\n"
            "  \"hostname\": \"ev\\u003c\\u0026\\u003e\",\n"
            "  \"router_enabled\": true,\n"
            "  \"route_cidr\": \"192.168.1.0/24\"\n"
            "}");
#ifdef _WIN32
  // Windows keeps no mode bits: the file is writable, its directory's access list applies.
  EXPECT_NE(fs::status(path_).permissions() & fs::perms::owner_write, fs::perms::none);
#else
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms(0644));
#endif
  EXPECT_EQ(FilesInDir(), 1u) << "no temporary file is left behind";

  // Reading back gives the record as saved, including the stamped version.
  auto again = LoadFrom(files_, path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, cfg);

  // Any incoming version, here "x", is overwritten. Empty and false fields are still written out,
  // not omitted.
  Config empty{"x", "", false, ""};
  ASSERT_FALSE(SaveTo(files_, path_, empty));
  EXPECT_EQ(Read(),
            "{\n  \"version\": \"2.0.0\",\n  \"hostname\": \"\",\n  \"router_enabled\": false,\n"
            "  \"route_cidr\": \"\"\n}");
}

TEST_F(ConfigFile, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  Config cfg;
  cfg.HostName = "yeni";
  // The target is a directory: the rename over it fails after the temporary was written.
  fs::create_directories(path_);
  Error err = SaveTo(files_, path_, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("config dosyası yazılamadı: ", 0), 0u) << err.Text();
  EXPECT_TRUE(fs::is_directory(path_));
  // Only the directory standing at the target path remains: the temporary written before the
  // failed replace was removed.
  EXPECT_EQ(FilesInDir(), 1u);

  // With the parent directory missing, the temporary itself cannot be written, and the same prefix
  // is returned.
  err = SaveTo(files_, (dir_ / "missing" / "nyxar_config.json").string(), cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("config dosyası yazılamadı: ", 0), 0u) << err.Text();
}

TEST(ConfigPath, IsNextToTheExecutable) {
  const platform::SystemInfo& system = *platform::Native().system_info;
  auto exe = system.ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(GetConfigPath(system), (fs::path(*exe).parent_path() / "nyxar_config.json").string());
}

}  // namespace
}  // namespace nyx::config
