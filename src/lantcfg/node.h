// A node of the mesh as the control server describes it: the own node and
// every peer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lantcfg/dns.h"
#include "lantcfg/hostinfo.h"
#include "lantcfg/types.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "util/time.h"

namespace lantcfg {

struct Node {
  NodeID ID = 0;  // peers are kept and sorted by it
  StableNodeID StableID;
  std::string Name;  // fully qualified, ending in "."
  UserID User = 0;
  UserID Sharer = 0;  // who shared the node into this network, 0 if none
  key::NodePublic Key;
  util::Time KeyExpiry;  // zero: never
  MarshaledSignature KeySignature;
  key::MachinePublic Machine;
  key::DiscoPublic DiscoKey;  // zero: the peer speaks no discovery protocol
  std::vector<netip::Prefix> Addresses;
  std::vector<netip::Prefix> AllowedIPs;  // empty: the same as Addresses
  std::vector<netip::AddrPort> Endpoints;
  std::string LegacyZEZEString;  // older home relay form: "127.3.3.40:" + region
  int HomeZEZE = 0;
  std::optional<lantcfg::Hostinfo> Hostinfo;
  util::Time Created;
  CapabilityVersion Cap = 0;
  std::vector<std::string> Tags;
  std::vector<netip::Prefix> PrimaryRoutes;
  std::optional<util::Time> LastSeen;  // absent: unknown
  std::optional<bool> Online;          // absent: unknown
  bool MachineAuthorized = false;
  std::vector<NodeCapability> Capabilities;
  NodeCapMap CapMap;
  bool UnsignedPeerAPIOnly = false;
  std::string ComputedName;
  std::string computedHostIfDifferent;  // never written to JSON
  std::string ComputedNameWithHost;
  std::string DataPlaneAuditLogID;
  bool Expired = false;
  netip::Addr SelfNodeV4MasqAddrForThisPeer;
  netip::Addr SelfNodeV6MasqAddrForThisPeer;
  bool IsWireGuardOnly = false;
  bool IsJailed = false;
  std::vector<Resolver> ExitNodeDNSResolvers;
  std::string StableLantnetID;

  // Sets ComputedName, computedHostIfDifferent and ComputedNameWithHost from
  // Name, the host name of Hostinfo and Key, given the network's suffix.
  void InitDisplayNames(std::string_view network_suffix);

  friend bool operator==(const Node&, const Node&) = default;
};
BOOST_DESCRIBE_STRUCT(Node, (),
                      (ID, StableID, Name, User, Sharer, Key, KeyExpiry, KeySignature, Machine, DiscoKey, Addresses,
                       AllowedIPs, Endpoints, LegacyZEZEString, HomeZEZE, Hostinfo, Created, Cap, Tags, PrimaryRoutes,
                       LastSeen, Online, MachineAuthorized, Capabilities, CapMap, UnsignedPeerAPIOnly, ComputedName,
                       ComputedNameWithHost, DataPlaneAuditLogID, Expired, SelfNodeV4MasqAddrForThisPeer,
                       SelfNodeV6MasqAddrForThisPeer, IsWireGuardOnly, IsJailed, ExitNodeDNSResolvers,
                       StableLantnetID))
constexpr auto JsonOptions(const Node*) {
  using namespace util::jsoncodec;
  return Options(Omit::Zero, Always("ID"), Always("StableID"), Always("Name"), Always("User"), Always("Key"),
                 OmitEmpty("KeySignature"), Always("Addresses"), OmitEmpty("Endpoints"),
                 Key("LegacyZEZEString", "ZEZE", Omit::Zero), OmitEmpty("Tags"), OmitEmpty("PrimaryRoutes"),
                 OmitEmpty("LastSeen"), OmitEmpty("Online"), OmitEmpty("MachineAuthorized"),
                 OmitEmpty("Capabilities"), OmitEmpty("CapMap"), OmitEmpty("ExitNodeDNSResolvers"));
}

// The network's DNS suffix taken from the own node's Name: without the dots
// at either end, everything after the first dot; a name without a dot is its
// own suffix.
std::string NetworkSuffix(std::string_view own_name);

// A host name made into a valid DNS label: ASCII lower case, characters other
// than letters, digits and "-" replaced by "-", no "-" at either end, at most
// 63 characters. Empty when nothing is left.
std::string SanitizeLabel(std::string_view host_name);

}  // namespace lantcfg
