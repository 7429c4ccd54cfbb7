// The node's log identity: a private log ID kept in "lanternixd.log.conf" in
// the state directory, and the public ID derived from it, which the node
// reports to the control server as its backend log ID.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/errors.h"

namespace logpolicy {

// The collection of node logs.
inline constexpr const char* kNodeCollection = "lanternixd.log.brimfolio.net";

struct Config {
  std::string Collection;
  std::string PrivateID;  // 64 hex digits
  std::string PublicID;   // SHA-256 of the private ID's bytes, 64 hex digits

  // A new identity for `collection`.
  static Config New(std::string collection);
  // Checks the fields against each other and against `collection`.
  util::Error Validate(const std::string& collection) const;
};

// Reads the configuration at `path`, or creates and saves a new one when
// the file does not exist, and validates it. Errors carry the step
// ("logpolicy.LoadConfig for %v: %w", "logpolicy.Config.Save for %v: %w",
// "logpolicy.Config.Validate for %v: %w").
util::Result<Config> LoadOrCreate(const std::string& path, const std::string& collection);

// The public ID (64 hex digits) that belongs to a private ID's bytes.
std::string PublicIDOf(const std::array<uint8_t, 32>& priv);

// The 32 bytes of a 64-digit hex ID of `type_name`, or
// "%s: invalid hex length: %d" / "%s: invalid hex character: %c".
util::Result<std::array<uint8_t, 32>> ParseID(const std::string& type_name, const std::string& text);

}  // namespace logpolicy
