/*
 * Builds probe plans: named sets, one per region and address family, each a list of timed STUN
 * probes. The first plan tries every measurable region three times at 0, 100 and 200 ms, cycling
 * through its nodes. Later plans sort regions by the last report's latency. They keep the three
 * fastest plus the home region, give them 4, 2 or 1 tries with delays scaled from those latencies,
 * and drop IPv6 where the last report had none. plan4 and plan6 decide per node whether a family
 * may be probed.
 */
#include "net/netcheck/plan.h"

#include <algorithm>

#include "util/format.h"

namespace netcheck {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kInitialRetransmit{100};
constexpr milliseconds kActiveRetransmit{200};
constexpr int kIncrementalRegions = 3;

// IPv4 probes need an IPv4 link, unless the node is reached at a test
// address or on loopback.
// A node whose STUN is switched off (negative port) is never probed.
bool plan4(const netmon::State& link, const lantcfg::ZEZENode& n) {
  if (n.IPv4 == "none" || n.STUNPort < 0) return false;
  // A test address or a loopback IPv4 node bypasses the link's IPv4 state.
  return (link.HaveV4 && NodeMight4(n)) || !n.STUNTestIP.empty() || n.IPv4 == "127.0.0.1";
}

bool plan6(const netmon::State& link, const lantcfg::ZEZENode& n) {
  // IPv6 has no such bypass and always needs an IPv6 link.
  return n.IPv6 != "none" && n.STUNPort >= 0 && link.HaveV6 && NodeMight6(n);
}

void add(ProbePlan& plan, int region, const char* fam, const Probe& p) {
  // Region 2 over IPv4 goes into the set "region-2-v4"; tries are appended in order.
  plan[util::Sprintf("region-%d-%s", region, fam)].push_back(p);
}

}  // namespace

std::string ToString(ProbeProto p) {
  switch (p) {
    case ProbeProto::IPv4: return "v4";
    case ProbeProto::IPv6: return "v6";
    case ProbeProto::HTTPS: return "https";
  }
  // Reached only for values outside the enum's named members.
  return "?";
}

bool NodeMight4(const lantcfg::ZEZENode& n) {
  // An empty address is unknown and allowed; anything else must parse as IPv4, so "none" fails.
  if (n.IPv4.empty()) return true;
  auto a = util::netip::Addr::Parse(n.IPv4);
  return a && a->Is4();
}

bool NodeMight6(const lantcfg::ZEZENode& n) {
  if (n.IPv6.empty()) return true;
  auto a = util::netip::Addr::Parse(n.IPv6);
  return a && a->Is6();
}

ProbePlan MakeProbePlanInitial(const lantcfg::ZEZEMap& dm, const netmon::State& link) {
  ProbePlan plan;
  for (const auto& [id, reg] : dm.Regions) {
    if (!reg || reg->NoMeasureNoHome || reg->Nodes.empty()) continue;
    for (int t = 0; t < 3; t++) {
      // Tries cycle through the nodes: with two nodes they go to nodes 0, 1, 0.
      const auto& n = reg->Nodes[t % reg->Nodes.size()];
      const Duration delay = t * kInitialRetransmit;
      if (plan4(link, n)) add(plan, id, "v4", Probe{delay, n.Name, ProbeProto::IPv4, {}});
      if (plan6(link, n)) add(plan, id, "v6", Probe{delay, n.Name, ProbeProto::IPv6, {}});
    }
  }
  return plan;
}

ProbePlan MakeProbePlan(const lantcfg::ZEZEMap& dm, const netmon::State& link, const Report* last) {
  // Without any measured latency there is nothing to rank by, so every region is probed.
  if (!last || last->RegionLatency.empty()) return MakeProbePlanInitial(dm, link);
  const int home = last->PreferredZEZE;
  const bool had4 = !last->RegionV4Latency.empty();
  const bool had6 = !last->RegionV6Latency.empty();
  const bool hadBoth = link.HaveV6 && had4 && had6;

  std::vector<const lantcfg::ZEZERegion*> regions;
  for (const auto& [id, reg] : dm.Regions) {
    // Avoided regions drop out unless they are the current home.
    if (!reg || reg->NoMeasureNoHome || (reg->Avoid && id != home)) continue;
    regions.push_back(&*reg);
  }
  // Fastest first; unmeasured regions sort last.
  std::sort(regions.begin(), regions.end(), [&](const auto* a, const auto* b) {
    return CompareRegions(last->RegionLatency, a->RegionID, b->RegionID);
  });

  ProbePlan plan;
  for (size_t ri = 0; ri < regions.size(); ri++) {
    const auto& reg = *regions[ri];
    const bool isHome = reg.RegionID == home;
    // Past the third place only the home region survives.
    if (static_cast<int>(ri) >= kIncrementalRegions && !isHome) continue;
    if (reg.Nodes.empty()) continue;
    const bool fastestTwo = ri < 2;
    // The home region always gets four tries, even when it is also among the fastest two.
    const int tries = isHome ? 4 : fastestTwo ? 2 : 1;
    bool do6 = true;
    // Dual stack: the third region is only checked over IPv4.
    if (!fastestTwo && !isHome && hadBoth) do6 = false;
    // A third region gets no IPv6 when the last report measured none.
    if (!fastestTwo && !isHome && !had6) do6 = false;
    Duration base = kActiveRetransmit;
    // 1.2 times the last latency, for example 50 ms gives 60 ms; unmeasured regions use 200 ms.
    if (auto it = last->RegionLatency.find(reg.RegionID); it != last->RegionLatency.end()) base = it->second * 12 / 10;
    for (int t = 0; t < tries; t++) {
      const auto& n = reg.Nodes[t % reg.Nodes.size()];
      // With base 60 ms the four tries fall at 0, 60, 220 and 330 ms.
      const Duration delay = t < 2 ? t * base : t * (base + milliseconds(50));
      // Once cleared here, IPv6 stays off for the region's remaining tries.
      if (t != 0 && !had6) do6 = false;
      if (plan4(link, n)) add(plan, reg.RegionID, "v4", Probe{delay, n.Name, ProbeProto::IPv4, {}});
      if (do6 && plan6(link, n)) add(plan, reg.RegionID, "v6", Probe{delay, n.Name, ProbeProto::IPv6, {}});
    }
  }
  return plan;
}

}  // namespace netcheck
