// Byte-level helpers shared by the key types: hex text forms, the random
// source, constant-time comparison and Curve25519 base-point multiplication.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace key::detail {

// Appends the bytes as lower-case hex, two digits a byte.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// Reads `prefix` followed by exactly 2*out.size() hex digits (either case)
// into `out`. On error `out` is left as it was.
util::Error ParseHex(std::string_view text, std::string_view prefix, std::span<uint8_t> out);

// Fills `out` from the operating system's random source; stops the process
// if the source fails, since no key may be made from anything less.
void ReadRandom(std::span<uint8_t> out);

// 32 random bytes clamped for use as a Curve25519 scalar.
std::array<uint8_t, 32> RandomClampedScalar();
void Clamp(std::array<uint8_t, 32>& scalar);

// X25519 of the scalar and the base point.
std::array<uint8_t, 32> CurveBaseMult(const std::array<uint8_t, 32>& scalar);

// "[" + the first five characters of the key's standard base64 + "]".
std::string ShortBase64(std::span<const uint8_t, 32> key);

// Both run in time independent of the byte values.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool ConstantTimeIsZero(std::span<const uint8_t> a);

}  // namespace key::detail
