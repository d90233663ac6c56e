/*
 * Makes Ed25519 network-lock keys and reads or writes their public text forms.
 */
#include "types/key/nl.h"

#include <algorithm>

#include "base/crypto/ed25519.h"
#include "types/key/util.h"

namespace nyx::key {

NLPublic NLPrivate::Public() const {
  NLPublic pub;
  // Bytes 32 to 63 of the private key already hold the public key, so no curve arithmetic is
  // needed.
  std::copy(k_.begin() + 32, k_.end(), pub.k_.begin());
  return pub;
}

NLPrivate NewNLPrivate() {
  NLPrivate k;
  std::array<uint8_t, crypto::kEd25519PublicKeySize> pub;
  // Fills the 64-byte private key, seed then public key; the separate public copy is dropped.
  crypto::Ed25519Generate(k.k_, pub);
  return k;
}

Result<NLPublic> NLPublic::ParseText(std::string_view text) {
  // Text with neither prefix is checked against "nlpub:" and fails there.
  const std::string_view prefix = text.starts_with(kCLIPrefix) ? kCLIPrefix : kPrefix;
  NLPublic k;
  if (Error err = detail::ParseHex(k.k_, text, prefix)) return err;
  return k;
}

std::string NLPublic::CLIString() const {
  std::string s;
  detail::AppendHex(s, kCLIPrefix, k_);
  return s;
}

}  // namespace nyx::key
