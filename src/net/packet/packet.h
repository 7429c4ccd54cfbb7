// Decoded IP packets. Parsed reads the IPv4/IPv6 header and the first
// transport header of a packet in place, without copying it and without ever
// reading past the buffer: whatever is truncated, lies about its length or is
// not understood decodes as protocol Unknown (0), and the filter drops it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/netip/netip.h"

namespace packet {

using util::netip::Addr;
using util::netip::AddrPort;

// An IP protocol number. Any value of the byte is valid; the named ones are
// those the node treats specially.
enum class Proto : uint8_t {
  Unknown = 0,
  ICMPv4 = 1,
  IGMP = 2,
  TCP = 6,
  UDP = 17,
  DCCP = 33,
  GRE = 47,
  ICMPv6 = 58,
  LXMP = 99,  // the mesh's own message protocol
  SCTP = 132,
  Fragment = 255,  // a fragment other than the first
};
// "TCP", "ICMPv4", ... and "IPProto-%d" for unnamed numbers.
std::string ToString(Proto p);

// TCP flag bits (byte 13 of the TCP header).
inline constexpr uint8_t TCPFin = 0x01;
inline constexpr uint8_t TCPSyn = 0x02;
inline constexpr uint8_t TCPRst = 0x04;
inline constexpr uint8_t TCPPsh = 0x08;
inline constexpr uint8_t TCPAck = 0x10;
inline constexpr uint8_t TCPSynAck = TCPSyn | TCPAck;

inline constexpr size_t IPv4HeaderLen = 20;  // without options
inline constexpr size_t IPv6HeaderLen = 40;

// Address rewrites the TUN wrapper made on a packet.
struct CaptureMeta {
  bool DidSNAT = false;
  AddrPort OriginalSrc;
  bool DidDNAT = false;
  AddrPort OriginalDst;
};

// A flow's 5-tuple as the flow cache keys it; IPv4 addresses in their
// IPv4-mapped IPv6 form.
struct Tuple {
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  Proto proto = Proto::Unknown;

  static Tuple Make(Proto proto, AddrPort src, AddrPort dst);
  friend bool operator==(const Tuple&, const Tuple&) = default;
  std::string String() const;
};

struct TupleHash {
  size_t operator()(const Tuple& t) const;
};

class Parsed {
 public:
  // The packet bytes, not copied: they must outlive every use of the record.
  std::span<const uint8_t> b;
  size_t subofs = 0;   // offset of the transport header
  size_t dataofs = 0;  // offset of the transport payload (may exceed the buffer for a lying TCP header)
  size_t length = 0;   // the length the IP header declares (IPv6: payload + 40)
  uint8_t IPVersion = 0;
  Proto IPProto = Proto::Unknown;
  AddrPort Src, Dst;
  uint8_t TCPFlags = 0;
  packet::CaptureMeta CaptureMeta;

  // Fills the record from `bytes`; never reads beyond them.
  void Decode(std::span<const uint8_t> bytes);

  // "TCP{1.2.3.4:5 > [fd7a::1]:80}", "Unknown{???}" when not IPv4 or IPv6.
  std::string String() const;

  // The packet as far as the buffer and the declared length agree.
  std::span<const uint8_t> Buffer() const { return b.first(std::min(length, b.size())); }
  // The transport header and what follows it (empty when none).
  std::span<const uint8_t> Transport() const;
  // The transport payload (empty when none or when the header lies).
  std::span<const uint8_t> Payload() const;

  bool IsTCPSyn() const { return IPProto == Proto::TCP && (TCPFlags & TCPSynAck) == TCPSyn; }
  // An ICMP error message (destination unreachable, time exceeded, ...).
  bool IsError() const;
  bool IsEchoRequest() const;
  bool IsEchoResponse() const;
  // ICMP type and code; 0 when not ICMP or too short.
  uint8_t ICMPType() const;
  uint8_t ICMPCode() const;

  Tuple MakeTuple() const { return Tuple::Make(IPProto, Src, Dst); }

 private:
  void decode4();
  void decode6();
};

// Lines of 16 bytes: offset, bytes in hex, then the bytes as characters.
std::string Hexdump(std::span<const uint8_t> b);

// Whether an address is multicast (224.0.0.0/4, ff00::/8), link-local unicast
// (169.254.0.0/16, fe80::/10).
bool IsMulticast(const Addr& a);
bool IsLinkLocalUnicast(const Addr& a);

// --- Checksums and rewrites ---

// The Internet checksum (RFC 1071) of `b`, folded and complemented, with an
// initial partial sum.
uint16_t Checksum(std::span<const uint8_t> b, uint32_t initial = 0);
// The partial sum of the IPv4 or IPv6 pseudo-header of a transport segment.
uint32_t PseudoHeaderSum(const Addr& src, const Addr& dst, Proto proto, size_t length);

// Recomputes the IPv4 header checksum and, for a whole (unfragmented) TCP,
// UDP, ICMP or ICMPv6 segment, the transport checksum. `b` is the packet.
void RecomputeChecksums(std::span<uint8_t> b);

// Rewrites the source (destination) address of the decoded packet `p`, whose
// bytes are `b`, and updates the checksums incrementally. The new address
// must be of the packet's family; otherwise nothing changes and false is
// returned.
bool UpdateSrcAddr(Parsed& p, std::span<uint8_t> b, const Addr& addr);
bool UpdateDstAddr(Parsed& p, std::span<uint8_t> b, const Addr& addr);

// Builds into `out` the echo reply to the echo request `req`: addresses
// swapped, IPv4 identification inverted, type 0 (IPv4) or 129 (IPv6), with
// fresh checksums. Returns the reply's length, or 0 when `req` is not an
// echo request or `out` is too small.
size_t MakeEchoReply(const Parsed& req, std::span<uint8_t> out);

}  // namespace packet
