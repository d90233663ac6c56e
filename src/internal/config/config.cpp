#include "internal/config/config.h"

#include <filesystem>

#include "base/fmt.h"
#include "base/json.h"
#include "platform/files.h"

namespace nyx::config {

std::string GetConfigPath() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return std::string(kConfigFileName);
  return (std::filesystem::path(*exe).parent_path() / std::string(kConfigFileName)).string();
}

Result<models::Config> Parse(std::string_view bytes) {
  // Decode into a copy of the defaults, so a failure never hands out a half-filled record.
  models::Config cfg;
  if (Error err = JsonDecode(bytes, cfg)) {
    return Errorf("config dosyası bozuk (JSON hatası): %w", err);
  }
  return cfg;
}

Result<std::string> Marshal(const models::Config& cfg) {
  auto bytes = JsonEncodeIndent(cfg, "", "  ");
  if (!bytes.ok()) return Errorf("config verisi oluşturulamadı: %w", bytes.error());
  return bytes;
}

Result<models::Config> LoadFrom(const std::string& path) {
  auto bytes = platform::ReadFile(path, kMaxConfigFileBytes);
  if (!bytes.ok()) {
    if (Is(bytes.error(), platform::kErrNotExist)) return models::Config{};
    return Errorf("config dosyası okunamadı: %w", bytes.error());
  }
  return Parse(*bytes);
}

Result<models::Config> Load() { return LoadFrom(GetConfigPath()); }

Error SaveTo(const std::string& path, models::Config& cfg) {
  cfg.Version = std::string(models::kConfigVersion);
  auto bytes = Marshal(cfg);
  if (!bytes.ok()) return bytes.error();

  // Write-and-rename: the old file stays whole until the new one is complete on disk.
  const std::string tmp = path + ".tmp";
  if (Error err = platform::WriteFileSynced(tmp, *bytes, 0644)) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Errorf("config dosyası yazılamadı: %w", err);
  }
  if (Error err = platform::ReplaceFile(tmp, path)) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Errorf("config dosyası yazılamadı: %w", err);
  }
  return {};
}

Error Save(models::Config& cfg) { return SaveTo(GetConfigPath(), cfg); }

}  // namespace nyx::config
