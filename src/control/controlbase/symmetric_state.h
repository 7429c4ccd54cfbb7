// The Noise handshake's symmetric state (hash and chaining key) and the
// single-use ciphers its key agreements produce.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "control/controlbase/crypto.h"
#include "util/errors.h"

namespace controlbase {

constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

// A ChaCha20-Poly1305 key that seals or opens exactly once, with the zero nonce.
class SingleUseCHP {
 public:
  explicit SingleUseCHP(const Key32& key) : cipher_(key) {}
  void Seal(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out);
  bool Open(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out);

 private:
  void Use();
  ChaChaPoly cipher_;
  bool used_ = false;
};

class SymmetricState {
 public:
  // h = BLAKE2s(protocol name), ck = h.
  void Initialize();
  void MixHash(std::span<const uint8_t> data);
  // X25519 of the keys mixed into ck; returns the cipher of the derived key.
  util::Result<SingleUseCHP> MixDH(const Key32& priv, const Key32& pub);
  // `out` must be exactly 16 bytes longer than `plaintext`.
  void EncryptAndHash(SingleUseCHP& cipher, std::span<uint8_t> out, std::span<const uint8_t> plaintext);
  // `ciphertext` must be exactly 16 bytes longer than `out`.
  util::Error DecryptAndHash(SingleUseCHP& cipher, std::span<uint8_t> out, std::span<const uint8_t> ciphertext);
  // Ends the handshake: the initiator's sending and receiving keys, in that order.
  std::array<Key32, 2> Split();
  // Marks the state used up (the handshake ended, whatever its outcome).
  void Finish() { finished_ = true; }
  bool finished() const { return finished_; }

  const Key32& h() const { return h_; }
  const Key32& ck() const { return ck_; }

 private:
  void CheckNotFinished() const;
  bool finished_ = false;
  Key32 h_{};
  Key32 ck_{};
};

}  // namespace controlbase
