/*
 * Ranks relay regions by measured latency, lists each address family's public endpoints, and
 * builds the one-line text that summarises a finished check. The summary reads only the report
 * and, for per-region latencies, the region map.
 */
#include "net/netcheck/report.h"

#include "util/format.h"

namespace netcheck {

// A strict less-than for sorting region IDs. For latencies {1:30ms, 2:10ms} and regions 1, 2 and 7
// the order is 2, 1, 7: measured before unmeasured, faster first, then by ID.
bool CompareRegions(const RegionLatency& l, int a, int b) {
  const auto da = l.find(a), db = l.find(b);
  const bool oka = da != l.end(), okb = db != l.end();
  // Exactly one of the two is measured, so `a` comes first only when `a` is the measured one.
  if (oka != okb) return oka;
  if (oka && da->second != db->second) return da->second < db->second;
  return a < b;
}

std::pair<std::vector<util::netip::AddrPort>, std::vector<util::netip::AddrPort>> Report::GetGlobalAddrs() const {
  // The main endpoint comes first when valid, then, in the map's key order, each other endpoint
  // counted at least twice. With main A and counters {A:3, B:2, C:1} the result is A, B.
  auto collect = [](const util::netip::AddrPort& main, const std::map<util::netip::AddrPort, int>& counters) {
    std::vector<util::netip::AddrPort> out;
    if (main.IsValid()) out.push_back(main);
    for (const auto& [ap, n] : counters) {
      if (n > 1 && ap != main) out.push_back(ap);
    }
    return out;
  };
  return {collect(GlobalV4, GlobalV4Counters), collect(GlobalV6, GlobalV6Counters)};
}

namespace {

// Unchecked gives '_', found gives the protocol's letter, and checked but absent gives 'x'. UPnP
// found, PMP unchecked and PCP absent yield "portmap=U_x".
char portMapLetter(const opt::Bool& b, char found) {
  const auto v = b.Get();
  if (!v) return '_';
  return *v ? found : 'x';
}

Duration roundedMS(Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

}  // namespace

std::string ConciseReport(const Report& r, const lantcfg::ZEZEMap* dm, int force) {
  std::string s = util::Sprintf("udp=%v", r.UDP);
  // Fields that are usually true (IPv4, IPv6) or only matter without UDP are written only when
  // they carry news.
  if (!r.IPv4) s += util::Sprintf(" v4=%v", r.IPv4);
  if (!r.UDP) s += util::Sprintf(" icmpv4=%v", r.ICMPv4);
  s += util::Sprintf(" v6=%v", r.IPv6);
  if (!r.IPv6) s += util::Sprintf(" v6os=%v", r.OSHasIPv6);
  s += util::Sprintf(" mapvarydest=%v", r.MappingVariesByDestIP.String());
  if (r.AnyPortMappingChecked()) {
    s += util::Sprintf(" portmap=%c%c%c", portMapLetter(r.UPnP, 'U'), portMapLetter(r.PMP, 'M'),
                       portMapLetter(r.PCP, 'C'));
  } else {
    s += " portmap=?";
  }
  if (r.GlobalV4.IsValid()) s += util::Sprintf(" v4a=%s", r.GlobalV4.String());
  if (r.GlobalV6.IsValid()) s += util::Sprintf(" v6a=%s", r.GlobalV6.String());
  if (!r.CaptivePortal.IsZero()) s += util::Sprintf(" captiveportal=%v", r.CaptivePortal.String());
  if (force != 0) s += util::Sprintf(" force=%v", force);
  s += util::Sprintf(" zeze=%v", r.PreferredZEZE);
  // Latencies are listed only when there is a home region and a map. Each region gives its v4
  // entry, then its v6 entry, comma-separated and rounded to milliseconds. Regions missing from
  // both latency maps are left out.
  if (r.PreferredZEZE != 0 && dm) {
    s += " zezedist=";
    bool first = true;
    for (const auto& [id, _] : dm->Regions) {
      for (const auto& [fam, lat] : {std::pair{"v4", &r.RegionV4Latency}, std::pair{"v6", &r.RegionV6Latency}}) {
        auto it = lat->find(id);
        if (it == lat->end()) continue;
        s += util::Sprintf("%s%d%s:%v", first ? "" : ",", id, fam, roundedMS(it->second));
        first = false;
      }
    }
  }
  return s;
}

}  // namespace netcheck
