/*
 * Tests the setup wizard end to end. Answers are written to a temporary file used as standard
 * input, and the printed text is read back from another. The platform is faked, apart from the
 * file system, so the saved configuration can be read back from a real temporary directory. The
 * fake process launcher records each -service child, and InstantClock counts the time the wizard
 * sleeps. Each test checks the exact output or its key parts, the saved fields, and the order and
 * output mode of the children.
 */
#include "cmd/nyxarvpn/setup_wizard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.h"
#include "internal/config/config.h"
#include "platform/fake/platform.h"

namespace nyx::nyxarvpn {
namespace {

namespace fs = std::filesystem;

// Sleeps take no time; the clock only keeps count.
class InstantClock : public VirtualClock {
 public:
  // Adds to `slept` and advances virtual time at once, so the closing two-second pause costs the
  // test nothing.
  bool Sleep(Duration d, const Context&) override {
    slept += d;
    Advance(d);
    return true;
  }
  using Clock::Sleep;
  Duration slept;
};

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::UniqueTempDir("wizard");
    exe_ = (dir_ / "nyxarvpn").string();
    // Puts the executable in the temporary directory, where ConfigPath expects the configuration
    // beside it.
    p_.system_info->executable_path = exe_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the wizard on `answers`; returns what it printed.
  std::string Run(const std::string& answers, platform::fake::FakePlatform* fakes = nullptr) {
    // A caller's FakePlatform replaces p_, which lets a case script its own process launcher.
    platform::Platform view = (fakes != nullptr ? fakes : &p_)->View();
    view.files = platform::Native().files;  // the configuration is a real file
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(answers.data(), 1, answers.size(), in);
    // Rewinding lets the wizard read the answers from the start; `out` is rewound the same way
    // before it is read back.
    std::rewind(in);
    runSetupWizard(WizardDeps{.platform = view, .in = in, .out = out, .clock = clock_});
    std::string printed;
    std::rewind(out);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), out)) > 0;) printed.append(buf, n);
    std::fclose(in);
    std::fclose(out);
    return printed;
  }
  std::string ConfigPath() const { return (dir_ / "nyxar_config.json").string(); }
  models::Config Saved() const { return config::LoadFrom(*platform::Native().files, ConfigPath()).value(); }
  // "<verb> <output mode>" of each child.
  std::vector<std::string> Children() {
    std::vector<std::string> out;
    // Reads only p_'s launcher, so it reports nothing for runs that passed their own FakePlatform.
    for (const auto& c : p_.process_launcher->Calls()) {
      EXPECT_EQ(c.path, exe_);
      EXPECT_EQ(c.args.size(), 2u);
      EXPECT_EQ(c.args[0], "-service");
      out.push_back(c.args[1] + (c.output == platform::OutputMode::kCombined ? " captured" : " discarded"));
    }
    return out;
  }

  fs::path dir_;
  std::string exe_;
  platform::fake::FakePlatform p_;
  InstantClock clock_;
};

