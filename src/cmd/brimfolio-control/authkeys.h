// Pre-authorisation keys. They are secrets: only their SHA-256 digests are
// kept, in memory and in the state file, and no text here ever holds one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace controlserver {

using KeyDigest = std::array<uint8_t, 32>;

KeyDigest DigestAuthKey(std::string_view key);
std::string DigestHex(const KeyDigest& d);

struct AuthKey {
  KeyDigest digest{};
  bool reusable = true;
  bool ephemeral = false;  // nodes registered with it go away with their last poll
  util::Time expires;      // zero: never
  friend bool operator==(const AuthKey&, const AuthKey&) = default;
};

// What a presented key allows, or the reason for the user when it allows nothing.
struct AuthKeyVerdict {
  const AuthKey* key = nullptr;
  std::string error;
};

class AuthKeys {
 public:
  AuthKeys() = default;
  explicit AuthKeys(std::vector<AuthKey> keys) : keys_(std::move(keys)) {}

  AuthKeyVerdict Check(std::string_view presented, util::Time now) const;
  // Replaces the keys; spent one-off keys stay spent.
  void SetKeys(std::vector<AuthKey> keys) { keys_ = std::move(keys); }
  // Records that a one-off key has been spent.
  void MarkUsed(const AuthKey& key);

  // Digests of spent one-off keys, hex-encoded, for the state file.
  std::vector<std::string> UsedDigests() const;
  void SetUsedDigests(const std::vector<std::string>& hex);

 private:
  std::vector<AuthKey> keys_;
  std::set<std::string> used_;  // hex digests
};

}  // namespace controlserver
