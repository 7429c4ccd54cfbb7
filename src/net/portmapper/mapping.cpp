/*
 * Implements the mapping's log text, the datagram that releases a NAT-PMP or PCP mapping, and the
 * exchange that obtains one. Requests computes what to send from Params alone. Each datagram is
 * then passed to Receive, which builds the public address, the mapped port and the PortMapping up
 * across calls until it returns Mapped or Failed, and Result or Err is read after that.
 */
#include "net/portmapper/mapping.h"

#include "util/format.h"

namespace portmapper {

namespace netip = util::netip;

std::string ToString(MappingType t) {
  switch (t) {
    case MappingType::PMP: return "pmp";
    case MappingType::PCP: return "pcp";
    case MappingType::UPnP: return "upnp";
  }
  // Reached only for a value outside the enum.
  return "?";
}

std::string PortMapping::MappingDebug(Clock::time_point now, int64_t wallNowUnix) const {
  // Converts a steady-clock time to Unix seconds by its offset from now: with wallNowUnix W, a
  // RenewAfter of now+3600 s prints W+3600.
  auto unix = [&](Clock::time_point t) {
    return wallNowUnix + std::chrono::duration_cast<std::chrono::seconds>(t - now).count();
  };
  switch (Type) {
    case MappingType::PMP:
      return util::Sprintf("pmpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, epoch:%v}", Gateway,
                           External, Internal, unix(RenewAfter), unix(GoodUntil), Epoch);
    case MappingType::PCP: {
      std::string nonce;
      // Prints the 12 nonce bytes as 24 hex digits.
      for (uint8_t b : Nonce) nonce += util::Sprintf("%02x", b);
      return util::Sprintf("pcpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, nonce:%s}",
                           Gateway, External, Internal, unix(RenewAfter), unix(GoodUntil), nonce);
    }
    case MappingType::UPnP:
      return util::Sprintf("upnpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, loc:%q}",
                           Gateway.addr(), External, Internal, unix(RenewAfter), unix(GoodUntil), Device.DescURL);
  }
  return {};
}

std::vector<uint8_t> ReleaseRequest(const PortMapping& m, const netip::Addr& myIP) {
  if (m.Type == MappingType::PCP) {
    // A PCP release repeats the nonce with lifetime 0, and the external address sets the family
    // asked about.
    return BuildPCPMapRequest(myIP, m.Nonce, m.Internal.port(), 0, 0, m.External.addr());
  }
  // A NAT-PMP release names both ports with lifetime 0.
  return BuildPMPMapRequest(m.Internal.port(), m.External.port(), 0);
}

std::vector<std::vector<uint8_t>> pxpMapExchange::Requests() const {
  if (p_.UsePCP) {
    return {BuildPCPMapRequest(p_.MyIP, p_.Nonce, p_.LocalPort, p_.PrevPort, kMapLifetimeSec,
                               netip::Addr::V4({0, 0, 0, 0}))};
  }
  std::vector<std::vector<uint8_t>> out;
  // The address request goes first, and only when no recently learned public address was supplied.
  if (!p_.KnownPublicIP.IsValid()) out.push_back(BuildPMPPublicAddrRequest());
  out.push_back(BuildPMPMapRequest(p_.LocalPort, p_.PrevPort, kMapLifetimeSec));
  return out;
}

pxpMapExchange::Step pxpMapExchange::Receive(const netip::AddrPort& src, std::span<const uint8_t> pkt,
                                             Clock::time_point now) {
  // Datagrams from any other address or port, and empty ones, are ignored rather than treated as
  // errors.
  if (src != p_.Gateway || pkt.empty()) return Step::Pending;
  const uint8_t version = pkt[0];
  if (version == kPMPVersion && !p_.UsePCP) {
    auto r = ParsePMPResponse(pkt);
    if (!r) {
      std::string hex;
      for (uint8_t b : pkt) hex += util::Sprintf(hex.empty() ? "%02x" : " %02x", b);
      logf_("unexpected PMP response: %s", hex);
      return Step::Pending;
    }
    // A non-OK result fails the exchange whatever the opcode.
    if (r->ResultCode != PMPResultCode::OK) return fail(util::Errorf("PMP response not ok, code %v", r->ResultCode));
    if (r->OpCode == (kPMPOpReply | kPMPOpMapPublicAddr)) {
      // The address answer alone does not complete the exchange; it completes only if the port is
      // already known.
      if (r->PublicAddr.IsValid()) publicIP_ = r->PublicAddr;
    } else if (r->OpCode == (kPMPOpReply | kPMPOpMapUDP)) {
      // The answer for another internal port is some other request's.
      if (r->InternalPort != p_.LocalPort) return Step::Pending;
      m_.Type = MappingType::PMP;
      m_.Gateway = p_.Gateway;
      m_.Internal = netip::AddrPort(p_.MyIP, p_.LocalPort);
      m_.GoodUntil = now + std::chrono::seconds(r->MappingValidSeconds);
      // Renewal is due at half the lifetime: 7200 s gives RenewAfter = now + 3600 s.
      m_.RenewAfter = now + std::chrono::seconds(r->MappingValidSeconds / 2);
      m_.Epoch = r->SecondsSinceEpoch;
      // The address is filled in only once the public address is known.
      m_.External = netip::AddrPort({}, r->ExternalPort);
      havePort_ = true;
    }
    // An address from this exchange is preferred over KnownPublicIP, so the answers can arrive in
    // either order.
    const netip::Addr pub = publicIP_.IsValid() ? publicIP_ : p_.KnownPublicIP;
    if (!havePort_ || !pub.IsValid()) return Step::Pending;
    m_.External = netip::AddrPort(pub, m_.External.port());
    return Step::Mapped;
  }
  if (version == kPCPVersion && p_.UsePCP) {
    // The nonce is checked before parsing; at least 36 bytes are needed to hold bytes 24–35, and a
    // mismatch is another request's answer.
    if (pkt.size() < 36 || !std::equal(p_.Nonce.begin(), p_.Nonce.end(), pkt.begin() + 24)) {
      logf_("ignoring PCP response with missing or mismatched nonce");
      return Step::Pending;
    }
    auto r = ParsePCPMapResponse(pkt);
    if (!r) {
      logf_("failed to get PCP mapping: %v", r.error());
      // Unlike NAT-PMP, a PCP answer that carries this nonce but fails to parse fails the
      // exchange.
      return fail(r.error());
    }
    m_.Type = MappingType::PCP;
    m_.Gateway = p_.Gateway;
    m_.Internal = netip::AddrPort(p_.MyIP, p_.LocalPort);
    m_.External = r->External;
    m_.GoodUntil = now + std::chrono::seconds(r->Header.Lifetime);
    m_.RenewAfter = now + std::chrono::seconds(r->Header.Lifetime / 2);
    m_.Epoch = r->Header.Epoch;
    m_.Nonce = p_.Nonce;
    return Step::Mapped;
  }
  // A late answer to a probe of the other protocol is skipped; any other version fails the
  // exchange.
  if (version == kPMPVersion || version == kPCPVersion) return Step::Pending;  // the other protocol's late answer
  return fail(util::Errorf("unknown PMP/PCP version number: %d", version));
}

}  // namespace portmapper
