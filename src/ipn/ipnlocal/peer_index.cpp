/*
 * Builds lookup tables from one network map and answers address and name queries from them. The
 * constructor fills four tables once: mesh address to node, folded name to the best-claiming peer,
 * folded name to this node, and extra DNS records. ForIP, PeerForName, PeerAddrForName and
 * LookupName only read these tables. Names pass through NameKey both when stored and when looked
 * up, so the keys always match. Better settles conflicting claims as they are inserted, and it is
 * strict on ties, so the winner does not depend on peer order.
 */
#include "ipn/ipnlocal/peer_index.h"

#include <algorithm>
#include <memory>

#include "net/lxaddr/lxaddr.h"
#include "util/utf8.h"

namespace ipnlocal {

namespace {

using util::netip::Addr;

// Drops at most one trailing dot, then case-folds the name. For example, "Db.Mesh.Example."
// becomes the folded form of "db.mesh.example".
std::string NameKey(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return util::FoldCase(name);
}

}  // namespace

bool PeerIndex::Better(const Candidate& a, const Candidate& b) {
  if (a.claim != b.claim) return a.claim > b.claim;
  if (a.online != b.online) return a.online;
  if (a.lowest.has_value() != b.lowest.has_value()) return a.lowest.has_value();
  // At this point both candidates have a lowest address or neither does; when neither has one, the
  // result is false.
  return a.lowest && *a.lowest < *b.lowest;
}

namespace {

// `name` without the mesh's DNS suffix; empty when it does not end in it.
std::string WithoutSuffix(const std::string& name, const std::string& suffix) {
  // The name must contain a dot before the suffix. For "b.mesh.example" with suffix
  // "mesh.example", the length is 14-12-1=1, giving "b". "mesh.example" on its own yields "",
  // which callers skip.
  if (suffix.empty() || !name.ends_with("." + suffix)) return "";
  return name.substr(0, name.size() - suffix.size() - 1);
}

// Returns the smallest of the node's mesh addresses. It returns nullopt when there are none, and
// Better ranks such a node below any node that has one.
std::optional<Addr> LowestMeshAddr(const lantcfg::Node& n) {
  std::optional<Addr> lowest;
  for (const auto& p : n.Addresses)
    if (lxaddr::IsMeshIP(p.addr()) && (!lowest || p.addr() < *lowest)) lowest = p.addr();
  return lowest;
}

// Takes the first IPv4 and first IPv6 address in list order. A network ending in '4' (for example
// "udp4") gets only IPv4, and may get nullopt even when IPv6 exists. Any other network prefers
// IPv4.
std::optional<Addr> AddressFor(const lantcfg::Node& node, std::string_view network) {
  std::optional<Addr> first4, first6;
  for (const auto& p : node.Addresses) {
    if (p.addr().Is4() && !first4) first4 = p.addr();
    if (p.addr().Is6() && !first6) first6 = p.addr();
  }
  if (network.ends_with('4')) return first4;
  if (network.ends_with('6')) return first6;
  return first4 ? first4 : first6;
}

}  // namespace

// peers_ keeps the views so that ForIP can scan their routes. The suffix is folded the same way as
// names, so WithoutSuffix compares folded strings.
PeerIndex::PeerIndex(const netmap::NetworkMap& nm) : peers_(nm.Peers.begin(), nm.Peers.end()) {
  const std::string suffix = NameKey(nm.MeshDNSSuffix());
  auto add = [&](const netmap::NodeView& node, bool is_self) {
    for (const auto& p : node->Addresses)
      if (lxaddr::IsMeshIP(p.addr())) by_mesh_addr_.try_emplace(p.addr(), node);
    // This node's names live in a separate table, so PeerForName can leave it out while LookupName
    // still sees it.
    auto& names = is_self ? self_names_ : peer_names_;
    auto claim = [&names](const std::string& key, const Candidate& c) {
      if (key.empty()) return;
      auto [it, added] = names.try_emplace(key, c);
      if (!added && Better(c, it->second)) it->second = c;
    };
    // This node always counts as online. A peer whose Online is unset counts as offline.
    Candidate c{node, Claim::DNSName, is_self || node->Online.value_or(false), LowestMeshAddr(*node)};
    const std::string fqdn = NameKey(node->Name);
    claim(fqdn, c);
    // find returns npos for a single-label name, so the whole name is claimed again; that repeat
    // is a tie and changes nothing.
    claim(fqdn.substr(0, fqdn.find('.')), c);
    claim(WithoutSuffix(fqdn, suffix), c);
    if (node->Hostinfo) {
      // The candidate is changed only after the DNS claims, so a host name ranks below every
      // DNS-name claim.
      c.claim = Claim::HostName;
      claim(NameKey(node->Hostinfo->Hostname), c);
    }
  };
  // SelfNode is copied into a new shared pointer so it can be stored as a NodeView like the peers.
  add(std::make_shared<const lantcfg::Node>(nm.SelfNode), true);
  for (const auto& p : nm.Peers) add(p, false);

  // Records whose value does not parse as an address are skipped. The multimap keeps duplicate
  // names in insertion order.
  for (const auto& record : nm.DNS.ExtraRecords) {
    auto addr = Addr::Parse(record.Value);
    if (!addr) continue;
    const std::string name = NameKey(record.Name);
    extra_records_.emplace(name, *addr);
    if (auto short_name = WithoutSuffix(name, suffix); !short_name.empty()) extra_records_.emplace(short_name, *addr);
  }
}

// A mesh address is answered only by the exact table and never by routes, so an unowned mesh
// address gives null. Other addresses take the longest matching prefix over the peers; this node
// is not included. On equal prefix lengths the earlier peer stays, because the comparison is
// strict.
netmap::NodeView PeerIndex::ForIP(Addr addr) const {
  if (lxaddr::IsMeshIP(addr)) {
    auto it = by_mesh_addr_.find(addr);
    return it == by_mesh_addr_.end() ? nullptr : it->second;
  }
  netmap::NodeView best;
  // Starting at -1 lets a /0 route qualify.
  int best_bits = -1;
  for (const auto& peer : peers_) {
    const auto& routes = peer->AllowedIPs.empty() ? peer->Addresses : peer->AllowedIPs;
    for (const auto& route : routes) {
      if (route.Contains(addr) && route.bits() > best_bits) {
        best = peer;
        best_bits = route.bits();
      }
    }
  }
  return best;
}

netmap::NodeView PeerIndex::PeerForName(std::string_view name) const {
  auto it = peer_names_.find(NameKey(name));
  return it == peer_names_.end() ? nullptr : it->second.node;
}

std::optional<Addr> PeerIndex::PeerAddrForName(std::string_view name) const {
  netmap::NodeView peer = PeerForName(name);
  // An empty network gives IPv4 first, else IPv6.
  return peer ? AddressFor(*peer, "") : std::nullopt;
}

std::optional<Addr> PeerIndex::LookupName(std::string_view name, std::string_view network) const {
  const std::string key = NameKey(name);
  if (key.empty()) return std::nullopt;
  const Candidate* best = nullptr;
  for (const auto* names : {&self_names_, &peer_names_}) {
    auto it = names->find(key);
    // Better is strict, so on a full tie this node, checked first, keeps the name.
    if (it != names->end() && (!best || Better(it->second, *best))) best = &it->second;
  }
  if (best) {
    // When the winning node lacks the requested family, the lookup falls through to the extra
    // records and never tries a runner-up node.
    if (auto addr = AddressFor(*best->node, network)) return addr;
  }
  // Returns the first record of a fitting family, in insertion order.
  auto [from, to] = extra_records_.equal_range(key);
  for (auto it = from; it != to; ++it) {
    const Addr& addr = it->second;
    if ((network.ends_with('4') && !addr.Is4()) || (network.ends_with('6') && !addr.Is6())) continue;
    return addr;
  }
  return std::nullopt;
}

}  // namespace ipnlocal
