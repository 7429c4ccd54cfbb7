/*
 * Keeps a client's running view of the coordination server's map and turns each response into
 * either a delta for the updater or a freshly built full network map. A response goes through
 * ApplyMapResponse: its nodes are upgraded and named, peers that can be expressed as patches are
 * turned into PeersChangedPatch, and everything is folded into session state (peers_, packet
 * filters, profiles, relay map, messages). TryHandleIncrementally then offers the change to the
 * updater; if it refuses, BuildNetworkMap snapshots the whole state instead. Patchifying must run
 * before the state update, because it diffs against peers_ as they stood before this response.
 * Stored peers are shared immutable records that StorePatched replaces copy-on-write.
 */
#include "control/controlclient/map_session.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "net/netns/netns.h"
#include "types/netmap/capability.h"
#include "util/envknob.h"
#include "util/format.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlclient {

namespace netip = util::netip;
using lantcfg::Node;
using lantcfg::NodeID;

namespace {

// PrintPeriodicSummary logs the concise map at most once per this interval.
constexpr auto kPeriodicSummaryInterval = std::chrono::minutes(5);

// Debugging switches, read once.
struct DebugSwitches {
  bool strip_endpoints = util::EnvBool("LX_DEBUG_STRIP_ENDPOINTS");
  bool strip_caps = util::EnvBool("LX_DEBUG_STRIP_CAPS");
  bool strip_home_zeze = util::EnvBool("LX_DEBUG_STRIP_HOME_ZEZE");
  bool patchify_peer = util::EnvBool("LX_DEBUG_PATCHIFY_PEER");
  bool patchify_peer_miss = util::EnvBool("LX_DEBUG_PATCHIFY_PEER_MISS");
  bool proxy_dns = util::EnvBool("LX_DEBUG_PROXY_DNS");
};
// The function-local static reads the environment once, on first call, with thread-safe
// initialization, so later changes to the variables have no effect.
const DebugSwitches& Debug() {
  static const DebugSwitches switches;
  return switches;
}

// Every field of Node, as PeerChangeDiff sorts it: compared, patched or
// ignored. A field added to Node must be added here and given its rule there.
constexpr std::string_view kNodeFieldsClassified[] = {
    "ID", "StableID", "Name", "User", "Sharer", "Key", "KeyExpiry", "KeySignature", "Machine", "DiscoKey",
    "Addresses", "AllowedIPs", "Endpoints", "LegacyZEZEString", "HomeZEZE", "Hostinfo", "Created", "Cap", "Tags",
    "PrimaryRoutes", "LastSeen", "Online", "MachineAuthorized", "Capabilities", "CapMap", "UnsignedPeerAPIOnly",
    "ComputedName", "ComputedNameWithHost", "DataPlaneAuditLogID", "Expired", "SelfNodeV4MasqAddrForThisPeer",
    "SelfNodeV6MasqAddrForThisPeer", "IsWireGuardOnly", "IsJailed", "ExitNodeDNSResolvers", "StableLantnetID"};

// Compile-time check that a described member's name appears in kNodeFieldsClassified; the lambda
// runs in a constant expression.
template <class D>
struct IsClassified {
  static constexpr bool value = [] {
    for (std::string_view f : kNodeFieldsClassified) {
      if (f == D::name) return true;
    }
    return false;
  }();
};
// Fails the build when a public member that Boost.Describe lists for Node is missing from the
// table above, so a new field cannot slip past PeerChangeDiff unnoticed.
static_assert(boost::mp11::mp_all_of<boost::describe::describe_members<Node, boost::describe::mod_public>,
                                     IsClassified>::value,
              "a field of lantcfg::Node has no rule in PeerChangeDiff");

// Lowercase hex of the SHA-256 digest (64 characters); BuildNetworkMap uses it to give each health
// text a key that stays the same across rebuilds.
std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two characters, high nibble first: byte 0xa3 gives "a3".
  for (unsigned int i = 0; i < len; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The network-lock head: the 32-byte hash in unpadded standard base32.
util::Result<std::array<uint8_t, 32>> DecodeLKAHead(std::string_view text) {
  // 256 bits need ceil(256/5) = 52 characters; 52 × 5 = 260 bits, leaving 4 spare bits.
  constexpr size_t kChars = (32 * 8 + 4) / 5;
  if (text.size() != kChars) return util::Errorf("base32 head of %d characters, want %d", text.size(), kChars);
  std::array<uint8_t, 32> out{};
  uint32_t bits = 0;
  int nbits = 0;
  size_t n = 0;
  for (char c : text) {
    // Only uppercase A–Z (0–25) and 2–7 (26–31) are accepted, so lowercase letters and '=' padding
    // are rejected.
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) return util::Errorf("illegal base32 data %q", std::string(1, c));
    // Only the low nbits of the accumulator are pending; older high bits shift out of the 32-bit
    // word harmlessly because nbits stays below 8 after each byte is emitted.
    bits = (bits << 5) | static_cast<uint32_t>(v);
    nbits += 5;
    if (nbits >= 8) {
      nbits -= 8;
      // Emits the top 8 pending bits; the cast drops anything above them. With exactly 52
      // characters this runs 32 times, so n stays within the array.
      out[n++] = static_cast<uint8_t>(bits >> nbits);
    }
  }
  // The 4 leftover bits must be zero, so the last character must encode 0 or 16 ('A' or 'Q'); a
  // final 'B' fails here.
  if ((bits & ((1u << nbits) - 1)) != 0) return util::Errorf("illegal base32 data: trailing bits set");
  return out;
}

// True when the diff produced nothing beyond the node ID, meaning the stored and incoming records
// agree in every patchable field.
bool IsEmptyPatch(const lantcfg::PeerChange& pc) {
  lantcfg::PeerChange empty;
  empty.NodeID = pc.NodeID;
  return pc == empty;
}

std::string DiffString(const lantcfg::PeerChange& pc) { return util::jsoncodec::Marshal(pc); }

}  // namespace

