// The result of one network check: how this node reaches the relay regions,
// which public endpoints its NAT gives it, and which region should be home.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lantcfg/zezemap.h"
#include "types/opt/bool.h"
#include "util/netip/netip.h"
#include "util/time.h"

namespace netcheck {

using Duration = std::chrono::nanoseconds;
// Region ID → latency.
using RegionLatency = std::map<int, Duration>;

// Orders region IDs: measured before unmeasured, then by latency, then by ID.
bool CompareRegions(const RegionLatency& l, int a, int b);

struct Report {
  util::Time Now;  // when the report was stored

  bool UDP = false;          // a STUN reply arrived
  bool IPv6 = false;         // an IPv6 reply, or HTTPS over IPv6
  bool IPv4 = false;         // an IPv4 reply, HTTPS over IPv4 or an ICMP reply
  bool IPv6CanSend = false;  // a STUN request of that family was sent whole
  bool IPv4CanSend = false;
  bool OSHasIPv6 = false;    // a UDP socket could be bound to [::1]:0
  bool ICMPv4 = false;       // the ICMP fallback got a reply

  opt::Bool MappingVariesByDestIP;
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;
  opt::Bool CaptivePortal;

  int PreferredZEZE = 0;  // home region; 0 none

  netcheck::RegionLatency RegionLatency;  // smallest latency seen per region
  netcheck::RegionLatency RegionV4Latency;
  netcheck::RegionLatency RegionV6Latency;

  // Public endpoint → number of replies that reported it.
  std::map<util::netip::AddrPort, int> GlobalV4Counters;
  std::map<util::netip::AddrPort, int> GlobalV6Counters;
  util::netip::AddrPort GlobalV4;  // the first IPv4 public endpoint reported
  util::netip::AddrPort GlobalV6;  // the last IPv6 public endpoint reported

  Report Clone() const { return *this; }
  // Per family, the main public endpoint and every other one reported more
  // than once.
  std::pair<std::vector<util::netip::AddrPort>, std::vector<util::netip::AddrPort>> GetGlobalAddrs() const;
  bool AnyPortMappingChecked() const { return !UPnP.IsZero() || !PMP.IsZero() || !PCP.IsZero(); }

  friend bool operator==(const Report&, const Report&) = default;
};

// The one-line summary logged after every check; `force` is the forced home
// region (0 none); regions are listed in the map's order.
std::string ConciseReport(const Report& r, const lantcfg::ZEZEMap* dm, int force);

}  // namespace netcheck
