// The NaCl box and secretbox constructions, as published, behind the node and
// discovery key types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace key::detail {

constexpr size_t kNaclNonceSize = 24;
constexpr size_t kNaclOverhead = 24 + 16;  // nonce + Poly1305 tag

// The box "precompute" step: X25519 of the two keys, then HSalsa20.
std::array<uint8_t, 32> BoxPrecompute(const std::array<uint8_t, 32>& priv, const std::array<uint8_t, 32>& pub);

// A fresh random nonce followed by the secretbox of `cleartext`.
std::vector<uint8_t> SecretboxSeal(const std::array<uint8_t, 32>& key, std::span<const uint8_t> cleartext);
// The cleartext of a SecretboxSeal message, or nothing.
std::optional<std::vector<uint8_t>> SecretboxOpen(const std::array<uint8_t, 32>& key,
                                                  std::span<const uint8_t> sealed);

}  // namespace key::detail
