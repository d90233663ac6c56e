/*
 * Runs the agent's Main end to end against a fake platform, with a TestEngine as the engine,
 * temporary files as its standard streams and a fatal hook that records the line and status
 * instead of ending the process. The output file is always read from its start, so the outputs of
 * successive Main calls in one test add up. The cases cover the service verbs and their outcome
 * lines, -setup winning over -service, a service object that cannot be created, and hosting the
 * program until the service manager stops it.
 */
#include "cmd/nyxarvpn/agent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "base/envknob.h"
#include "base/test_temp_dir.h"
#include "cmd/nyxarvpn/agent_inputs.h"
#include "cmd/nyxarvpn/test_engine.h"
#include "internal/logger/logger.h"
#include "platform/fake/platform.h"

namespace nyx::nyxarvpn {
namespace {

namespace fs = std::filesystem;

// Rewinds first, so each call returns everything written to the file so far, not just what came
// after the last read.
std::string ReadAll(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) s.append(buf, n);
  return s;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::UniqueTempDir("agent");
    // Puts the executable in the temp directory, so the agent's directory, and with it the log,
    // resolves to dir_.
    p_.system_info->executable_path = (dir_ / "nyxarvpn").string();
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    in_ = std::tmpfile();
    // Blanks both environment knobs so the runner's own environment cannot feed a control URL or
    // auth key into a run.
    envknob::SetForTest(kControlURLEnv, std::nullopt);
    envknob::SetForTest(kAuthKeyFileEnv, std::nullopt);
  }
  void TearDown() override {
    for (auto* f : {out_, err_, in_}) std::fclose(f);
    envknob::ForgetForTest(kControlURLEnv);
    envknob::ForgetForTest(kAuthKeyFileEnv);
    // The logger is closed before the directory goes, since its file lives there.
    logger::Close();
    fs::remove_all(dir_);
  }

  int Main(std::vector<std::string> args) {
    // Main takes the full argument list with the program name first, as main passes argv.
    args.insert(args.begin(), "nyxarvpn");
    platform::Platform view = p_.View();
    view.files = platform::Native().files;  // the run sequence's files are real, beside its log
    // new_engine hands out the same engine_ on each call, so a test can await and inspect it.
    MainDeps deps{.platform = view,
                  .new_engine = [this] { return std::static_pointer_cast<Engine>(engine_); },
                  .in = in_,
                  .out = out_,
                  .err = err_,
                  .log = {.fatal = [this](std::string_view line, int status) {
                    fatal_line_ = line;
                    fatal_status_ = status;
                  }}};
    return nyxarvpn::Main(args, deps);
  }

  fs::path dir_;
  platform::fake::FakePlatform p_;
  std::shared_ptr<TestEngine> engine_ = std::make_shared<TestEngine>();
  std::FILE *out_, *err_, *in_;
  std::string fatal_line_;
  // Stays -1 while fatal has not been called.
  int fatal_status_ = -1;
};

TEST_F(AgentTest, ServiceVerbPrintsOneOutcomeLineAndSetsTheStatus) {
  EXPECT_EQ(Main({"-service", "install"}), 0);
  // Fails because the first call already installed the service.
  EXPECT_EQ(Main({"-service=install"}), 1);
  EXPECT_EQ(Main({"--service", "bogus"}), 1);
  EXPECT_EQ(ReadAll(out_),
            "✅ Servis komutu başarılı: install\n"
            "❌ Servis komutu başarısız (install): Failed to install Nyxar VPN Agent: service NyxarVpnService "
            "already exists\n"
            "❌ Servis komutu başarısız (bogus): Failed to bogus Nyxar VPN Agent: Unknown action bogus\n");
  EXPECT_EQ(ReadAll(err_), "");

  auto def = p_.service_manager->Installed("NyxarVpnService");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->display_name, "Nyxar VPN Agent");
  EXPECT_EQ(def->description, "NyxarVPN güvenli ağ bağlantı servisi.");
  EXPECT_EQ(def->dependencies, std::vector<std::string>{"Tcpip"});
  EXPECT_EQ(def->executable, (dir_ / "nyxarvpn").string());
  EXPECT_TRUE(def->arguments.empty());
  EXPECT_EQ(def->start_type, platform::StartType::kAutomatic);
}

TEST_F(AgentTest, SetupWinsOverService) {
  // The wizard's install child fails, so it ends early, after stop, uninstall and install.
  p_.process_launcher->SetScript([](const platform::ProcessOptions& o) -> Result<platform::ProcessResult> {
    return platform::ProcessResult{.status = {.code = o.args[1] == "install" ? 1 : 0}};
  });
  // The status is 0 even though the wizard's install step failed.
  EXPECT_EQ(Main({"-service", "install", "-setup"}), 0);
  EXPECT_NE(ReadAll(out_).find("NyxarVPN Kurulum Sihirbazı"), std::string::npos);
  EXPECT_TRUE(p_.service_manager->Calls().empty());  // the wizard works through child processes only
  EXPECT_EQ(p_.process_launcher->Calls().size(), 3u);
}

TEST_F(AgentTest, ServiceObjectThatCannotBeCreatedIsFatal) {
  p_.service_manager->SetError("new", Error::New("bad definition"));
  EXPECT_EQ(Main({"-service", "install"}), 1);
  EXPECT_EQ(fatal_line_, "Servis oluşturulamadı: bad definition");
  EXPECT_EQ(fatal_status_, 1);
  EXPECT_EQ(ReadAll(out_), "");
}

TEST_F(AgentTest, ServiceHostRunsTheProgramUntilStoppedAndEndsWithStatus0) {
  // Without -service, Main hosts the program and blocks until the service manager is asked to
  // stop, so it runs on its own thread; AwaitRun ensures the engine reached Run before the stop is
  // requested.
  auto main = std::async(std::launch::async, [this] { return Main({"-dev=false"}); });
  ASSERT_TRUE(engine_->AwaitRun());
  p_.service_manager->RequestStop();
  EXPECT_EQ(main.get(), 0);
  EXPECT_GE(engine_->Stops(), 1);
  EXPECT_EQ(p_.service_manager->Calls(), (std::vector<std::string>{"new NyxarVpnService", "run NyxarVpnService"}));

  // A failing Run is logged; the status stays 0.
  p_.service_manager->SetError("run", Error::New("cannot register"));
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(fatal_status_, -1);
}

}  // namespace
}  // namespace nyx::nyxarvpn
