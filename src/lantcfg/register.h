// Key discovery and registration: what the node sends to join the network
// and what the control server answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lantcfg/hostinfo.h"
#include "lantcfg/types.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "util/time.h"

namespace lantcfg {

// The answer to the key fetch.
struct OverTLSPublicKeyResponse {
  key::MachinePublic LegacyPublicKey;  // of an older protocol; kept, not used
  key::MachinePublic PublicKey;        // the server's Noise static key
  friend bool operator==(const OverTLSPublicKeyResponse&, const OverTLSPublicKeyResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(OverTLSPublicKeyResponse, (), (LegacyPublicKey, PublicKey))
constexpr auto JsonOptions(const OverTLSPublicKeyResponse*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, Key("LegacyPublicKey", "legacyPublicKey"), Key("PublicKey", "publicKey"));
}

// The early payload of a control channel.
struct EarlyNoise {
  key::ChallengePublic NodeKeyChallenge;
  friend bool operator==(const EarlyNoise&, const EarlyNoise&) = default;
};
BOOST_DESCRIBE_STRUCT(EarlyNoise, (), (NodeKeyChallenge))
constexpr auto JsonOptions(const EarlyNoise*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, Key("NodeKeyChallenge", "nodeKeyChallenge"));
}

struct RegisterResponseAuth {
  std::optional<RawMessage> Oauth2Token;  // never sent by this node
  std::string AuthKey;                    // the pre-authorisation key
  friend bool operator==(const RegisterResponseAuth&, const RegisterResponseAuth&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterResponseAuth, (), (Oauth2Token, AuthKey))
constexpr auto JsonOptions(const RegisterResponseAuth*) {
  return util::jsoncodec::Options(util::jsoncodec::Omit::Empty);
}

struct RegisterRequest {
  CapabilityVersion Version = kCurrentCapabilityVersion;
  key::NodePublic NodeKey;
  key::NodePublic OldNodeKey;  // the previous key during a rotation, else zero
  key::NLPublic NLKey;
  std::optional<RegisterResponseAuth> Auth;  // only with a pre-authorisation key
  // Zero; Unix second 123 to log out; an earlier time to shorten the key's life.
  util::Time Expiry;
  std::string Followup;  // the login URL being waited on
  std::optional<lantcfg::Hostinfo> Hostinfo;
  bool Ephemeral = false;
  MarshaledSignature NodeKeySignature;
  // Machine-certificate signing; all absent when not signing.
  int SignatureType = 0;
  std::optional<util::Time> Timestamp;
  std::vector<uint8_t> DeviceCert;
  std::vector<uint8_t> Signature;
  std::string Lantnet;  // the network the node asks to join
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterRequest, (),
                      (Version, NodeKey, OldNodeKey, NLKey, Auth, Expiry, Followup, Hostinfo, Ephemeral,
                       NodeKeySignature, SignatureType, Timestamp, DeviceCert, Signature, Lantnet))
constexpr auto JsonOptions(const RegisterRequest*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("Auth"), OmitEmpty("Ephemeral"), OmitEmpty("SignatureType"),
                 OmitEmpty("Timestamp"), OmitEmpty("DeviceCert"), OmitEmpty("Signature"), OmitEmpty("Lantnet"));
}

struct User {
  UserID ID = 0;
  std::string DisplayName;
  std::string ProfilePicURL;
  util::Time Created;
  friend bool operator==(const User&, const User&) = default;
};
BOOST_DESCRIBE_STRUCT(User, (), (ID, DisplayName, ProfilePicURL, Created))
constexpr auto JsonOptions(const User*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitZero("ProfilePicURL"), OmitZero("Created"));
}

struct Login {
  LoginID ID = 0;
  std::string Provider;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  friend bool operator==(const Login&, const Login&) = default;
};
BOOST_DESCRIBE_STRUCT(Login, (), (ID, Provider, LoginName, DisplayName, ProfilePicURL))
constexpr auto JsonOptions(const Login*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitZero("ProfilePicURL"));
}

struct UserProfile {
  UserID ID = 0;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  std::vector<std::string> Groups;
  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};
BOOST_DESCRIBE_STRUCT(UserProfile, (), (ID, LoginName, DisplayName, ProfilePicURL, Groups))
constexpr auto JsonOptions(const UserProfile*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitZero("ProfilePicURL"), OmitEmpty("Groups"));
}

struct RegisterResponse {
  lantcfg::User User;
  lantcfg::Login Login;
  bool NodeKeyExpired = false;
  bool MachineAuthorized = false;
  std::string AuthURL;  // empty when no interactive login is needed
  MarshaledSignature NodeKeySignature;
  std::string Error;  // non-empty: the registration failed, with this text for the user
  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterResponse, (),
                      (User, Login, NodeKeyExpired, MachineAuthorized, AuthURL, NodeKeySignature, Error))

}  // namespace lantcfg
