// What arrives on the node's UDP port and how paths are named inside the
// magic socket: the classification of received datagrams (STUN, Geneve,
// discovery, WireGuard), the 8-byte Geneve header of peer-relay paths, and
// `epAddr`, an address plus an optional virtual network identifier, with the
// relay pseudo-address 127.3.3.40:<region> standing for a relay region.
// Pure functions over bytes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "disco/disco.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace magicsock {

namespace netip = util::netip;

// Bit 24 of a VNI value marks it as set; the low 24 bits are the identifier.
inline constexpr uint32_t kVNISetBit = 1u << 24;
inline constexpr uint32_t kVNIMask = kVNISetBit - 1;
inline uint32_t MakeVNI(uint32_t id) { return kVNISetBit | (id & kVNIMask); }
inline bool VNIIsSet(uint32_t vni) { return (vni & kVNISetBit) != 0; }

// The address that stands for the path through the relay server of a region.
inline const netip::Addr& ZezeMagicIP() {
  static const netip::Addr ip = netip::Addr::V4({127, 3, 3, 40});
  return ip;
}
inline netip::AddrPort ZezeMagicAddr(int region) { return {ZezeMagicIP(), static_cast<uint16_t>(region)}; }

struct epAddr {
  netip::AddrPort ap;
  uint32_t vni = 0;  // with kVNISetBit for a peer-relay path

  bool IsValid() const { return ap.IsValid(); }
  bool IsZeze() const { return ap.addr() == ZezeMagicIP(); }
  bool HasVNI() const { return VNIIsSet(vni); }
  // "1.2.3.4:5", "1.2.3.4:5:vni:7", or "zeze-900" for a relay region.
  std::string String() const;
  friend auto operator<=>(const epAddr&, const epAddr&) = default;
};

struct epAddrHash {
  size_t operator()(const epAddr& a) const;
};

inline constexpr size_t kGeneveHeaderLen = 8;
inline constexpr uint16_t kGeneveProtocolDisco = 0x7A11;
inline constexpr uint16_t kGeneveProtocolWireGuard = 0x7A12;

struct GeneveHeader {
  uint8_t Version = 0;  // 0..3
  uint16_t Protocol = 0;
  uint32_t VNI = 0;  // with kVNISetBit
  bool Control = false;

  // Writes the header into `out`; "VNI is unset" or "version must be <= 3".
  util::Error Encode(std::span<uint8_t, kGeneveHeaderLen> out) const;
  static util::Result<GeneveHeader> Decode(std::span<const uint8_t> in);
};

inline constexpr auto kDiscoMagic = disco::kMagic;

enum class PacketKind { WireGuard, STUN, Disco };

struct PacketClass {
  PacketKind kind = PacketKind::WireGuard;
  bool geneve = false;  // the first 8 bytes are a Geneve header
};

// Tells the kinds of datagrams that share the UDP port apart.
PacketClass PacketLooksLike(std::span<const uint8_t> packet);
using disco::LooksLikeDisco;
// A WireGuard handshake initiation: 148 bytes, first little-endian word 1.
bool IsWireGuardHandshakeInitiation(std::span<const uint8_t> packet);

}  // namespace magicsock
