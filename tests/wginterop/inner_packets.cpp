/*
 * Builds raw IPv4 packets for tests and parses them back. Ipv4Packet puts a 20-byte header with
 * its checksum in front of any payload. IcmpEchoRequest and UdpPacket build their own headers
 * first and then pass them to Ipv4Packet. ParseIpv4 reverses this and returns the addresses, the
 * protocol and the bytes after the header.
 */
#include "inner_packets.h"

#include <arpa/inet.h>

namespace wginterop {
namespace {

// This is the one's-complement sum of big-endian 16-bit words, with an odd last byte padded by
// zero. Carries are folded back in, so a sum of 0x1fffe folds to 0xffff, which inverts to 0.
uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (len % 2) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

std::string AddressAt(const std::vector<uint8_t>& p, size_t at) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, p.data() + at, buf, sizeof buf);
  return buf;
}

}  // namespace

std::vector<uint8_t> Ipv4Packet(const std::string& src, const std::string& dst, uint8_t protocol,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(20 + payload.size());
  // 0x45 means version 4 with a header of 5 words, which is 20 bytes.
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint16_t>(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, src.c_str(), p.data() + 12);
  inet_pton(AF_INET, dst.c_str(), p.data() + 16);
  // The checksum is computed while its own field is still zero, and it covers only the header, so
  // copying the payload afterwards leaves it valid.
  Put16(p, 10, Checksum(p.data(), 20));
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

std::vector<uint8_t> IcmpEchoRequest(const std::string& src, const std::string& dst, uint16_t id, uint16_t seq,
                                     size_t total_size) {
  // total_size includes the 20-byte IP header. For example, 84 gives a 64-byte ICMP message whose
  // bytes after the first 8 are i*7 truncated to a byte.
  std::vector<uint8_t> icmp(total_size - 20);
  icmp[0] = 8;
  Put16(icmp, 4, id);
  Put16(icmp, 6, seq);
  for (size_t i = 8; i < icmp.size(); ++i) icmp[i] = uint8_t(i * 7);
  Put16(icmp, 2, Checksum(icmp.data(), icmp.size()));
  return Ipv4Packet(src, dst, 1, icmp);
}

std::vector<uint8_t> UdpPacket(const std::string& src, uint16_t src_port, const std::string& dst,
                               uint16_t dst_port, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> udp(8 + payload.size());
  Put16(udp, 0, src_port);
  Put16(udp, 2, dst_port);
  // The length covers the UDP header and the payload, so a 5-byte payload gives 13, and an IP
  // total of 33.
  Put16(udp, 4, static_cast<uint16_t>(udp.size()));
  // A zero checksum means "none" over IPv4.
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  return Ipv4Packet(src, dst, 17, udp);
}

std::optional<ParsedPacket> ParseIpv4(const std::vector<uint8_t>& p) {
  if (p.size() < 20 || p[0] >> 4 != 4) return std::nullopt;
  // The header length comes from the low nibble in words. The payload is every byte after the
  // header, and the total-length field is not read.
  size_t header = (p[0] & 15) * 4;
  if (header < 20 || header > p.size()) return std::nullopt;
  ParsedPacket out;
  out.src = AddressAt(p, 12);
  out.dst = AddressAt(p, 16);
  out.protocol = p[9];
  out.payload.assign(p.begin() + header, p.end());
  return out;
}

}  // namespace wginterop
