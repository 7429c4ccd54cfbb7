// The primitives of the Noise handshake and transport: BLAKE2s-256, HKDF over
// HMAC-BLAKE2s, X25519 and ChaCha20-Poly1305 with 12-byte nonces.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <openssl/evp.h>

#include "util/errors.h"

namespace controlbase {

using Key32 = std::array<uint8_t, 32>;
constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the concatenation of `parts`.
Key32 Blake2s(std::initializer_list<std::span<const uint8_t>> parts);

// HKDF with salt `ck` and input `ikm`, an empty info, 64 output bytes split in two.
std::array<Key32, 2> Hkdf(const Key32& ck, std::span<const uint8_t> ikm);

// X25519 of a private scalar and a public point; an error for a low-order
// point, whose result would be all zeros.
util::Result<Key32> X25519(const Key32& priv, const Key32& pub);

// A ChaCha20-Poly1305 key with its cipher context kept for reuse.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(const Key32& key);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Writes plaintext.size() + 16 bytes to `out` (which may be `plaintext`).
  void Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
            uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to `out` (which may be `ciphertext`);
  // false when the tag does not authenticate.
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
            uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The error of a failed authentication.
const util::Error& ErrAuthFailed();

}  // namespace controlbase
