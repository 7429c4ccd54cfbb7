/*
 * Derives the public node key, which is zero when no private key is set, and builds a log summary
 * from shortened public keys and the login name only.
 */
#include "types/persist/persist.h"

#include "util/format.h"

namespace persist {

key::NodePublic Persist::PublicNodeKey() const {
  return PrivateNodeKey.IsZero() ? key::NodePublic() : PrivateNodeKey.Public();
}

std::string Persist::Pretty() const {
  std::string old = OldPrivateNodeKey.IsZero() ? "" : OldPrivateNodeKey.Public().ShortString();
  return util::Sprintf("Persist{o=%s, n=%s u=%q}", old, PublicNodeKey().ShortString(), UserProfile.LoginName);
}

}  // namespace persist
