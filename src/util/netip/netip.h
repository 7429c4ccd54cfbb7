// IP addresses, address-and-port pairs and prefixes as small values with the
// usual text forms: dotted IPv4, IPv6 per RFC 5952 (IPv4-mapped addresses as
// ::ffff:a.b.c.d), "[v6]:port" and "addr/bits". The zero value of each type is
// "not set": its text form is the empty string, and parsing "" through
// UnmarshalText gives it back, so records can carry optional addresses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace util::netip {

class Addr {
 public:
  Addr() = default;
  static Addr V4(std::array<uint8_t, 4> b);
  static Addr V6(const std::array<uint8_t, 16>& b);
  // Strict parse: four decimal parts without leading zeros, or IPv6 without zone.
  static Result<Addr> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::None; }
  bool Is4() const { return family_ == Family::V4; }
  bool Is6() const { return family_ == Family::V6; }
  bool Is4In6() const;
  // 32, 128, or 0 for the zero Addr.
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  // An IPv4-mapped IPv6 address as plain IPv4; others unchanged.
  Addr Unmap() const;
  bool IsUnspecified() const;
  // The address classes: 127/8 and ::1; 224/4 and ff00::/8; 169.254/16 and
  // fe80::/10; RFC 1918 and fc00::/7.
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  // The bytes: 4 for IPv4, 16 for IPv6.
  std::array<uint8_t, 4> As4() const;
  const std::array<uint8_t, 16>& As16() const { return b_; }

  // "invalid IP" for the zero Addr.
  std::string String() const;
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  // IPv4 sorts before IPv6; the zero Addr before both.
  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  enum class Family : uint8_t { None, V4, V6 };
  Family family_ = Family::None;
  std::array<uint8_t, 16> b_{};  // IPv4 in the last four bytes
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(addr), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80".
  static Result<AddrPort> Parse(std::string_view text);

  Addr addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  std::string String() const;  // "invalid AddrPort" for the zero value
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  // Keeps the host bits as given; Masked() clears them.
  Prefix(Addr addr, int bits);
  // "10.0.0.0/8", "fd7a::/48"; the length must fit the family.
  static Result<Prefix> Parse(std::string_view text);

  Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  Prefix Masked() const;
  bool Contains(Addr a) const;

  std::string String() const;  // "invalid Prefix" for the zero value
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  friend auto operator<=>(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

}  // namespace util::netip
