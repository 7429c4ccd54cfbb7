// Packet-filter rules as the control server sends them; the filter compiler
// gives them meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lantcfg/types.h"

namespace lantcfg {

// An inclusive port range.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};
BOOST_DESCRIBE_STRUCT(PortRange, (), (First, Last))

struct NetPortRange {
  std::string IP;          // "*", an address, a prefix or a range "a-b"
  std::optional<int> Bits;  // obsolete: a rule that carries it is rejected
  PortRange Ports;
  friend bool operator==(const NetPortRange&, const NetPortRange&) = default;
};
BOOST_DESCRIBE_STRUCT(NetPortRange, (), (IP, Bits, Ports))
constexpr auto JsonOptions(const NetPortRange*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("Bits"));
}

// Capabilities granted to matching sources instead of packets.
struct CapGrant {
  std::vector<netip::Prefix> Dsts;
  std::vector<PeerCapability> Caps;
  PeerCapMap CapMap;
  friend bool operator==(const CapGrant&, const CapGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(CapGrant, (), (Dsts, Caps, CapMap))
constexpr auto JsonOptions(const CapGrant*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("Caps"), OmitEmpty("CapMap"));
}

struct FilterRule {
  // "*", an address, a prefix without host bits, a range "a-b", or "cap:"
  // followed by a capability name.
  std::vector<std::string> SrcIPs;
  std::vector<int> SrcBits;  // obsolete: a rule that carries it is rejected
  std::vector<NetPortRange> DstPorts;
  std::vector<int> IPProto;  // empty: the default protocols
  std::vector<lantcfg::CapGrant> CapGrant;
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};
BOOST_DESCRIBE_STRUCT(FilterRule, (), (SrcIPs, SrcBits, DstPorts, IPProto, CapGrant))
constexpr auto JsonOptions(const FilterRule*) {
  using namespace util::jsoncodec;
  return Options(Omit::Empty, Always("SrcIPs"));
}

}  // namespace lantcfg
