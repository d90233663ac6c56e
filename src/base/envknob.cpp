/*
 * Reads environment variables through a process-wide, mutex-guarded cache. The first lookup of a
 * name calls getenv and stores the value or its absence; later lookups return that entry even
 * after the real environment changes. The typed readers go through String, where unset and empty
 * both read as empty. A value that fails to parse ends the process, and the test hooks overwrite
 * or erase entries under the same lock.
 */
#include "base/envknob.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <string>

#include "base/error.h"
#include "base/fmt.h"
#include "base/mutex.h"

namespace nyx::envknob {
namespace {

struct Cache {
  Mutex mu;
  std::map<std::string, std::optional<std::string>, std::less<>> values NYX_GUARDED_BY(mu);
};

Cache& TheCache() {
  static Cache* const cache = new Cache();  // used from threads that may outlive static destructors
  return *cache;
}

// The value of `name` (nullopt when unset), read from the environment at most once.
std::optional<std::string> Lookup(std::string_view name) {
  Cache& c = TheCache();
  MutexLock lock(c.mu);
  // An unset variable is cached as nullopt, so it too is read from the environment only once.
  if (auto it = c.values.find(name); it != c.values.end()) return it->second;
  std::string key(name);
  std::optional<std::string> v;
  // getenv under our lock: we never set the environment, and nothing else here calls setenv.
  if (const char* raw = std::getenv(key.c_str())) v = std::string(raw);
  // The lock is held since the find, so no entry for this name can have appeared in between.
  c.values.emplace(std::move(key), v);
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  // Matching is exact, so "TRue" or " 1" fall into neither list and give nullopt.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string String(std::string_view name) { return Lookup(name).value_or(std::string()); }

bool Bool(std::string_view name) { return OptBool(name).value_or(false); }

std::optional<bool> OptBool(std::string_view name) {
  const std::string v = String(name);
  if (v.empty()) return std::nullopt;
  if (auto b = ParseBool(v)) return b;
  // Fatal does not return, so no value is needed after it.
  Fatal(Sprintf("invalid boolean environment variable %s value %q", name, v));
}

int64_t Int(std::string_view name, int64_t fallback) {
  const std::string v = String(name);
  if (v.empty()) return fallback;
  std::string_view digits = v;
  // from_chars takes no '+'; strip one, but not in front of another sign.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing text such as "4x" parses 4 but stops before the end, and an out-of-range value sets
  // ec; both end the process.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    Fatal(Sprintf("invalid integer environment variable %s value %q", name, v));
  }
  return n;
}

std::optional<Duration> DurationValue(std::string_view name) {
  const std::string v = String(name);
  if (v.empty()) return std::nullopt;
  Result<Duration> d = ParseDuration(v);
  if (!d.ok()) Fatal(Sprintf("invalid duration environment variable %s value %q", name, v));
  return *d;
}

void SetForTest(std::string_view name, std::optional<std::string> value) {
  Cache& c = TheCache();
  MutexLock lock(c.mu);
  c.values.insert_or_assign(std::string(name), std::move(value));
}

void ForgetForTest(std::string_view name) {
  Cache& c = TheCache();
  MutexLock lock(c.mu);
  if (auto it = c.values.find(name); it != c.values.end()) c.values.erase(it);
}

}  // namespace nyx::envknob