void UpgradeNode(Node& n) {
  if (!n.LegacyZEZEString.empty()) {
    if (n.HomeZEZE == 0) {
      static const netip::Addr kRelayMagicIP = *netip::Addr::Parse("127.3.3.40");
      auto ap = netip::AddrPort::Parse(n.LegacyZEZEString);
      if (ap.ok() && ap->addr() == kRelayMagicIP) n.HomeZEZE = ap->port();
    }
    n.LegacyZEZEString.clear();
  }
  if (Debug().strip_home_zeze) n.HomeZEZE = 0;
  // A node with no AllowedIPs is given its Addresses; UnsignedPeerAPIOnly nodes are held to
  // exactly their Addresses.
  if (n.AllowedIPs.empty()) n.AllowedIPs = n.Addresses;
  if (n.UnsignedPeerAPIOnly && n.AllowedIPs != n.Addresses) n.AllowedIPs = n.Addresses;
}

// Returns either a patch carrying the patchable fields that changed, or the name of the first
// field, in check order, that forces the whole record to be kept.
PeerChangeDiffResult PeerChangeDiff(const Node& was, const Node& n) {
  auto miss = [](std::string_view field) { return PeerChangeDiffResult{std::nullopt, field}; };
  // Upgrading clears the older relay form; a record that still has it was
  // never upgraded and cannot be compared.
  if (!was.LegacyZEZEString.empty() || !n.LegacyZEZEString.empty()) return miss("LegacyZEZEString");

  // What a patch cannot change.
  if (was.ID != n.ID) return miss("ID");
  if (was.StableID != n.StableID) return miss("StableID");
  if (was.Name != n.Name) return miss("Name");
  if (was.User != n.User) return miss("User");
  if (was.Sharer != n.Sharer) return miss("Sharer");
  if (was.Tags != n.Tags) return miss("Tags");
  if (was.Machine != n.Machine) return miss("Machine");
  if (was.Addresses != n.Addresses) return miss("Addresses");
  if (was.AllowedIPs != n.AllowedIPs) return miss("AllowedIPs");
  if (was.PrimaryRoutes != n.PrimaryRoutes) return miss("PrimaryRoutes");
  if (was.Created != n.Created) return miss("Created");
  if (was.MachineAuthorized != n.MachineAuthorized) return miss("MachineAuthorized");
  if (was.UnsignedPeerAPIOnly != n.UnsignedPeerAPIOnly) return miss("UnsignedPeerAPIOnly");
  if (was.Expired != n.Expired) return miss("Expired");
  if (was.IsWireGuardOnly != n.IsWireGuardOnly) return miss("IsWireGuardOnly");
  if (was.IsJailed != n.IsJailed) return miss("IsJailed");
  if (was.SelfNodeV4MasqAddrForThisPeer != n.SelfNodeV4MasqAddrForThisPeer) return miss("SelfNodeV4MasqAddrForThisPeer");
  if (was.SelfNodeV6MasqAddrForThisPeer != n.SelfNodeV6MasqAddrForThisPeer) return miss("SelfNodeV6MasqAddrForThisPeer");
  if (was.ExitNodeDNSResolvers != n.ExitNodeDNSResolvers) return miss("ExitNodeDNSResolvers");
  if (was.Hostinfo.has_value() != n.Hostinfo.has_value()) return miss("Hostinfo");
  // The line above proved both sides agree on presence, so dereferencing n.Hostinfo here is sound.
  if (was.Hostinfo && *was.Hostinfo != *n.Hostinfo) return miss("Hostinfo");

  // What a patch can change. A PeerChange leaves a field alone when it holds
  // its zero value, so a change *to* zero (a cleared home relay, no endpoints
  // left) cannot ride in a patch: the whole record is kept instead.
  lantcfg::PeerChange pc;
  pc.NodeID = n.ID;
  if (was.Key != n.Key) {
    if (n.Key.IsZero()) return miss("Key");
    pc.Key = n.Key;
  }
  // KeyExpiry has no zero guard, so any change, including one to the zero time, goes into the
  // patch.
  if (was.KeyExpiry != n.KeyExpiry) pc.KeyExpiry = n.KeyExpiry;
  if (was.KeySignature != n.KeySignature) {
    if (n.KeySignature.empty()) return miss("KeySignature");
    pc.KeySignature = n.KeySignature;
  }
  if (was.DiscoKey != n.DiscoKey) {
    if (n.DiscoKey.IsZero()) return miss("DiscoKey");
    pc.DiscoKey = n.DiscoKey;
  }
  if (was.Cap != n.Cap) {
    if (n.Cap == 0) return miss("Cap");
    pc.Cap = n.Cap;
  }
  if (was.HomeZEZE != n.HomeZEZE) {
    if (n.HomeZEZE == 0) return miss("HomeZEZE");
    pc.ZEZERegion = n.HomeZEZE;
  }
  if (was.Endpoints != n.Endpoints) {
    if (n.Endpoints.empty()) return miss("Endpoints");
    pc.Endpoints = n.Endpoints;
  }
  if (was.CapMap != n.CapMap) {
    if (n.CapMap.empty()) return miss("CapMap");
    pc.CapMap = n.CapMap;
  }
  // Unknown on either side is no news.
  if (was.Online && n.Online && *was.Online != *n.Online) pc.Online = n.Online;
  if (was.LastSeen && n.LastSeen && *was.LastSeen != *n.LastSeen) pc.LastSeen = n.LastSeen;

  // Ignored: Capabilities (folded into CapMap for the own node only),
  // ComputedName, computedHostIfDifferent, ComputedNameWithHost,
  // DataPlaneAuditLogID, StableLantnetID.
  return PeerChangeDiffResult{std::move(pc), {}};
}

