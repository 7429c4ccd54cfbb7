// Internet checksums, address rewrites with incremental checksum updates
// (RFC 1624), and ICMP echo replies.
#include <algorithm>
#include <cstring>

#include "net/packet/packet.h"
#include "util/byteorder.h"

namespace packet {

namespace {

// Adds big-endian 16-bit words to sum. An odd last byte is padded with a zero low byte; for
// example, {1,2,3} adds 0x0102 + 0x0300.
uint32_t sumWords(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) sum += static_cast<uint32_t>(b[i] << 8);
  return sum;
}

// End-around carry: 0x1fffe folds to 0xfffe + 1 = 0xffff.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Adjusts the checksum at `field` for `from` being replaced by `to` (of the
// same even length).
void adjust(uint8_t* field, std::span<const uint8_t> from, std::span<const uint8_t> to) {
  // Follows RFC 1624: new checksum = ~(~old + ~m + m') over each 16-bit word that changed.
  uint32_t sum = static_cast<uint16_t>(~util::GetBE16(field));
  for (size_t i = 0; i + 1 < from.size(); i += 2) {
    sum += static_cast<uint16_t>(~(from[i] << 8 | from[i + 1]));
    sum += static_cast<uint32_t>(to[i] << 8 | to[i + 1]);
  }
  util::PutBE16(field, static_cast<uint16_t>(~fold(sum)));
}

// The offset of the transport checksum that covers the pseudo-header, or 0.
size_t pseudoChecksumOffset(Proto proto) {
  switch (proto) {
    // Offsets of the checksum field within the TCP, UDP and ICMPv6 headers.
    case Proto::TCP: return 16;
    case Proto::UDP: return 6;
    case Proto::ICMPv6: return 2;
    // ICMPv4 is left out; its checksum does not cover the IP addresses.
    default: return 0;
  }
}

bool rewrite(Parsed& p, std::span<uint8_t> b, const Addr& addr, bool source) {
  // b must be the exact buffer p was decoded from, since p's offsets index into it.
  if (b.data() != p.b.data() || b.size() != p.b.size()) return false;
  const AddrPort& old = source ? p.Src : p.Dst;
  // The new address must be of the packet's family; any other IP version is refused.
  if (p.IPVersion == 4 ? !addr.Is4() : p.IPVersion == 6 ? !addr.Is6() : true) return false;
  if (!old.addr().IsValid()) return false;
  const size_t alen = p.IPVersion == 4 ? 4 : 16;
  // Offsets of the source and destination addresses in the IPv4 and IPv6 headers.
  const size_t at = p.IPVersion == 4 ? (source ? 12 : 16) : (source ? 8 : 24);
  std::array<uint8_t, 16> before{};
  std::memcpy(before.data(), b.data() + at, alen);
  // For IPv4, the last 4 bytes of the 16-byte mapped form.
  const uint8_t* now = addr.As16().data() + (alen == 4 ? 12 : 0);
  std::memcpy(b.data() + at, now, alen);
  const std::span<const uint8_t> from(before.data(), alen), to(now, alen);
  // Only IPv4 has a header checksum.
  if (p.IPVersion == 4) adjust(b.data() + 10, from, to);
  // Skipped when the packet is too short to hold the checksum field.
  if (size_t off = pseudoChecksumOffset(p.IPProto); off && p.subofs + off + 2 <= b.size()) {
    uint8_t* field = b.data() + p.subofs + off;
    // A zero UDP checksum over IPv4 means no checksum, so it stays zero.
    const bool udp4_unchecked = p.IPProto == Proto::UDP && p.IPVersion == 4 && util::GetBE16(field) == 0;
    if (!udp4_unchecked) {
      adjust(field, from, to);
      // A computed zero would read as "no checksum", so UDP sends 0xffff, which is the same value
      // in ones' complement.
      if (p.IPProto == Proto::UDP && util::GetBE16(field) == 0) util::PutBE16(field, 0xffff);
    }
  }
  (source ? p.Src : p.Dst) = AddrPort(addr, old.port());
  return true;
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> b, uint32_t initial) {
  return static_cast<uint16_t>(~fold(sumWords(b, initial)));
}

// The family is taken from src alone. The length is added as two 16-bit halves, so lengths above
// 65535 still sum correctly.
uint32_t PseudoHeaderSum(const Addr& src, const Addr& dst, Proto proto, size_t length) {
  uint32_t sum = 0;
  if (src.Is4()) {
    sum = sumWords(std::span(src.As16()).subspan(12), sum);
    sum = sumWords(std::span(dst.As16()).subspan(12), sum);
  } else {
    sum = sumWords(src.As16(), sum);
    sum = sumWords(dst.As16(), sum);
  }
  sum += static_cast<uint8_t>(proto);
  sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xffff);
  return sum;
}

