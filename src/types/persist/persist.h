// The node's persisted identity: its node keys, the logged-in user and the
// stable node ID, as the control client hands them back after registration.
// It holds private keys, so it has no text form for logs beyond Pretty().
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lantcfg/register.h"
#include "lantcfg/types.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "util/jsoncodec/jsoncodec.h"

namespace persist {

struct Persist {
  key::NodePrivate PrivateNodeKey;
  key::NodePrivate OldPrivateNodeKey;  // the previous key during a rotation
  lantcfg::UserProfile UserProfile;
  key::NLPrivate NetworkLockKey;
  lantcfg::StableNodeID NodeID;
  // A hardware attestation key this platform cannot use; kept as stored.
  util::jsoncodec::RawMessage AttestationKey;
  std::vector<std::string> DisallowedLKAStateIDs;

  friend bool operator==(const Persist&, const Persist&) = default;

  key::NodePublic PublicNodeKey() const;
  // Logged in: the control server gave the node an ID and a user.
  bool LoggedIn() const { return !NodeID.empty() && !UserProfile.LoginName.empty(); }
  // A summary for logs: public keys and the user, never a private key.
  std::string Pretty() const;
};
BOOST_DESCRIBE_STRUCT(Persist, (),
                      (PrivateNodeKey, OldPrivateNodeKey, UserProfile, NetworkLockKey, NodeID, AttestationKey,
                       DisallowedLKAStateIDs))
constexpr auto JsonOptions(const Persist*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("AttestationKey"), OmitEmpty("DisallowedLKAStateIDs"));
}

}  // namespace persist
