/*
 * Byte-level primitives for the key types: hex encoding and strict decoding, the OpenSSL random
 * source, X25519 scalar clamping, and base-point multiplication through libsodium. It also builds
 * a short base64 tag and compares bytes without any exit that depends on their values.
 * RandomClampedScalar chains ReadRandom then Clamp, and CurveBaseMult initialises libsodium once
 * before its first use.
 */
#include "types/key/keybytes.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "util/format.h"
#include "util/json.h"
#include "util/panic.h"

namespace key::detail {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The function-local static runs sodium_init once, even across threads; sodium_init returns 1 when
// already initialised, so only a negative result counts as failure.
void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) util::Panic("libsodium initialisation failed");
}

}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const size_t start = out.size();
  // Grows the string once, then writes through a pointer; byte 0xa3 becomes "a3".
  out.resize(start + 2 * bytes.size());
  char* p = out.data() + start;
  for (uint8_t b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 15];
  }
}

util::Error ParseHex(std::string_view text, std::string_view prefix, std::span<uint8_t> out) {
  if (!text.starts_with(prefix))
    return util::Errorf("key hex string doesn't have expected type prefix %s", prefix);
  text.remove_prefix(prefix.size());
  if (text.size() != 2 * out.size())
    return util::Errorf("key hex has the wrong size, got %d want %d", text.size(), 2 * out.size());
  // Every character is checked before any byte is written, so a bad digit late in the text leaves
  // out untouched.
  for (size_t i = 0; i < text.size(); ++i)
    if (HexValue(text[i]) < 0) return util::Error::New("invalid hex character in key");
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  return {};
}

void ReadRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    util::Panic(util::Sprintf("unable to read random bytes from OS: %v", std::string_view(reason)));
  }
}

void Clamp(std::array<uint8_t, 32>& scalar) {
  // Clears the low three bits (0xff becomes 0xf8), then clears bit 7 and sets bit 6 of the last
  // byte, the usual X25519 clamping.
  scalar[0] &= 248;
  scalar[31] = (scalar[31] & 127) | 64;
}

std::array<uint8_t, 32> RandomClampedScalar() {
  std::array<uint8_t, 32> k;
  ReadRandom(k);
  Clamp(k);
  return k;
}

std::array<uint8_t, 32> CurveBaseMult(const std::array<uint8_t, 32>& scalar) {
  EnsureSodium();
  std::array<uint8_t, 32> pub;
  // Only fails for a scalar that yields the identity, which clamping rules out
  // and callers reject (zero keys) before getting here.
  if (crypto_scalarmult_curve25519_base(pub.data(), scalar.data()) != 0)
    util::Panic("curve25519 base-point multiplication gave the identity");
  return pub;
}

std::string ShortBase64(std::span<const uint8_t, 32> key) {
  return "[" + util::json::Base64Encode(key).substr(0, 5) + "]";
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // A length mismatch returns at once; for equal lengths every byte pair is visited and
  // differences only accumulate.
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return static_cast<volatile uint8_t&>(diff) == 0;
}

bool ConstantTimeIsZero(std::span<const uint8_t> a) {
  uint8_t acc = 0;
  for (uint8_t b : a) acc |= b;
  return static_cast<volatile uint8_t&>(acc) == 0;
}

}  // namespace key::detail
