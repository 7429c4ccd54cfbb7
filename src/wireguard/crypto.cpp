/*
 * Implements the handshake and transport primitives on OpenSSL's EVP interfaces, with libsodium
 * used only for XChaCha20-Poly1305. The BLAKE2s digest, the keyed BLAKE2s MAC and the
 * ChaCha20-Poly1305 cipher are each fetched once into a function-local static and shared by every
 * later call. HMAC is built by hand from two Blake2s calls, and the KDF chain runs on that HMAC.
 * The one-shot AEAD calls create and free a context per message, while TransportAead keys one
 * context up front and only replaces the nonce per packet. Any library failure on valid arguments
 * aborts through CryptoFailure, so callers see failure only as a false or empty result from the
 * open and shared-secret functions.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>

namespace wireguard {
namespace {

// BLAKE2s block size in bytes; HmacBlake2s pads its key to exactly this length and aborts on
// longer keys.
constexpr size_t kBlake2sBlock = 64;

// Failure of a primitive with valid arguments means a broken crypto library;
// there is nothing sensible to continue with.
[[noreturn]] void CryptoFailure(const char* what) {
  std::fprintf(stderr, "wireguard: crypto failure: %s\n", what);
  std::abort();
}

// EVP calls report success as 1; any other value, 0 or negative, aborts.
void Check(int ok, const char* what) {
  if (ok != 1) CryptoFailure(what);
}

// Algorithms are fetched once; a missing one means a broken installation.
template <class T>
T* Fetched(T* algorithm, const char* name) {
  if (!algorithm) CryptoFailure(name);
  return algorithm;
}

const EVP_MD* Blake2sMd() {
  // Fetched on first use (the language makes this static's initialisation thread-safe) and never
  // freed, so the pointer stays valid for the rest of the process.
  static const EVP_MD* md = Fetched(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr), "BLAKE2S-256");
  return md;
}

EVP_MAC* Blake2sMacAlgorithm() {
  // Only the algorithm is shared; key and output size are set on each context in Blake2sMac.
  static EVP_MAC* mac = Fetched(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr), "BLAKE2SMAC");
  return mac;
}

const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* cipher =
      Fetched(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), "ChaCha20-Poly1305");
  return cipher;
}

// HKDF-style expansion: output i is HMAC(prk, output i-1 || i).
void Kdf(const Hash& chaining_key, Bytes input, std::initializer_list<Hash*> outputs) {
  // Extract step: the chaining key keys an HMAC over the input, and the result keys every
  // expansion round below.
  Hash prk = HmacBlake2s(chaining_key, input);
  // Holds the previous 32-byte output followed by one counter byte; the first round uses only the
  // counter byte, so T1 = HMAC(prk, 0x01), T2 = HMAC(prk, T1 || 0x02), T3 = HMAC(prk, T2 || 0x03).
  std::array<uint8_t, 33> buf;
  size_t previous = 0;
  uint8_t counter = 1;
  for (Hash* out : outputs) {
    // The counter goes no higher than 3 through Kdf1, Kdf2 and Kdf3, so the byte never wraps.
    buf[previous] = counter++;
    *out = HmacBlake2s(prk, Bytes(buf.data(), previous + 1));
    // The output just produced moves to the front of the buffer so the next round hashes it before
    // its counter.
    std::memcpy(buf.data(), out->data(), out->size());
    previous = out->size();
  }
  // Intermediate key material is wiped; the outputs live on only in the caller's Hash objects.
  SecureZero(prk);
  SecureZero(buf);
}

// Builds the 96-bit nonce as four zero bytes then the counter little-endian; counter 0x0102 gives
// byte 4 = 0x02, byte 5 = 0x01, all others zero.
std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

// Every part is streamed into one digest, so the parts {"a", "bc"} hash exactly like {"abc"}.
Hash Blake2s(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) CryptoFailure("EVP_MD_CTX_new");
  Check(EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr), "digest init");
  for (Bytes part : parts) Check(EVP_DigestUpdate(ctx, part.data(), part.size()), "digest update");
  Hash out;
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx, out.data(), &len), "digest final");
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac Blake2sMac(Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMacAlgorithm());
  if (!ctx) CryptoFailure("EVP_MAC_CTX_new");
  // The output size is set as a parameter at init, making this a 16-byte keyed BLAKE2s rather than
  // a cut-down 32-byte one.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx, key.data(), key.size(), params), "mac init");
  Check(EVP_MAC_update(ctx, data.data(), data.size()), "mac update");
  Mac out;
  size_t len = 0;
  Check(EVP_MAC_final(ctx, out.data(), &len, out.size()), "mac final");
  EVP_MAC_CTX_free(ctx);
  // Checked after the context is freed, so a size mismatch still releases it.
  if (len != out.size()) CryptoFailure("mac size");
  return out;
}

// HMAC = H(opad || H(ipad || data)), where ipad and opad are the key zero-padded to one 64-byte
// block and XORed with 0x36 and 0x5c respectively.
Hash HmacBlake2s(Bytes key, Bytes data) {
  // Keys here are at most one hash long, so they never need hashing down.
  if (key.size() > kBlake2sBlock) CryptoFailure("hmac key too long");
  std::array<uint8_t, kBlake2sBlock> ipad{}, opad{};
  std::memcpy(ipad.data(), key.data(), key.size());
  std::memcpy(opad.data(), key.data(), key.size());
  for (size_t i = 0; i < kBlake2sBlock; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  Hash inner = Blake2s({ipad, data});
  Hash out = Blake2s({opad, inner});
  // The key-derived pads and the inner hash are wiped before returning.
  SecureZero(ipad);
  SecureZero(opad);
  SecureZero(inner);
  return out;
}

// Kdf1, Kdf2 and Kdf3 share one expansion, so for the same inputs Kdf2's outputs equal the first
// two of Kdf3's and Kdf1's equals the first.
Hash Kdf1(const Hash& chaining_key, Bytes input) {
  Hash out;
  Kdf(chaining_key, input, {&out});
  return out;
}

void Kdf2(const Hash& chaining_key, Bytes input, Hash& out1, Hash& out2) {
  Kdf(chaining_key, input, {&out1, &out2});
}

void Kdf3(const Hash& chaining_key, Bytes input, Hash& out1, Hash& out2, Hash& out3) {
  Kdf(chaining_key, input, {&out1, &out2, &out3});
}

Key GeneratePrivateKey() {
  Key key;
  RandomBytes(key);
  // Clamping as X25519 does it, so the stored form is canonical.
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
  return key;
}

Key PublicKeyOf(const Key& private_key) {
  // Loads the raw scalar as an X25519 key and reads back its public half.
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  if (!pkey) CryptoFailure("x25519 private key");
  Key pub;
  size_t len = pub.size();
  // len is in/out: it enters as the 32-byte capacity.
  Check(EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len), "x25519 public key");
  EVP_PKEY_free(pkey);
  return pub;
}

std::optional<Key> SharedSecret(const Key& private_key, const Key& public_key) {
  EVP_PKEY* priv =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size());
  // Any step may fail: the chained condition stops at the first failure and leaves result empty,
  // while the frees below run on every path.
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  std::optional<Key> result;
  Key secret{};
  size_t len = secret.size();
  // The library itself refuses an all-zero result; the check below keeps that
  // guarantee independent of its version.
  if (ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == secret.size() && !IsZero(secret)) {
    result = secret;
  }
  // The local copy is wiped on every path; only the returned optional keeps the secret.
  SecureZero(secret);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  return result;
}

void AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, std::span<uint8_t> out) {
  // out must be exactly plaintext plus the 16-byte tag; any other size aborts instead of
  // returning.
  if (out.size() != plaintext.size() + kAeadTagSize) CryptoFailure("seal size");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto nonce = Nonce(counter);
  int len = 0;
  Check(EVP_EncryptInit_ex2(ctx, ChaChaPoly(), key.data(), nonce.data(), nullptr), "seal init");
  // Additional data goes through update with a null output pointer; empty inputs skip their update
  // call.
  if (!ad.empty()) Check(EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), ad.size()), "seal ad");
  if (!plaintext.empty())
    Check(EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), plaintext.size()), "seal");
  // Final is pointed at the tag slot directly after the ciphertext, which the tag read below then
  // fills.
  Check(EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len), "seal final");
  Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()),
        "seal tag");
  EVP_CIPHER_CTX_free(ctx);
}

bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, std::span<uint8_t> out) {
  // A ciphertext shorter than a tag, or an out buffer of the wrong size, returns false rather than
  // aborting.
  if (ciphertext.size() < kAeadTagSize || out.size() != ciphertext.size() - kAeadTagSize) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto nonce = Nonce(counter);
  int len = 0;
  size_t n = out.size();
  std::array<uint8_t, kAeadTagSize> tag;
  // The trailing 16 bytes are the expected tag, set on the context before decryption.
  std::memcpy(tag.data(), ciphertext.data() + n, kAeadTagSize);
  Check(EVP_DecryptInit_ex2(ctx, ChaChaPoly(), key.data(), nonce.data(), nullptr), "open init");
  Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()), "open tag");
  if (!ad.empty()) Check(EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), ad.size()), "open ad");
  if (n) Check(EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), n), "open");
  // Only Final verifies the tag; out already holds decrypted bytes by then, which is why they are
  // wiped when verification fails.
  bool ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) SecureZero(out);
  return ok;
}

void XAeadSeal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plaintext, Bytes ad,
               std::span<uint8_t> out) {
  // Same size rule as AeadSeal; libsodium writes ciphertext and tag together into out.
  if (out.size() != plaintext.size() + kAeadTagSize) CryptoFailure("xseal size");
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool XAeadOpen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes ciphertext, Bytes ad,
               std::span<uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize || out.size() != ciphertext.size() - kAeadTagSize) return false;
  unsigned long long len = 0;
  // libsodium returns 0 only when the tag verifies over both ciphertext and additional data.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) { Check(RAND_bytes(out.data(), out.size()), "RAND_bytes"); }

void SecureZero(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// A length mismatch returns false at once; only equal-length contents are compared in constant
// time.
bool Equal(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TransportAead::TransportAead(const Key& key, Direction direction) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) CryptoFailure("EVP_CIPHER_CTX_new");
  // Cipher and key are bound once with no nonce; direction fixes encryption or decryption, and
  // each Seal or Open supplies only the nonce.
  Check(EVP_CipherInit_ex2(ctx_, ChaChaPoly(), key.data(), nullptr, direction == kSeal ? 1 : 0, nullptr),
        "transport key");
}

// Freeing a context cleanses its key schedule.
TransportAead::~TransportAead() { EVP_CIPHER_CTX_free(ctx_); }

void TransportAead::Seal(uint64_t counter, std::span<uint8_t> data, size_t len) {
  // data must hold len plaintext bytes plus room for the tag; sealing 100 bytes needs a span of at
  // least 116.
  if (data.size() < len + kAeadTagSize) CryptoFailure("transport seal size");
  auto nonce = Nonce(counter);
  int out = 0;
  // Null cipher and key keep the schedule set in the constructor; only the nonce is replaced.
  Check(EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr), "transport nonce");
  // Encrypts in place: input and output are the same bytes.
  if (len) Check(EVP_EncryptUpdate(ctx_, data.data(), &out, data.data(), len), "transport seal");
  Check(EVP_EncryptFinal_ex(ctx_, data.data() + len, &out), "transport final");
  // Parameters straight to the provider: the legacy control call would
  // translate itself into these through a name lookup on every packet.
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, data.data() + len, kAeadTagSize),
                      OSSL_PARAM_construct_end()};
  Check(EVP_CIPHER_CTX_get_params(ctx_, tag), "tag");
}

bool TransportAead::Open(uint64_t counter, std::span<uint8_t> data) {
  // Anything shorter than a tag cannot authenticate.
  if (data.size() < kAeadTagSize) return false;
  size_t len = data.size() - kAeadTagSize;
  auto nonce = Nonce(counter);
  int out = 0;
  Check(EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr), "transport nonce");
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, data.data() + len, kAeadTagSize),
                      OSSL_PARAM_construct_end()};
  // The expected tag is set before decrypting; Final compares against it.
  Check(EVP_CIPHER_CTX_set_params(ctx_, tag), "tag");
  if (len) Check(EVP_DecryptUpdate(ctx_, data.data(), &out, data.data(), len), "transport open");
  // Unlike AeadOpen, the decrypted bytes in data are not wiped here on failure.
  return EVP_DecryptFinal_ex(ctx_, data.data() + len, &out) == 1;
}

}  // namespace wireguard
