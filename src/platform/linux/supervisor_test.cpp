/*
 * Tests Supervisor and its services inside a fresh temporary root for each test. Most tests run
 * NYX_TEST_SERVICE as the service and expect it to leave "<name>.started" and "<name>.stopped"
 * files in the root. They then drive Install, Start, Status, Stop and Restart and inspect the
 * files and process the supervisor leaves. Foreground tests call Run directly in this process,
 * with in-test handlers and real signals. A last test checks ParseProcStat on awkward command
 * names.
 */
#include "platform/linux/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/process.h"

namespace nyx::platform::linux {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and tests from sharing a root. remove_all clears
    // what an earlier run left.
    root_ = fs::temp_directory_path() /
            Sprintf("nyx_supervisor_%d_%s", ::getpid(),
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Created by Install itself, with its missing parents.
    root_ /= "services";
  }
  void TearDown() override {
    // Stops leftover children before the whole temporary tree, parent included, is removed.
    LinuxProcessLauncher().KillChildren();
    fs::remove_all(root_.parent_path());
  }

  // The Supervisor is kept in the fixture. On failure the EXPECT records it and nullptr is
  // returned, which the callers' ASSERT_TRUE catches.
  std::unique_ptr<Service> New(const std::string& name, Duration stop_timeout = 10 * kSecond) {
    SupervisorOptions opts;
    opts.root = root_.string();
    opts.stop_timeout = stop_timeout;
    supervisor_ = std::make_unique<Supervisor>(opts);
    auto s = supervisor_->New(ServiceConfig{.name = name,
                                            .display_name = "Test Service",
                                            .description = "for tests",
                                            .dependencies = {"Tcpip"},
                                            .executable = NYX_TEST_SERVICE});
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Polls the service's state until it is `want` (up to 10 s).
  bool AwaitState(Service& s, ServiceState want) {
    // 1000 tries at 10 ms each gives the 10 s limit.
    for (int i = 0; i < 1000; ++i) {
      auto st = s.Status();
      if (st.ok() && *st == want) return true;
      ::usleep(10000);
    }
    return false;
  }

  fs::path root_;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorTest, InstallAndUninstallKeepOneDefinitionPerName) {
  auto s = New("svc");
  ASSERT_TRUE(s);
  const std::string not_installed = "service svc is not installed";
  // Before Install, every operation reports the missing definition.
  EXPECT_EQ(s->Uninstall().Text(), not_installed);
  EXPECT_EQ(s->Start().Text(), not_installed);
  EXPECT_EQ(s->Stop(Context()).Text(), not_installed);
  EXPECT_EQ(s->Status().error().Text(), not_installed);

  ASSERT_FALSE(s->Install());
  // Checks that MakeRoot's chmod gives 0755 whatever this process's umask is.
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms(0755));
  const std::string def = Slurp(root_ / "svc.json");
  for (const char* want : {"\"name\": \"svc\"", "\"display_name\": \"Test Service\"", "\"Tcpip\"",
                           "\"executable\": \"" NYX_TEST_SERVICE "\"", "\"arguments\": []",
                           "\"start_type\": \"automatic\""}) {
    EXPECT_NE(def.find(want), std::string::npos) << want << " in " << def;
  }
  EXPECT_EQ(s->Install().Text(), "service svc already exists");
  // Installed but never started reads as stopped.
  EXPECT_EQ(*s->Status(), ServiceState::kStopped);
  EXPECT_EQ(s->Stop(Context()).Text(), "service svc is not running");

  ASSERT_FALSE(s->Uninstall());
  EXPECT_FALSE(fs::exists(root_ / "svc.json"));
  EXPECT_EQ(s->Uninstall().Text(), not_installed);
}

TEST_F(SupervisorTest, NewRefusesNamesThatAreNotPlainFileNamesAndRelativeExecutables) {
  Supervisor sup(SupervisorOptions{.root = root_.string()});
  // Each name breaks a PlainName rule: empty, leading dot, slash, space or tab.
  for (const char* name : {"", ".hidden", "../escape", "a/b", "with space", "tab\t"}) {
    auto s = sup.New(ServiceConfig{.name = name, .executable = "/bin/true"});
    EXPECT_FALSE(s.ok()) << name;
  }
  auto rel = sup.New(ServiceConfig{.name = "ok", .executable = "bin/true"});
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().Text(), "service executable \"bin/true\" is not an absolute path");
}

