#pragma once
// Environment knobs: debug and tuning switches read from environment variables. Each variable
// is read from the environment once, on first use, and the value kept for the process's life.
//
//   if (envknob::Bool("CV_DEBUG_ALWAYS_USE_DERP")) ...
//
// A malformed value is a configuration mistake of the person running the process: it ends the
// process with a message naming the variable ("invalid boolean environment variable %s value
// %q"), rather than silently running with a default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace nyx::envknob {

// The variable's value; empty when unset.
std::string String(std::string_view name);
// True for "1", "t", "T", "TRUE", "true", "True"; false for "0", "f", "F", "FALSE", "false",
// "False", for the empty string and when unset. Anything else ends the process.
bool Bool(std::string_view name);
// As Bool, but nullopt when the variable is unset or empty.
std::optional<bool> OptBool(std::string_view name);
// A decimal integer (optional sign); `fallback` when unset or empty. Anything else ends the
// process.
int64_t Int(std::string_view name, int64_t fallback = 0);
// A duration in Go's text form ("1.5s", "300ms", "2m"); nullopt when unset or empty. Anything
// else ends the process.
std::optional<Duration> DurationValue(std::string_view name);

// Test hooks. SetForTest makes `name` read as `value` (nullopt: as unset) without touching the
// real environment; ForgetForTest drops what is known about `name`, so the next read consults
// the environment again.
void SetForTest(std::string_view name, std::optional<std::string> value);
void ForgetForTest(std::string_view name);

}  // namespace nyx::envknob
