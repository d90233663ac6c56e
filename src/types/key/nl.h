#pragma once
// Network-lock keys: Ed25519 keys that sign node keys.

#include <string>
#include <string_view>

#include "base/error.h"
#include "types/key/key_base.h"

namespace nyx::key {

class NLPublic;

// The 32-byte seed followed by the 32-byte public key; "nlpriv:" + 128 hex digits.
class NLPrivate : public detail::TextSecretKey<NLPrivate, 64> {
 public:
  static constexpr std::string_view kPrefix = "nlpriv:";
  static constexpr std::string_view kRedacted = "nlpriv:[redacted]";

  // The last 32 bytes.
  NLPublic Public() const;

  friend NLPrivate NewNLPrivate();
};

// "nlpub:" + 64 hex digits. The text form "clpub:" is read too.
class NLPublic : public detail::PublicKey<NLPublic, 32> {
 public:
  static constexpr std::string_view kPrefix = "nlpub:";
  static constexpr std::string_view kCLIPrefix = "clpub:";

  // Reads "nlpub:" or "clpub:" followed by 64 hex digits.
  static Result<NLPublic> ParseText(std::string_view text);

  // The "clpub:" form, for display on the command line.
  std::string CLIString() const;

  friend class NLPrivate;
};

// A fresh key pair from the random source.
NLPrivate NewNLPrivate();

}  // namespace nyx::key
