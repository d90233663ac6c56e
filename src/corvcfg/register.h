#pragma once
// User identities and the registration exchange ("/machine/register").
//
// Copying a record is a deep copy; == compares every serialised field (RegisterResponseAuth,
// which carries a secret, cannot be compared).

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/view.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace nyx::corvcfg {

// The user that owns a node.
struct User {
  UserID ID{};
  std::string DisplayName;
  std::string ProfilePicURL;
  Time Created;
};
NYX_JSON_FIELDS(User, (ID), (DisplayName), (ProfilePicURL, omitzero), (Created, omitzero));
inline bool operator==(const User& a, const User& b) { return JsonFieldsEqual(a, b); }

// The login that authorised a node.
struct Login {
  LoginID ID{};
  std::string Provider;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
};
NYX_JSON_FIELDS(Login, (ID), (Provider), (LoginName), (DisplayName), (ProfilePicURL, omitzero));
inline bool operator==(const Login& a, const Login& b) { return JsonFieldsEqual(a, b); }

// What the nodes of the network know of a user.
struct UserProfile {
  UserID ID{};
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
};
NYX_JSON_FIELDS(UserProfile, (ID), (LoginName), (DisplayName), (ProfilePicURL, omitzero));
inline bool operator==(const UserProfile& a, const UserProfile& b) {
  return JsonFieldsEqual(a, b);
}

class UserProfileView : public View<UserProfile> {
 public:
  using View<UserProfile>::View;
};

// An OAuth 2 token.
struct Oauth2Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  Time Expiry;
};
NYX_JSON_FIELDS(Oauth2Token, (AccessToken, "access_token"), (TokenType, "token_type", omitempty),
                (RefreshToken, "refresh_token", omitempty), (Expiry, "expiry", omitempty));

// Authentication material of a registration. Holds secrets: never log or compare it.
struct RegisterResponseAuth {
  std::optional<corvcfg::Oauth2Token> Oauth2Token;
  std::string AuthKey;  // the pre-authorisation key

  friend bool operator==(const RegisterResponseAuth&, const RegisterResponseAuth&) = delete;
};
NYX_JSON_FIELDS(RegisterResponseAuth, (Oauth2Token, omitempty), (AuthKey, omitempty));

// The registration request a node sends.
struct RegisterRequest {
  CapabilityVersion Version = CurrentCapabilityVersion;
  key::NodePublic NodeKey;
  key::NodePublic OldNodeKey;  // zero when none
  key::NLPublic NLKey;
  std::optional<RegisterResponseAuth> Auth;
  Time Expiry;               // zero: no wish; Unix 123 to log out
  std::string Followup;      // the auth URL an earlier response gave
  std::optional<corvcfg::Hostinfo> Hostinfo;
  bool Ephemeral = false;
  std::optional<MarshaledSignature> NodeKeySignature;  // null when none
  corvcfg::SignatureType SignatureType = SignatureNone;
  std::optional<Time> Timestamp;
  std::vector<uint8_t> DeviceCert;
  std::vector<uint8_t> Signature;
  std::string Corvnet;
};
NYX_JSON_FIELDS(RegisterRequest, (Version), (NodeKey), (OldNodeKey), (NLKey), (Auth, omitempty),
                (Expiry), (Followup), (Hostinfo), (Ephemeral, omitempty), (NodeKeySignature),
                (SignatureType, omitempty), (Timestamp, omitempty), (DeviceCert, omitempty),
                (Signature, omitempty), (Corvnet, omitempty));

// The server's answer to a registration.
struct RegisterResponse {
  corvcfg::User User;
  corvcfg::Login Login;
  bool NodeKeyExpired = false;
  bool MachineAuthorized = false;
  std::string AuthURL;
  std::optional<MarshaledSignature> NodeKeySignature;
  std::string Error;  // a user-visible refusal
};
NYX_JSON_FIELDS(RegisterResponse, (User), (Login), (NodeKeyExpired), (MachineAuthorized),
                (AuthURL), (NodeKeySignature), (Error));
inline bool operator==(const RegisterResponse& a, const RegisterResponse& b) {
  return JsonFieldsEqual(a, b);
}

}  // namespace nyx::corvcfg
