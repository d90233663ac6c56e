/*
 * Drives Program directly against fake files and system info, with a TestEngine and a fatal hook
 * that records instead of exiting; only the log is a real file in the temp directory. Each test
 * starts a Program, waits for the engine's Run or for a log line, then stops and finishes it,
 * checking what reached the engine, what was logged and how many engines were made. The cases
 * cover the values handed to Run, unusable inputs, a failing Run, a stop during Run, a stop while
 * the engine is being made, and a log that cannot be set up.
 */
#include "cmd/nyxarvpn/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/envknob.h"
#include "base/test_temp_dir.h"
#include "cmd/nyxarvpn/agent_inputs.h"
#include "cmd/nyxarvpn/test_engine.h"
#include "platform/fake/platform.h"

namespace nyx::nyxarvpn {
namespace {

namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::UniqueTempDir("program");
    // Puts the agent's directory, and so every file name below, in dir_.
    fakes_.system_info->executable_path = (dir_ / "nyxarvpn").string();
    envknob::SetForTest(kControlURLEnv, std::nullopt);
    envknob::SetForTest(kAuthKeyFileEnv, std::nullopt);
  }
  void TearDown() override {
    envknob::ForgetForTest(kControlURLEnv);
    envknob::ForgetForTest(kAuthKeyFileEnv);
    logger::Close();
    fs::remove_all(dir_);
  }

