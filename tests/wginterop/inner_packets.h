// The inner IPv4 packets the interop tests send through the tunnel and the
// fields they read back from answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wginterop {

std::vector<uint8_t> Ipv4Packet(const std::string& src, const std::string& dst, uint8_t protocol,
                                const std::vector<uint8_t>& payload);
// An ICMP echo request of exactly `total_size` bytes, IP header included.
std::vector<uint8_t> IcmpEchoRequest(const std::string& src, const std::string& dst, uint16_t id, uint16_t seq,
                                     size_t total_size);
std::vector<uint8_t> UdpPacket(const std::string& src, uint16_t src_port, const std::string& dst,
                               uint16_t dst_port, const std::vector<uint8_t>& payload);

struct ParsedPacket {
  std::string src, dst;
  uint8_t protocol = 0;
  std::vector<uint8_t> payload;  // after the IP header
};
std::optional<ParsedPacket> ParseIpv4(const std::vector<uint8_t>& packet);

}  // namespace wginterop
