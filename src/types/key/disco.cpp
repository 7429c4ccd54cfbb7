/*
 * Derives discovery public keys and precomputed shared box keys from private scalars, seals and
 * opens messages with the shared key, and builds an order-independent pair of public keys. Public,
 * Shared, Seal and Open each panic on a zero key before any crypto helper runs, so a
 * default-constructed key never reaches them.
 */
#include "types/key/disco.h"

#include <cstring>

#include "types/key/nacl.h"
#include "util/panic.h"

namespace key {

std::string DiscoPublic::ShortString() const {
  std::string out = "d:";
  // Eight of the 32 bytes give 16 hex digits.
  detail::AppendHex(out, std::span(k_).first(8));
  return out;
}

std::vector<uint8_t> DiscoShared::Seal(std::span<const uint8_t> cleartext) const {
  if (IsZero()) util::Panic("can't seal with zero key");
  return detail::SecretboxSeal(k_, cleartext);
}

std::optional<std::vector<uint8_t>> DiscoShared::Open(std::span<const uint8_t> ciphertext) const {
  if (IsZero()) util::Panic("can't open with zero key");
  return detail::SecretboxOpen(k_, ciphertext);
}

DiscoPublic DiscoPrivate::Public() const {
  if (IsZero()) util::Panic("can't take the public key of a zero DiscoPrivate");
  return DiscoPublic::FromRaw(detail::CurveBaseMult(k_));
}

DiscoShared DiscoPrivate::Shared(const DiscoPublic& peer) const {
  if (IsZero() || peer.IsZero()) util::Panic("can't compute shared secret with zero keys");
  DiscoShared s;
  // a.Shared(B) and b.Shared(A) yield the same key, which is what lets either side open the
  // other's messages.
  s.k_ = detail::BoxPrecompute(k_, peer.Raw());
  return s;
}

DiscoPrivate DiscoPrivate::FromRaw(std::span<const uint8_t, 32> raw) {
  DiscoPrivate k;
  std::memcpy(k.k_.data(), raw.data(), 32);
  return k;
}

// Each call draws a fresh random clamped scalar.
DiscoPrivate NewDisco() { return DiscoPrivate::FromRaw(detail::RandomClampedScalar()); }

DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t, 32> raw) { return DiscoPublic::FromRaw(raw); }

std::string SortedPairOfDiscoPublic::String() const {
  // A zero key prints as the empty string, so a pair with one zero key reads " <=>
  // d:0100000000000000".
  auto short_form = [](const DiscoPublic& k) { return k.IsZero() ? std::string() : k.ShortString(); };
  return short_form(keys_[0]) + " <=> " + short_form(keys_[1]);
}

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b) {
  SortedPairOfDiscoPublic p;
  // Equal keys keep the given order, which is the same either way, so
  // NewSortedPairOfDiscoPublic(a, b) equals NewSortedPairOfDiscoPublic(b, a) in every case.
  p.keys_ = b.Less(a) ? std::array{b, a} : std::array{a, b};
  return p;
}

}  // namespace key
