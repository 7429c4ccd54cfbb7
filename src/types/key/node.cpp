/*
 * Node key operations: text and binary forms of the public key, deriving the public half, and NaCl
 * box sealing between two node keys. SealTo and OpenFrom derive a box key from the own private
 * scalar and the peer's public key on each call and wipe it afterwards.
 */
#include "types/key/node.h"

#include <cstring>

#include <sodium.h>

#include "types/key/nacl.h"
#include "util/format.h"
#include "util/json.h"
#include "util/panic.h"

namespace key {

std::string NodePublic::ShortString() const {
  return IsZero() ? std::string() : detail::ShortBase64(k_);
}

std::string NodePublic::WireGuardGoString() const {
  const std::string b64 = util::json::Base64Encode(k_);
  // A 32-byte key is 44 base64 characters ending in one "=", so positions 39 to 42 are the last
  // four real characters, e.g. "aaXg".
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

std::string NodePublic::UntypedHexString() const {
  std::string out;
  detail::AppendHex(out, k_);
  return out;
}

std::array<uint8_t, 34> NodePublic::MarshalBinary() const {
  std::array<uint8_t, 34> out{'n', 'p'};
  std::memcpy(out.data() + 2, k_.data(), k_.size());
  return out;
}

util::Error NodePublic::UnmarshalBinary(std::span<const uint8_t> data) {
  // The prefix is checked before the length, so empty or wrongly prefixed input gets the prefix
  // error; the key is written only after both checks pass.
  if (data.size() < 2 || data[0] != 'n' || data[1] != 'p')
    return util::Errorf("missing/incorrect type prefix %s", "np");
  if (data.size() != 34) return util::Errorf("incorrect len for NodePublic (%d != %d)", data.size(), 34);
  std::memcpy(k_.data(), data.data() + 2, k_.size());
  return {};
}

NodePublic NodePrivate::Public() const {
  if (IsZero()) util::Panic("can't take the public key of a zero NodePrivate");
  return NodePublic::FromRaw(detail::CurveBaseMult(k_));
}

std::vector<uint8_t> NodePrivate::SealTo(const NodePublic& peer, std::span<const uint8_t> cleartext) const {
  if (IsZero() || peer.IsZero()) util::Panic("can't seal with zero keys");
  auto shared = detail::BoxPrecompute(k_, peer.Raw());
  auto out = detail::SecretboxSeal(shared, cleartext);
  sodium_memzero(shared.data(), shared.size());
  return out;
}

std::optional<std::vector<uint8_t>> NodePrivate::OpenFrom(const NodePublic& peer,
                                                          std::span<const uint8_t> ciphertext) const {
  if (IsZero() || peer.IsZero()) util::Panic("can't open with zero keys");
  // Input shorter than the nonce is refused before any key work; inputs of 24 to 39 bytes are
  // refused inside SecretboxOpen.
  if (ciphertext.size() < detail::kNaclNonceSize) return std::nullopt;
  auto shared = detail::BoxPrecompute(k_, peer.Raw());
  auto out = detail::SecretboxOpen(shared, ciphertext);
  sodium_memzero(shared.data(), shared.size());
  return out;
}

NodePrivate NewNode() { return NodePrivate::FromRaw(detail::RandomClampedScalar()); }

NodePublic NodePublicFromRaw32(std::span<const uint8_t, 32> raw) { return NodePublic::FromRaw(raw); }

util::Result<NodePublic> ParseNodePublicUntyped(std::string_view text) {
  std::array<uint8_t, 32> raw;
  if (util::Error err = detail::ParseHex(text, "", raw)) return err;
  return NodePublic::FromRaw(raw);
}

}  // namespace key
