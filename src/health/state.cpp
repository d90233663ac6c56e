/*
 * Derives a warning's change tag by hashing its JSON form, so two states with equal content get
 * equal tags and any content change gives a new one.
 */
#include "health/state.h"

#include <cstdint>
#include <span>
#include <utility>

#include "base/crypto/sha256.h"
#include "base/hex.h"

namespace nyx::health {

Result<std::string> ComputeETag(const UnhealthyState& s) {
  UnhealthyState copy = s;
  // Clearing the copy's tag keeps an earlier tag from feeding into the new one, so re-tagging a
  // tagged state gives the same result.
  copy.ETag.clear();
  Result<std::string> json = JsonEncode(copy);
  if (!json.ok()) return json.error();
  std::string bytes = std::move(json).value();
  bytes.push_back('\n');
  auto sum = crypto::Sha256(
      {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
  return hex::EncodeToString(std::span<const uint8_t>(sum));
}

UnhealthyState WithETag(UnhealthyState s) {
  Result<std::string> tag = ComputeETag(s);
  s.ETag = tag.ok() ? std::move(tag).value() : std::string();
  return s;
}

}  // namespace nyx::health
