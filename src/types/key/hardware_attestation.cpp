/*
 * Checks and formats the public half of hardware attestation keys, while both key constructors
 * fail because no attestation hardware is available here. Parsing text takes the empty string as
 * the zero key; any other text must be prefixed hex that decodes to an uncompressed point on the
 * P-256 curve, which OpenSSL checks.
 */
#include "types/key/hardware_attestation.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace key {

namespace {

bool IsUncompressedP256Point(std::span<const uint8_t, 65> raw) {
  // The leading byte must be the uncompressed-form tag; any other value is rejected before OpenSSL
  // allocates anything.
  if (raw[0] != POINT_CONVERSION_UNCOMPRESSED) return false;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  // oct2point fails for coordinates not on the curve, and a failed allocation also yields false;
  // both free calls accept NULL.
  const bool ok = point && EC_POINT_oct2point(group, point, raw.data(), raw.size(), nullptr) == 1;
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return ok;
}

}  // namespace

void HardwareAttestationPublic::AppendText(std::string& out) const {
  // The zero key writes nothing, so its text is empty and parses back to zero.
  if (!IsZero()) PublicKeyBytes::AppendText(out);
}

util::Error HardwareAttestationPublic::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    k_ = {};
    return {};
  }
  Array raw;
  // Parsing goes into a local array, and k_ is assigned only after both checks pass.
  if (util::Error err = detail::ParseHex(text, kPrefix, raw)) return err;
  if (!IsUncompressedP256Point(raw)) return util::Error::New("hardware attestation key is not a P-256 point");
  k_ = raw;
  return {};
}

util::Result<std::shared_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey() {
  return util::Error::New("key type not supported on this platform");
}

util::Result<std::shared_ptr<HardwareAttestationKey>> NewHardwareAttestationKey() {
  return util::Error::New("key type not supported on this platform");
}

}  // namespace key
