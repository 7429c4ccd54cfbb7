// Discovery keys: a per-process key pair whose shared keys seal the discovery
// messages between peers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types/key/text_key.h"

namespace key {

class DiscoPublic : public detail::PublicKeyBytes<DiscoPublic, 32, "discokey:"> {
 public:
  // "d:" + the first 8 bytes in hex.
  std::string ShortString() const;
  void AppendTo(std::vector<uint8_t>& out) const { out.insert(out.end(), k_.begin(), k_.end()); }
};

// The precomputed NaCl box key between two discovery keys.
class DiscoShared {
 public:
  bool IsZero() const { return detail::ConstantTimeIsZero(k_); }
  bool Equal(const DiscoShared& other) const { return detail::ConstantTimeEqual(k_, other.k_); }
  friend bool operator==(const DiscoShared& a, const DiscoShared& b) { return a.Equal(b); }

  // A fresh 24-byte nonce followed by the secretbox of `cleartext`.
  std::vector<uint8_t> Seal(std::span<const uint8_t> cleartext) const;
  // The cleartext of a Seal message; nothing when short or not authentic.
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> ciphertext) const;

 private:
  friend class DiscoPrivate;
  std::array<uint8_t, 32> k_{};
};

// Never written out: a new one is made at every start.
class DiscoPrivate {
 public:
  bool IsZero() const { return detail::ConstantTimeIsZero(k_); }
  bool Equal(const DiscoPrivate& other) const { return detail::ConstantTimeEqual(k_, other.k_); }
  friend bool operator==(const DiscoPrivate& a, const DiscoPrivate& b) { return a.Equal(b); }

  DiscoPublic Public() const;
  DiscoShared Shared(const DiscoPublic& peer) const;

  static DiscoPrivate FromRaw(std::span<const uint8_t, 32> raw);

 private:
  std::array<uint8_t, 32> k_{};
};

DiscoPrivate NewDisco();
DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t, 32> raw);

// Two discovery keys, the bytewise smaller first, naming a pair of endpoints
// whichever side looks at it.
class SortedPairOfDiscoPublic {
 public:
  SortedPairOfDiscoPublic() = default;
  const std::array<DiscoPublic, 2>& Get() const { return keys_; }
  bool Equal(const SortedPairOfDiscoPublic& other) const { return keys_ == other.keys_; }
  friend bool operator==(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;
  friend auto operator<=>(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;
  // The two short forms joined by " <=> ".
  std::string String() const;

 private:
  friend SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);
  std::array<DiscoPublic, 2> keys_{};
};

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);

}  // namespace key

template <>
struct std::hash<key::DiscoPublic> : key::detail::KeyHash<key::DiscoPublic> {};