  ProgramDeps Deps() {
    return ProgramDeps{.platform = fakes_.View(),
                       .new_engine =
                           [this] {
                             // Counted so tests can check that a failure before this point makes
                             // no engine.
                             ++engines_made_;
                             // Reads engine_ at call time, so a test that replaces it per case
                             // hands out the new one.
                             return engine_;
                           },
                       .log = {.fatal = [this](std::string_view line, int status) {
                         // Locked because fatal runs on the run thread while the test reads these
                         // fields.
                         std::lock_guard lock(mu_);
                         fatal_line_ = line;
                         exit_status_ = status;
                       }}};
  }
  // The configuration and the inputs are in memory; the log is a real file.
  void WriteFile(const std::string& name, const std::string& content, unsigned mode = 0644) {
    // The mode matters for the auth key: 0600 is accepted, while 0644 is refused in the
    // idle-inputs test.
    fakes_.files->Put((dir_ / name).string(), content, mode);
  }
  void RemoveFile(const std::string& name) { fakes_.files->Remove((dir_ / name).string()); }
  std::string Log() {
    std::ifstream in(dir_ / "nyxarvpn.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool LogHas(const std::string& s) { return Log().find(s) != std::string::npos; }

  fs::path dir_;
  platform::fake::FakePlatform fakes_;
  std::shared_ptr<TestEngine> engine_ = std::make_shared<TestEngine>();
  std::atomic<int> engines_made_{0};
  std::mutex mu_;
  std::string fatal_line_;
  std::atomic<int> exit_status_{-1};
};

TEST_F(ProgramTest, RunSequenceHandsTheConfigurationAndInputsToTheEngine) {
  struct Case {
    std::string config;
    Result<std::string> os_hostname;
    std::string want_hostname, want_route;
  } cases[] = {
      // The route goes to the engine whatever router_enabled says.
      {R"({"hostname": "", "router_enabled": false, "route_cidr": "10.1.0.0/16"})", std::string("fake-host"),
       "fake-host", "10.1.0.0/16"},
      {R"({"hostname": "desk-1"})", std::string("fake-host"), "desk-1", ""},
      {"", Error::New("no host name"), "", ""},  // no file: the defaults
  };
  const std::string secret = "nyxkey-auth-s3cr3t";
  // Both files end in a newline, which must not reach the engine's control URL or auth key.
  WriteFile("nyxar_control_url", "https://ctl.example.test/\n");
  WriteFile("nyxar_authkey", secret + "\n", 0600);
  for (const auto& tc : cases) {
    RemoveFile("nyxar_config.json");
    if (!tc.config.empty()) WriteFile("nyxar_config.json", tc.config);
    // With no host name configured, a failing lookup yields an empty host name.
    fakes_.system_info->hostname = tc.os_hostname;
    // A fresh engine per case, so its Stops count starts from zero.
    engine_ = std::make_shared<TestEngine>();
    Program p(Deps());
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(engine_->AwaitRun()) << tc.config;
    EXPECT_EQ(engine_->LastRunParams(), (Engine::RunParams{.data_dir = dir_.string(),
                                                           .auth_key = secret,
                                                           .control_url = "https://ctl.example.test/",
                                                           .route = tc.want_route,
                                                           .hostname = tc.want_hostname}))
        << tc.config;
    ASSERT_FALSE(p.Stop());
    EXPECT_TRUE(p.Finish(10 * kSecond));
    EXPECT_EQ(engine_->Stops(), 2);  // by Stop, then again (harmlessly) by Finish
  }
  EXPECT_TRUE(LogHas("[INFO] 🚀 NyxarVPN Servisi Başlatılıyor..."));
  EXPECT_TRUE(LogHas("[INFO] 🛑 Servis durdurma sinyali alındı..."));
  // The key must never reach the log.
  EXPECT_FALSE(LogHas(secret));
  EXPECT_EQ(exit_status_, -1);
}

TEST_F(ProgramTest, InputsThatCannotBeUsedLeaveTheAgentUpAndIdle) {
  const std::string secret = "nyxkey-auth-s3cr3t";
  struct Case {
    std::string file, content;
    unsigned mode;
    std::string want_line;
  } cases[] = {
      {"nyxar_config.json", "{not json", 0644,
       "[ERROR] Config yüklenemedi: config dosyası bozuk (JSON hatası): "},
      {"nyxar_authkey", secret, 0644,
       "[ERROR] Motor ayarları okunamadı: yetkilendirme anahtarı dosyası " + (dir_ / "nyxar_authkey").string() +
           " başka kullanıcılar tarafından okunabiliyor, anahtar kullanılmadı. Düzeltmek için: chmod 600 " +
           (dir_ / "nyxar_authkey").string()},
      {"nyxar_control_url", "gopher://x", 0644, "[ERROR] Motor ayarları okunamadı: geçersiz kontrol sunucusu adresi"},
  };
  for (const auto& tc : cases) {
    // Only the one unusable file is present in each case; the others are absent.
    for (const char* f : {"nyxar_config.json", "nyxar_authkey", "nyxar_control_url"}) RemoveFile(f);
    WriteFile(tc.file, tc.content, tc.mode);
    // Closing the logger and deleting its file gives each case a fresh log to search.
    logger::Close();
    fs::remove(dir_ / "nyxarvpn.log");
    Program p(Deps());
    ASSERT_FALSE(p.Start());
    // The run sequence ends by itself; the agent stays up until it is stopped.
    for (int i = 0; i < 1000 && !LogHas("[ERROR]"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(Log().find(tc.want_line), std::string::npos) << Log();
    EXPECT_FALSE(LogHas(secret));
    ASSERT_FALSE(p.Stop());
    EXPECT_TRUE(p.Finish(10 * kSecond));
  }
  // Every case fails before new_engine is called.
  EXPECT_EQ(engines_made_, 0);
}

TEST_F(ProgramTest, EngineFailureIsLoggedAndTheAgentStaysIdle) {
  // Run returns its failure at once instead of blocking until stopped.
  engine_->HoldRunUntilStopped(false);
  engine_->FailRun(Error::New("TUN cihazı hatası: boom"));
  Program p(Deps());
  ASSERT_FALSE(p.Start());
  ASSERT_TRUE(engine_->AwaitRun());
  for (int i = 0; i < 1000 && !LogHas("Motor Hatası"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(LogHas("[ERROR] 🔥 VPN Motor Hatası: TUN cihazı hatası: boom"));
  ASSERT_FALSE(p.Stop());
  EXPECT_TRUE(p.Finish(10 * kSecond));
}

TEST_F(ProgramTest, StopWhileTheEngineIsStartingEndsTheRunSequence) {
  // Run is held until the engine is stopped: a bootstrap still in progress.
  Program p(Deps());
  ASSERT_FALSE(p.Start());
  ASSERT_TRUE(engine_->AwaitRun());
  // Stop runs on another thread and must return while Run is still blocked, which holds because
  // the engine is stopped outside engine_mu_.
  auto stopper = std::async(std::launch::async, [&] { return p.Stop(); });
  EXPECT_FALSE(stopper.get());
  EXPECT_TRUE(p.Finish(10 * kSecond));
  EXPECT_GE(engine_->Stops(), 1);
}

TEST_F(ProgramTest, StopBeforeTheEngineExistsStillStopsItAndSkipsItsRun) {
  std::promise<void> stopped;
  std::shared_future<void> stopped_f = stopped.get_future().share();
  std::promise<void> making;
  ProgramDeps deps = Deps();
  // Signals that it has been entered, then blocks until the test has called Stop.
  deps.new_engine = [&] {
    making.set_value();
    stopped_f.wait();  // Stop arrives while the wrapper is being made
    return std::static_pointer_cast<Engine>(engine_);
  };
  Program p(std::move(deps));
  ASSERT_FALSE(p.Start());
  making.get_future().wait();
  ASSERT_FALSE(p.Stop());
  stopped.set_value();
  EXPECT_TRUE(p.Finish(10 * kSecond));
  // The run sequence saw stopping_ after making the engine, so it stopped the engine without
  // running it.
  EXPECT_FALSE(engine_->Ran());
  EXPECT_GE(engine_->Stops(), 1);
}

TEST_F(ProgramTest, LogThatCannotBeSetUpEndsTheProcessWithStatus1) {
  ProgramDeps deps = Deps();
  // Replaces the log setup with one that fails.
  deps.log.setup = [](std::string_view, bool) { return Error::New("log dizini oluşturulamadı: denied"); };
  Program p(std::move(deps));
  ASSERT_FALSE(p.Start());
  // Finish succeeds because the run sequence ended right after the fatal call.
  EXPECT_TRUE(p.Finish(10 * kSecond));
  std::lock_guard lock(mu_);
  EXPECT_EQ(fatal_line_, "Loglama başlatılamadı: log dizini oluşturulamadı: denied");
  EXPECT_EQ(exit_status_, 1);
  // Nothing past the log setup ran.
  EXPECT_EQ(engines_made_, 0);
}

}  // namespace
}  // namespace nyx::nyxarvpn
