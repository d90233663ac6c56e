#pragma once
// Persist: the node's login identity as it survives a restart. It is kept in the preferences
// (under the JSON key "Config") and so in the state file: its JSON form holds the private keys
// in full. Its printed form (String, Pretty, %v) never shows a private key: only the short forms
// of the public node keys, the login name and the attestation key's public half.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "corvcfg/ids.h"
#include "corvcfg/register.h"
#include "types/key/hardware_attestation.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace nyx::persist {

// A hardware attestation key as the identity holds it: a shared handle on a platform key, or
// none. The handle is shared by copies (the platform key itself is not duplicated).
//
// JSON: none (or a key whose public half is zero) is left out; a key is written as its public
// key's text form. Reading a non-null value asks the platform for an empty key to load it into;
// this build has no platform provider, so the value is dropped and the identity has no
// attestation key, as callers of NewEmptyHardwareAttestationKey treat kErrUnsupported.
class AttestationKeySlot {
 public:
  AttestationKeySlot() = default;
  explicit AttestationKeySlot(std::shared_ptr<key::HardwareAttestationKey> k) : key_(std::move(k)) {}

  const std::shared_ptr<key::HardwareAttestationKey>& get() const { return key_; }
  // No key, or one whose public half is zero.
  bool IsZero() const { return key_ == nullptr || key_->Public().IsZero(); }
  // The public half; zero when IsZero().
  key::HardwareAttestationPublic Public() const;

  Error MarshalJSON(JsonWriter& w) const;
  Error UnmarshalJSON(std::string_view raw);

  // Two zero slots are equal; otherwise the public halves decide.
  friend bool operator==(const AttestationKeySlot& a, const AttestationKeySlot& b) {
    return a.Public() == b.Public();
  }

 private:
  std::shared_ptr<key::HardwareAttestationKey> key_;
};

struct Persist {
  key::NodePrivate PrivateNodeKey;     // the current node key
  key::NodePrivate OldPrivateNodeKey;  // the previous one, kept during a key rotation
  corvcfg::UserProfile UserProfile;    // the user the node is logged in as
  key::NLPrivate NetworkLockKey;
  corvcfg::StableNodeID NodeID;
  AttestationKeySlot AttestationKey;
  // Network-lock state IDs that this node refuses; absent and empty are alike.
  std::optional<std::vector<std::string>> DisallowedTKAStateIDs;

  // A deep copy (the attestation key handle is shared, see AttestationKeySlot).
  Persist Clone() const { return *this; }

  // Every field; private keys in constant time; an absent list equals an empty one.
  bool Equals(const Persist& other) const;

  // The public node key when the private one is set.
  std::optional<key::NodePublic> PublicNodeKeyOK() const;
  // The public node key, zero when the private one is not set.
  key::NodePublic PublicNodeKey() const;

  // "Persist{o=%v, n=%v u=%#v ak=%s}": the short forms of the old and current public node keys
  // (empty when unset), the quoted login name and the attestation key's public text or "-".
  std::string Pretty() const;
  std::string String() const { return Pretty(); }
};
NYX_JSON_FIELDS(Persist, (PrivateNodeKey), (OldPrivateNodeKey), (UserProfile), (NetworkLockKey),
                (NodeID), (AttestationKey, omitzero), (DisallowedTKAStateIDs, omitempty));

// Equality of possibly absent identities: both absent are equal, one absent is not.
bool Equals(const std::optional<Persist>& a, const std::optional<Persist>& b);

}  // namespace nyx::persist
