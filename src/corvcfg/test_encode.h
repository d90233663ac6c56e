#pragma once
// Tests' shorthand: a record's compact JSON, with a test failure (and "") when it cannot be
// written.

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace nyx::corvcfg::testing {

template <class T>
std::string Encode(const T& v) {
  Result<std::string> out = JsonEncode(v);
  EXPECT_TRUE(out.ok()) << out.error().Text();
  return out.ok() ? *out : std::string();
}

}  // namespace nyx::corvcfg::testing
