#pragma once
// Load and save of the agent's configuration file, "nyxar_config.json" next to the executable.

#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/models/config.h"
#include "platform/platform.h"

namespace nyx::config {

inline constexpr std::string_view kConfigFileName = "nyxar_config.json";
// Larger files are refused as unreadable rather than parsed.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// The directory of the running executable joined with "nyxar_config.json"; the bare name when
// the executable's path is unknown.
std::string GetConfigPath(const platform::SystemInfo& system);

// Reads the file at GetConfigPath. A missing file gives the defaults and no error.
Result<models::Config> Load(const platform::Platform& platform);
Result<models::Config> LoadFrom(platform::Files& files, const std::string& path);

// Sets cfg.Version to "2.0.0" and writes the file at GetConfigPath: the whole content goes to a
// temporary file in the same directory, is flushed to disk and renamed over the old file, so a
// crash or a full disk never leaves a truncated configuration.
Error Save(const platform::Platform& platform, models::Config& cfg);
Error SaveTo(platform::Files& files, const std::string& path, models::Config& cfg);

// The file's bytes parsed over the defaults (what Load does after reading).
Result<models::Config> Parse(std::string_view bytes);
// The file's bytes for a record: two-space indentation, keys in field order, no final newline.
Result<std::string> Marshal(const models::Config& cfg);

}  // namespace nyx::config
