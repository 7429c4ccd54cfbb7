/*
 * Ed25519 network-lock keys from libsodium; the public key is read from the private form's
 * trailing 32 bytes.
 */
#include "types/key/nl.h"

#include <sodium.h>

#include "util/panic.h"

namespace key {

NLPublic NLPrivate::Public() const { return NLPublic::FromRaw(std::span(k_).last<32>()); }

NLPrivate NewNLPrivate() {
  if (sodium_init() < 0) util::Panic("libsodium initialisation failed");
  std::array<uint8_t, 32> pub;
  std::array<uint8_t, 64> priv;
  crypto_sign_keypair(pub.data(), priv.data());
  NLPrivate k = NLPrivate::FromRaw(priv);
  // Wipes the local copy once FromRaw has taken its bytes.
  sodium_memzero(priv.data(), priv.size());
  return k;
}

}  // namespace key
