/*
 * Machine key operations: the public key is X25519 of the private scalar and the base point, new
 * private keys are random clamped scalars, and public keys parse from bare hex.
 */
#include "types/key/machine.h"

#include "util/panic.h"

namespace key {

std::string MachinePublic::ShortString() const {
  return IsZero() ? std::string() : detail::ShortBase64(k_);
}

MachinePublic MachinePrivate::Public() const {
  if (IsZero()) util::Panic("can't take the public key of a zero MachinePrivate");
  return MachinePublic::FromRaw(detail::CurveBaseMult(k_));
}

MachinePrivate NewMachine() { return MachinePrivate::FromRaw(detail::RandomClampedScalar()); }

MachinePublic MachinePublicFromRaw32(std::span<const uint8_t, 32> raw) { return MachinePublic::FromRaw(raw); }

util::Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text) {
  std::array<uint8_t, 32> raw;
  // An empty prefix makes ParseHex demand exactly 64 hex digits.
  if (util::Error err = detail::ParseHex(text, "", raw)) return err;
  return MachinePublic::FromRaw(raw);
}

}  // namespace key
