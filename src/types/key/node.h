// Node keys: the WireGuard key pair, the node's identity in the network map
// and towards relay servers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/key/text_key.h"

namespace key {

class NodePublic : public detail::PublicKeyBytes<NodePublic, 32, "nodekey:"> {
 public:
  // "[" + five base64 characters + "]"; empty for the zero key.
  std::string ShortString() const;
  // How the WireGuard implementation names the peer in its log lines:
  // "peer(" + base64[0:4] + "…" + base64[39:43] + ")".
  std::string WireGuardGoString() const;
  // The 64 hex digits without prefix.
  std::string UntypedHexString() const;
  void AppendTo(std::vector<uint8_t>& out) const { out.insert(out.end(), k_.begin(), k_.end()); }

  // "np" followed by the 32 key bytes.
  std::array<uint8_t, 34> MarshalBinary() const;
  // On error the key keeps its value.
  util::Error UnmarshalBinary(std::span<const uint8_t> data);
};

class NodePrivate : public detail::SecretKeyBytes<NodePrivate, 32, "privkey:"> {
 public:
  NodePublic Public() const;

  // A fresh 24-byte nonce followed by the NaCl box of `cleartext` for `peer`.
  std::vector<uint8_t> SealTo(const NodePublic& peer, std::span<const uint8_t> cleartext) const;
  // The cleartext of a SealTo message from `peer`; nothing when it is short
  // or fails authentication.
  std::optional<std::vector<uint8_t>> OpenFrom(const NodePublic& peer, std::span<const uint8_t> ciphertext) const;
};

NodePrivate NewNode();
NodePublic NodePublicFromRaw32(std::span<const uint8_t, 32> raw);
// The bare 64 hex digits without prefix.
util::Result<NodePublic> ParseNodePublicUntyped(std::string_view text);

}  // namespace key

template <>
struct std::hash<key::NodePublic> : key::detail::KeyHash<key::NodePublic> {};
