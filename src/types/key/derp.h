#pragma once
// The mesh key that relay servers share among themselves.

#include <string>
#include <string_view>

#include "base/error.h"
#include "types/key/key_base.h"

namespace nyx::key {

inline constexpr ErrorKind kErrInvalidMeshKey{"invalid mesh key"};

// 32 secret bytes, written as 64 bare lowercase hex digits (also in JSON, as a string). Like the
// other secrets it compares in constant time and prints redacted.
class DERPMesh : public detail::SecretKey<DERPMesh, 32> {
 public:
  static constexpr std::string_view kRedacted = "[redacted]";

  // The bare hex, for storage only.
  std::string MarshalText() const;
  void AppendText(std::string& out) const;

  // Half the text's length (rounded down) must be 32, else an error of kind
  // kErrInvalidMeshKey; then the text must be valid hex.
  static Result<DERPMesh> ParseText(std::string_view text);
  Error UnmarshalText(std::string_view text);
};

}  // namespace nyx::key
