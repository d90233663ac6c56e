#pragma once
// A fresh, empty directory for one test: "<tmp>/nyx_<prefix>_<test name>_<random>". The random
// part keeps concurrent test runs on one machine (a developer's and CI's) out of each other's way.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace nyx::testing {

inline std::filesystem::path UniqueTempDir(std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "nyx_" + std::string(prefix) + "_";
  if (info != nullptr) name += std::string(info->name()) + "_";
  char suffix[17];
  std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(rng()));
  name += suffix;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace nyx::testing
