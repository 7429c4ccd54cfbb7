// Builders of filter rules for the filter's tests and benchmarks.
#pragma once

#include <string>
#include <vector>

#include "lantcfg/filter.h"
#include "util/netip/netip.h"

namespace filter::testrules {

// Builds a destination from address text and a port pair, both stored as given.
inline lantcfg::NetPortRange Dst(std::string ip, uint16_t first, uint16_t last) {
  lantcfg::NetPortRange d;
  d.IP = std::move(ip);
  d.Ports = {first, last};
  return d;
}

// Protocols default to empty; the numbers are stored unchanged.
inline lantcfg::FilterRule Rule(std::vector<std::string> srcs, std::vector<lantcfg::NetPortRange> dsts,
                                std::vector<int> protos = {}) {
  lantcfg::FilterRule r;
  r.SrcIPs = std::move(srcs);
  r.DstPorts = std::move(dsts);
  r.IPProto = std::move(protos);
  return r;
}

inline std::vector<util::netip::Prefix> Prefixes(const std::vector<std::string>& texts) {
  std::vector<util::netip::Prefix> out;
  // Parse's result is unwrapped with value(), so text that fails to parse is not skipped.
  for (const auto& t : texts) out.push_back(util::netip::Prefix::Parse(t).value());
  return out;
}

}  // namespace filter::testrules