MapSession::MapSession(NetmapUpdater* updater, controlknobs::Knobs* knobs, key::NodePrivate private_node_key)
    : updater_(updater),
      knobs_(knobs),
      private_node_key_(std::move(private_node_key)),
      public_node_key_(private_node_key_.Public()) {}

// Unknown IDs yield an empty view rather than an error.
netmap::NodeView MapSession::Peer(NodeID id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second;
}

// A copy of Debug goes to OnDebug so resp stays whole for applying. closed_ is checked again after
// the await because the session can close while suspended. An error from OnDebug stops the
// response from being applied.
boost::asio::awaitable<util::Error> MapSession::HandleNonKeepAliveMapResponse(const util::Context& ctx,
                                                                              lantcfg::MapResponse resp) {
  if (closed_) co_return util::ErrClosed();
  if (resp.Debug && OnDebug) {
    lantcfg::Debug debug = *resp.Debug;
    if (util::Error err = co_await OnDebug(ctx, std::move(debug))) co_return err;
  }
  if (closed_) co_return util::ErrClosed();
  ApplyMapResponse(std::move(resp));
  co_return util::Error();
}

void MapSession::ApplyMapResponse(lantcfg::MapResponse resp) {
  if (Debug().strip_endpoints) {
    for (Node& n : resp.Peers) n.Endpoints.clear();
    for (Node& n : resp.PeersChanged) n.Endpoints.clear();
  }

  if (resp.Node) {
    Node& self = *resp.Node;
    UpgradeNode(self);
    if (Debug().strip_caps) {
      self.Capabilities.clear();
      self.CapMap.clear();
    }
    // Plain Capabilities join CapMap as keys with no values; try_emplace leaves existing entries
    // untouched.
    for (const auto& cap : self.Capabilities) self.CapMap.try_emplace(cap);
    if (knobs_) knobs_->UpdateFromNodeAttributes(self.CapMap);
    // Sets the process-wide bind-by-route behaviour from the self node's CapMap on every response
    // that carries a self node.
    netns::SetBindToInterfaceByRoute(self.CapMap.contains(netmap::Capability("bind-to-interface-by-route")), Logf);
  }
  for (Node& n : resp.Peers) UpgradeNode(n);
  for (Node& n : resp.PeersChanged) UpgradeNode(n);

  if (resp.Node || !resp.Peers.empty() || !resp.PeersChanged.empty()) {
    // last_node_ is refreshed only later, in UpdateStateFromResponse, so without a new self node
    // the suffix comes from the previously stored one; with neither, it is empty.
    const Node* self = resp.Node ? &*resp.Node : last_node_ ? &*last_node_ : nullptr;
    const std::string suffix = self ? lantcfg::NetworkSuffix(self->Name) : "";
    if (resp.Node) resp.Node->InitDisplayNames(suffix);
    for (Node& n : resp.Peers) n.InitDisplayNames(suffix);
    for (Node& n : resp.PeersChanged) n.InitDisplayNames(suffix);
  }

  // Must run before UpdateStateFromResponse: diffing against peers_ after they were updated would
  // make every changed peer look equal and drop it.
  PatchifyPeersChanged(resp);
  UpdateStateFromResponse(resp);

  if (TryHandleIncrementally(resp)) {
    Count("controlclient_map_response_handled_incrementally");
    // The incremental path does not refresh last_netmap_, so the periodic summary shows the last
    // fully built map.
    PrintPeriodicSummary(nullptr);
    return;
  }
  Count("controlclient_map_response_handled_full_rebuild");
  std::shared_ptr<const netmap::NetworkMap> nm = BuildNetworkMap();
  last_netmap_ = nm;
  PrintPeriodicSummary(nm.get());
  if (resp.Node && OnSelfNodeChanged) OnSelfNodeChanged(*nm);
  updater_->UpdateFullNetmap(std::move(nm));
}

