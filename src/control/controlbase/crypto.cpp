/*
 * Implements the handshake and transport primitives: BLAKE2s and HMAC-BLAKE2s through OpenSSL's
 * EVP interfaces, X25519 through libsodium, and ChaCha20-Poly1305 over an OpenSSL cipher context
 * kept inside each ChaChaPoly. Hkdf is built from HmacBlake2s. The algorithm handles are fetched
 * once and kept for the life of the process. Setup and sealing failures panic rather than return.
 * Only Open reports a bad tag to the caller, and only X25519 returns an error value, for a
 * low-order point.
 */
#include "control/controlbase/crypto.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include "util/panic.h"

namespace controlbase {

namespace {

const EVP_MD* Blake2sMD() {
  // A function-local static is initialised once, even with threads, and never freed. If the fetch
  // failed it stays null, so every call panics.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) util::Panic("BLAKE2S-256 is not available from OpenSSL");
  return md;
}

EVP_MAC* HmacMAC() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) util::Panic("HMAC is not available from OpenSSL");
  return mac;
}

Key32 HmacBlake2s(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  // Gives a valid address for an empty key. Its value is never read because the length passed is
  // zero.
  static const uint8_t empty = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacMAC());
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // OpenSSL wants a non-null pointer even for an empty key.
  const uint8_t* key_ptr = key.empty() ? &empty : key.data();
  if (!ctx || EVP_MAC_init(ctx, key_ptr, key.size(), params) != 1) util::Panic("HMAC-BLAKE2s init failed");
  // Empty parts are skipped. Updating the MAC with them would add nothing.
  for (auto part : parts)
    if (!part.empty()) EVP_MAC_update(ctx, part.data(), part.size());
  Key32 out;
  size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size())
    util::Panic("HMAC-BLAKE2s final failed");
  EVP_MAC_CTX_free(ctx);
  return out;
}

}  // namespace

Key32 Blake2s(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, Blake2sMD(), nullptr) != 1) util::Panic("BLAKE2s init failed");
  for (auto part : parts)
    if (!part.empty()) EVP_DigestUpdate(ctx, part.data(), part.size());
  Key32 out;
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::array<Key32, 2> Hkdf(const Key32& ck, std::span<const uint8_t> ikm) {
  // HKDF extract: the chaining key is the HMAC key and `ikm` is the message.
  Key32 prk = HmacBlake2s(ck, {ikm});
  static constexpr uint8_t one = 1, two = 2;
  Key32 first = HmacBlake2s(prk, {std::span(&one, 1)});
  // HKDF expand with empty info: the first output is HMAC(prk, 0x01) and the second is HMAC(prk,
  // first || 0x02).
  Key32 second = HmacBlake2s(prk, {first, std::span(&two, 1)});
  // The pseudorandom key is wiped before returning. Only the two derived keys leave the function.
  OPENSSL_cleanse(prk.data(), prk.size());
  return {first, second};
}

util::Result<Key32> X25519(const Key32& priv, const Key32& pub) {
  Key32 out;
  // libsodium reports an all-zero result (a low-order point) as failure.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0)
    return util::Error::New("bad input point: low order point");
  return out;
}

ChaChaPoly::ChaChaPoly(const Key32& key) : ctx_(EVP_CIPHER_CTX_new()) {
  // The key is bound once here with a null nonce. Each Seal and Open later sets only the nonce and
  // keeps this key.
  if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1) != 1)
    util::Panic("ChaCha20-Poly1305 init failed");
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  // Swapping hands this object's old context to `other`, whose destructor frees it.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void ChaChaPoly::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> plaintext, uint8_t* out) {
  int len = 0;
  // Passing a null cipher and key re-initialises only the nonce, and direction 1 means encrypt.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) == 1;
  // Associated data goes in through an update with a null output pointer. It is skipped when
  // empty.
  if (!ad.empty()) ok = ok && EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  ok = ok && EVP_CipherUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
  // The 16-byte tag is written right after the ciphertext, so `out` must hold plaintext.size() +
  // 16 bytes.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
  if (!ok) util::Panic("ChaCha20-Poly1305 seal failed");
}

bool ChaChaPoly::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> ciphertext, uint8_t* out) {
  // Anything shorter than a tag cannot authenticate and is refused before OpenSSL sees it.
  if (ciphertext.size() < kTagSize) return false;
  const size_t n = ciphertext.size() - kTagSize;
  uint8_t tag[kTagSize];
  // The tag is held in a local copy so it can be given to OpenSSL after the ciphertext has been
  // decrypted into `out`.
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1;
  if (!ad.empty()) ok = ok && EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  // The n decrypted bytes reach `out` before the tag is checked. When Open returns false, `out`
  // holds unauthenticated bytes that the caller must drop.
  ok = ok && EVP_CipherUpdate(ctx_, out, &len, ciphertext.data(), static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1;
  // Final checks the tag set just above and fails on any mismatch, which makes Open return false.
  ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
  return ok;
}

const util::Error& ErrAuthFailed() {
  // A single shared error object, so callers can compare against it.
  static const util::Error e = util::Error::New("chacha20poly1305: message authentication failed");
  return e;
}

}  // namespace controlbase
