#pragma once
// The public key of a node-key challenge, which the coordination server sends in the early
// payload of the control channel.

#include <string_view>

#include "types/key/key_base.h"

namespace nyx::key {

// "chalpub:" + 64 hex digits.
class ChallengePublic : public detail::PublicKey<ChallengePublic, 32> {
 public:
  static constexpr std::string_view kPrefix = "chalpub:";
};

}  // namespace nyx::key
