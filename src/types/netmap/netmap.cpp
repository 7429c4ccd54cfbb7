/*
 * Queries over a node's network map: own capabilities looked up by short name and decoded from
 * their JSON values, service addresses, peer lookup by ID, and a summary with one line per node.
 * Capability values arrive as raw JSON, and the lookups here fall back to an empty result when a
 * value is missing or malformed.
 */
#include "types/netmap/netmap.h"

#include <algorithm>

#include "types/netmap/capability.h"
#include "util/format.h"
#include "util/json.h"

namespace netmap {

namespace netip = util::netip;

namespace {

// The values of one own capability, or null.
const std::vector<lantcfg::RawMessage>* CapValues(const lantcfg::Node& self, std::string_view short_name) {
  auto it = self.CapMap.find(Capability(short_name));
  return it == self.CapMap.end() ? nullptr : &it->second;
}

std::string JoinPrefixes(const std::vector<netip::Prefix>& prefixes) {
  std::string out;
  for (const auto& p : prefixes) {
    if (!out.empty()) out += ' ';
    out += p.String();
  }
  return out;
}

std::string NodeLine(const lantcfg::Node& n) {
  std::string endpoints;
  for (const auto& ep : n.Endpoints) {
    if (!endpoints.empty()) endpoints += ' ';
    endpoints += ep.String();
  }
  // Shows the computed name when set, otherwise the node name, followed by stable ID, HomeZEZE,
  // addresses and endpoints.
  return util::Sprintf("%s %-8s %-24s zeze=%d [%s] [%s]", n.Key.ShortString(), n.ComputedName.empty() ? n.Name : n.ComputedName,
                       n.StableID, n.HomeZEZE, JoinPrefixes(n.Addresses), endpoints);
}

}  // namespace

std::string NetworkMap::MeshDNSSuffix() const { return lantcfg::NetworkSuffix(SelfNode.Name); }

std::string NetworkMap::LantnetDisplayName() const {
  const auto* values = CapValues(SelfNode, "lantnet-display-name");
  // Only the first value is read, and it must decode as a JSON string.
  if (!values || values->empty()) return "";
  auto parsed = util::json::Parse(values->front().text);
  if (!parsed.ok() || !parsed->is_string()) return "";
  return std::string(parsed->as_string());
}

std::map<std::string, lantcfg::RawMessage> NetworkMap::Services() const {
  const std::string prefix = Capability("services/");
  std::map<std::string, lantcfg::RawMessage> out;
  // Map keys are sorted, so all names starting with the prefix sit together from lower_bound on; a
  // key ending in "services/web" yields "web", and empty value lists are skipped.
  for (auto it = SelfNode.CapMap.lower_bound(prefix); it != SelfNode.CapMap.end() && it->first.starts_with(prefix);
       ++it) {
    if (it->second.empty()) continue;
    out[it->first.substr(prefix.size())] = it->second.front();
  }
  return out;
}

std::map<std::string, std::vector<netip::Addr>> NetworkMap::GetVIPServiceIPMap() const {
  std::map<std::string, std::vector<netip::Addr>> out;
  const auto* values = CapValues(SelfNode, "service-host");
  if (!values || values->empty()) return out;
  // One value: an object from service name to a list of address texts.
  auto parsed = util::json::Parse(values->front().text);
  if (!parsed.ok() || !parsed->is_object()) return out;
  for (const auto& [name, addrs] : parsed->as_object()) {
    if (!addrs.is_array()) continue;
    // A name with an array gets an entry even if none of its addresses parse; entries that are not
    // strings or fail to parse are dropped.
    std::vector<netip::Addr>& list = out[std::string(name)];
    for (const auto& a : addrs.as_array()) {
      if (!a.is_string()) continue;
      auto addr = netip::Addr::Parse(a.as_string());
      if (addr.ok()) list.push_back(*addr);
    }
  }
  return out;
}

std::map<netip::Addr, std::string> NetworkMap::GetIPVIPServiceMap() const {
  std::map<netip::Addr, std::string> out;
  for (const auto& [name, addrs] : GetVIPServiceIPMap()) {
    // An address listed under two names maps to the later one in name order, since later writes
    // overwrite.
    for (const auto& a : addrs) out[a] = name;
  }
  return out;
}

NodeView NetworkMap::PeerByID(lantcfg::NodeID id) const {
  // The binary search relies on Peers being sorted by ID ascending.
  auto it = std::lower_bound(Peers.begin(), Peers.end(), id,
                             [](const NodeView& p, lantcfg::NodeID want) { return p->ID < want; });
  return it != Peers.end() && (*it)->ID == id ? *it : nullptr;
}

std::string NetworkMap::Concise() const {
  std::string out = util::Sprintf("netmap: self: %s auth=%t u=%d [%s]\n", NodeKey.ShortString(),
                                  SelfNode.MachineAuthorized, SelfNode.User, JoinPrefixes(SelfNode.Addresses));
  for (const NodeView& p : Peers) {
    out += ' ';
    out += NodeLine(*p);
    out += '\n';
  }
  return out;
}

std::string NetworkMap::String() const { return Concise(); }

}  // namespace netmap
