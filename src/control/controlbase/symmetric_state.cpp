/*
 * SymmetricState holds the handshake's running hash h_ and chaining key ck_. After Initialize,
 * callers interleave MixHash, MixDH and the encrypt or decrypt steps in message order. Each MixDH
 * yields a SingleUseCHP that may seal or open once, with the zero nonce, binding h_ as associated
 * data. Split derives the transport keys and ends the state; any call after Split or Finish
 * panics.
 */
#include "control/controlbase/symmetric_state.h"

#include <openssl/crypto.h>

#include "util/format.h"
#include "util/panic.h"

namespace controlbase {

namespace {
// The zero nonce is used because each derived key is used at most once.
constexpr uint8_t kZeroNonce[12] = {};
}

void SingleUseCHP::Use() {
  // A second seal or open with the same key panics instead of reusing the nonce.
  if (used_) util::Panic("Attempted reuse of singleUseAEAD");
  used_ = true;
}

void SingleUseCHP::Seal(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out) {
  Use();
  cipher_.Seal(kZeroNonce, ad, plaintext, out);
}

bool SingleUseCHP::Open(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out) {
  Use();
  return cipher_.Open(kZeroNonce, ad, ciphertext, out);
}

void SymmetricState::CheckNotFinished() const {
  if (finished_) util::Panic("attempted to use symmetricState after Split was called");
}

void SymmetricState::Initialize() {
  CheckNotFinished();
  // The name is longer than a hash, so it is hashed rather than padded.
  h_ = Blake2s({std::span(reinterpret_cast<const uint8_t*>(kProtocolName.data()), kProtocolName.size())});
  ck_ = h_;
}

void SymmetricState::MixHash(std::span<const uint8_t> data) {
  CheckNotFinished();
  h_ = Blake2s({h_, data});
}

util::Result<SingleUseCHP> SymmetricState::MixDH(const Key32& priv, const Key32& pub) {
  CheckNotFinished();
  auto shared = X25519(priv, pub);
  if (!shared.ok()) return shared.error();
  // The first HKDF output becomes the new chaining key and the second keys the cipher.
  auto [ck, key] = Hkdf(ck_, *shared);
  // The shared secret and the derived key are wiped once the cipher holds the key.
  OPENSSL_cleanse(shared->data(), shared->size());
  ck_ = ck;
  SingleUseCHP cipher(key);
  OPENSSL_cleanse(key.data(), key.size());
  return cipher;
}

void SymmetricState::EncryptAndHash(SingleUseCHP& cipher, std::span<uint8_t> out,
                                    std::span<const uint8_t> plaintext) {
  CheckNotFinished();
  // A size mismatch here panics, while DecryptAndHash below returns an error for the same
  // mismatch.
  if (out.size() != plaintext.size() + kTagSize) util::Panic("ciphertext is wrong size for given plaintext");
  cipher.Seal(h_, plaintext, out.data());
  MixHash(out);
}

util::Error SymmetricState::DecryptAndHash(SingleUseCHP& cipher, std::span<uint8_t> out,
                                           std::span<const uint8_t> ciphertext) {
  CheckNotFinished();
  if (ciphertext.size() != out.size() + kTagSize)
    return util::Error::New("plaintext is wrong size for given ciphertext");
  // h_ stays unchanged when authentication fails.
  if (!cipher.Open(h_, ciphertext, out.data())) return ErrAuthFailed();
  MixHash(ciphertext);
  return {};
}

std::array<Key32, 2> SymmetricState::Split() {
  CheckNotFinished();
  // The state is marked finished before the keys are derived, so a second Split panics.
  finished_ = true;
  return Hkdf(ck_, {});
}

}  // namespace controlbase
