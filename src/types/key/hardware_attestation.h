// Hardware attestation keys: this platform has none, so the public half is
// always zero and written as the empty text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "types/key/text_key.h"

namespace key {

// An uncompressed P-256 point.
class HardwareAttestationPublic : public detail::PublicKeyBytes<HardwareAttestationPublic, 65, "hwattestpub:"> {
 public:
  // Empty for the zero key.
  void AppendText(std::string& out) const;
  // Accepts the empty text (the zero key); otherwise the prefixed hex form of
  // a valid uncompressed P-256 point. On error the key keeps its value.
  util::Error UnmarshalText(std::string_view text);
};

// A key held by the platform's attestation hardware.
class HardwareAttestationKey {
 public:
  virtual ~HardwareAttestationKey() = default;
  virtual HardwareAttestationPublic Public() const = 0;
};

// Both fail with "key type not supported on this platform".
util::Result<std::shared_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey();
util::Result<std::shared_ptr<HardwareAttestationKey>> NewHardwareAttestationKey();

}  // namespace key
