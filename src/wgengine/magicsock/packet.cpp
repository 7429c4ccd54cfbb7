/*
 * Implements the byte-level helpers declared beside it: the text form and hash of epAddr, the
 * 8-byte Geneve header codec, and the classifier for received datagrams. PacketLooksLike tries a
 * STUN binding first, then a Geneve header carrying discovery or WireGuard, then bare discovery,
 * and falls back to WireGuard, so every datagram gets a kind.
 */
#include "wgengine/magicsock/packet.h"

#include <algorithm>
#include <cstring>

#include "net/stun/stun.h"
#include "util/format.h"

namespace magicsock {

std::string epAddr::String() const {
  // The relay check runs first, so a relay pseudo-address prints as its region even when a VNI is
  // set.
  if (IsZeze()) return util::Sprintf("zeze-%d", ap.port());
  if (HasVNI()) return util::Sprintf("%v:vni:%d", ap.String(), vni & kVNIMask);
  return ap.String();
}

size_t epAddrHash::operator()(const epAddr& a) const {
  const auto b = a.ap.addr().As16();
  uint64_t lo, hi;
  std::memcpy(&lo, b.data(), 8);
  std::memcpy(&hi, b.data() + 8, 8);
  uint64_t h = lo * 0x9E3779B97F4A7C15ull ^ hi;
  // Port and VNI share one 64-bit word (port above bit 32), so the same address with and without a
  // VNI gives different inputs.
  h ^= (uint64_t{a.ap.port()} << 32 | a.vni) * 0xC2B2AE3D27D4EB4Full;
  // BitLen (32 or 128) is folded in so the address family also affects the hash.
  h ^= a.ap.addr().BitLen();
  return static_cast<size_t>(h ^ (h >> 29));
}

util::Error GeneveHeader::Encode(std::span<uint8_t, kGeneveHeaderLen> out) const {
  if (Version > 3) return util::Error::New("version must be <= 3");
  if (!VNIIsSet(VNI)) return util::Error::New("VNI is unset");
  // Version sits in the top two bits with an option length of zero; bytes 4-6 carry the identifier
  // big-endian. MakeVNI(0xABCDEF), WireGuard, Control gives 00 80 7A 12 AB CD EF 00.
  out[0] = static_cast<uint8_t>(Version << 6);
  out[1] = Control ? 0x80 : 0;
  out[2] = static_cast<uint8_t>(Protocol >> 8);
  out[3] = static_cast<uint8_t>(Protocol);
  const uint32_t id = VNI & kVNIMask;
  out[4] = static_cast<uint8_t>(id >> 16);
  out[5] = static_cast<uint8_t>(id >> 8);
  out[6] = static_cast<uint8_t>(id);
  out[7] = 0;
  return {};
}

util::Result<GeneveHeader> GeneveHeader::Decode(std::span<const uint8_t> in) {
  if (in.size() < kGeneveHeaderLen) return util::Error::New("too short");
  GeneveHeader h;
  h.Version = in[0] >> 6;
  // The low six bits are the options length; only the bare 8-byte header is accepted.
  if ((in[0] & 0x3F) != 0) return util::Error::New("options are not supported");
  h.Control = (in[1] & 0x80) != 0;
  h.Protocol = static_cast<uint16_t>(in[2] << 8 | in[3]);
  // The set bit is added back, so the decoded VNI equals one built with MakeVNI.
  h.VNI = MakeVNI(uint32_t{in[4]} << 16 | uint32_t{in[5]} << 8 | in[6]);
  return h;
}

bool IsWireGuardHandshakeInitiation(std::span<const uint8_t> p) {
  return p.size() == 148 && p[0] == 1 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}

PacketClass PacketLooksLike(std::span<const uint8_t> p) {
  // Binding messages only (the method's low byte is 1); other STUN-shaped
  // datagrams go on to WireGuard, which drops what it cannot open.
  if (stun::Is(p) && p[1] == 1) return {PacketKind::STUN, false};
  // A Geneve header needs version 0, zero options length, zero low six bits in byte 1 and a zero
  // reserved byte 7; unknown protocols fall through to the bare discovery check.
  if (p.size() >= kGeneveHeaderLen && (p[0] & 0xC0) == 0 && (p[1] & 0x3F) == 0 && p[7] == 0) {
    const uint16_t proto = static_cast<uint16_t>(p[2] << 8 | p[3]);
    if (proto == kGeneveProtocolDisco) {
      if (LooksLikeDisco(p.subspan(kGeneveHeaderLen))) return {PacketKind::Disco, true};
      // The discovery protocol without the magic behind it is reported as plain WireGuard with
      // geneve false.
      return {PacketKind::WireGuard, false};
    }
    if (proto == kGeneveProtocolWireGuard) return {PacketKind::WireGuard, true};
  }
  if (LooksLikeDisco(p)) return {PacketKind::Disco, false};
  return {PacketKind::WireGuard, false};
}

}  // namespace magicsock
