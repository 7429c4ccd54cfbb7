// Builders of crafted IP packets for tests of the packet path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "net/packet/packet.h"

namespace packet::testpacket {

// Appends bytes by size and copy (g++ 12 misreads inserts into small vectors).
inline void Append(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  if (n == 0) return;
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}
inline void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { Append(out, more.data(), more.size()); }

inline Addr IP(std::string_view text) { return Addr::Parse(text).value(); }
inline AddrPort AP(std::string_view text) { return AddrPort::Parse(text).value(); }

// A whole IPv4 or IPv6 packet (by the family of `src`) with protocol `proto`
// and transport bytes `transport`, with valid checksums.
inline std::vector<uint8_t> Packet(Addr src, Addr dst, Proto proto, std::vector<uint8_t> transport) {
  std::vector<uint8_t> b;
  const auto& s = src.As16();
  const auto& d = dst.As16();
  if (src.Is4()) {
    const size_t n = 20 + transport.size();
    b = {0x45, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x12, 0x34, 0, 0, 64,
         static_cast<uint8_t>(proto), 0, 0};
    Append(b, s.data() + 12, 4);
    Append(b, d.data() + 12, 4);
  } else {
    const size_t n = transport.size();
    b = {0x60, 0x0a, 0xbc, 0xde, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(proto), 64};
    Append(b, s.data(), 16);
    Append(b, d.data(), 16);
  }
  Append(b, transport);
  RecomputeChecksums(b);
  return b;
}

// A TCP header (no options) with `flags` and `payload`.
inline std::vector<uint8_t> TCP(uint16_t sport, uint16_t dport, uint8_t flags, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> t = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport),
                            static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport),
                            0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  Append(t, payload);
  return t;
}

inline std::vector<uint8_t> UDP(uint16_t sport, uint16_t dport, std::vector<uint8_t> payload = {}) {
  const size_t n = 8 + payload.size();
  std::vector<uint8_t> t = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport),
                            static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0};
  Append(t, payload);
  return t;
}

// An ICMP message of `type` and `code` with a 4-byte rest and `payload`.
inline std::vector<uint8_t> ICMP(uint8_t type, uint8_t code, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> t = {type, code, 0, 0, 0x00, 0x07, 0x00, 0x01};
  Append(t, payload);
  return t;
}

// TCP, UDP and ICMP packets by endpoint text ("1.2.3.4:5", "[fd7a::1]:80").
inline std::vector<uint8_t> TCPPacket(std::string_view src, std::string_view dst, uint8_t flags) {
  auto s = AP(src), d = AP(dst);
  return Packet(s.addr(), d.addr(), Proto::TCP, TCP(s.port(), d.port(), flags));
}
inline std::vector<uint8_t> UDPPacket(std::string_view src, std::string_view dst, std::vector<uint8_t> payload = {}) {
  auto s = AP(src), d = AP(dst);
  return Packet(s.addr(), d.addr(), Proto::UDP, UDP(s.port(), d.port(), std::move(payload)));
}
inline std::vector<uint8_t> ICMPPacket(std::string_view src, std::string_view dst, uint8_t type, uint8_t code = 0) {
  auto s = IP(src), d = IP(dst);
  return Packet(s, d, s.Is4() ? Proto::ICMPv4 : Proto::ICMPv6, ICMP(type, code, {1, 2, 3, 4}));
}

inline Parsed Decoded(const std::vector<uint8_t>& b) {
  Parsed p;
  p.Decode(b);
  return p;
}

}  // namespace packet::testpacket
