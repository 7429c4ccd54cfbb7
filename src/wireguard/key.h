// Raw 32-byte keys as the protocol uses them, and the short form in which log
// lines name a peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wireguard {

using Key = std::array<uint8_t, 32>;

bool IsZero(const Key& key);
// 64 lower-case hex digits.
std::string KeyToHex(const Key& key);
std::optional<Key> KeyFromHex(std::string_view hex);
// Standard base64 with padding (44 characters).
std::string KeyToBase64(const Key& key);
// "peer(" + base64 characters 0-3 + "…" + characters 39-42 + ")".
std::string PeerLogName(const Key& public_key);

}  // namespace wireguard
