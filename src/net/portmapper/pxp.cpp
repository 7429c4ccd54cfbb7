/*
 * Encodes NAT-PMP and PCP requests as byte vectors and decodes replies into structs, with every
 * multi-byte field big-endian at a fixed offset. Builders size the vector first, so unset fields
 * and reserved bytes are zero, and the put helpers write into that space without bounds checks.
 * Parsers check version, length and opcode before reading any field. ParsePCPMapResponse reuses
 * ParsePCPResponse for the 24-byte header and then reads the 60-byte MAP layout.
 */
#include "net/portmapper/pxp.h"

#include "util/format.h"

namespace portmapper {

namespace netip = util::netip;

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// Widening each byte to uint32_t before shifting keeps b[at] << 24 out of signed int for bytes of
// 0x80 and above.
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// An address as the 16 bytes PCP carries: IPv4 in its IPv6-mapped form.
void putAddr16(std::vector<uint8_t>& b, size_t at, const netip::Addr& a) {
  // The 16 bytes are then left as they were, which is zero in a freshly sized buffer.
  if (!a.IsValid()) return;  // all zero
  std::array<uint8_t, 16> raw{};
  if (a.Is4()) {
    // IPv4 goes in as ::ffff:a.b.c.d: ten zero bytes, 0xff 0xff, then the four address bytes.
    raw[10] = raw[11] = 0xff;
    const auto v4 = a.As4();
    std::copy(v4.begin(), v4.end(), raw.begin() + 12);
  } else {
    raw = a.As16();
  }
  // The caller must leave at least 16 bytes from `at`.
  std::copy(raw.begin(), raw.end(), b.begin() + at);
}

}  // namespace

std::string ToString(PMPResultCode c) {
  switch (c) {
    case PMPResultCode::OK: return "OK";
    case PMPResultCode::UnsupportedVersion: return "UnsupportedVersion";
    case PMPResultCode::NotAuthorized: return "NotAuthorized";
    case PMPResultCode::NetworkFailure: return "NetworkFailure";
    case PMPResultCode::OutOfResources: return "OutOfResources";
    case PMPResultCode::UnsupportedOpcode: return "UnsupportedOpcode";
  }
  // Values outside the enumerators print as numbers, e.g. pmpResultCode(7).
  return util::Sprintf("pmpResultCode(%d)", static_cast<int>(c));
}

std::string ToString(PCPResultCode c) {
  switch (c) {
    case PCPResultCode::OK: return "OK";
    case PCPResultCode::NotAuthorized: return "NotAuthorized";
    case PCPResultCode::AddressMismatch: return "AddressMismatch";
  }
  return util::Sprintf("pcpResultCode(%d)", static_cast<int>(c));
}

std::string PMPResponse::String() const {
  return util::Sprintf(
      "{OpCode:%d ResultCode:%v SecondsSinceEpoch:%d MappingValidSeconds:%d InternalPort:%d ExternalPort:%d "
      "PublicAddr:%v}",
      OpCode, ResultCode, SecondsSinceEpoch, MappingValidSeconds, InternalPort, ExternalPort,
      PublicAddr.IsValid() ? PublicAddr.String() : "invalid IP");
}

std::string PCPResponse::String() const {
  return util::Sprintf("{OpCode:%d ResultCode:%v Lifetime:%d Epoch:%d}", OpCode, ResultCode, Lifetime, Epoch);
}

std::vector<uint8_t> BuildPMPPublicAddrRequest() { return {kPMPVersion, kPMPOpMapPublicAddr}; }

std::vector<uint8_t> BuildPMPMapRequest(uint16_t internalPort, uint16_t suggestedExternalPort, uint32_t lifetimeSec) {
  // Layout: version, opcode, two reserved bytes, internal port at 4, suggested external port at 6,
  // lifetime at 8. E.g. (41641, 5000, 0) gives {0,1,0,0,0xa2,0xa9,0x13,0x88,0,0,0,0}.
  std::vector<uint8_t> b(12);
  b[0] = kPMPVersion;
  b[1] = kPMPOpMapUDP;
  put16(b, 4, internalPort);
  put16(b, 6, suggestedExternalPort);
  put32(b, 8, lifetimeSec);
  return b;
}

