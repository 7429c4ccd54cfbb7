// The node's complete, read-only view of the mesh, built by the map session
// from the control server's messages. Every other component works from it;
// none changes it.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lantcfg/lantcfg.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "util/netip/netip.h"

namespace netmap {

// A stored node record. Records are shared between maps and never changed
// after they are made: a change makes a new record.
using NodeView = std::shared_ptr<const lantcfg::Node>;

// The packet filter in the form the filter compiler produces. The network map
// only carries it; the filter package gives it its type (filter::SharedMatches,
// read with filter::MatchesOf).
using CompiledFilter = std::any;

struct NetworkMap {
  bool Cached = false;  // loaded from the cache, not from the control server
  lantcfg::Node SelfNode;
  std::set<std::string> AllCaps;  // own capability names: Capabilities and CapMap keys
  key::NodePublic NodeKey;
  key::MachinePublic MachineKey;
  std::vector<NodeView> Peers;  // sorted by ID ascending
  lantcfg::DNSConfig DNS;
  CompiledFilter PacketFilter;
  std::vector<lantcfg::FilterRule> PacketFilterRules;
  std::optional<lantcfg::RawMessage> SSHPolicy;
  bool CollectServices = false;
  std::optional<lantcfg::ZEZEMap> ZEZEMap;
  std::map<std::string, lantcfg::DisplayMessage> DisplayMessages;
  bool LKAEnabled = false;
  std::array<uint8_t, 32> LKAHead{};
  std::string Domain;
  std::string DomainAuditLogID;
  std::map<lantcfg::UserID, lantcfg::UserProfile> UserProfiles;

  // The network's DNS suffix, from the own node's name.
  std::string MeshDNSSuffix() const;
  // The first value of the own capability "lantnet-display-name" as a
  // string; empty when absent or not a JSON string.
  std::string LantnetDisplayName() const;
  // The own capabilities named "services/<name>": name to its first value.
  std::map<std::string, lantcfg::RawMessage> Services() const;
  // The own capability "service-host": service name to its addresses.
  std::map<std::string, std::vector<util::netip::Addr>> GetVIPServiceIPMap() const;
  // The inverse of GetVIPServiceIPMap: address to service name.
  std::map<util::netip::Addr, std::string> GetIPVIPServiceMap() const;
  // Whether AllCaps holds `cap` (a full capability name).
  bool HasCap(std::string_view cap) const { return AllCaps.contains(std::string(cap)); }
  // The peer with `id`, or null.
  NodeView PeerByID(lantcfg::NodeID id) const;

  // A summary: the own node and one line per peer.
  std::string String() const;
  // The same summary, as printed in the periodic log line.
  std::string Concise() const;
};

}  // namespace netmap
