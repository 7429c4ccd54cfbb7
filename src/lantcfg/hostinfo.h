// The node's description of itself, sent with registration and every map
// request; the same record describes peers inside Node.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lantcfg/types.h"
#include "types/opt/bool.h"

namespace lantcfg {

// Equality is the defaulted memberwise one, so Hostinfo equality also depends on the order of its
// Services.
struct Service {
  std::string Proto;  // "tcp", "udp", "peerapi4", ...
  uint16_t Port = 0;
  std::string Description;
  friend bool operator==(const Service&, const Service&) = default;
};
// Boost.Describe exposes these members to reflection. A member left out of this list is invisible
// to any code that walks the described members.
BOOST_DESCRIBE_STRUCT(Service, (), (Proto, Port, Description))
constexpr auto JsonOptions(const Service*) {
  using namespace util::jsoncodec;
  // Proto and Port are written even when zero. Only an empty Description is dropped.
  return Options(Omit::Never, OmitEmpty("Description"));
}

// The defaulted operator== compares the doubles exactly, so any movement in the coordinates makes
// two records unequal.
struct Location {
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string CityCode;
  double Latitude = 0;
  double Longitude = 0;
  int Priority = 0;
  friend bool operator==(const Location&, const Location&) = default;
};
BOOST_DESCRIBE_STRUCT(Location, (), (Country, CountryCode, City, CityCode, Latitude, Longitude, Priority))
constexpr auto JsonOptions(const Location*) { return util::jsoncodec::Options(util::jsoncodec::Omit::Empty); }

// Network conditions measured by the network check.
struct NetInfo {
  opt::Bool MappingVariesByDestIP;
  opt::Bool WorkingIPv6;
  opt::Bool OSHasIPv6;
  opt::Bool WorkingUDP;
  opt::Bool WorkingICMPv4;
  bool HavePortMap = false;
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;
  int PreferredZEZE = 0;  // the home region
  std::string LinkType;
  // Latency in seconds, keyed by a label of region and address family.
  std::map<std::string, double> ZEZELatency;
  std::string FirewallMode;
  friend bool operator==(const NetInfo&, const NetInfo&) = default;
  // Equal in everything but the latencies, which change all the time and
  // are not worth a report of their own.
  bool BasicallyEqual(const NetInfo& o) const {
    // This compares the fields one by one, and ZEZELatency is the only member it skips. A field
    // added to NetInfo is ignored here until it is named in this expression, so two records that
    // differ only in that field would still count as basically equal.
    return MappingVariesByDestIP == o.MappingVariesByDestIP && WorkingIPv6 == o.WorkingIPv6 &&
           OSHasIPv6 == o.OSHasIPv6 && WorkingUDP == o.WorkingUDP && WorkingICMPv4 == o.WorkingICMPv4 &&
           HavePortMap == o.HavePortMap && UPnP == o.UPnP && PMP == o.PMP && PCP == o.PCP &&
           PreferredZEZE == o.PreferredZEZE && LinkType == o.LinkType && FirewallMode == o.FirewallMode;
  }
};
// ZEZELatency is still listed, so it takes part in reflection and JSON even though BasicallyEqual
// skips it.
BOOST_DESCRIBE_STRUCT(NetInfo, (),
                      (MappingVariesByDestIP, WorkingIPv6, OSHasIPv6, WorkingUDP, WorkingICMPv4, HavePortMap, UPnP,
                       PMP, PCP, PreferredZEZE, LinkType, ZEZELatency, FirewallMode))
constexpr auto JsonOptions(const NetInfo*) {
  using namespace util::jsoncodec;
  // Fields are omitted when zero by default. The latency map is left out only when it is empty.
  return Options(Omit::Zero, OmitEmpty("ZEZELatency"));
}

// The defaulted operator== covers every member, including the latencies inside NetInfo, so a
// change in latency alone makes two Hostinfo values unequal. NetInfo::BasicallyEqual is the
// comparison that ignores latency.
struct Hostinfo {
  std::string IPNVersion;
  std::string FrontendLogID;
  std::string BackendLogID;
  std::string OS;
  std::string OSVersion;
  opt::Bool Container;
  std::string Env;
  std::string Distro;
  std::string DistroVersion;
  std::string DistroCodeName;
  std::string App;
  opt::Bool Desktop;
  std::string Package;
  std::string DeviceModel;
  std::string PushDeviceToken;
  std::string Hostname;
  bool ShieldsUp = false;
  bool ShareeNode = false;
  bool NoLogsNoSupport = false;
  bool RemoteConfig = false;
  bool WireIngress = false;
  bool IngressEnabled = false;
  bool AllowsUpdate = false;
  std::string Machine;
  std::string Arch;              // processor architecture, "amd64"
  std::string ArchVariant;       // its variant
  std::string ToolchainVersion;  // version of the compiler that built the node
  std::vector<netip::Prefix> RoutableIPs;
  std::vector<std::string> RequestTags;
  std::vector<std::string> WoLMACs;
  std::vector<Service> Services;
  // An absent NetInfo and a present but default one compare unequal.
  std::optional<lantcfg::NetInfo> NetInfo;
  std::vector<std::string> SSH_HostKeys;
  std::string Cloud;
  opt::Bool Userspace;
  opt::Bool UserspaceRouter;
  opt::Bool AppConnector;
  std::string ServicesHash;
  bool PeerRelay = false;
  StableNodeID ExitNodeID;
  std::optional<lantcfg::Location> Location;
  std::optional<RawMessage> TPM;  // carried, not interpreted
  opt::Bool StateEncrypted;
  friend bool operator==(const Hostinfo&, const Hostinfo&) = default;
};
BOOST_DESCRIBE_STRUCT(Hostinfo, (),
                      (IPNVersion, FrontendLogID, BackendLogID, OS, OSVersion, Container, Env, Distro, DistroVersion,
                       DistroCodeName, App, Desktop, Package, DeviceModel, PushDeviceToken, Hostname, ShieldsUp,
                       ShareeNode, NoLogsNoSupport, RemoteConfig, WireIngress, IngressEnabled, AllowsUpdate, Machine,
                       Arch, ArchVariant, ToolchainVersion, RoutableIPs, RequestTags, WoLMACs, Services, NetInfo,
                       SSH_HostKeys, Cloud, Userspace, UserspaceRouter, AppConnector, ServicesHash, PeerRelay,
                       ExitNodeID, Location, TPM, StateEncrypted))
constexpr auto JsonOptions(const Hostinfo*) {
  using namespace util::jsoncodec;
  // SSH_HostKeys is written under the key "sshHostKeys" rather than its member name, and is left
  // out when empty. The four lists named before it are dropped when empty, and every other field
  // is dropped when zero.
  return Options(Omit::Zero, OmitEmpty("RoutableIPs"), OmitEmpty("RequestTags"), OmitEmpty("WoLMACs"),
                 OmitEmpty("Services"), Key("SSH_HostKeys", "sshHostKeys", Omit::Empty));
}

}  // namespace lantcfg
