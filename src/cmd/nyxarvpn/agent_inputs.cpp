/*
 * Loads the control server URL and the optional auth key. The URL comes from the environment, else
 * a file in the given directory, else the default, and every text goes through ParseControlURL.
 * The key comes from a file that must be owner-only, and is trimmed and checked to be one
 * printable token. Errors name the source or path but never the key.
 */
#include "cmd/nyxarvpn/agent_inputs.h"

#include <filesystem>

#include "base/envknob.h"
#include "base/fmt.h"

namespace nyx::nyxarvpn {
namespace {

constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxKeyBytes = 1024;

std::string_view TrimASCIISpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool Printable(std::string_view s) {
  for (unsigned char c : s) {
    // Refuses space (0x20), control bytes, DEL and every non-ASCII byte, so the text is one token
    // with no spaces or line breaks.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

Result<std::string> LoadControlURL(platform::Files& files, const std::string& dir) {
  // The environment overrides the file, and its value gets the same checks, with the variable's
  // name as the source in errors.
  if (std::string env = envknob::String(kControlURLEnv); !env.empty()) {
    return ParseControlURL(env, kControlURLEnv);
  }
  const std::string path = Join(dir, kControlURLFileName);
  // The limit leaves 64 bytes above kMaxURLBytes for surrounding white space, which
  // ParseControlURL trims before it checks the length.
  auto text = files.ReadFile(path, kMaxURLBytes + 64);
  if (!text.ok()) {
    // Only a missing file falls back to the default; any other read failure is reported.
    if (Is(text.error(), platform::kErrNotExist)) return std::string(kDefaultControlURL);
    return Errorf("kontrol sunucusu adresi okunamadı: %w", text.error());
  }
  return ParseControlURL(*text, path);
}

Result<std::string> LoadAuthKey(platform::Files& files, const std::string& dir) {
  std::string path = envknob::String(kAuthKeyFileEnv);
  const bool explicit_path = !path.empty();
  if (!explicit_path) path = Join(dir, kAuthKeyFileName);
  auto text = files.ReadPrivateFile(path, kMaxKeyBytes);
  if (!text.ok()) {
    // A missing default file means no key, while a missing file named in the environment is an
    // error.
    if (!explicit_path && Is(text.error(), platform::kErrNotExist)) return std::string();
    if (Is(text.error(), platform::kErrFileExposed)) {
      return Errorf("yetkilendirme anahtarı dosyası %s başka kullanıcılar tarafından okunabiliyor, "
                    "anahtar kullanılmadı. Düzeltmek için: chmod 600 %s",
                    path, path);
    }
    // Platform errors name the file and the cause, never the content.
    return Errorf("yetkilendirme anahtarı dosyası okunamadı: %w", text.error());
  }
  // Trimming drops a trailing newline or CRLF, so "abc\n" gives "abc"; an inner space still fails
  // the check below.
  const std::string_view key = TrimASCIISpace(*text);
  if (!Printable(key)) {
    return Errorf("yetkilendirme anahtarı dosyası %s geçersiz: anahtar tek satır, boşluksuz ASCII olmalı", path);
  }
  return std::string(key);
}

}  // namespace

Result<std::string> ParseControlURL(std::string_view text, std::string_view source) {
  const std::string_view url = TrimASCIISpace(text);
  const auto invalid = [&](std::string_view why) {
    return Errorf("geçersiz kontrol sunucusu adresi (%s): %s", source, why);
  };
  if (url.size() > kMaxURLBytes) return invalid("çok uzun");
  if (!Printable(url)) return invalid("boşluk, kontrol karakteri ya da ASCII dışı karakter içeriyor");
  size_t host_start = 0;
  if (url.starts_with("https://")) {
    host_start = 8;
  } else if (url.starts_with("http://")) {
    host_start = 7;
  } else {
    return invalid("http:// ya da https:// ile başlamalı");
  }
  const size_t host_end = url.find_first_of("/?#", host_start);
  if (url.substr(host_start, host_end == std::string_view::npos ? url.npos : host_end - host_start).empty()) {
    return invalid("sunucu adı yok");
  }
  return std::string(url);
}

Result<AgentInputs> LoadAgentInputs(platform::Files& files, const std::string& dir) {
  auto url = LoadControlURL(files, dir);
  // The URL is checked first, so a bad URL is reported even when the key is also bad.
  if (!url.ok()) return url.error();
  auto key = LoadAuthKey(files, dir);
  if (!key.ok()) return key.error();
  return AgentInputs{std::move(*url), std::move(*key)};
}

}  // namespace nyx::nyxarvpn
