/*
 * Implements the stored identity's helpers: the attestation slot's public half and JSON
 * conversion, Persist's field-by-field equality, public-key lookups and printed form, and equality
 * of optional identities. The slot writes a key as its public text and, on reading, never restores
 * a key: it either leaves the slot as it was or fails.
 */
#include "types/persist/persist.h"

#include "base/fmt.h"

namespace nyx::persist {

key::HardwareAttestationPublic AttestationKeySlot::Public() const {
  // A null handle gives the default public key, which IsZero treats as zero.
  if (key_ == nullptr) return {};
  return key_->Public();
}

Error AttestationKeySlot::MarshalJSON(JsonWriter& w) const {
  if (IsZero()) {
    w.Null();
  } else {
    w.String(key_->Public().String());
  }
  return {};
}

Error AttestationKeySlot::UnmarshalJSON(std::string_view raw) {
  // null leaves the slot untouched; no value is ever parsed from raw.
  if (raw == "null") return {};
  Result<std::unique_ptr<key::HardwareAttestationKey>> k = key::NewEmptyHardwareAttestationKey();
  if (!k.ok()) {
    // kErrUnsupported means no platform provider, so the stored value is dropped and decoding
    // continues; any other error fails the decode.
    if (Is(k.error(), key::kErrUnsupported)) return {};
    return k.error();
  }
  // A platform key could be created, but a stored one cannot be loaded into it: the platform
  // key interface has no stored form.
  return Error::New("persist: cannot load a hardware attestation key on this platform");
}

namespace {

bool ListsEqual(const std::optional<std::vector<std::string>>& a,
                const std::optional<std::vector<std::string>>& b) {
  // Absent and empty lists both count as empty, so nullopt equals {} but not {"s1"}.
  const bool a_empty = !a.has_value() || a->empty();
  const bool b_empty = !b.has_value() || b->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return *a == *b;
}

}  // namespace

bool Persist::Equals(const Persist& other) const {
  // Every comparison runs, so the time taken does not depend on which key differs.
  const bool cur = PrivateNodeKey.Equal(other.PrivateNodeKey);
  const bool old = OldPrivateNodeKey.Equal(other.OldPrivateNodeKey);
  const bool nl = NetworkLockKey.Equal(other.NetworkLockKey);
  return cur && old && nl && UserProfile == other.UserProfile && NodeID == other.NodeID &&
         AttestationKey == other.AttestationKey &&
         ListsEqual(DisallowedTKAStateIDs, other.DisallowedTKAStateIDs);
}

std::optional<key::NodePublic> Persist::PublicNodeKeyOK() const {
  if (PrivateNodeKey.IsZero()) return std::nullopt;
  return PrivateNodeKey.Public();
}

key::NodePublic Persist::PublicNodeKey() const {
  return PublicNodeKeyOK().value_or(key::NodePublic());
}

std::string Persist::Pretty() const {
  key::NodePublic old_pub;
  key::NodePublic cur_pub;
  // Zero keys keep a default public key, whose short form prints empty, as in "o=,".
  if (!OldPrivateNodeKey.IsZero()) old_pub = OldPrivateNodeKey.Public();
  if (!PrivateNodeKey.IsZero()) cur_pub = PrivateNodeKey.Public();
  std::string ak = "-";
  if (!AttestationKey.IsZero()) ak = AttestationKey.Public().String();
  return Sprintf("Persist{o=%v, n=%v u=%#v ak=%s}", old_pub.ShortString(), cur_pub.ShortString(),
                 UserProfile.LoginName, ak);
}

bool Equals(const std::optional<Persist>& a, const std::optional<Persist>& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return a->Equals(*b);
}

}  // namespace nyx::persist
