// Which STUN probes a network check sends: to every region at first, then
// mostly to the regions that were fastest last time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lantcfg/zezemap.h"
#include "net/netcheck/report.h"
#include "net/netmon/monitor.h"

namespace netcheck {

enum class ProbeProto { IPv4 = 0, IPv6 = 1, HTTPS = 2 };
std::string ToString(ProbeProto p);  // "v4", "v6", "https"

struct Probe {
  Duration delay{};  // after the start of the check
  std::string node;  // relay node name
  ProbeProto proto = ProbeProto::IPv4;
  Duration wait{};
  friend bool operator==(const Probe&, const Probe&) = default;
};

// Set name ("region-%d-v4", "region-%d-v6") → its probes. The first answer
// in a set ends the set.
using ProbePlan = std::map<std::string, std::vector<Probe>>;

// Three tries to every measurable region over each family the link and the
// node may have.
ProbePlan MakeProbePlanInitial(const lantcfg::ZEZEMap& dm, const netmon::State& link);
// After a report with latencies: the three fastest regions and the home
// region, with fewer tries and delays scaled to the last latencies. Without
// such a report, the initial plan.
ProbePlan MakeProbePlan(const lantcfg::ZEZEMap& dm, const netmon::State& link, const Report* last);

// Whether a node may be probed over IPv4 / IPv6 at all.
bool NodeMight4(const lantcfg::ZEZENode& n);
bool NodeMight6(const lantcfg::ZEZENode& n);

}  // namespace netcheck