// Each PeersChanged entry ends up in exactly one place: dropped if equal to the stored peer, moved
// into PeersChangedPatch if patchable, or kept as a full record when unknown or unpatchable.
void MapSession::PatchifyPeersChanged(lantcfg::MapResponse& resp) {
  if (resp.PeersChanged.empty()) return;
  std::vector<Node> keep;
  for (Node& n : resp.PeersChanged) {
    auto stored = peers_.find(n.ID);
    if (stored == peers_.end()) {
      if (Debug().patchify_peer_miss) Count("controlclient_patchify_peer_miss_peer_not_found");
      keep.push_back(std::move(n));
      continue;
    }
    PeerChangeDiffResult diff = PeerChangeDiff(*stored->second, n);
    if (!diff.patch) {
      if (Debug().patchify_peer_miss) Count("controlclient_patchify_peer_miss_" + std::string(diff.miss_reason));
      keep.push_back(std::move(n));
      continue;
    }
    if (IsEmptyPatch(*diff.patch)) {
      Count("controlclient_patchified_peer_equal");
      continue;
    }
    if (Debug().patchify_peer) Logf("debug: patchifyPeer[ID=%v]: %s", n.ID, DiffString(*diff.patch));
    Count("controlclient_patchified_peer");
    resp.PeersChangedPatch.push_back(std::move(*diff.patch));
  }
  // Replacing the list also discards the moved-from nodes of patched and dropped entries.
  resp.PeersChanged = std::move(keep);
}

// Copies the stored record, changes the copy and swaps the pointer, so views handed out earlier,
// such as peers in a built NetworkMap, keep the old record. Unknown IDs are ignored.
void MapSession::StorePatched(NodeID id, const std::function<void(Node&)>& change) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  auto copy = std::make_shared<Node>(*it->second);
  change(*copy);
  it->second = std::move(copy);
}

