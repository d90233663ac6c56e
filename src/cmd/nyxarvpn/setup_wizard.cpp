/*
 * Runs an interactive setup that reads two answers from `in`, writes prompts and results to `out`,
 * and edits the saved configuration. It then reinstalls the service by running the executable's
 * own -service verbs. Wizard loads the configuration from AgentDir, then asks for the device name
 * and whether router mode is on, and saves the result. Only after a successful save does it stop,
 * uninstall, install and start the service as child processes. The first failing step prints one
 * message and ends Run; only full success prints the closing lines and sleeps on the injected
 * clock.
 */
#include "cmd/nyxarvpn/setup_wizard.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fmt.h"
#include "cmd/nyxarvpn/program.h"
#include "internal/config/config.h"
#include "platform/platform.h"

namespace nyx::nyxarvpn {
namespace {

// Lines longer than this are cut when read, and every line is still consumed up to its line feed.
constexpr size_t kMaxAnswerBytes = 4096;
constexpr size_t kMaxChildOutput = 64 * 1024;

// Standard input, one answer at a time.
class Answers {
 public:
  explicit Answers(std::FILE* in) : in_(in) {}
  // The next line without its line feed, trimmed of surrounding white space; empty at the end
  // of the input. A longer line keeps its first kMaxAnswerBytes bytes.
  std::string Next() {
    std::string line;
    int c;
    // Reading stops at EOF too, so a missing final line feed still yields the last answer, and
    // reading past the end yields "".
    while ((c = std::getc(in_)) != EOF && c != '\n') {
      if (line.size() < kMaxAnswerBytes) line.push_back(static_cast<char>(c));
    }
    // A Windows-style "\r\n" line ends with '\r', which Trim removes because '\r' is in the
    // '\t'..'\r' range; for example, "\r" becomes "".
    return Trim(line);
  }