TEST_F(WizardTest, EnterEverywhereKeepsTheDeviceNameTurnsRouterOffAndReinstallsTheService) {
  // An empty hostname in the file makes the fake system hostname the default. The router settings
  // in the file must be overwritten by the answer.
  std::ofstream(ConfigPath()) << R"({"hostname": "", "router_enabled": true, "route_cidr": "10.0.0.0/8"})";
  // Both answers end up empty: "\n" directly, and "\r\n" once the '\r' is trimmed, so the name
  // keeps its default and router mode turns off.
  EXPECT_EQ(Run("\n\r\n"),
            "\n==========================================\n"
            "   🛡️  NyxarVPN Kurulum Sihirbazı v2.0\n"
            "==========================================\n"
            "\n[1/2] Cihaz Adı (Varsayılan: fake-host): "
            "\n[2/2] Bu cihaz 'Router (Gateway)' olsun mu? (e/h): "
            "\n💾 Ayarlar kaydediliyor...\n"
            "✅ Ayarlar başarıyla kaydedildi.\n"
            "\n⚙️  Servis kurulumuna geçiliyor...\n"
            "   [1/2] Servis sisteme kaydediliyor... BAŞARILI ✅\n"
            "   [2/2] Servis başlatılıyor... BAŞARILI 🚀\n"
            "\n🎉 TEBRİKLER! NyxarVPN tamamen kuruldu ve çalışıyor.\n"
            "📄 Logları takip etmek için kurulum dizinindeki 'nyxarvpn.log' dosyasına bakabilirsiniz.\n");
  const models::Config saved = Saved();
  EXPECT_EQ(saved.HostName, "fake-host");  // the file now names the device explicitly
  EXPECT_FALSE(saved.RouterEnabled);
  EXPECT_EQ(saved.RouteCidr, "");
  EXPECT_EQ(Children(), (std::vector<std::string>{"stop discarded", "uninstall discarded", "install captured",
                                                  "start captured"}));
  EXPECT_EQ(clock_.slept, 2 * kSecond);

  // A second run offers the saved name.
  EXPECT_NE(Run("").find("Cihaz Adı (Varsayılan: fake-host): "), std::string::npos);
}

TEST_F(WizardTest, RouterAnswersAreMatchedInAnyCaseAndTheRouteIsStoredTrimmed) {
  struct Case {
    std::string answer;
    bool router;
  } cases[] = {{"e", true},    {"E", true},   {"Evet", true},  {"EVET", true},  {"y", true},
               {" Y \r", true}, {"yes", false}, {"h", false},    {"hayır", false}, {"", false},
               {"evet!", false}};
  for (const auto& tc : cases) {
    // The third line is read only in router mode; otherwise it is left unread and the route is
    // cleared.
    const std::string printed = Run("box-1\n" + tc.answer + "\n 192.168.1.0/24 \r\n");
    const models::Config saved = Saved();
    EXPECT_EQ(saved.HostName, "box-1");
    EXPECT_EQ(saved.RouterEnabled, tc.router) << tc.answer;
    EXPECT_EQ(saved.RouteCidr, tc.router ? "192.168.1.0/24" : "") << tc.answer;
    EXPECT_EQ(printed.find("      Dağıtılacak Yerel Ağ (Örn: 192.168.1.0/24): ") != std::string::npos, tc.router);
  }
  // Router mode with an empty route is allowed; the wizard does not check routes.
  Run("\ne\n\n");
  EXPECT_TRUE(Saved().RouterEnabled);
  EXPECT_EQ(Saved().RouteCidr, "");
  Run("\ne\nnot a route\n");
  EXPECT_EQ(Saved().RouteCidr, "not a route");
}

TEST_F(WizardTest, UnreadableConfigurationStartsFromTheDefaultsAfterOneLine) {
  std::ofstream(ConfigPath()) << "{broken";
  // The two empty answers accept the defaults that follow the failed load.
  const std::string printed = Run("\n\n");
  // The warning must come straight after the banner, before the first prompt, and must carry the
  // load error.
  EXPECT_NE(printed.find("==========================================\n⚠️  Mevcut ayarlar okunamadı (config dosyası bozuk "
                         "(JSON hatası): "),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("); varsayılan ayarlarla devam ediliyor.\n\n[1/2] Cihaz Adı (Varsayılan: fake-host): "),
            std::string::npos)
      << printed;
  EXPECT_EQ(Saved().HostName, "fake-host");
}