// A non-empty Peers list replaces the whole peer set and skips every delta field of the response.
// Otherwise the order is removals, then full records, then seen and online flags, then patches, so
// a patch can apply to a peer added in the same response.
void MapSession::UpdatePeers(lantcfg::MapResponse& resp) {
  if (!resp.Peers.empty()) {
    // The records move into the session; the list keeps its length, which is
    // all the delta path looks at afterwards.
    std::map<NodeID, netmap::NodeView> fresh;
    for (Node& n : resp.Peers) {
      const NodeID id = n.ID;
      fresh[id] = std::make_shared<const Node>(std::move(n));
    }
    peers_ = std::move(fresh);
    return;
  }
  for (NodeID id : resp.PeersRemoved) peers_.erase(id);
  // Copies rather than moves, leaving resp.PeersChanged intact for the later steps that read resp.
  for (const Node& n : resp.PeersChanged) peers_[n.ID] = std::make_shared<const Node>(n);
  for (const auto& [id, seen] : resp.PeerSeenChange) {
    StorePatched(id, [&, seen = seen](Node& n) {
      if (seen) {
        // The local clock, not the server's, stamps a peer reported as seen; false clears the
        // time.
        n.LastSeen = Now();
      } else {
        n.LastSeen.reset();
      }
    });
  }
  for (const auto& [id, online] : resp.OnlineChange) {
    StorePatched(id, [online = online](Node& n) { n.Online = online; });
  }
  for (const lantcfg::PeerChange& pc : resp.PeersChangedPatch) {
    StorePatched(pc.NodeID, [&](Node& n) {
      // Zero or empty values mean "unchanged", which matches PeerChangeDiff refusing to patch a
      // field to zero.
      if (pc.ZEZERegion != 0) {
        n.HomeZEZE = pc.ZEZERegion;
        Count("controlclient_patch_zeze");
      }
      if (pc.Cap != 0) {
        n.Cap = pc.Cap;
        Count("controlclient_patch_capver");
      }
      if (!pc.Endpoints.empty()) {
        n.Endpoints = pc.Endpoints;
        Count("controlclient_patch_endpoints");
      }
      if (!pc.Key.IsZero()) {
        n.Key = pc.Key;
        Count("controlclient_patch_key");
      }
      if (!pc.DiscoKey.IsZero()) {
        n.DiscoKey = pc.DiscoKey;
        Count("controlclient_patch_discokey");
      }
      if (pc.Online) {
        n.Online = pc.Online;
        Count("controlclient_patch_online");
      }
      if (pc.LastSeen) {
        n.LastSeen = pc.LastSeen;
        Count("controlclient_patch_lastseen");
      }
      if (pc.KeyExpiry) {
        n.KeyExpiry = *pc.KeyExpiry;
        Count("controlclient_patch_keyexpiry");
      }
      if (!pc.KeySignature.empty()) {
        n.KeySignature = pc.KeySignature;
        Count("controlclient_patch_keysig");
      }
      if (!pc.CapMap.empty()) {
        n.CapMap = pc.CapMap;
        Count("controlclient_patch_capmap");
      }
    });
  }
}

// A map with no region entries keeps the previous regions and OmitDefaultRegions. had_regions is
// taken before null entries are erased, so {1: null} leaves Regions empty rather than inheriting.
// Absent HomeParams are inherited whole; present ones with an empty RegionScore inherit only the
// scores.
void MapSession::UpdateZEZEMap(lantcfg::ZEZEMap zm) {
  Logf("[v1] netmap: new map contains ZEZE map");
  const bool had_regions = !zm.Regions.empty();
  std::erase_if(zm.Regions, [](const auto& entry) { return !entry.second.has_value(); });
  if (last_zeze_map_) {
    const lantcfg::ZEZEMap& last = *last_zeze_map_;
    if (!had_regions) {
      zm.Regions = last.Regions;
      zm.OmitDefaultRegions = last.OmitDefaultRegions;
    }
    if (!zm.HomeParams) {
      zm.HomeParams = last.HomeParams;
    } else if (zm.HomeParams->RegionScore.empty() && last.HomeParams) {
      zm.HomeParams->RegionScore = last.HomeParams->RegionScore;
    }
  }
  last_zeze_map_ = std::move(zm);
}

