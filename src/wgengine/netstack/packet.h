// The header fields of an inbound IP packet that the stack acts on before
// lwIP sees it, with the checks that keep malformed packets out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/netip/netip.h"

namespace netstack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

struct PacketInfo {
  uint8_t version = 0;  // 4 or 6
  uint8_t proto = 0;    // transport protocol (IPv6: the first next-header)
  util::netip::Addr src, dst;
  size_t length = 0;       // the IP packet's own length (the input may carry padding)
  bool transport = false;  // the transport header below is present and parsed
  uint16_t src_port = 0, dst_port = 0;
  uint8_t tcp_flags = 0;
  uint32_t tcp_seq = 0;
  uint8_t icmp_type = 0;

  bool IsTCPSyn() const {
    return transport && proto == kProtoTCP && (tcp_flags & (kTCPSyn | kTCPAck | kTCPRst)) == kTCPSyn;
  }
  bool IsEchoRequest() const {
    return transport && ((proto == kProtoICMP && icmp_type == 8) || (proto == kProtoICMPv6 && icmp_type == 128));
  }
};

// The packet's fields, or nothing when its IP header or (unfragmented)
// transport header is malformed or it is longer than 65535 bytes.
std::optional<PacketInfo> ParsePacket(std::span<const uint8_t> packet);

}  // namespace netstack