std::optional<PMPResponse> ParsePMPResponse(std::span<const uint8_t> pkt) {
  // Any version-0 packet of at least 12 bytes passes; opcodes other than the two replies below get
  // only the common fields.
  if (pkt.size() < 12 || pkt[0] != kPMPVersion) return std::nullopt;
  PMPResponse r;
  r.OpCode = pkt[1];
  r.ResultCode = static_cast<PMPResultCode>(get16(pkt, 2));
  r.SecondsSinceEpoch = get32(pkt, 4);
  if (r.OpCode == (kPMPOpReply | kPMPOpMapUDP)) {
    // A map reply must be exactly 16 bytes, and a public-address reply exactly 12.
    if (pkt.size() != 16) return std::nullopt;
    r.InternalPort = get16(pkt, 8);
    r.ExternalPort = get16(pkt, 10);
    r.MappingValidSeconds = get32(pkt, 12);
  } else if (r.OpCode == (kPMPOpReply | kPMPOpMapPublicAddr)) {
    if (pkt.size() != 12) return std::nullopt;
    const netip::Addr a = netip::Addr::V4({pkt[8], pkt[9], pkt[10], pkt[11]});
    if (!a.IsUnspecified()) r.PublicAddr = a;
  }
  return r;
}

std::vector<uint8_t> BuildPCPAnnounceRequest(const netip::Addr& myIP) {
  std::vector<uint8_t> b(kPCPHeaderLen);
  b[0] = kPCPVersion;
  b[1] = kPCPOpAnnounce;
  putAddr16(b, 8, myIP);
  return b;
}

std::vector<uint8_t> BuildPCPMapRequest(const netip::Addr& myIP, const PCPNonce& nonce, uint16_t internalPort,
                                        uint16_t suggestedExternalPort, uint32_t lifetimeSec,
                                        const netip::Addr& prevExternal) {
  // Layout: lifetime 4–7, client address 8–23, nonce 24–35, protocol 36, internal port 40–41,
  // suggested external port 42–43, suggested external address 44–59.
  std::vector<uint8_t> b(kPCPMapLen);
  b[0] = kPCPVersion;
  b[1] = kPCPOpMap;
  put32(b, 4, lifetimeSec);
  putAddr16(b, 8, myIP);
  std::copy(nonce.begin(), nonce.end(), b.begin() + 24);
  b[36] = kPCPProtoUDP;
  put16(b, 40, internalPort);
  const bool release = lifetimeSec == 0;
  put16(b, 42, release ? 0 : suggestedExternalPort);
  // Any IPv4 address: 0.0.0.0 in its mapped form. A release names the
  // mapping's own address family.
  if (!release || prevExternal.Is4()) putAddr16(b, 44, netip::Addr::V4({0, 0, 0, 0}));
  return b;
}

std::optional<PCPResponse> ParsePCPResponse(std::span<const uint8_t> pkt) {
  // The reply bit is checked but the opcode is not; byte 2 is skipped, and the result code is byte
  // 3.
  if (pkt.size() < kPCPHeaderLen || pkt[0] != kPCPVersion || (pkt[1] & kPCPOpReply) == 0) return std::nullopt;
  PCPResponse r;
  r.OpCode = pkt[1];
  r.ResultCode = static_cast<PCPResultCode>(pkt[3]);
  r.Lifetime = get32(pkt, 4);
  r.Epoch = get32(pkt, 8);
  return r;
}

util::Result<PCPMapResponse> ParsePCPMapResponse(std::span<const uint8_t> pkt) {
  auto hdr = ParsePCPResponse(pkt);
  // Short packets, non-replies and replies to other opcodes all give this one error.
  if (pkt.size() < kPCPMapLen || !hdr || hdr->OpCode != (kPCPOpReply | kPCPOpMap)) {
    return util::Error::New("Does not appear to be PCP MAP response");
  }
  if (hdr->ResultCode == PCPResultCode::NotAuthorized) {
    return util::Error::New("PCP is implemented but not enabled in the router");
  }
  if (hdr->ResultCode != PCPResultCode::OK) {
    return util::Errorf("PCP response not ok, code %d", static_cast<int>(hdr->ResultCode));
  }
  PCPMapResponse r;
  r.Header = *hdr;
  // The nonce is returned so the caller can match the reply to its request.
  std::copy(pkt.begin() + 24, pkt.begin() + 36, r.Nonce.begin());
  std::array<uint8_t, 16> raw{};
  std::copy(pkt.begin() + 44, pkt.begin() + 60, raw.begin());
  r.External = netip::AddrPort(netip::Addr::V6(raw).Unmap(), get16(pkt, 42));
  return r;
}

}  // namespace portmapper