void MapSession::UpdatePacketFilters(const lantcfg::MapResponse& resp) {
  if (!resp.PacketFilter && resp.PacketFilters.empty()) return;
  // The single PacketFilter is stored under the name "base", so it can be replaced or deleted like
  // any named filter.
  if (resp.PacketFilter) named_packet_filters_["base"] = *resp.PacketFilter;
  // "*" mapped to null clears every named filter before the other entries apply; "*" with rules is
  // ignored.
  if (auto all = resp.PacketFilters.find("*"); all != resp.PacketFilters.end() && !all->second) {
    named_packet_filters_.clear();
  }
  for (const auto& [name, rules] : resp.PacketFilters) {
    if (name == "*") continue;
    if (rules) {
      named_packet_filters_[name] = *rules;
    } else {
      named_packet_filters_.erase(name);
    }
  }
  // Flattens all named filters, in the map's iteration order, into the rule list the updater and
  // the network map receive.
  last_packet_filter_rules_.clear();
  for (const auto& [name, rules] : named_packet_filters_) {
    last_packet_filter_rules_.insert(last_packet_filter_rules_.end(), rules.begin(), rules.end());
  }
  last_parsed_packet_filter_.reset();
  // Without CompilePacketFilter the parsed filter stays empty. On a compile error the error is
  // only logged, and whatever matches came back are still stored.
  if (CompilePacketFilter) {
    CompiledPacketFilter compiled = CompilePacketFilter(last_packet_filter_rules_);
    if (compiled.err) Logf("parsePacketFilter: %v", compiled.err);
    last_parsed_packet_filter_ = std::move(compiled.matches);
  }
}

void MapSession::UpdateStateFromResponse(lantcfg::MapResponse& resp) {
  UpdatePeers(resp);

  if (resp.Node) {
    last_node_ = *resp.Node;
    last_cap_set_.clear();
    // The capability set is the union of plain Capabilities and CapMap keys, rebuilt only when a
    // self node arrives.
    last_cap_set_.insert(resp.Node->Capabilities.begin(), resp.Node->Capabilities.end());
    for (const auto& [cap, values] : resp.Node->CapMap) last_cap_set_.insert(cap);
  }
  // Profiles accumulate by ID; nothing here ever removes one.
  for (const lantcfg::UserProfile& up : resp.UserProfiles) last_user_profile_[up.ID] = up;
  if (resp.ZEZEMap) UpdateZEZEMap(*resp.ZEZEMap);
  UpdatePacketFilters(resp);
  if (resp.DNSConfig) last_dns_config_ = *resp.DNSConfig;
  if (resp.SSHPolicy) last_ssh_policy_ = resp.SSHPolicy;
  // An absent CollectServices leaves the previous setting in place.
  if (auto v = resp.CollectServices.Get()) collect_services_ = *v;
  if (!resp.Domain.empty()) last_domain_ = resp.Domain;
  if (!resp.DomainDataPlaneAuditLogID.empty()) last_domain_audit_log_id_ = resp.DomainDataPlaneAuditLogID;
  // An empty list decodes like an absent one: it cannot clear the health
  // messages, but every non-empty list replaces them.
  if (resp.Health) last_health_ = *resp.Health;
  if (!resp.DisplayMessages.empty()) {
    // As with packet filters, "*" mapped to null clears all messages first; other null entries
    // delete one message.
    if (auto all = resp.DisplayMessages.find("*"); all != resp.DisplayMessages.end() && !all->second) {
      last_display_messages_.clear();
    }
    for (const auto& [id, msg] : resp.DisplayMessages) {
      if (id == "*") continue;
      if (msg) {
        last_display_messages_[id] = *msg;
      } else {
        last_display_messages_.erase(id);
      }
    }
  }
  if (resp.LKAInfo) last_lka_info_ = resp.LKAInfo;
}