TEST_F(WizardTest, EachFailureEndsTheWizardWithOneMessage) {
  // A child that ran but exited with code 1 and printed a reason, which the wizard should show as
  // the detail.
  const platform::ProcessResult failed_child{
      .status = {.code = 1},
      .output = "❌ Servis komutu başarısız (install): Failed to install Nyxar VPN Agent: denied\n"};
  struct Case {
    std::string name;
    std::string fail_verb;  // the child that fails ("" none)
    bool child_cannot_start = false;
    bool no_exe_path = false;
    bool unwritable_config = false;
    std::string want_tail;
    std::vector<std::string> want_children;
  } cases[] = {
      {"install exits 1", "install", false, false, false,
       "   [1/2] Servis sisteme kaydediliyor... HATA!\n❌ Servis kurulamadı: exit status 1\n"
       "🔍 Detay: ❌ Servis komutu başarısız (install): Failed to install Nyxar VPN Agent: denied\n\n",
       {"stop discarded", "uninstall discarded", "install captured"}},
      {"install cannot start", "install", true, false, false,
       "HATA!\n❌ Servis kurulamadı: start /x: permission denied\n🔍 Detay: \n",
       {"stop discarded", "uninstall discarded", "install captured"}},
      {"start exits 1", "start", false, false, false,
       "BAŞARILI ✅\n   [2/2] Servis başlatılıyor... HATA!\n❌ Servis başlatılamadı: exit status 1\n🔍 Detay: ",
       {"stop discarded", "uninstall discarded", "install captured", "start captured"}},
      {"no executable path", "", false, true, false,
       "\n⚙️  Servis kurulumuna geçiliyor...\n❌ HATA: Program yolu bulunamadı: readlink failed\n", {}},
      {"config cannot be saved", "", false, false, true,
       "\n💾 Ayarlar kaydediliyor...\n\n❌ HATA: Ayarlar dosyaya yazılamadı: config dosyası yazılamadı: ", {}},
  };
  for (const auto& tc : cases) {
    platform::fake::FakePlatform p;
    p.system_info->executable_path = exe_;
    if (tc.no_exe_path) p.system_info->executable_path = Error::New("readlink failed");
    // Verbs other than fail_verb succeed with code 0; the failing one either cannot be launched or
    // returns failed_child.
    p.process_launcher->SetScript([&](const platform::ProcessOptions& o) -> Result<platform::ProcessResult> {
      if (o.args[1] != tc.fail_verb) return platform::ProcessResult{.status = {.code = 0}};
      if (tc.child_cannot_start) return Error::New("start /x: permission denied");
      return failed_child;
    });
    fs::remove_all(ConfigPath());
    // A directory at the configuration path makes saving fail, so the wizard must stop before any
    // service step.
    if (tc.unwritable_config) fs::create_directories(fs::path(ConfigPath()) / "occupied");
    std::string printed;
    if (tc.no_exe_path) {
      // Without an executable path the configuration goes to the working directory: ours.
      const fs::path cwd = fs::current_path();
      // The working directory is switched only for this case and restored straight after the run.
      fs::current_path(dir_);
      printed = Run("\n\n", &p);
      fs::current_path(cwd);
    } else {
      printed = Run("\n\n", &p);
    }
    EXPECT_NE(printed.find(tc.want_tail), std::string::npos) << tc.name << ":\n" << printed;
    // No failure may reach the success message.
    EXPECT_EQ(printed.find("TEBRİKLER"), std::string::npos) << tc.name;
    if (tc.unwritable_config) {
      EXPECT_EQ(printed.find("Servis kurulumuna"), std::string::npos) << tc.name;
    } else {
      // Even when a service step fails, the configuration was already written.
      EXPECT_EQ(Saved().HostName, "fake-host") << tc.name;  // saved before the service steps
    }
    std::vector<std::string> children;
    for (const auto& c : p.process_launcher->Calls()) {
      children.push_back(c.args[1] + (c.output == platform::OutputMode::kCombined ? " captured" : " discarded"));
    }
    EXPECT_EQ(children, tc.want_children) << tc.name;
    // Removes the file, or the directory left by the unwritable case, so the next case starts
    // without a configuration.
    fs::remove_all(fs::path(ConfigPath()));
  }
  // Failures return before the closing sleep, so no time passes in any case.
  EXPECT_EQ(clock_.slept, Duration());
}

}  // namespace
}  // namespace nyx::nyxarvpn
