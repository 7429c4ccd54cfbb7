/*
 * Builds and reads LXMP messages carried directly in IPv4 or IPv6 packets. Each parser gets its
 * bytes from message(), which checks the version, the protocol and the leading type byte, and then
 * checks that message's own minimum length before reading fields. Builders write a bare IP header
 * with writeHeader and put the message after it. MakeLXMPPong instead copies the ping's own header
 * and edits it in place. A rejection travels from the refusing node back to the flow's source, so
 * Marshal and ParseLXMPRejected both swap the IP addresses against the flow's ends.
 */
#include "net/packet/lxmp.h"

#include <cstring>

#include "util/format.h"
#include "util/byteorder.h"

namespace packet {

namespace {

// The LXMP message of `p` with its type byte first, or empty.
std::span<const uint8_t> message(const Parsed& p, LXMPType type) {
  // An empty span here means the packet is not a decoded LXMP message of the wanted type. Its size
  // of 0 is below every parser's minimum, so each caller's own length check turns it into nothing.
  if (p.IPProto != Proto::LXMP || (p.IPVersion != 4 && p.IPVersion != 6)) return {};
  auto t = p.Transport();
  if (t.empty() || t[0] != static_cast<uint8_t>(type)) return {};
  return t;
}

size_t ipHeaderLen(const Addr& a) { return a.Is4() ? IPv4HeaderLen : IPv6HeaderLen; }

// Writes a bare IPv4 or IPv6 header for an LXMP packet of `total` bytes.
void writeHeader(uint8_t* h, const Addr& src, const Addr& dst, size_t total) {
  // The family comes from `src` alone, so callers check that `dst` matches first. The memset
  // zeroes flags, fragment offset and the checksum field, and Checksum then runs over the header
  // with that field still zero. 0x45 means version 4 with a 5-word (20-byte) header, and both
  // families get a TTL or hop limit of 64.
  if (src.Is4()) {
    std::memset(h, 0, IPv4HeaderLen);
    h[0] = 0x45;
    util::PutBE16(h + 2, static_cast<uint16_t>(total));
    h[8] = 64;
    h[9] = static_cast<uint8_t>(Proto::LXMP);
    // An IPv4 address sits in the last four bytes of its 16-byte As16 form.
    std::memcpy(h + 12, src.As16().data() + 12, 4);
    std::memcpy(h + 16, dst.As16().data() + 12, 4);
    util::PutBE16(h + 10, Checksum(std::span<const uint8_t>(h, IPv4HeaderLen)));
  } else {
    std::memset(h, 0, IPv6HeaderLen);
    h[0] = 0x60;
    // The IPv6 length field counts only the payload: a 7-byte rejection gives a total of 47 and a
    // field of 7.
    util::PutBE16(h + 4, static_cast<uint16_t>(total - IPv6HeaderLen));
    h[6] = static_cast<uint8_t>(Proto::LXMP);
    h[7] = 64;
    std::memcpy(h + 8, src.As16().data(), 16);
    std::memcpy(h + 24, dst.As16().data(), 16);
  }
}

}  // namespace

std::string ToString(LXMPRejectReason r) {
  switch (r) {
    case LXMPRejectReason::ACL: return "acl";
    case LXMPRejectReason::HostIPForwardingUnavailable: return "host-ip-forwarding-unavailable";
    case LXMPRejectReason::Shields: return "shields";
    case LXMPRejectReason::AppConnectorTransitIPUnknown: return "app-connector-transit-ip-unknown";
    case LXMPRejectReason::HostFirewall: return "host-firewall";
  }
  return util::Sprintf("0x%02x", static_cast<unsigned>(r));
}

std::optional<LXMPType> LXMPTypeOf(const Parsed& p) {
  if (p.IPProto != Proto::LXMP) return std::nullopt;
  auto t = p.Transport();
  if (t.empty()) return std::nullopt;
  return static_cast<LXMPType>(t[0]);
}

std::string LXMPRejectedReply::String() const {
  return util::Sprintf("LXMP-reject-flow{%v %v > %v}: %v", IPProto, Src, Dst, Reason);
}

// The message is 7 bytes (type, protocol, reason and two 16-bit ports), plus one byte only when
// MaybeBroken is set. That gives 27 or 28 bytes for IPv4 and 47 or 48 for IPv6.
size_t LXMPRejectedReply::Len() const { return ipHeaderLen(Src.addr()) + 7 + (MaybeBroken ? 1 : 0); }

util::Error LXMPRejectedReply::Marshal(std::span<uint8_t> buf) const {
  const Addr& from = Dst.addr();
  const Addr& to = Src.addr();
  // The header is written in the family of `from` while Len() sizes it by `to`, so the two must
  // agree. This runs before the size checks, so an empty Src reports "bogus src IP" even when the
  // buffer is also too small.
  if (!to.IsValid() || to.Is4() != from.Is4() || !from.IsValid()) return util::Error::New("bogus src IP");
  const size_t n = Len();
  if (n > 65535) return util::Error::New("packet too large");
  if (buf.size() < n) return util::Error::New("buffer too small");
  const size_t hl = ipHeaderLen(to);
  writeHeader(buf.data(), from, to, n);
  uint8_t* m = buf.data() + hl;
  // The ports stay in the flow's order, Src then Dst, although the packet itself travels from Dst
  // to Src. ParseLXMPRejected undoes this swap.
  m[0] = static_cast<uint8_t>(LXMPType::Rejected);
  m[1] = static_cast<uint8_t>(IPProto);
  m[2] = static_cast<uint8_t>(Reason);
  util::PutBE16(m + 3, Src.port());
  util::PutBE16(m + 5, Dst.port());
  // A reader treats a missing eighth byte as false.
  if (MaybeBroken) m[7] = 1;
  return {};
}

util::Result<std::vector<uint8_t>> LXMPRejectedReply::Generate() const {
  std::vector<uint8_t> out(Len());
  if (auto err = Marshal(out)) return err;
  return out;
}

std::optional<LXMPRejectedReply> ParseLXMPRejected(const Parsed& p) {
  auto m = message(p, LXMPType::Rejected);
  if (m.size() < 7) return std::nullopt;
  LXMPRejectedReply r;
  r.IPProto = static_cast<Proto>(m[1]);
  r.Reason = static_cast<LXMPRejectReason>(m[2]);
  // The packet's destination is the flow's source, so addresses are taken crosswise from the IP
  // header.
  r.Src = AddrPort(p.Dst.addr(), util::GetBE16(m.data() + 3));
  r.Dst = AddrPort(p.Src.addr(), util::GetBE16(m.data() + 5));
  // Only the exact value 1 counts; any other eighth byte reads as false.
  r.MaybeBroken = m.size() >= 8 && m[7] == 1;
  return r;
}

std::optional<std::array<uint8_t, 8>> ParseLXMPPing(const Parsed& p) {
  auto m = message(p, LXMPType::Ping);
  if (m.size() < LXMPPingLen) return std::nullopt;
  std::array<uint8_t, 8> data;
  std::memcpy(data.data(), m.data() + 1, 8);
  return data;
}

std::optional<LXMPPong> ParseLXMPPong(const Parsed& p) {
  auto m = message(p, LXMPType::Pong);
  // Nine bytes are required (type plus 8 data bytes). The port is read only when all 11 are
  // present, so a 9- or 10-byte pong yields PeerAPIPort 0.
  if (m.size() < 9) return std::nullopt;
  LXMPPong pong;
  std::memcpy(pong.Data.data(), m.data() + 1, 8);
  if (m.size() >= LXMPPongLen) pong.PeerAPIPort = util::GetBE16(m.data() + 9);
  return pong;
}

std::optional<key::DiscoPublic> ParseLXMPDiscoKeyAdvertisement(const Parsed& p) {
  auto m = message(p, LXMPType::DiscoKeyAdvertisement);
  // 33 bytes: the type byte, then the 32 raw key bytes.
  if (m.size() < LXMPDiscoAdvertLen) return std::nullopt;
  return key::DiscoPublicFromRaw32(std::span<const uint8_t, 32>(m.data() + 1, 32));
}

size_t MakeLXMPPong(const Parsed& ping, uint16_t peerapi_port, std::span<uint8_t> out) {
  auto data = ParseLXMPPing(ping);
  if (!data) return 0;
  // subofs covers the whole IP-level header, including IPv4 options or an IPv6 fragment header.
  // All of it is copied, so the pong keeps the ping's other header fields.
  const size_t hl = ping.subofs;
  const size_t n = hl + LXMPPongLen;
  if (out.size() < n) return 0;
  std::memcpy(out.data(), ping.b.data(), hl);
  uint8_t* h = out.data();
  if (ping.IPVersion == 4) {
    // Addresses are read from the ping's buffer rather than `h`, so the swap needs no temporary.
    std::memcpy(h + 12, ping.b.data() + 16, 4);
    std::memcpy(h + 16, ping.b.data() + 12, 4);
    util::PutBE16(h + 2, static_cast<uint16_t>(n));
    // Identification 0x1234 becomes 0xedcb, so the pong never carries the ping's ID.
    util::PutBE16(h + 4, static_cast<uint16_t>(~util::GetBE16(h + 4)));
    // The checksum field must be zero while the header is summed.
    util::PutBE16(h + 10, 0);
    util::PutBE16(h + 10, Checksum(std::span<const uint8_t>(h, hl)));
  } else {
    std::memcpy(h + 8, ping.b.data() + 24, 16);
    std::memcpy(h + 24, ping.b.data() + 8, 16);
    // This is the payload length only: a pong behind a 40-byte header has n = 51 and a field of
    // 11.
    util::PutBE16(h + 4, static_cast<uint16_t>(n - IPv6HeaderLen));
    // The flow label: the low 20 bits of the first word.
    h[1] = static_cast<uint8_t>((h[1] & 0xf0) | (~h[1] & 0x0f));
    h[2] = static_cast<uint8_t>(~h[2]);
    h[3] = static_cast<uint8_t>(~h[3]);
  }
  uint8_t* m = h + hl;
  m[0] = static_cast<uint8_t>(LXMPType::Pong);
  std::memcpy(m + 1, data->data(), 8);
  // The port is always written, so each pong built here is 11 bytes.
  util::PutBE16(m + 9, peerapi_port);
  return n;
}

std::optional<std::vector<uint8_t>> MakeLXMPPacket(const Addr& src, const Addr& dst,
                                                   std::span<const uint8_t> payload) {
  if (!src.IsValid() || !dst.IsValid() || src.Is4() != dst.Is4()) return std::nullopt;
  const size_t hl = ipHeaderLen(src);
  // The total must fit a 16-bit length field; the same cap is applied to IPv6.
  if (hl + payload.size() > 65535) return std::nullopt;
  std::vector<uint8_t> out(hl + payload.size());
  writeHeader(out.data(), src, dst, out.size());
  // The copy is skipped for an empty payload, whose data pointer may be null.
  if (!payload.empty()) std::memcpy(out.data() + hl, payload.data(), payload.size());
  return out;
}

std::vector<uint8_t> LXMPPingPayload(const std::array<uint8_t, 8>& data) {
  std::vector<uint8_t> out(LXMPPingLen);
  out[0] = static_cast<uint8_t>(LXMPType::Ping);
  std::memcpy(out.data() + 1, data.data(), data.size());
  return out;
}

std::vector<uint8_t> LXMPDiscoKeyAdvertisementPayload(const key::DiscoPublic& k) {
  std::vector<uint8_t> out(LXMPDiscoAdvertLen);
  out[0] = static_cast<uint8_t>(LXMPType::DiscoKeyAdvertisement);
  std::memcpy(out.data() + 1, k.Raw().data(), 32);
  return out;
}

}  // namespace packet