 private:
  // Removes ASCII white space and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000..U+200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
  static std::string Trim(std::string_view s) {
    // Returns the byte length of one white-space character at the start of t, or 0 if there is
    // none; the same test serves both ends of the string.
    const auto lead_len = [](std::string_view t) -> size_t {
      const auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
      if (t.empty()) return 0;
      const unsigned char c = b(0);
      if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
      if (t.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
      if (t.size() >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
      if (t.size() >= 3 && c == 0xE2 && b(1) == 0x80 &&
          (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      if (t.size() >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
      if (t.size() >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
      return 0;
    };
    while (size_t n = lead_len(s)) s.remove_prefix(n);
    // Each pass tries suffixes of 1, 2 and 3 bytes and removes the first one that is exactly one
    // white-space character, then starts again. For " Y \r", the '\r' goes first, then the ' ',
    // leaving "Y".
    for (bool again = true; again && !s.empty();) {
      again = false;
      for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (lead_len(s.substr(s.size() - n)) == n) {
          s.remove_suffix(n);
          again = true;
          break;
        }
      }
    }
    return std::string(s);
  }

  std::FILE* in_;
};

std::string ToLowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

class Wizard {
 public:
  explicit Wizard(const WizardDeps& deps) : d_(deps), answers_(deps.in) {}

  void Run() {
    Print("\n==========================================\n");
    Print("   🛡️  NyxarVPN Kurulum Sihirbazı v2.0\n");
    Print("==========================================\n");

    const std::string config_path =
        (std::filesystem::path(AgentDir(*d_.platform.system_info)) / std::string(config::kConfigFileName)).string();
    models::Config cfg;
    if (auto loaded = config::LoadFrom(*d_.platform.files, config_path); loaded.ok()) {
      cfg = *loaded;
    } else {
      Print(Sprintf("⚠️  Mevcut ayarlar okunamadı (%v); varsayılan ayarlarla devam ediliyor.\n", loaded.error()));
    }

    // The saved name wins; the system hostname is the fallback, and if it cannot be read the
    // default is empty.
    std::string default_name = cfg.HostName;
    if (default_name.empty()) default_name = d_.platform.system_info->Hostname().value_or(std::string());
    Print(Sprintf("\n[1/2] Cihaz Adı (Varsayılan: %s): ", default_name));
    std::string name = answers_.Next();
    // An empty answer stores the default, so the file names the device explicitly from then on.
    cfg.HostName = name.empty() ? default_name : name;

    Print("\n[2/2] Bu cihaz 'Router (Gateway)' olsun mu? (e/h): ");
    // Only ASCII letters are lowered; the answer must match one of the three words exactly, so
    // "yes" or "evet!" turns router mode off.
    const std::string router = ToLowerASCII(answers_.Next());
    if (router == "e" || router == "evet" || router == "y") {
      cfg.RouterEnabled = true;
      Print("      Dağıtılacak Yerel Ağ (Örn: 192.168.1.0/24): ");
      // The route is stored as typed, after trimming; it is not checked, and it may be empty.
      cfg.RouteCidr = answers_.Next();
    } else {
      cfg.RouterEnabled = false;
      // Turning router mode off also drops any route kept from the earlier configuration.
      cfg.RouteCidr.clear();
    }

    Print("\n💾 Ayarlar kaydediliyor...\n");
    // The configuration is saved before the service is touched, so a save failure leaves the
    // installed service as it was.
    if (Error err = config::SaveTo(*d_.platform.files, config_path, cfg)) {
      Print(Sprintf("\n❌ HATA: Ayarlar dosyaya yazılamadı: %v\n", err));
      return;
    }
    Print("✅ Ayarlar başarıyla kaydedildi.\n");

    Print("\n⚙️  Servis kurulumuna geçiliyor...\n");
    auto exe = d_.platform.system_info->ExecutablePath();
    if (!exe.ok()) {
      Print(Sprintf("❌ HATA: Program yolu bulunamadı: %v\n", exe.error()));
      return;
    }

    Print("   [1/2] Servis sisteme kaydediliyor... ");
    // The old service may be running, stopped or absent: these two may fail.
    (void)ServiceCommand(*exe, "stop", false);
    (void)ServiceCommand(*exe, "uninstall", false);
    // Filled only when the child actually ran; when it cannot be launched, the error alone
    // explains the failure.
    std::string detail;
    if (Error err = ServiceCommand(*exe, "install", true, &detail)) {
      Print(Sprintf("HATA!\n❌ Servis kurulamadı: %v\n🔍 Detay: %s\n", err, detail));
      return;
    }
    Print("BAŞARILI ✅\n");

    Print("   [2/2] Servis başlatılıyor... ");
    if (Error err = ServiceCommand(*exe, "start", true, &detail)) {
      Print(Sprintf("HATA!\n❌ Servis başlatılamadı: %v\n🔍 Detay: %s\n", err, detail));
      return;
    }
    Print("BAŞARILI 🚀\n");

    Print("\n🎉 TEBRİKLER! NyxarVPN tamamen kuruldu ve çalışıyor.\n");
    Print("📄 Logları takip etmek için kurulum dizinindeki 'nyxarvpn.log' dosyasına bakabilirsiniz.\n");
    // Reached only on full success; every failure path returns earlier without sleeping.
    d_.clock.Sleep(2 * kSecond);
  }

 private:
  void Print(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), d_.out);
    // Flushing after each write makes a prompt visible before the next answer is read.
    std::fflush(d_.out);
  }

  // Runs "<exe> -service <verb>". Error when it cannot run or ends unsuccessfully ("exit
  // status 1"); `output` gets what it wrote to standard output and standard error.
  Error ServiceCommand(const std::string& exe, const std::string& verb, bool capture,
                       std::string* output = nullptr) {
    platform::ProcessOptions opts;
    opts.path = exe;
    opts.args = {"-service", verb};
    opts.output = capture ? platform::OutputMode::kCombined : platform::OutputMode::kDiscard;
    opts.max_output = kMaxChildOutput;
    // Each child gets its own deadline of child_timeout; cancel() afterwards releases the timeout
    // scope as soon as Run returns.
    auto scope = WithTimeout(Context::Background(), d_.child_timeout, d_.clock);
    auto result = d_.platform.process_launcher->Run(scope.ctx, opts);
    scope.cancel();
    // A launch failure is returned as is, and `output` is left untouched.
    if (!result.ok()) return result.error();
    if (output != nullptr) *output = result->output;
    // The child ran, so the result depends only on its exit status; for example, a code of 1 gives
    // "exit status 1".
    return result->status.Err();
  }

  // A reference, so deps must outlive the Wizard; runSetupWizard keeps the Wizard alive only for
  // the call.
  const WizardDeps& d_;
  Answers answers_;
};

}  // namespace

void runSetupWizard(const WizardDeps& deps) { Wizard(deps).Run(); }

}  // namespace nyx::nyxarvpn
