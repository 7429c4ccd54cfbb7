// An IP packet from a peer or from the host: decoded, judged by a filter in
// both directions, and read as each kind of LXMP message.
#include <cstdint>
#include <span>

#include "net/packet/lxmp.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"

namespace {

const filter::Filter& TheFilter() {
  static const std::shared_ptr<filter::Filter> f = [] {
    lantcfg::FilterRule rule;
    rule.SrcIPs = {"100.64.0.0/10", "fd7a:115c:a1e0::/48"};
    rule.DstPorts = {{"*", std::nullopt, {22, 22}}, {"*", std::nullopt, {8000, 8999}}};
    rule.IPProto = {6, 17, 1, 58};
    auto [matches, err] = filter::MatchesFromFilterRules({rule});
    const std::vector<util::netip::Prefix> local{*util::netip::Prefix::Parse("100.64.0.1/32"),
                                                 *util::netip::Prefix::Parse("fd7a:115c:a1e0::1/128")};
    return filter::Filter::New(std::move(matches), nullptr, local, local, nullptr, util::Logf());
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  packet::Parsed p;
  p.Decode(std::span<const uint8_t>(data, size));
  (void)p.String();
  const filter::Filter& f = TheFilter();
  (void)f.RunIn(p, 0);
  (void)f.RunOut(p, 0);
  (void)packet::LXMPTypeOf(p);
  (void)packet::ParseLXMPRejected(p);
  (void)packet::ParseLXMPPing(p);
  (void)packet::ParseLXMPPong(p);
  (void)packet::ParseLXMPDiscoKeyAdvertisement(p);
  return 0;
}
