// The compiled form of packet-filter rules: which protocols, from which
// sources (addresses or node capabilities), to which destinations and ports,
// and which capabilities a rule grants to its sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lantcfg/types.h"
#include "net/packet/packet.h"
#include "util/netip/netip.h"

namespace filtertype {

using util::netip::Addr;
using util::netip::Prefix;

// An address as one number, for fast prefix tests: IPv4 in the low 32 bits.
struct AddrKey {
  uint8_t family = 0;  // 4, 6, or 0 for an unset address
  unsigned __int128 bits = 0;
  static AddrKey Of(const Addr& a);
};

// A prefix as a masked number and its mask, for fast membership tests.
struct NetMask {
  uint8_t family = 0;  // 4 or 6; 0 for an invalid prefix, which contains nothing
  unsigned __int128 net = 0, mask = 0;
  static NetMask Of(const Prefix& p);
  bool Contains(const AddrKey& k) const { return k.family == family && family != 0 && (k.bits & mask) == net; }
};

// Whether `p` contains the address of `k` (same family only).
inline bool PrefixContains(const Prefix& p, const AddrKey& k) { return NetMask::Of(p).Contains(k); }

// A set of prefixes as a fast membership test: each prefix is kept as a
// masked value and its mask, per family.
class PrefixSet {
 public:
  PrefixSet() = default;
  explicit PrefixSet(const std::vector<Prefix>& prefixes);

  bool Contains(const Addr& a) const { return Contains(AddrKey::Of(a)); }
  bool Contains(const AddrKey& k) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  struct Net {
    unsigned __int128 net, mask;
  };
  std::vector<Net> v4_, v6_;
  bool all4_ = false, all6_ = false;
};

// An inclusive range of ports.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  bool Contains(uint16_t port) const { return port >= First && port <= Last; }
  bool IsAll() const { return First == 0 && Last == 65535; }
  // "*" for all ports, "%d" for one, else "%d-%d".
  std::string String() const;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

inline constexpr PortRange AllPorts{0, 65535};

struct NetPortRange {
  Prefix Net;
  PortRange Ports;
  std::string String() const;  // "%v:%v"
  friend bool operator==(const NetPortRange&, const NetPortRange&) = default;
};

// A capability a rule grants to its sources for destinations in `Dst`.
struct CapMatch {
  Prefix Dst;
  std::string Cap;
  std::vector<lantcfg::RawMessage> Values;
  friend bool operator==(const CapMatch&, const CapMatch&) = default;
};

struct Match {
  std::vector<packet::Proto> IPProto;
  std::vector<Prefix> Srcs;
  PrefixSet SrcsContains;  // built from Srcs
  std::vector<std::string> SrcCaps;
  std::vector<NetPortRange> Dsts;
  std::vector<CapMatch> Caps;

  // Rebuilds the precomputed tests (SrcsContains and the protocol set)
  // after IPProto or Srcs changed.
  void Prepare();
  bool HasProto(packet::Proto p) const {
    const auto v = static_cast<uint8_t>(p);
    return (protoSet_[v >> 6] >> (v & 63)) & 1;
  }
  // "[TCP UDP]10.0.0.0/8=>[1.2.3.4/32:80,5.6.7.8/32:*]"
  std::string String() const;

 private:
  uint64_t protoSet_[4] = {0, 0, 0, 0};
};

}  // namespace filtertype
