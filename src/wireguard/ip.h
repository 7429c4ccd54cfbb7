// Just enough IP for the device: addresses, prefixes (allowed IPs), and the
// addresses and length of an inner packet's header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wireguard {

struct IPAddr {
  uint8_t version = 0;  // 4 or 6; 0 for no address
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static IPAddr V4(std::span<const uint8_t, 4> b);
  static IPAddr V6(std::span<const uint8_t, 16> b);
  static std::optional<IPAddr> Parse(std::string_view text);
  size_t size() const { return version == 4 ? 4 : 16; }
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

struct Prefix {
  IPAddr addr;
  int bits = 0;

  // "10.0.0.0/24", "fd00::/8"; a bare address is a single-address prefix.
  static std::optional<Prefix> Parse(std::string_view text);
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// The header fields of an IPv4 or IPv6 packet that the device acts on.
struct PacketHeader {
  IPAddr src;
  IPAddr dst;
  size_t length = 0;  // from the header; the buffer may carry padding after it
};

// Nothing when the packet is not a well-formed IPv4 or IPv6 header or claims
// more bytes than it has.
std::optional<PacketHeader> ParseHeader(std::span<const uint8_t> packet);

}  // namespace wireguard
