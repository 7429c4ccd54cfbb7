/*
 * Checks presented pre-authorisation keys against stored SHA-256 digests. Spent one-off keys are
 * recorded as hex digests, which UsedDigests and SetUsedDigests carry to and from the state file.
 * Check consults that record and MarkUsed adds to it.
 */
#include "cmd/brimfolio-control/authkeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace controlserver {

KeyDigest DigestAuthKey(std::string_view key) {
  KeyDigest d{};
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string DigestHex(const KeyDigest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

AuthKeyVerdict AuthKeys::Check(std::string_view presented, util::Time now) const {
  if (presented.empty()) return {nullptr, "this node is not registered; start it with a pre-authorisation key"};
  const KeyDigest d = DigestAuthKey(presented);
  const AuthKey* found = nullptr;
  // Each key is compared with CRYPTO_memcmp and the loop never stops early, so the time taken does
  // not depend on which key matched.
  for (const auto& k : keys_) {
    if (CRYPTO_memcmp(k.digest.data(), d.data(), d.size()) == 0) found = &k;
  }
  if (!found) return {nullptr, "invalid pre-authorisation key"};
  if (!found->expires.IsZero() && found->expires <= now) return {nullptr, "pre-authorisation key has expired"};
  // Reusable keys never enter used_, so only one-off keys are refused a second time.
  if (!found->reusable && used_.count(DigestHex(d))) {
    return {nullptr, "pre-authorisation key has already been used"};
  }
  return {found, ""};
}

void AuthKeys::MarkUsed(const AuthKey& key) {
  if (!key.reusable) used_.insert(DigestHex(key.digest));
}

std::vector<std::string> AuthKeys::UsedDigests() const { return {used_.begin(), used_.end()}; }

void AuthKeys::SetUsedDigests(const std::vector<std::string>& hex) { used_ = {hex.begin(), hex.end()}; }

}  // namespace controlserver
