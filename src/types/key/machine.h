// Machine keys: the installation's long-lived identity, proven to the control
// server by the Noise handshake of the control connection.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "types/key/text_key.h"

namespace key {

class MachinePublic : public detail::PublicKeyBytes<MachinePublic, 32, "mkey:"> {
 public:
  // "[" + five base64 characters + "]"; empty for the zero key.
  std::string ShortString() const;
  Array UntypedBytes() const { return k_; }
};

// Private keys have no String(): they are written only where they are stored.
class MachinePrivate : public detail::SecretKeyBytes<MachinePrivate, 32, "privkey:"> {
 public:
  MachinePublic Public() const;
  // The raw scalar, for the key agreement of the handshake.
  Array UntypedBytes() const { return k_; }
};

MachinePrivate NewMachine();
MachinePublic MachinePublicFromRaw32(std::span<const uint8_t, 32> raw);
// The bare 64 hex digits without prefix.
util::Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text);

}  // namespace key

template <>
struct std::hash<key::MachinePublic> : key::detail::KeyHash<key::MachinePublic> {};
