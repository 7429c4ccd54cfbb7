/*
 * Decodes IPv4 and IPv6 packets in place into a Parsed record and supplies the flow tuple, its
 * hash and a few address and text helpers. Decode clears every field, then picks decode4 or
 * decode6 from the version nibble. Each checks the declared lengths, fills the addresses and
 * subofs, and handles fragments before calling decodeTransport for ports, TCP flags and dataofs.
 * Any failure leaves or sets IPProto to Unknown. The accessors then read only through Buffer(),
 * which is clipped to the declared length, so stray bytes past it are never seen.
 */
#include "net/packet/packet.h"

#include <algorithm>
#include <cstring>

#include "util/format.h"
#include "util/byteorder.h"

namespace packet {

namespace {

Addr addr4(const uint8_t* p) { return Addr::V4({p[0], p[1], p[2], p[3]}); }
Addr addr6(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return Addr::V6(a);
}

}  // namespace

std::string ToString(Proto p) {
  switch (p) {
    case Proto::Unknown: return "Unknown";
    case Proto::ICMPv4: return "ICMPv4";
    case Proto::IGMP: return "IGMP";
    case Proto::TCP: return "TCP";
    case Proto::UDP: return "UDP";
    case Proto::DCCP: return "DCCP";
    case Proto::GRE: return "GRE";
    case Proto::ICMPv6: return "ICMPv6";
    case Proto::LXMP: return "LXMP";
    case Proto::SCTP: return "SCTP";
    case Proto::Fragment: return "Frag";
  }
  return util::Sprintf("IPProto-%d", static_cast<int>(p));
}

Tuple Tuple::Make(Proto proto, AddrPort src, AddrPort dst) {
  Tuple t;
  t.src = src.addr().As16();
  t.dst = dst.addr().As16();
  if (src.addr().Is4()) t.src[10] = t.src[11] = 0xff;
  if (dst.addr().Is4()) t.dst[10] = t.dst[11] = 0xff;
  t.srcPort = src.port();
  t.dstPort = dst.port();
  t.proto = proto;
  return t;
}

std::string Tuple::String() const {
  auto text = [](const std::array<uint8_t, 16>& a, uint16_t port) {
    // Unmap prints mapped addresses as IPv4, including ones that were given as ::ffff: IPv6.
    return AddrPort(Addr::V6(a).Unmap(), port).String();
  };
  return util::Sprintf("(%v %s => %s)", proto, text(src, srcPort), text(dst, dstPort));
}

size_t TupleHash::operator()(const Tuple& t) const {
  // FNV-1a over the fields; cheap and well spread for these small keys.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  mix(t.src.data(), 16);
  mix(t.dst.data(), 16);
  const uint8_t rest[5] = {static_cast<uint8_t>(t.srcPort >> 8), static_cast<uint8_t>(t.srcPort),
                           static_cast<uint8_t>(t.dstPort >> 8), static_cast<uint8_t>(t.dstPort),
                           static_cast<uint8_t>(t.proto)};
  mix(rest, 5);
  return static_cast<size_t>(h);
}

void Parsed::Decode(std::span<const uint8_t> bytes) {
  b = bytes;
  // Every field is reset so a reused record keeps nothing from its previous packet, even when
  // decoding stops early.
  subofs = dataofs = length = 0;
  IPVersion = 0;
  IPProto = Proto::Unknown;
  Src = Dst = AddrPort();
  TCPFlags = 0;
  CaptureMeta = {};
  if (b.empty()) return;
  switch (b[0] >> 4) {
    case 4: decode4(); break;
    case 6: decode6(); break;
    default: break;
  }
}

// Fills ports, flags and the payload offset from the transport header at
// `subofs`; an unknown or truncated header leaves protocol Unknown.
static void decodeTransport(Parsed& p, bool more_fragments) {
  // Callers guarantee subofs is within the buffer: decode4 requires hl ≤ length ≤ size, and
  // decode6 checks size against 40 or 48. So this subtraction cannot wrap.
  const size_t avail = p.b.size() - p.subofs;
  const uint8_t* t = p.b.data() + p.subofs;
  auto ports = [&] {
    p.Src = AddrPort(p.Src.addr(), util::GetBE16(t));
    p.Dst = AddrPort(p.Dst.addr(), util::GetBE16(t + 2));
  };
  switch (p.IPProto) {
    case Proto::ICMPv4:
    case Proto::ICMPv6:
      if (avail < 4) break;
      p.dataofs = p.subofs + 4;
      return;
    case Proto::IGMP:
      if (avail < 8) break;
      p.dataofs = p.subofs;
      return;
    case Proto::TCP:
      if (avail < 20) break;
      ports();
      p.TCPFlags = t[13];
      // The data-offset nibble counts 4-byte words: 0x50 gives 20 and 0xf0 gives 60. That can
      // point past the packet, and Payload() then returns empty.
      p.dataofs = p.subofs + (t[12] >> 4) * 4;
      return;
    case Proto::UDP:
      if (avail < 8) break;
      ports();
      p.dataofs = p.subofs + 8;
      return;
    case Proto::LXMP:
      // A first fragment with more fragments to follow does not hold the whole message, so it is
      // refused even with 7 bytes present.
      if (avail < 7 || more_fragments) break;
      p.dataofs = p.subofs;
      return;
    case Proto::SCTP:
      if (avail < 12) break;
      ports();
      p.dataofs = p.subofs;
      return;
    case Proto::Fragment:
      break;  // a packet may not claim the fragment marker itself
    // Other protocols, GRE for instance, are kept with the payload starting at the transport
    // offset. Protocol 0 also lands here and stays Unknown.
    default:
      p.dataofs = p.subofs;
      return;
  }
  // Every break above means a header that is too short or not allowed.
  p.IPProto = Proto::Unknown;
}

void Parsed::decode4() {
  // Fewer than 20 bytes leaves IPVersion 0.
  if (b.size() < IPv4HeaderLen) return;
  IPVersion = 4;
  const uint8_t* h = b.data();
  // IHL counts 4-byte words: 0x45 gives 20 and 0x4f gives 60.
  const size_t hl = static_cast<size_t>(h[0] & 0x0f) * 4;
  length = util::GetBE16(h + 2);
  // This needs 20 ≤ hl ≤ length ≤ buffer size. On failure the version stays 4, but the protocol
  // and addresses stay unset.
  if (hl < IPv4HeaderLen || b.size() < length || length < hl) return;
  IPProto = static_cast<Proto>(h[9]);
  Src = AddrPort(addr4(h + 12), 0);
  Dst = AddrPort(addr4(h + 16), 0);
  subofs = dataofs = hl;
  const uint16_t frag = util::GetBE16(h + 6);
  // The low 13 bits are the offset in 8-byte units, and bit 0x2000 is more-fragments. Offset 9 (72
  // bytes) decodes as Unknown and is dropped, while offset 10 (80 bytes) becomes Fragment.
  const uint16_t offset = frag & 0x1fff;
  if (offset != 0) {
    // Only the first fragment carries the transport header. A later one that
    // starts within its first 80 bytes could overwrite it on reassembly.
    IPProto = offset > 9 ? Proto::Fragment : Proto::Unknown;
    return;
  }
  decodeTransport(*this, (frag & 0x2000) != 0);
}

void Parsed::decode6() {
  if (b.size() < IPv6HeaderLen) return;
  IPVersion = 6;
  const uint8_t* h = b.data();
  // The field counts only the payload, so a field of 8 gives a length of 48.
  length = static_cast<size_t>(util::GetBE16(h + 4)) + IPv6HeaderLen;
  if (b.size() < length) return;
  IPProto = static_cast<Proto>(h[6]);
  Src = AddrPort(addr6(h + 8), 0);
  Dst = AddrPort(addr6(h + 24), 0);
  subofs = dataofs = IPv6HeaderLen;
  // 44 has no name in Proto, so the raw byte is tested. No other extension header is walked, so a
  // hop-by-hop header (0) stays Unknown.
  if (h[6] == 44) {  // fragment header
    if (b.size() < 48) {
      IPProto = Proto::Unknown;
      return;
    }
    subofs = dataofs = 48;
    // Bytes 40 to 47 are the fragment header. Its offset is the top 13 bits of bytes 42 and 43,
    // and the inner protocol is byte 40.
    const uint16_t offset = util::GetBE16(h + 42) >> 3;
    if (offset != 0) {
      IPProto = offset > 9 ? Proto::Fragment : Proto::Unknown;
      return;
    }
    IPProto = static_cast<Proto>(h[40]);
  }
  decodeTransport(*this, false);
}

std::span<const uint8_t> Parsed::Transport() const {
  const auto buf = Buffer();
  // Unknown or an offset at or beyond the clipped end gives an empty span, so callers never index
  // past the packet.
  if (IPProto == Proto::Unknown || subofs >= buf.size()) return {};
  return buf.subspan(subofs);
}

std::span<const uint8_t> Parsed::Payload() const {
  const auto buf = Buffer();
  // A dataofs beyond the clipped packet, as from a lying TCP offset, yields an empty payload
  // rather than a bad span.
  if (IPProto == Proto::Unknown || dataofs >= buf.size()) return {};
  return buf.subspan(dataofs);
}

uint8_t Parsed::ICMPType() const {
  if (IPProto != Proto::ICMPv4 && IPProto != Proto::ICMPv6) return 0;
  auto t = Transport();
  return t.size() >= 1 ? t[0] : 0;
}

uint8_t Parsed::ICMPCode() const {
  if (IPProto != Proto::ICMPv4 && IPProto != Proto::ICMPv6) return 0;
  auto t = Transport();
  return t.size() >= 2 ? t[1] : 0;
}

bool Parsed::IsError() const {
  // Only messages with their full 8-byte ICMP header count. The types are ICMPv4 destination
  // unreachable, time exceeded and parameter problem, and ICMPv6 types 1 to 4.
  if (Transport().size() < 8) return false;
  const uint8_t type = ICMPType();
  if (IPProto == Proto::ICMPv4) return type == 3 || type == 11 || type == 12;
  if (IPProto == Proto::ICMPv6) return type >= 1 && type <= 4;
  return false;
}

bool Parsed::IsEchoRequest() const {
  if (Transport().size() < 8 || ICMPCode() != 0) return false;
  // Echo is type 8 or 128 and its reply is 0 or 129, each only with code 0.
  return (IPProto == Proto::ICMPv4 && ICMPType() == 8) || (IPProto == Proto::ICMPv6 && ICMPType() == 128);
}

bool Parsed::IsEchoResponse() const {
  if (Transport().size() < 8 || ICMPCode() != 0) return false;
  return (IPProto == Proto::ICMPv4 && ICMPType() == 0) || (IPProto == Proto::ICMPv6 && ICMPType() == 129);
}

std::string Parsed::String() const {
  if (IPVersion != 4 && IPVersion != 6) return "Unknown{???}";
  return util::Sprintf("%v{%v > %v}", IPProto, Src, Dst);
}

std::string Hexdump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    if (off) out += '\n';
    out += util::Sprintf("  %04x  ", off);
    const size_t n = std::min<size_t>(16, b.size() - off);
    for (size_t i = 0; i < 16; i++) {
      // An extra space splits each row after its eighth byte.
      if (i == 8) out += ' ';
      if (i < n) {
        out += util::Sprintf("%02x ", b[off + i]);
      } else {
        // Missing bytes on a short last row are padded with three spaces each, so the character
        // column lines up.
        out += "   ";
      }
    }
    out += ' ';
    for (size_t i = 0; i < n; i++) {
      const uint8_t c = b[off + i];
      // Bytes below 32 or above 127 print as dots.
      out += (c < 32 || c > 127) ? '.' : static_cast<char>(c);
    }
  }
  return out;
}

bool IsMulticast(const Addr& a) {
  // The IPv4 first octet sits at byte 12 of As16; a top nibble of 0xe covers 224 to 239. An
  // invalid address is neither family and gives false.
  if (a.Is4()) return (a.As16()[12] & 0xf0) == 0xe0;
  if (a.Is6()) return a.As16()[0] == 0xff;
  return false;
}

bool IsLinkLocalUnicast(const Addr& a) {
  const auto& b = a.As16();
  if (a.Is4()) return b[12] == 169 && b[13] == 254;
  // fe80::/10 means 0xfe followed by a byte whose top two bits are 10.
  if (a.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

}  // namespace packet
