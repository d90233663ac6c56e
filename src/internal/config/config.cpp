/*
 * Reads, parses, serializes and writes the agent's configuration file, whose path is derived from
 * the running executable's directory. Load and Save resolve that path and delegate to LoadFrom and
 * SaveTo, which take the file interface and the path as parameters. LoadFrom turns a missing file
 * into the defaults. SaveTo stamps the current version on the record, then writes through a
 * temporary file that replaces the target.
 */
#include "internal/config/config.h"

#include <filesystem>

#include "base/fmt.h"
#include "base/json.h"

namespace nyx::config {

std::string GetConfigPath(const platform::SystemInfo& system) {
  auto exe = system.ExecutablePath();
  // If the executable's path cannot be found, the bare file name is used, which is then resolved
  // against the current working directory.
  if (!exe.ok()) return std::string(kConfigFileName);
  return (std::filesystem::path(*exe).parent_path() / std::string(kConfigFileName)).string();
}

Result<models::Config> Parse(std::string_view bytes) {
  // Decode into a copy of the defaults, so a failure never hands out a half-filled record.
  models::Config cfg;
  // A non-empty Error is truthy. It is wrapped with %w, so callers can still reach the cause
  // through Unwrap.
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

Result<models::Config> LoadFrom(platform::Files& files, const std::string& path) {
  // The read is capped at kMaxConfigFileBytes. The 100 MB test case shows that an oversized file
  // comes back as a read error, not a parse error.
  auto bytes = files.ReadFile(path, kMaxConfigFileBytes);
  if (!bytes.ok()) {
    // Only the not-exist error becomes the defaults. Any other read failure, such as the path
    // being a directory, is returned wrapped.
    if (Is(bytes.error(), platform::kErrNotExist)) return models::Config{};
    return Errorf("config dosyası okunamadı: %w", bytes.error());
  }
  return Parse(*bytes);
}

Result<models::Config> Load(const platform::Platform& platform) {
  return LoadFrom(*platform.files, GetConfigPath(*platform.system_info));
}

Error SaveTo(platform::Files& files, const std::string& path, models::Config& cfg) {
  // The version is stamped on the caller's record before marshaling, so the caller sees the new
  // version even when the write later fails.
  cfg.Version = std::string(models::kConfigVersion);
  auto bytes = Marshal(cfg);
  if (!bytes.ok()) return bytes.error();

  // Write-and-rename: the old file stays whole until the new one is complete on disk.
  const std::string tmp = path + ".tmp";
  // On failure the partial temporary is removed with its errors ignored, so a cleanup failure
  // never replaces the write error.
  if (Error err = files.WriteFileSynced(tmp, *bytes, 0644)) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Errorf("config dosyası yazılamadı: %w", err);
  }
  // When the replace fails, the target keeps its old content and the temporary is removed, leaving
  // the directory as it was.
  if (Error err = files.ReplaceFile(tmp, path)) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Errorf("config dosyası yazılamadı: %w", err);
  }
  return {};
}

Error Save(const platform::Platform& platform, models::Config& cfg) {
  return SaveTo(*platform.files, GetConfigPath(*platform.system_info), cfg);
}

}  // namespace nyx::config
