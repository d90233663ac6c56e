// The real executable, driven as a child process: flags, service verbs against the supervisor
// under a test root, foreground runs stopped by signals, and the setup wizard end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/fmt.h"
#include "internal/config/config.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/system.h"

namespace nyx::nyxarvpn {
namespace {

namespace fs = std::filesystem;

// The usage text that follows "Usage of <exe>": the flags in name order, each with its help line.
// Tests prepend the error message and the executable path.
const std::string kUsageTail =
    ":\n"
    "  -dev\n"
    "    \tGeliştirici modu (Logları ekrana basar)\n"
    "  -service string\n"
    "    \tServis komutları: install, uninstall, start, stop\n"
    "  -setup\n"
    "    \tKurulum sihirbazını başlatır\n";

// Returns the whole file, or an empty string when the file cannot be opened, so the polling
// helpers can read a log or status file before it exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh directory with its own copy of the executable and a private services
// root. TearDown kills any agent still running before removing the directory.
class AgentProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Supervised agents are started by a child that exits at once: they come to us, so that
    // TearDown can end them.
    ASSERT_FALSE(platform::Native().process_launcher->AdoptOrphans());
  }

  void SetUp() override {
    // The pid and the test name keep apart the directories of concurrent test processes and of
    // separate tests.
    dir_ = fs::temp_directory_path() /
           Sprintf("nyx_agent_%d_%s", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run with the same pid and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // Each test has its own copy: configuration and log live beside the executable.
    exe_ = (dir_ / "bin" / "nyxarvpn").string();
    // NYX_AGENT_EXE names the built executable under test. Copying it lets each test's
    // configuration and log files sit beside it.
    fs::copy_file(NYX_AGENT_EXE, exe_);
    root_ = (dir_ / "services").string();
  }
  void TearDown() override {
    // Ends any agent still running, including supervised ones adopted in SetUpTestSuite, so a
    // failed test leaves nothing behind.
    platform::Native().process_launcher->KillChildren();
    fs::remove_all(dir_);
  }

  platform::ProcessOptions Options(std::vector<std::string> args, std::string input = "") {
    platform::ProcessOptions o;
    o.path = exe_;
    o.args = std::move(args);
    // Points the service verbs at this test's root instead of the system's services.
    o.env_set = {"NYXAR_SERVICES_ROOT=" + root_};
    // Unsetting these keeps the runner's environment from changing the agent's URL, key file or
    // start mode.
    o.env_unset = {"NYXAR_CONTROL_URL", "NYXAR_AUTHKEY_FILE", "NYXAR_SUPERVISED_SERVICE"};
    // Standard output and standard error are captured separately, so tests can check each stream.
    o.output = platform::OutputMode::kSeparate;
    o.stdin_data = std::move(input);
    return o;
  }
  // Runs the agent to its end (30 s at most).
  platform::ProcessResult Agent(std::vector<std::string> args, std::string input = "") {
    auto scope = WithTimeout(Context(), 30 * kSecond);
    // The 30 s deadline bounds a run that hangs, such as a wizard still waiting for input.
    auto r = platform::Native().process_launcher->Run(scope.ctx, Options(std::move(args), std::move(input)));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // On failure an empty result is returned, so the test's own checks fail instead of reading an
    // error as a result.
    return r.ok() ? *r : platform::ProcessResult{};
  }
  std::unique_ptr<platform::Process> StartAgent(std::vector<std::string> args) {
    auto p = platform::Native().process_launcher->Start(Options(std::move(args)));
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(*p) : nullptr;
  }
  platform::ProcessResult Await(platform::Process& p) {
    // Ten seconds bounds the wait for a signalled agent to exit.
    auto scope = WithTimeout(Context(), 10 * kSecond);
    auto r = p.Wait(scope.ctx);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : platform::ProcessResult{};
  }

  // The agent writes its log beside its executable, under the executable's name.
  std::string Log() const { return Slurp(dir_ / "bin" / "nyxarvpn.log"); }
  // Waits (up to 10 s) until the log holds `text`.
  bool AwaitLog(const std::string& text) const { return AwaitLogCount(text, 1); }
  // Waits (up to 10 s) until the log holds `text` at least `n` times.
  bool AwaitLogCount(const std::string& text, int n) const {
    // 1000 polls 10 ms apart give the 10 s limit.
    for (int i = 0; i < 1000; ++i) {
      if (Count(Log(), text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Count(const std::string& haystack, const std::string& needle) const {
    int n = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }
  // The status file the supervisor keeps for the service under the test root.
  std::string ServiceStatus() const { return Slurp(fs::path(root_) / "NyxarVpnService.status"); }
  bool AwaitRunning() const {
    for (int i = 0; i < 1000; ++i) {
      // A status line ending in " running" marks the service as up.
      if (ServiceStatus().find(" running\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  models::Config SavedConfig() const {
    // Reads the configuration the wizard saved beside the executable. A load failure yields
    // default values after the expectation fails.
    auto c = config::LoadFrom(*platform::Native().files, (dir_ / "bin" / "nyxar_config.json").string());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : models::Config{};
  }

  fs::path dir_;
  std::string exe_, root_;
};

constexpr const char* kStandInLine = "⏳ [Engine] Bu sürümde VPN motoru yok";
// Logged once per stop request, so counting it tells how many agents have been stopped.
constexpr const char* kStopLine = "[INFO] 🛑 Servis durdurma sinyali alındı...";

// A parse error prints the message, then the usage, on standard error and exits 2. Help prints
// only the usage and exits 0, even when an unknown flag follows it. Parsing stops at the first bad
// flag, so "-setup" after "--bogus=1" never runs.
TEST_F(AgentProcessTest, FlagErrorsPrintTheMessageAndUsageAndExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: help
    int status;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n", 2},
      {{"--bogus=1", "-setup"}, "flag provided but not defined: -bogus\n", 2},
      {{"-dev=maybe"}, "invalid boolean value \"maybe\" for -dev: parse error\n", 2},
      {{"-service"}, "flag needs an argument: -service\n", 2},
      {{"-h"}, "", 0},
      {{"-help"}, "", 0},
      {{"--help", "-bogus"}, "", 0},
  };
  for (const auto& tc : cases) {
    const auto r = Agent(tc.args);
    const std::string what = ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.status.code, tc.status) << what;
    // The usage starts with args[0], which here is the executable's full path.
    EXPECT_EQ(r.error_output, tc.message + "Usage of " + exe_ + kUsageTail) << what;
    EXPECT_EQ(r.output, "") << what;
  }
}

// The verbs run in order against one services root, so each case relies on the state left by the
// ones before it: not installed, installed, stopped, uninstalled. "STOP" shows that verbs are
// case-sensitive.
TEST_F(AgentProcessTest, ServiceVerbsAgainstTheSupervisor) {
  const std::string fail = "❌ Servis komutu başarısız (";
  struct Case {
    std::string verb;
    std::string line;
    int status;
  } cases[] = {
      {"uninstall", fail + "uninstall): Failed to uninstall Nyxar VPN Agent: service NyxarVpnService is not installed\n", 1},
      {"stop", fail + "stop): Failed to stop Nyxar VPN Agent: service NyxarVpnService is not installed\n", 1},
      {"install", "✅ Servis komutu başarılı: install\n", 0},
      {"install", fail + "install): Failed to install Nyxar VPN Agent: service NyxarVpnService already exists\n", 1},
      {"stop", fail + "stop): Failed to stop Nyxar VPN Agent: service NyxarVpnService is not running\n", 1},
      {"uninstall", "✅ Servis komutu başarılı: uninstall\n", 0},
      {"start", fail + "start): Failed to start Nyxar VPN Agent: service NyxarVpnService is not installed\n", 1},
      {"STOP", fail + "STOP): Failed to STOP Nyxar VPN Agent: Unknown action STOP\n", 1},
  };
  // A failed verb writes its line to standard output with status 1, and nothing goes to standard
  // error.
  for (const auto& tc : cases) {
    const auto r = Agent({"-service", tc.verb});
    EXPECT_EQ(r.output, tc.line) << tc.verb;
    EXPECT_EQ(r.status.code, tc.status) << tc.verb;
    EXPECT_EQ(r.error_output, "") << tc.verb;
  }
  // The definition runs this very executable with no arguments.
  ASSERT_EQ(Agent({"-service", "install"}).status.code, 0);
  // The installed definition is read straight from the supervisor's JSON file under the test root.
  const std::string def = Slurp(fs::path(root_) / "NyxarVpnService.json");
  EXPECT_NE(def.find("\"executable\": \"" + exe_ + "\""), std::string::npos) << def;
  EXPECT_NE(def.find("\"arguments\": []"), std::string::npos) << def;
}

// Follows a full supervised life: install, start, a refused second start, stop, then start and
// restart. Stop lines are counted to tell the agents apart.
TEST_F(AgentProcessTest, StartAndStopASupervisedAgent) {
  ASSERT_EQ(Agent({"-service", "install"}).status.code, 0);
  const auto start = Agent({"-service", "start"});
  EXPECT_EQ(start.output, "✅ Servis komutu başarılı: start\n");
  EXPECT_EQ(start.status.code, 0);
  // The agent is started by a child that exits at once, so it is watched through its log and the
  // status file, not a process handle.
  ASSERT_TRUE(AwaitLog(kStandInLine)) << Log();
  ASSERT_TRUE(AwaitRunning()) << ServiceStatus();
  EXPECT_EQ(Agent({"-service", "start"}).output,
            "❌ Servis komutu başarısız (start): Failed to start Nyxar VPN Agent: service NyxarVpnService is "
            "already running\n");

  const auto stop = Agent({"-service", "stop"});
  EXPECT_EQ(stop.output, "✅ Servis komutu başarılı: stop\n");
  EXPECT_EQ(stop.status.code, 0);
  // Stop returned once the agent had ended, after it stopped through the program's Stop.
  const std::string log = Log();
  EXPECT_NE(log.find(kStopLine), std::string::npos) << log;
  EXPECT_NE(log.find("🛑 Motor durduruluyor..."), std::string::npos) << log;
  // The pid file is gone once the stopped agent has ended.
  EXPECT_FALSE(fs::exists(fs::path(root_) / "NyxarVpnService.pid"));

  // restart is stop then start. The agent reports running before its log is open, so each
  // agent's log is awaited before it is stopped: a stop line written earlier goes to its
  // standard error.
  ASSERT_EQ(Agent({"-service", "start"}).status.code, 0);
  ASSERT_TRUE(AwaitRunning());
  ASSERT_TRUE(AwaitLogCount(kStandInLine, 2)) << Log();
  EXPECT_EQ(Agent({"-service", "restart"}).output, "✅ Servis komutu başarılı: restart\n");
  ASSERT_TRUE(AwaitRunning());
  ASSERT_TRUE(AwaitLogCount(kStandInLine, 3)) << Log();
  EXPECT_EQ(Agent({"-service", "stop"}).status.code, 0);
  // Three stops in all: the first stop, the one inside restart, and the last.
  EXPECT_EQ(Count(Log(), kStopLine), 3) << Log();
}

// Each case starts a foreground agent, waits until it logs kStandInLine, then signals it. The
// agent must exit 0 after logging the stop line and the engine stop line. Only the key-file case
// writes URL and key files.
TEST_F(AgentProcessTest, ForegroundRunStopsCleanlyOnInterruptAndTermination) {
  const std::string hostname = platform::Native().system_info->Hostname().value_or(std::string());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    platform::ProcessSignal sig;
    bool key_files;
  } cases[] = {
      {"ctrl-c", {}, platform::ProcessSignal::kInterrupt, false},
      {"sigterm with key files", {}, platform::ProcessSignal::kTerminate, true},
      {"dev", {"-dev"}, platform::ProcessSignal::kInterrupt, false},
  };
  const std::string secret = "nyxkey-auth-e2e-0123";
  for (const auto& tc : cases) {
    // Removing the previous case's files keeps each case's log and inputs its own.
    fs::remove(dir_ / "bin" / "nyxarvpn.log");
    fs::remove(dir_ / "bin" / "nyxar_authkey");
    fs::remove(dir_ / "bin" / "nyxar_control_url");
    if (tc.key_files) {
      std::ofstream(dir_ / "bin" / "nyxar_control_url") << "https://ctl.example.test\n";
      const fs::path key = dir_ / "bin" / "nyxar_authkey";
      std::ofstream(key) << secret << "\n";
      // replace leaves exactly owner read and write, the owner-only mode the key loader requires.
      fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    auto p = StartAgent(tc.args);
    ASSERT_TRUE(p);
    ASSERT_TRUE(AwaitLog(kStandInLine)) << tc.name << ": " << Log();
    ASSERT_FALSE(p->Signal(tc.sig));
    const auto r = Await(*p);
    EXPECT_EQ(r.status.String(), "exit status 0") << tc.name;
    const std::string log = Log();
    EXPECT_NE(log.find(kStopLine), std::string::npos) << tc.name << ": " << log;
    EXPECT_NE(log.find("🛑 Motor durduruluyor..."), std::string::npos) << tc.name;
    // No configuration file: the defaults, with the machine's host name and no route.
    EXPECT_NE(log.find("[Host: " + hostname + "]"), std::string::npos) << tc.name << ": " << log;
    EXPECT_NE(log.find("Route: \"\")"), std::string::npos) << tc.name;
    if (tc.key_files) {
      EXPECT_NE(log.find("Kontrol sunucusu: https://ctl.example.test, Anahtar: var"), std::string::npos) << log;
      // Only the key's presence may reach the log, never the key itself.
      EXPECT_EQ(log.find(secret), std::string::npos);
    } else {
      EXPECT_NE(log.find("Kontrol sunucusu: https://control.nyxarvpn.net, Anahtar: yok"), std::string::npos) << log;
    }
    // Only the dev case passes arguments, and only there do the warning and the start line also
    // appear on standard output.
    const bool dev = !tc.args.empty();
    EXPECT_EQ(r.output.find("⚠️  Geliştirici Modu Aktif") != std::string::npos, dev) << tc.name << ": " << r.output;
    EXPECT_EQ(r.output.find("[INFO] 🚀 NyxarVPN Servisi Başlatılıyor...") != std::string::npos, dev) << tc.name;
  }
}

// A truncated JSON configuration must be logged as an error with the hint to run setup. The agent
// stays up without starting the engine until it is terminated, then still exits 0.
TEST_F(AgentProcessTest, CorruptConfigurationLeavesTheAgentUpAndIdle) {
  std::ofstream(dir_ / "bin" / "nyxar_config.json") << "{\"hostname\": ";
  auto p = StartAgent({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(AwaitLog("[ERROR] Config yüklenemedi: config dosyası bozuk (JSON hatası): ")) << Log();
  EXPECT_TRUE(AwaitLog(". Lütfen './nyxarvpn -setup' çalıştırın.\n"));
  // Still up: the wait times out.
  auto scope = WithTimeout(Context(), 300 * kMillisecond);
  // A 300 ms wait ending in kDeadlineExceeded shows the process is still alive.
  EXPECT_TRUE(Is(p->Wait(scope.ctx).error(), kDeadlineExceeded));
  // The engine start line must be absent while the configuration is bad.
  EXPECT_EQ(Log().find("Motoru Başlatılıyor"), std::string::npos);

  ASSERT_FALSE(p->Signal(platform::ProcessSignal::kTerminate));
  EXPECT_EQ(Await(*p).status.String(), "exit status 0");
  EXPECT_NE(Log().find(kStopLine), std::string::npos);
}

// Repeated three times because the signal races the engine start. Each run must still exit 0 with
// exactly one stop line.
TEST_F(AgentProcessTest, StopRequestDuringStartEndsTheProcessPromptlyWith0) {
  // Stopped as soon as the run sequence has begun, while the engine is being brought up.
  for (int i = 0; i < 3; ++i) {
    fs::remove(dir_ / "bin" / "nyxarvpn.log");
    auto p = StartAgent({});
    ASSERT_TRUE(p);
    ASSERT_TRUE(AwaitLog("[INFO] 🚀 NyxarVPN Servisi Başlatılıyor..."));
    ASSERT_FALSE(p->Signal(platform::ProcessSignal::kTerminate));
    EXPECT_EQ(Await(*p).status.String(), "exit status 0");
    EXPECT_EQ(Count(Log(), kStopLine), 1);
  }
}

TEST_F(AgentProcessTest, SetupWizardInstallsAndStartsTheServiceAndCanRunAgain) {
  const std::string hostname = platform::Native().system_info->Hostname().value_or(std::string());
  // Two empty answers on standard input take the defaults: the machine's host name and no routing.
  const auto first = Agent({"-setup"}, "\n\n");
  EXPECT_EQ(first.status.code, 0);
  EXPECT_NE(first.output.find("BAŞARILI ✅\n   [2/2] Servis başlatılıyor... BAŞARILI 🚀\n"), std::string::npos)
      << first.output;
  models::Config cfg = SavedConfig();
  EXPECT_EQ(cfg.HostName, hostname);
  EXPECT_FALSE(cfg.RouterEnabled);
  EXPECT_EQ(cfg.RouteCidr, "");
  // The wizard leaves the service installed and running with the saved host name.
  ASSERT_TRUE(AwaitRunning()) << ServiceStatus();
  ASSERT_TRUE(AwaitLog("[Host: " + hostname + "]"));

  // Again, as a router: the running service is stopped, replaced and started anew.
  const auto second = Agent({"-setup"}, "office-gw\nEVET\n192.168.1.0/24 \n");
  // The second answers set a host name, EVET to enable routing, and a CIDR whose trailing space
  // does not reach the saved configuration.
  EXPECT_EQ(second.status.code, 0);
  EXPECT_NE(second.output.find("🎉 TEBRİKLER!"), std::string::npos) << second.output;
  cfg = SavedConfig();
  EXPECT_EQ(cfg.HostName, "office-gw");
  EXPECT_TRUE(cfg.RouterEnabled);
  EXPECT_EQ(cfg.RouteCidr, "192.168.1.0/24");
  ASSERT_TRUE(AwaitLog("[Host: office-gw]")) << Log();
  EXPECT_TRUE(AwaitLog("Route: \"192.168.1.0/24\")"));
  EXPECT_EQ(Count(Log(), kStopLine), 1);  // the first agent was stopped by the second run
  ASSERT_TRUE(AwaitRunning());
  // Stops the service the wizard left running before TearDown.
  EXPECT_EQ(Agent({"-service", "stop"}).status.code, 0);
}

// A regular file in the root's path makes the child install verb fail on mkdir. The wizard still
// exits 0, shows the child's status and output line, and skips the start step.
TEST_F(AgentProcessTest, SetupWizardInstallFailureShowsTheChildsFailureLine) {
  // The services root lies under a plain file, so install fails.
  std::ofstream(dir_ / "blocker") << "x";
  root_ = (dir_ / "blocker" / "services").string();
  const auto r = Agent({"-setup"}, "\n\n");
  EXPECT_EQ(r.status.code, 0);
  EXPECT_NE(r.output.find("   [1/2] Servis sisteme kaydediliyor... HATA!\n"
                          "❌ Servis kurulamadı: exit status 1\n"
                          "🔍 Detay: ❌ Servis komutu başarısız (install): Failed to install Nyxar VPN Agent: mkdir " +
                          root_ + ": not a directory\n\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("[2/2] Servis başlatılıyor"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "bin" / "nyxar_config.json"));  // saved before the service steps
}

}  // namespace
}  // namespace nyx::nyxarvpn
