/*
 * Checks an inbound IPv4 or IPv6 packet's header lengths against the bytes actually present and
 * extracts addresses, protocol, ports, TCP sequence and flags, or ICMP type into a PacketInfo.
 * ParsePacket validates the IP header first, then calls ParseTransport on only the payload the IP
 * length declares, so trailing padding is never read. A short transport header rejects the whole
 * packet.
 */
#include "wgengine/netstack/packet.h"

#include <array>
#include <cstring>

namespace netstack {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads the transport header at `t` (`n` bytes available); false when it is
// too short to be what the protocol says.
bool ParseTransport(PacketInfo& info, const uint8_t* t, size_t n) {
  switch (info.proto) {
    case kProtoTCP: {
      if (n < 20) return false;
      // Data offset is the high nibble of byte 12 in 32-bit words: 0x50 gives 5 * 4 = 20 bytes,
      // and values below 20 or past the payload are refused.
      size_t offset = size_t(t[12] >> 4) * 4;
      if (offset < 20 || offset > n) return false;
      info.src_port = Be16(t);
      info.dst_port = Be16(t + 2);
      info.tcp_seq = Be32(t + 4);
      info.tcp_flags = t[13];
      break;
    }
    case kProtoUDP:
      // The UDP length field must cover its own 8-byte header and fit inside the IP payload.
      if (n < 8 || Be16(t + 4) < 8 || Be16(t + 4) > n) return false;
      info.src_port = Be16(t);
      info.dst_port = Be16(t + 2);
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      if (n < 8) return false;
      info.icmp_type = t[0];
      break;
    default:
      // Other protocols pass without transport fields, leaving transport false.
      return true;
  }
  info.transport = true;
  return true;
}

}  // namespace

std::optional<PacketInfo> ParsePacket(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > 65535) return std::nullopt;
  const uint8_t* p = packet.data();
  PacketInfo info;
  info.version = p[0] >> 4;
  if (info.version == 4) {
    if (packet.size() < 20) return std::nullopt;
    // IHL is in 32-bit words: a first byte of 0x45 gives 20, 0x46 gives 24.
    size_t header = size_t(p[0] & 0x0f) * 4;
    size_t total = Be16(p + 2);
    if (header < 20 || total < header || total > packet.size()) return std::nullopt;
    info.length = total;
    info.proto = p[9];
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), p + 12, 4);
    info.src = util::netip::Addr::V4(a);
    std::memcpy(a.data(), p + 16, 4);
    info.dst = util::netip::Addr::V4(a);
    bool fragment = (Be16(p + 6) & 0x3fff) != 0;  // more fragments, or an offset
    // Non-first fragments carry no transport header and a first fragment may be short, so any
    // fragment is accepted with transport left false.
    if (!fragment && !ParseTransport(info, p + header, total - header)) return std::nullopt;
    return info;
  }
  if (info.version == 6) {
    if (packet.size() < 40) return std::nullopt;
    // The payload length excludes the 40-byte fixed header; extension headers are not walked.
    size_t total = 40 + size_t(Be16(p + 4));
    if (total > packet.size()) return std::nullopt;
    info.length = total;
    info.proto = p[6];
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), p + 8, 16);
    info.src = util::netip::Addr::V6(a);
    std::memcpy(a.data(), p + 24, 16);
    info.dst = util::netip::Addr::V6(a);
    if (!ParseTransport(info, p + 40, total - 40)) return std::nullopt;
    return info;
  }
  return std::nullopt;
}

}  // namespace netstack
