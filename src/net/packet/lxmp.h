// LXMP, the mesh's own message protocol (IP protocol 99): flow rejections,
// pings and pongs between nodes, and discovery-key advertisements. A message
// is the payload of an IPv4 or IPv6 packet between mesh addresses; its first
// byte names its type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/packet/packet.h"
#include "types/key/disco.h"
#include "util/errors.h"

namespace packet {

enum class LXMPType : uint8_t {
  Rejected = '!',
  Ping = 'p',
  Pong = 'o',
  DiscoKeyAdvertisement = 'a',
};

// Why a flow was refused.
enum class LXMPRejectReason : uint8_t {
  ACL = 'A',
  HostIPForwardingUnavailable = 'F',
  Shields = 'S',
  AppConnectorTransitIPUnknown = 'T',
  HostFirewall = 'W',
};
// "acl", "shields", ...; another value prints as "0x%02x".
std::string ToString(LXMPRejectReason r);

// The type byte of an LXMP packet; nothing when `p` is not LXMP or has no payload.
std::optional<LXMPType> LXMPTypeOf(const Parsed& p);

// A rejection of a flow. The packet goes from the refusing node (Dst of the
// flow) back to the flow's source.
struct LXMPRejectedReply {
  Proto IPProto = Proto::Unknown;  // of the refused flow
  AddrPort Src;                    // the flow's source
  AddrPort Dst;                    // the flow's destination (the refusing node)
  LXMPRejectReason Reason = LXMPRejectReason::ACL;
  bool MaybeBroken = false;  // the rejection may be spurious

  // "LXMP-reject-flow{TCP 1.2.3.4:5 > 5.6.7.8:80}: acl"
  std::string String() const;
  // The whole IP packet's length.
  size_t Len() const;
  // Writes the whole IP packet into `buf`: "buffer too small", "packet too
  // large", "bogus src IP".
  util::Error Marshal(std::span<uint8_t> buf) const;
  // The whole packet as a new buffer.
  util::Result<std::vector<uint8_t>> Generate() const;
};

// The rejection carried by `p` (the IP source is the refusing node), or
// nothing when `p` is not a well-formed rejection.
std::optional<LXMPRejectedReply> ParseLXMPRejected(const Parsed& p);

inline constexpr size_t LXMPPingLen = 9;
inline constexpr size_t LXMPPongLen = 11;
inline constexpr size_t LXMPDiscoAdvertLen = 33;

// The 8 data bytes of a ping, or nothing when `p` is not an LXMP ping.
std::optional<std::array<uint8_t, 8>> ParseLXMPPing(const Parsed& p);

struct LXMPPong {
  std::array<uint8_t, 8> Data{};
  uint16_t PeerAPIPort = 0;  // 0 when the responder has none or did not say
};
std::optional<LXMPPong> ParseLXMPPong(const Parsed& p);

// The sender's discovery key of an advertisement, or nothing.
std::optional<key::DiscoPublic> ParseLXMPDiscoKeyAdvertisement(const Parsed& p);

// Builds into `out` the pong answering the ping `ping`: the ping's IP header
// with source and destination swapped and the IPv4 identification or the
// IPv6 flow label inverted. Returns the pong's length, or 0 when `ping` is
// not an IPv4/IPv6 LXMP ping or `out` is too small.
size_t MakeLXMPPong(const Parsed& ping, uint16_t peerapi_port, std::span<uint8_t> out);

// Builds a whole LXMP packet from `src` to `dst` (one family) carrying
// `payload`; nothing when the families differ or are unset.
std::optional<std::vector<uint8_t>> MakeLXMPPacket(const Addr& src, const Addr& dst, std::span<const uint8_t> payload);
std::vector<uint8_t> LXMPPingPayload(const std::array<uint8_t, 8>& data);
std::vector<uint8_t> LXMPDiscoKeyAdvertisementPayload(const key::DiscoPublic& k);

}  // namespace packet
