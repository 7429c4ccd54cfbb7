/*
 * NaCl box helpers on libsodium: BoxPrecompute turns a key pair into a symmetric key, which
 * SecretboxSeal and SecretboxOpen use with a nonce stored in front of the message.
 */
#include "types/key/nacl.h"

#include <sodium.h>

#include "types/key/keybytes.h"

namespace key::detail {

std::array<uint8_t, 32> BoxPrecompute(const std::array<uint8_t, 32>& priv, const std::array<uint8_t, 32>& pub) {
  std::array<uint8_t, 32> shared;
  // crypto_box_beforenm refuses low-order points, which the published box
  // does not; the scalar multiplication writes its (all-zero) result either
  // way, so the derivation below matches the published construction.
  [[maybe_unused]] int low_order = crypto_scalarmult_curve25519(shared.data(), priv.data(), pub.data());
  static constexpr uint8_t zero_nonce[16] = {};
  std::array<uint8_t, 32> key;
  // HSalsa20 over the shared point, with a zero 16-byte input and the default constant (null),
  // yields the box key; the raw point is then wiped.
  crypto_core_hsalsa20(key.data(), zero_nonce, shared.data(), nullptr);
  sodium_memzero(shared.data(), shared.size());
  return key;
}

std::vector<uint8_t> SecretboxSeal(const std::array<uint8_t, 32>& key, std::span<const uint8_t> cleartext) {
  // The layout is nonce, tag, then ciphertext, so 10 bytes of cleartext make 24 + 16 + 10 = 50
  // bytes.
  std::vector<uint8_t> out(kNaclOverhead + cleartext.size());
  ReadRandom(std::span(out).first(kNaclNonceSize));
  crypto_secretbox_easy(out.data() + kNaclNonceSize, cleartext.data(), cleartext.size(), out.data(), key.data());
  return out;
}

std::optional<std::vector<uint8_t>> SecretboxOpen(const std::array<uint8_t, 32>& key,
                                                  std::span<const uint8_t> sealed) {
  // Input shorter than nonce plus tag cannot hold a sealed message; a 50-byte input yields 10
  // bytes on success, and a failed tag check returns nothing.
  if (sealed.size() < kNaclOverhead) return std::nullopt;
  std::vector<uint8_t> out(sealed.size() - kNaclOverhead);
  if (crypto_secretbox_open_easy(out.data(), sealed.data() + kNaclNonceSize, sealed.size() - kNaclNonceSize,
                                 sealed.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

}  // namespace key::detail
