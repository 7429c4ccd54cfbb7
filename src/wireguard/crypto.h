// The primitives of the handshake and the transport: BLAKE2s hashing, the
// keyed 16-byte MAC, HMAC and the KDF chain, X25519, and the two AEADs.
// Handshake-path functions may allocate; the transport AEAD does not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "wireguard/key.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace wireguard {

using Bytes = std::span<const uint8_t>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

inline constexpr size_t kAeadTagSize = 16;

// BLAKE2s-256 of the concatenation of the parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (a distinct function, not a truncation).
Mac Blake2sMac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Hash HmacBlake2s(Bytes key, Bytes data);
// The KDF chain: the first one, two or three outputs of HKDF-style expansion.
Hash Kdf1(const Hash& chaining_key, Bytes input);
void Kdf2(const Hash& chaining_key, Bytes input, Hash& out1, Hash& out2);
void Kdf3(const Hash& chaining_key, Bytes input, Hash& out1, Hash& out2, Hash& out3);

// X25519. A shared secret of all zeros (a low-order public key) is refused.
Key GeneratePrivateKey();
Key PublicKeyOf(const Key& private_key);
std::optional<Key> SharedSecret(const Key& private_key, const Key& public_key);

// One-shot ChaCha20-Poly1305 with a 64-bit counter nonce, used by the
// handshake. `out` holds plaintext + tag.
void AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, std::span<uint8_t> out);
bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, std::span<uint8_t> out);

// XChaCha20-Poly1305 of cookie replies.
void XAeadSeal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plaintext, Bytes ad,
               std::span<uint8_t> out);
bool XAeadOpen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes ciphertext, Bytes ad,
               std::span<uint8_t> out);

void RandomBytes(std::span<uint8_t> out);
void SecureZero(std::span<uint8_t> bytes);
// Constant-time comparison.
bool Equal(Bytes a, Bytes b);

// ChaCha20-Poly1305 under one fixed key for one direction of the transport:
// the cipher context is set up once and only the nonce changes per packet.
class TransportAead {
 public:
  enum Direction { kSeal, kOpen };
  TransportAead(const Key& key, Direction direction);
  ~TransportAead();
  TransportAead(const TransportAead&) = delete;
  TransportAead& operator=(const TransportAead&) = delete;

  // Encrypts data[0, len) in place and writes the tag at data[len].
  void Seal(uint64_t counter, std::span<uint8_t> data, size_t len);
  // Decrypts data (ciphertext + tag) in place; false when it does not authenticate.
  bool Open(uint64_t counter, std::span<uint8_t> data);

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace wireguard