// True means the updater absorbed the response as a delta; false makes the caller rebuild and send
// a full map. A refused packet-filter or profile update also forces the rebuild.
bool MapSession::TryHandleIncrementally(const lantcfg::MapResponse& resp) {
  if (knobs_ && knobs_->DisableDeltaUpdates.load()) return false;
  if (resp.PacketFilter || !resp.PacketFilters.empty()) {
    if (!updater_->UpdatePacketFilter(last_packet_filter_rules_, last_parsed_packet_filter_)) return false;
  }
  // nullopt means the response cannot be expressed as node mutations; an empty list means nothing
  // changed.
  std::optional<std::vector<netmap::NodeMutation>> mutations = netmap::MutationsFromMapResponse(resp, Now());

  std::map<lantcfg::UserID, lantcfg::UserProfile> profiles;
  for (const lantcfg::UserProfile& up : resp.UserProfiles) {
    if (up.ID != 0) profiles[up.ID] = up;
  }
  if (mutations) {
    // Upserted nodes also get the stored profiles of their user and sharer, since the response may
    // not repeat them; ID 0 is skipped.
    auto add_known = [&](lantcfg::UserID id) {
      if (id == 0) return;
      if (auto it = last_user_profile_.find(id); it != last_user_profile_.end()) profiles[id] = it->second;
    };
    for (const netmap::NodeMutation& m : *mutations) {
      if (const auto* up = m.As<netmap::NodeMutationUpsert>()) {
        add_known(up->Node.User);
        add_known(up->Node.Sharer);
      }
    }
  }
  // Profiles are pushed even when mutations is nullopt; the function then still returns false.
  if (!profiles.empty() && !updater_->UpdateUserProfiles(profiles)) return false;

  if (!mutations) return false;
  if (mutations->empty()) return true;
  return updater_->UpdateNetmapDelta(*mutations);
}

// Peers are shared pointers to immutable records, so the map stays a consistent snapshot even
// after later StorePatched calls.
std::shared_ptr<const netmap::NetworkMap> MapSession::BuildNetworkMap() const {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->Peers.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) nm->Peers.push_back(peer);

  // Display messages take precedence; health strings become messages only when no display messages
  // are stored.
  if (!last_display_messages_.empty()) {
    nm->DisplayMessages = last_display_messages_;
  } else {
    for (const std::string& h : last_health_) {
      lantcfg::DisplayMessage msg;
      msg.Title = "Coordination server reports an issue";
      msg.Severity = "medium";
      msg.Text = "The coordination server is reporting a health issue: " + h;
      // Keying by the text's hash gives the same health text the same key on every rebuild.
      nm->DisplayMessages["health-" + Sha256Hex(h)] = std::move(msg);
    }
  }

  nm->NodeKey = public_node_key_;
  nm->MachineKey = MachinePubKey;
  nm->Domain = last_domain_;
  nm->DomainAuditLogID = last_domain_audit_log_id_;
  nm->DNS = last_dns_config_;
  nm->PacketFilter = last_parsed_packet_filter_;
  nm->PacketFilterRules = last_packet_filter_rules_;
  nm->SSHPolicy = last_ssh_policy_;
  nm->CollectServices = collect_services_;
  nm->ZEZEMap = last_zeze_map_;

  // Present and not Disabled turns the feature on; an empty Head leaves LKAHead at its default,
  // and a Head that does not decode turns it back off.
  if (last_lka_info_ && !last_lka_info_->Disabled) {
    nm->LKAEnabled = true;
    if (!last_lka_info_->Head.empty()) {
      auto head = DecodeLKAHead(last_lka_info_->Head);
      if (head.ok()) {
        nm->LKAHead = *head;
      } else {
        Logf("error unmarshalling LKAHead: %v", head.error());
        nm->LKAEnabled = false;
      }
    }
  }

  if (last_node_) {
    nm->SelfNode = *last_node_;
    nm->AllCaps = last_cap_set_;
  }

  // Only profiles referenced by the self node or by a peer's user or sharer are included, each
  // once; ID 0 is skipped.
  auto add_profile = [&](lantcfg::UserID id) {
    if (id == 0 || nm->UserProfiles.contains(id)) return;
    if (auto it = last_user_profile_.find(id); it != last_user_profile_.end()) nm->UserProfiles.emplace(id, it->second);
  };
  if (last_node_) add_profile(last_node_->User);
  for (const auto& peer : nm->Peers) {
    add_profile(peer->Sharer);
    add_profile(peer->User);
  }

  if (Debug().proxy_dns) nm->DNS.Proxied = true;
  return nm;
}

void MapSession::PrintPeriodicSummary(const netmap::NetworkMap* fresh) {
  const util::Time now = Now();
  // A zero last_print_map_ means nothing was printed yet, so the first call is never throttled.
  if (!last_print_map_.IsZero() && now.Sub(last_print_map_) < kPeriodicSummaryInterval) return;
  const netmap::NetworkMap* nm = fresh ? fresh : last_netmap_.get();
  if (!nm || !Logf.enabled()) return;
  // The timestamp advances only when something is actually logged, so calls made while logging is
  // disabled or before any map exists do not use up the interval.
  last_print_map_ = now;
  Logf("[v1] new network map (periodic):\n%s", nm->Concise());
}

}  // namespace controlclient
