/*
 * Converts IP addresses between raw bytes and text, tests addresses against prefixes, and reads
 * the source, destination and claimed total length out of a raw IPv4 or IPv6 packet. Text is
 * parsed and printed through Boost.Asio's address types. IPAddr keeps the bytes in network order
 * in a 16-byte array tagged with its version, and both Prefix and ParseHeader are built on top of
 * it.
 */
#include "wireguard/ip.h"

#include <charconv>
#include <cstring>

#include <boost/asio/ip/address.hpp>

namespace wireguard {

IPAddr IPAddr::V4(std::span<const uint8_t, 4> b) {
  IPAddr a;
  a.version = 4;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IPAddr IPAddr::V6(std::span<const uint8_t, 16> b) {
  IPAddr a;
  a.version = 6;
  std::memcpy(a.bytes.data(), b.data(), 16);
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  namespace ip = boost::asio::ip;
  const std::string s(text);
  boost::system::error_code ec;
  // IPv4 is tried first, so dotted text never reaches the IPv6 parser. The same error code is
  // reused by the second attempt.
  if (auto v4 = ip::make_address_v4(s, ec); !ec) return V4(v4.to_bytes());
  // Scoped addresses ("fe80::1%eth0") are not peer addresses.
  if (auto v6 = ip::make_address_v6(s, ec); !ec && v6.scope_id() == 0 && s.find('%') == std::string::npos)
    return V6(v6.to_bytes());
  return std::nullopt;
}

std::string IPAddr::String() const {
  namespace ip = boost::asio::ip;
  // A default-constructed address has version 0 and prints this marker instead of an address.
  if (version == 0) return "invalid IP";
  if (version == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    return ip::address_v4(b).to_string();
  }
  // Every version other than 0 and 4 is printed as IPv6.
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), bytes.data(), 16);
  return ip::address_v6(b).to_string();
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  int max_bits = addr->version == 4 ? 32 : 128;
  int bits = max_bits;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    // from_chars accepts a leading '-' but not '+'. So "/-1" is caught by the range check, "/+8"
    // fails to parse, and "/24x" fails the end check.
    if (ec != std::errc() || end != b.data() + b.size() || b.empty() || bits < 0 || bits > max_bits)
      return std::nullopt;
  }
  return Prefix{*addr, bits};
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (ip.version != addr.version) return false;
  // For bits 20: full is 2 and rest is 4, the mask is 0xff << 4 truncated to 0xf0. Two whole bytes
  // are compared, then the top 4 bits of byte 2. Bits 0 compares nothing and matches every address
  // of that version.
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::optional<PacketHeader> ParseHeader(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  PacketHeader h;
  // The top nibble of the first byte is the IP version.
  switch (packet[0] >> 4) {
    case 4: {
      if (packet.size() < 20) return std::nullopt;
      // The IPv4 total length is big-endian in bytes 2-3 and includes the header. The low nibble
      // of byte 0 counts header words and must be at least 5, which is 20 bytes.
      h.length = size_t(packet[2]) << 8 | packet[3];
      if ((packet[0] & 15) < 5 || h.length < 20) return std::nullopt;
      h.src = IPAddr::V4(packet.subspan<12, 4>());
      h.dst = IPAddr::V4(packet.subspan<16, 4>());
      break;
    }
    case 6: {
      if (packet.size() < 40) return std::nullopt;
      // The IPv6 payload length excludes the 40-byte fixed header. A payload length of 1240 gives
      // length 1280.
      h.length = 40 + (size_t(packet[4]) << 8 | packet[5]);
      h.src = IPAddr::V6(packet.subspan<8, 16>());
      h.dst = IPAddr::V6(packet.subspan<24, 16>());
      break;
    }
    default:
      return std::nullopt;
  }
  // A buffer longer than the claimed length passes, with the rest treated as padding; a shorter
  // one is rejected.
  if (h.length > packet.size()) return std::nullopt;
  return h;
}

}  // namespace wireguard