void RecomputeChecksums(std::span<uint8_t> b) {
  Parsed p;
  p.Decode(b);
  // The header checksum field is zeroed first, because the sum covers it.
  if (p.IPVersion == 4 && p.subofs >= IPv4HeaderLen) {
    util::PutBE16(b.data() + 10, 0);
    util::PutBE16(b.data() + 10, Checksum(b.first(p.subofs)));
  }
  if (p.IPVersion != 4 && p.IPVersion != 6) return;
  // A declared length larger than the buffer is clamped to the buffer.
  const size_t end = std::min(p.length, b.size());
  if (p.subofs >= end) return;
  // Only a whole segment can be summed: not one of several fragments.
  if (p.IPVersion == 4 && (util::GetBE16(b.data() + 6) & 0x3fff) != 0) return;
  // IPv6 next header 44 is a fragment header; only the header that follows directly is checked.
  if (p.IPVersion == 6 && b[6] == 44) return;
  std::span<uint8_t> seg = b.subspan(p.subofs, end - p.subofs);
  size_t off = 0;
  uint32_t initial = 0;
  switch (p.IPProto) {
    case Proto::ICMPv4: off = 2; break;
    case Proto::ICMPv6:
    case Proto::TCP:
    case Proto::UDP:
      off = pseudoChecksumOffset(p.IPProto);
      // The pseudo-header length is the segment length after clamping.
      initial = PseudoHeaderSum(p.Src.addr(), p.Dst.addr(), p.IPProto, seg.size());
      break;
    default: return;
  }
  if (seg.size() < off + 2) return;
  util::PutBE16(seg.data() + off, 0);
  uint16_t sum = Checksum(seg, initial);
  // Same rule as in rewrite: UDP never sends a zero checksum.
  if (p.IPProto == Proto::UDP && sum == 0) sum = 0xffff;
  util::PutBE16(seg.data() + off, sum);
}

bool UpdateSrcAddr(Parsed& p, std::span<uint8_t> b, const Addr& addr) { return rewrite(p, b, addr, true); }
bool UpdateDstAddr(Parsed& p, std::span<uint8_t> b, const Addr& addr) { return rewrite(p, b, addr, false); }

// Returns the reply length, or 0 when req is not an echo request or out is too small.
size_t MakeEchoReply(const Parsed& req, std::span<uint8_t> out) {
  if (!req.IsEchoRequest()) return 0;
  const auto in = req.Buffer();
  if (out.size() < in.size()) return 0;
  std::memcpy(out.data(), in.data(), in.size());
  uint8_t* h = out.data();
  if (req.IPVersion == 4) {
    uint8_t tmp[4];
    std::memcpy(tmp, h + 12, 4);
    std::memcpy(h + 12, h + 16, 4);
    std::memcpy(h + 16, tmp, 4);
    // Stores the complement of the request's identification, so the reply's differs from the
    // request's.
    util::PutBE16(h + 4, static_cast<uint16_t>(~util::GetBE16(h + 4)));
    // ICMPv4 type 0 is echo reply; ICMPv6 uses 129 below.
    out[req.subofs] = 0;  // echo reply
  } else {
    uint8_t tmp[16];
    std::memcpy(tmp, h + 8, 16);
    std::memcpy(h + 8, h + 24, 16);
    std::memcpy(h + 24, tmp, 16);
    out[req.subofs] = 129;
  }
  // The type changed and the addresses moved, so every checksum is computed again over the copied
  // bytes.
  RecomputeChecksums(out.first(in.size()));
  return in.size();
}

}  // namespace packet