TEST_F(SupervisorTest, StartRunsTheServiceDetachedAndStopEndsItThroughItsHandler) {
  auto s = New("svc");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Install());
  ASSERT_FALSE(s->Start());
  ASSERT_TRUE(AwaitState(*s, ServiceState::kRunning));
  EXPECT_EQ(s->Start().Text(), "service svc is already running");

  // The service runs in a session of its own, with the marks of the supervisor.
  std::istringstream pid_record(Slurp(root_ / "svc.pid"));
  pid_t pid = 0;
  pid_record >> pid;
  ASSERT_GT(pid, 0);
  // A session id equal to the pid shows the child leads a session of its own.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_TRUE(fs::exists(root_ / "svc.started"));

  ASSERT_FALSE(s->Stop(Context()));
  // The test service is expected to write this file when its handler's Stop runs, so its presence
  // shows SIGTERM reached the handler.
  EXPECT_TRUE(fs::exists(root_ / "svc.stopped"));  // SIGTERM reached the handler's Stop
  EXPECT_EQ(*s->Status(), ServiceState::kStopped);
  EXPECT_FALSE(fs::exists(root_ / "svc.pid"));

  // Restart needs a running service; Start after Stop works again.
  EXPECT_EQ(s->Restart(Context()).Text(), "service svc is not running");
  ASSERT_FALSE(s->Start());
  ASSERT_TRUE(AwaitState(*s, ServiceState::kRunning));
  ASSERT_FALSE(s->Restart(Context()));
  ASSERT_TRUE(AwaitState(*s, ServiceState::kRunning));
  ASSERT_FALSE(s->Stop(Context()));
}

TEST_F(SupervisorTest, StopGivesUpOnAServiceThatIgnoresTermination) {
  // The test expects a service named "svc-stubborn" to ignore SIGTERM. The 300 ms timeout keeps
  // the test short.
  auto s = New("svc-stubborn", 300 * kMillisecond);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Install());
  ASSERT_FALSE(s->Start());
  for (int i = 0; i < 1000 && !fs::exists(root_ / "svc-stubborn.started"); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(root_ / "svc-stubborn.started"));
  // The service never reports running, so the status file has no word that Status accepts.
  EXPECT_EQ(*s->Status(), ServiceState::kStartPending);  // it never reports running
  EXPECT_EQ(s->Stop(Context()).Text(), "timeout waiting for service svc-stubborn to stop");

  // A cancelled stop ends at once with the context's error.
  auto scope = WithCancel(Context());
  scope.cancel();
  // The context is already cancelled, so the first wait in Stop's loop returns kCanceled.
  EXPECT_TRUE(Is(s->Stop(scope.ctx), kCanceled));
}

TEST_F(SupervisorTest, ARecordNamingAnotherProcessIsNeverSignalled) {
  auto s = New("svc");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Install());
  // Our own pid with a start time that is not ours: a recycled pid.
  auto self = ReadProcStat(::getpid());
  ASSERT_TRUE(self.ok());
  std::ofstream(root_ / "svc.pid") << ::getpid() << " " << self->start_time + 1 << "\n";
  EXPECT_EQ(*s->Status(), ServiceState::kStopped);
  EXPECT_EQ(s->Stop(Context()).Text(), "service svc is not running");
  // Malformed records count as none.
  for (const char* junk : {"", "12", "12 34", "x y\n", "-5 1\n", "1 2 3\n"}) {
    std::ofstream(root_ / "svc.pid") << junk;
    EXPECT_EQ(*s->Status(), ServiceState::kStopped) << junk;
  }
}

TEST_F(SupervisorTest, ForegroundRunStopsOnInterruptOrTermination) {
  struct Handler : ServiceHandler {
    // Atomic because Run calls the handler on another thread while this one polls.
    std::atomic<bool> started{false};
    std::atomic<int> stops{0};
    Error Start() override {
      started = true;
      return {};
    }
    Error Stop() override {
      ++stops;
      return {};
    }
  };
  // Each signal gets a fresh service, since Run returns after one stop.
  for (int sig : {SIGINT, SIGTERM}) {
    auto s = New("fg");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Interactive());
    Handler h;
    Error result = Error::New("not returned");
    std::thread runner([&] { result = s->Run(h, Context()); });
    while (!h.started) std::this_thread::yield();
    EXPECT_EQ(h.stops, 0);
    ::kill(::getpid(), sig);
    runner.join();
    EXPECT_FALSE(result) << sig;
    EXPECT_EQ(h.stops, 1) << sig;
  }

  // Run also ends when its context does, and Start's error is Run's.
  auto s = New("fg");
  Handler h;
  auto scope = WithCancel(Context());
  // Cancels only after Start has run, so Run reaches its wait and then calls handler Stop once.
  std::thread canceller([&] {
    while (!h.started) std::this_thread::yield();
    scope.cancel();
  });
  EXPECT_FALSE(s->Run(h, scope.ctx));
  canceller.join();
  EXPECT_EQ(h.stops, 1);

  struct Failing : ServiceHandler {
    Error Start() override { return Error::New("no start"); }
    Error Stop() override { return {}; }
  } failing;
  // Start fails, so Run returns that error without calling Stop.
  EXPECT_EQ(s->Run(failing, Context()).Text(), "no start");
}

TEST(ProcStat, ParsesCommandNamesWithSpacesAndParentheses) {
  const std::string tail = " S 42 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  // The name field "(a) b (c)" holds spaces and parentheses. State, ppid and start time are still
  // read from the fields after its last ')'.
  auto st = ParseProcStat("123 (a) b (c)" + tail);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 42);
  EXPECT_EQ(st->start_time, 987654u);
  for (const std::string& bad : std::vector<std::string>{
           "", "123 (x", "123 (x) S 1", "123 (x)" + tail.substr(0, 40), "123 (x) SS 1 1 1"}) {
    EXPECT_FALSE(ParseProcStat(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace nyx::platform::linux
