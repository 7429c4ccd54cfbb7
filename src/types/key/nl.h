// Network-lock keys (Ed25519), persisted with the node's identity and sent at
// registration; the signing side of network lock is not built.
#pragma once

#include "types/key/text_key.h"

namespace key {

class NLPublic : public detail::PublicKeyBytes<NLPublic, 32, "nlpub:"> {};

// The 64-byte Ed25519 private form: seed followed by the public half.
class NLPrivate : public detail::SecretKeyBytes<NLPrivate, 64, "nlpriv:"> {
 public:
  NLPublic Public() const;
};

NLPrivate NewNLPrivate();

// Text form only; nothing on the node's road operates on it.
class ChallengePublic : public detail::PublicKeyBytes<ChallengePublic, 32, "chalpub:"> {};

// The secret shared between relay servers; written as 64 bare hex digits.
class ZEZEMesh : public detail::SecretKeyBytes<ZEZEMesh, 32, ""> {};

}  // namespace key
