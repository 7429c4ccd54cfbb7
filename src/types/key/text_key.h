// The shape every key type shares: a fixed byte array whose all-zero value
// means "not set", written as a type prefix plus lower-case hex. Public keys
// compare like ordinary values; private keys (and other secrets) compare in
// constant time and have no String(), so they cannot end up in a log line.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "types/key/keybytes.h"
#include "util/errors.h"

namespace key {

namespace detail {

// A string literal usable as a template argument.
template <size_t N>
struct Prefix {
  char text[N];
  constexpr Prefix(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT(implicit)
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class Self, size_t N, Prefix P>
class KeyBytes {
 public:
  static constexpr size_t kSize = N;
  static constexpr std::string_view kPrefix = P.view();
  using Array = std::array<uint8_t, N>;

  // The raw bytes.
  const Array& Raw() const { return k_; }

  // The text form: the type prefix followed by the bytes in lower-case hex.
  std::string MarshalText() const {
    std::string out;
    self().AppendText(out);
    return out;
  }
  void AppendText(std::string& out) const {
    out.reserve(out.size() + kPrefix.size() + 2 * N);
    out.append(kPrefix);
    AppendHex(out, k_);
  }
  // Reads the text form; on error the key keeps its value.
  util::Error UnmarshalText(std::string_view text) {
    return ParseHex(text, kPrefix, k_);
  }
  static util::Result<Self> Parse(std::string_view text) {
    Self k;
    if (util::Error err = k.UnmarshalText(text)) return err;
    return k;
  }
  static Self FromRaw(std::span<const uint8_t, N> raw) {
    Self k;
    std::memcpy(k.k_.data(), raw.data(), N);
    return k;
  }

 protected:
  const Self& self() const { return static_cast<const Self&>(*this); }
  Array k_{};
};

template <class Self, size_t N, Prefix P>
class PublicKeyBytes : public KeyBytes<Self, N, P> {
 public:
  bool IsZero() const { return this->k_ == typename PublicKeyBytes::Array{}; }
  std::string String() const { return this->self().MarshalText(); }
  friend bool operator==(const PublicKeyBytes& a, const PublicKeyBytes& b) { return a.k_ == b.k_; }
  friend std::strong_ordering operator<=>(const PublicKeyBytes& a, const PublicKeyBytes& b) {
    return a.k_ <=> b.k_;
  }
  // Lexicographic order of the bytes.
  bool Less(const Self& other) const { return this->k_ < other.k_; }
  int Compare(const Self& other) const {
    auto c = this->k_ <=> other.k_;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
};

template <class Self, size_t N, Prefix P>
class SecretKeyBytes : public KeyBytes<Self, N, P> {
 public:
  bool IsZero() const { return ConstantTimeIsZero(this->k_); }
  bool Equal(const Self& other) const { return ConstantTimeEqual(this->k_, other.k_); }
  friend bool operator==(const SecretKeyBytes& a, const SecretKeyBytes& b) {
    return ConstantTimeEqual(a.k_, b.k_);
  }
};

// Hashes a key by its first bytes, which are uniformly distributed.
template <class K>
struct KeyHash {
  size_t operator()(const K& k) const {
    size_t h;
    std::memcpy(&h, k.Raw().data(), sizeof h);
    return h;
  }
};

}  // namespace detail

}  // namespace key
