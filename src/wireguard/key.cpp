/*
 * Converts 32-byte keys to and from hex and padded base64 text, tests a key for all-zero bytes,
 * and builds the short peer name that log lines use.
 */
#include "wireguard/key.h"

namespace wireguard {

// Bytes are ORed together rather than returning at the first nonzero one, so every byte is visited
// whatever the key holds.
bool IsZero(const Key& key) {
  uint8_t acc = 0;
  for (uint8_t b : key) acc |= b;
  return acc == 0;
}

std::string KeyToHex(const Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Key> KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key key{};
  for (size_t i = 0; i < 32; ++i) {
    // Hex digits of either case are accepted, although KeyToHex writes lower case only. Any other
    // character rejects the whole string.
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::string KeyToBase64(const Key& key) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(44);
  // Each group of 3 bytes becomes 4 characters. For 32 bytes that is 10 full groups plus a final
  // group at i = 30 holding 2 bytes, which ends in one '=', giving 44 characters.
  for (size_t i = 0; i < key.size(); i += 3) {
    uint32_t n = key[i] << 16;
    if (i + 1 < key.size()) n |= key[i + 1] << 8;
    if (i + 2 < key.size()) n |= key[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < key.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < key.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

std::string PeerLogName(const Key& public_key) {
  std::string b64 = KeyToBase64(public_key);
  // Characters 39-42 are the last four data characters; index 43 is the padding '='.
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

}  // namespace wireguard
