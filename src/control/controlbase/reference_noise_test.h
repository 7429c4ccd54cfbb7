// An independent rendering of the handshake's arithmetic for the tests, built
// from other primitives than the package uses (OpenSSL's X25519 instead of
// libsodium's, HMAC written out over the BLAKE2s hash, libsodium's AEAD
// instead of OpenSSL's), so a mistake cannot hide on both sides.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

namespace controlbase::reference {

using Bytes32 = std::array<uint8_t, 32>;

// Concatenates the spans in order into one new vector.
inline std::vector<uint8_t> Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// BLAKE2s-256 through OpenSSL's EVP digest interface.
inline Bytes32 Hash(std::span<const uint8_t> data) {
  Bytes32 out;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2s256(), nullptr);
  return out;
}

// HMAC with a 64-byte block: the key is zero-padded to the block, then hashed as inner
// hash(key^0x36 || data) and outer hash(key^0x5c || inner).
inline Bytes32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 64> block{};
  std::memcpy(block.data(), key.data(), key.size());  // keys here are at most 32 bytes
  std::array<uint8_t, 64> ipad, opad;
  for (int i = 0; i < 64; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  Bytes32 inner = Hash(Cat({ipad, data}));
  return Hash(Cat({opad, inner}));
}

// Two-output HKDF over HMAC-BLAKE2s. prk = HMAC(ck, ikm), t1 = HMAC(prk, 0x01) and t2 = HMAC(prk,
// t1 || 0x02). MixKey takes t1 as the next chaining key and t2 as the cipher key.
inline std::array<Bytes32, 2> Hkdf2(const Bytes32& ck, std::span<const uint8_t> ikm) {
  Bytes32 prk = Hmac(ck, ikm);
  const uint8_t one[] = {1};
  Bytes32 t1 = Hmac(prk, one);
  const uint8_t two[] = {2};
  Bytes32 t2 = Hmac(prk, Cat({t1, two}));
  return {t1, t2};
}

// X25519 shared secret from raw 32-byte keys through OpenSSL.
inline Bytes32 Dh(const Bytes32& priv, const Bytes32& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  Bytes32 out{};
  size_t len = 32;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, b);
  EVP_PKEY_derive(ctx, out.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

// Derives the X25519 public key from a raw private key.
inline Bytes32 PublicOf(const Bytes32& priv) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  Bytes32 out;
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(a, out.data(), &len);
  EVP_PKEY_free(a);
  return out;
}

// 12-byte nonce: four zero bytes and a big-endian counter.
inline std::array<uint8_t, 12> NonceBytes(uint64_t n) {
  std::array<uint8_t, 12> b{};
  // The counter fills bytes 4 to 11, lowest byte last; for example, 258 gives byte 10 = 1 and byte
  // 11 = 2.
  for (int i = 0; i < 8; ++i) b[11 - i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

// The output is the plaintext length plus the 16-byte Poly1305 tag.
inline std::vector<uint8_t> Seal(const Bytes32& key, uint64_t nonce, std::span<const uint8_t> ad,
                                 std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + 16);
  unsigned long long len = 0;
  auto n = NonceBytes(nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, n.data(), key.data());
  return out;
}

inline std::optional<std::vector<uint8_t>> Open(const Bytes32& key, uint64_t nonce, std::span<const uint8_t> ad,
                                                std::span<const uint8_t> ciphertext) {
  // Anything shorter than a tag cannot be valid.
  if (ciphertext.size() < 16) return std::nullopt;
  std::vector<uint8_t> out(ciphertext.size() - 16);
  unsigned long long len = 0;
  auto n = NonceBytes(nonce);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), n.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

// The symmetric state, step by step.
struct State {
  // h is the running transcript hash and ck the chaining key.
  Bytes32 h, ck;
  // h = Hash(protocol name) and ck = h. The prologue and then the responder's static key are
  // hashed in, in that order.
  explicit State(const std::string& prologue, const Bytes32& responder_static) {
    const std::string name = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
    h = Hash({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    ck = h;
    Mix({reinterpret_cast<const uint8_t*>(prologue.data()), prologue.size()});
    Mix(responder_static);
  }
  void Mix(std::span<const uint8_t> data) { h = Hash(Cat({h, data})); }
  // Replaces ck and returns the key for the next single encryption.
  Bytes32 MixKey(const Bytes32& priv, const Bytes32& pub) {
    auto [next_ck, key] = Hkdf2(ck, Dh(priv, pub));
    ck = next_ck;
    return key;
  }
  std::vector<uint8_t> EncryptAndMix(const Bytes32& key, std::span<const uint8_t> plaintext) {
    // Handshake keys are used once each, so nonce 0 is used, with the current h as associated
    // data.
    auto c = Seal(key, 0, h, plaintext);
    Mix(c);
    return c;
  }
  std::optional<std::vector<uint8_t>> DecryptAndMix(const Bytes32& key, std::span<const uint8_t> ciphertext) {
    auto p = Open(key, 0, h, ciphertext);
    // The transcript advances only when the ciphertext authenticates.
    if (p) Mix(ciphertext);
    return p;
  }
  // Keys derived with empty input key material: the initiator's sending key first, then its
  // receiving key.
  std::array<Bytes32, 2> Split() const { return Hkdf2(ck, {}); }
};

}  // namespace controlbase::reference
