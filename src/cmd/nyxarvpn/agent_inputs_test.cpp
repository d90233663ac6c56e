/*
 * Tests how the agent's inputs are found and checked: the source order for the control URL, which
 * texts ParseControlURL accepts, and the key file's privacy, format and absence rules. Every key
 * error is also checked not to contain the secret. Files live in a fake store under a per-test
 * directory. Both environment variables are forced unset in SetUp and released in TearDown.
 */
#include "cmd/nyxarvpn/agent_inputs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/envknob.h"
#include "base/test_temp_dir.h"
#include "platform/fake/files.h"

namespace nyx::nyxarvpn {
namespace {

namespace fs = std::filesystem;

class AgentInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::UniqueTempDir("inputs");
    // Setting nullopt hides any value from the real environment, so each test starts with neither
    // variable set.
    envknob::SetForTest(kControlURLEnv, std::nullopt);
    envknob::SetForTest(kAuthKeyFileEnv, std::nullopt);
  }
  void TearDown() override {
    envknob::ForgetForTest(kControlURLEnv);
    envknob::ForgetForTest(kAuthKeyFileEnv);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& content, unsigned mode) {
    const std::string path = (dir_ / name).string();
    // The mode goes to the fake with the content, so the loader's owner-only check sees it.
    files_.Put(path, content, mode);
    return path;
  }
  fs::path dir_;
  platform::fake::FakeFiles files_;
};

TEST_F(AgentInputsTest, ControlURLComesFromTheEnvironmentThenTheFileThenTheDefault) {
  auto none = LoadAgentInputs(files_, dir_.string());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->control_url, kDefaultControlURL);
  EXPECT_EQ(none->auth_key, "");

  // The spaces and CRLF around the URL are trimmed, while its port and path are kept.
  Write(std::string(kControlURLFileName), "  https://ctl.example.test:8443/base \r\n", 0644);
  EXPECT_EQ(LoadAgentInputs(files_, dir_.string())->control_url, "https://ctl.example.test:8443/base");

  // The environment wins even though the file is still present.
  envknob::SetForTest(kControlURLEnv, "http://127.0.0.1:9000");
  EXPECT_EQ(LoadAgentInputs(files_, dir_.string())->control_url, "http://127.0.0.1:9000");
}

TEST(ParseControlURL, AcceptsOnlyPlainHTTPURLsWithAHost) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"https://control.nyxarvpn.net", true}, {"http://10.0.0.1:8080/x?y=1", true},
      {"ftp://host", false},                  {"https://", false},
      {"https:///path", false},               {"https://host name", false},
      {"https://host\x01", false},            {"https://h\xc3\xb6st", false},
      {"control.example", false},             {"https://" + std::string(2100, 'a'), false},
  };
  for (const auto& tc : cases) {
    auto r = ParseControlURL(tc.text, "test");
    EXPECT_EQ(r.ok(), tc.ok) << tc.text;
  }
}

// A valid key in a 0600 file loads with its newline trimmed. Each bad case below must then fail
// with its own message.
TEST_F(AgentInputsTest, AuthKeyFileMustBePrivateAndNeverLeaksIntoErrors) {
  const std::string secret = "nyxkey-auth-0123456789abcdef";
  const std::string path = Write(std::string(kAuthKeyFileName), secret + "\n", 0600);
  auto ok = LoadAgentInputs(files_, dir_.string());
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->auth_key, secret);

  struct Case {
    std::string content;
    unsigned mode;
    std::string want;  // part of the error
  } cases[] = {
      {secret, 0644, "chmod 600 " + path},
      {secret, 0640, path + " başka kullanıcılar tarafından okunabiliyor"},
      {"two words " + secret, 0600, path + " geçersiz"},
  };
  // Each case overwrites the same default file: 0644 and 0640 let others read it, and a key with
  // spaces fails the printable check.
  for (const auto& tc : cases) {
    Write(std::string(kAuthKeyFileName), tc.content, tc.mode);
    auto r = LoadAgentInputs(files_, dir_.string());
    ASSERT_FALSE(r.ok()) << tc.content;
    EXPECT_NE(r.error().Text().find(tc.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
  }

  // A key file named in the environment must exist; the default one may be absent.
  files_.Remove(path);
  // The environment now names a file that does not exist, which is an error even though the
  // default key file is also absent.
  envknob::SetForTest(kAuthKeyFileEnv, (dir_ / "elsewhere").string());
  auto missing = LoadAgentInputs(files_, dir_.string());
  ASSERT_FALSE(missing.ok());
  // The platform's not-found text reaches the message through %w.
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos);
  // An owner-read-only 0400 file passes the privacy check.
  Write("elsewhere", secret, 0400);
  EXPECT_EQ(LoadAgentInputs(files_, dir_.string())->auth_key, secret);
}

}  // namespace
}  // namespace nyx::nyxarvpn
