// The map session: the state of one long poll. The server first sends a
// complete picture and then only differences; the session folds every message
// into what it keeps and hands its consumer either a few per-peer changes
// (the delta path) or a fresh, complete NetworkMap (the full path).
//
// How the poller drives it:
//
//   MapSession session(&updater, knobs, node_private_key);
//   session.MachinePubKey = ...;  session.Logf = ...;  session.OnDebug = ...;
//   for each decoded message that is not a keep-alive:
//     if (auto err = co_await session.HandleNonKeepAliveMapResponse(ctx, std::move(resp))) end the poll;
//   session.Close();
//
// Only the polling task calls the session; it keeps no reference to the
// messages it is given. Peers are kept by ID with each record shared and never
// changed after it is stored, so a one-peer delta costs O(log n) whatever the
// size of the mesh, and a full map shares the records instead of copying them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/controlknobs/knobs.h"
#include "lantcfg/lantcfg.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "types/netmap/node_mutation.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/time.h"

namespace controlclient {

// The consumer of a session's maps (the control client driver). It must take
// full maps; the other operations are optional: returning false (the default)
// makes the session build and send a full map instead.
class NetmapUpdater {
 public:
  virtual ~NetmapUpdater() = default;
  virtual void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) = 0;
  // Per-peer changes, sorted by node ID.
  virtual bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& mutations) {
    (void)mutations;
    return false;
  }
  // The complete current rules and their compiled form.
  virtual bool UpdatePacketFilter(const std::vector<lantcfg::FilterRule>& rules,
                                  const netmap::CompiledFilter& compiled) {
    (void)rules;
    (void)compiled;
    return false;
  }
  // New or changed profiles.
  virtual bool UpdateUserProfiles(const std::map<lantcfg::UserID, lantcfg::UserProfile>& profiles) {
    (void)profiles;
    return false;
  }
};

// The packet-filter compiler: the compiled rules and the first error met.
// When an error comes back, what was compiled is still used.
struct CompiledPacketFilter {
  netmap::CompiledFilter matches;
  util::Error err;
};
using PacketFilterCompiler = std::function<CompiledPacketFilter(const std::vector<lantcfg::FilterRule>& rules)>;

// The fields a PeerChange cannot carry, or what to patch. The patch names the
// new node's ID; a patch with no field set means the records do not differ.
struct PeerChangeDiffResult {
  std::optional<lantcfg::PeerChange> patch;  // nothing: not expressible as a patch
  std::string_view miss_reason;              // the first field that rules the patch out
};
// The difference of a stored peer and its replacement, field by field.
// Both must have been through UpgradeNode.
PeerChangeDiffResult PeerChangeDiff(const lantcfg::Node& old_node, const lantcfg::Node& new_node);

// Brings a record from the server up to date: the home relay from the older
// text form, and AllowedIPs defaulting to Addresses.
void UpgradeNode(lantcfg::Node& node);

class MapSession {
 public:
  // `updater` and `knobs` (which may be null) must outlive the session.
  MapSession(NetmapUpdater* updater, controlknobs::Knobs* knobs, key::NodePrivate private_node_key);
  MapSession(const MapSession&) = delete;
  MapSession& operator=(const MapSession&) = delete;

  // Set by the caller before the first message.
  key::MachinePublic MachinePubKey;
  util::Logf Logf;  // verbose lines start "[v1] "
  std::function<util::Time()> Now = util::Time::Now;
  // Carries out a Debug instruction; its error ends the poll.
  std::function<boost::asio::awaitable<util::Error>(const util::Context& ctx, lantcfg::Debug debug)> OnDebug;
  // Called with each full map built from a message that carried the own node.
  std::function<void(const netmap::NetworkMap& nm)> OnSelfNodeChanged;
  // Compiles the packet filter (the node passes the filter's rule compiler,
  // whose result is a filter::SharedMatches); without it the rules are kept
  // uncompiled.
  PacketFilterCompiler CompilePacketFilter;
  // Counts a named event ("controlclient_patch_endpoints"); the poller points
  // it at the process-wide counters.
  std::function<void(std::string_view name)> CountMetric;

  // Applies one message that is not a keep-alive. After Close it fails with
  // ErrClosed and changes nothing.
  boost::asio::awaitable<util::Error> HandleNonKeepAliveMapResponse(const util::Context& ctx,
                                                                    lantcfg::MapResponse resp);
  // Everything after the Debug instruction: the synchronous core of the above.
  void ApplyMapResponse(lantcfg::MapResponse resp);
  // Ends the session.
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }

  // The full map of the current state, as the full path builds it.
  std::shared_ptr<const netmap::NetworkMap> BuildNetworkMap() const;

  // Read-only views for tests and status.
  size_t PeerCount() const { return peers_.size(); }
  netmap::NodeView Peer(lantcfg::NodeID id) const;
  const std::optional<lantcfg::ZEZEMap>& LastZEZEMap() const { return last_zeze_map_; }

 private:
  void PatchifyPeersChanged(lantcfg::MapResponse& resp);
  void UpdateStateFromResponse(lantcfg::MapResponse& resp);
  void UpdatePeers(lantcfg::MapResponse& resp);
  void UpdateZEZEMap(lantcfg::ZEZEMap zm);
  void UpdatePacketFilters(const lantcfg::MapResponse& resp);
  bool TryHandleIncrementally(const lantcfg::MapResponse& resp);
  void StorePatched(lantcfg::NodeID id, const std::function<void(lantcfg::Node&)>& change);
  // Logs the latest full map at most every five minutes.
  void PrintPeriodicSummary(const netmap::NetworkMap* fresh);
  void Count(std::string_view name) const {
    if (CountMetric) CountMetric(name);
  }

  NetmapUpdater* updater_;
  controlknobs::Knobs* knobs_;
  key::NodePrivate private_node_key_;
  key::NodePublic public_node_key_;
  bool closed_ = false;

  util::Time last_print_map_;
  std::shared_ptr<const netmap::NetworkMap> last_netmap_;  // rendered only when printed

  std::optional<lantcfg::Node> last_node_;
  std::set<std::string> last_cap_set_;
  lantcfg::DNSConfig last_dns_config_;
  std::optional<lantcfg::ZEZEMap> last_zeze_map_;
  std::map<lantcfg::UserID, lantcfg::UserProfile> last_user_profile_;
  std::map<std::string, std::vector<lantcfg::FilterRule>> named_packet_filters_;
  std::vector<lantcfg::FilterRule> last_packet_filter_rules_;
  netmap::CompiledFilter last_parsed_packet_filter_;
  std::optional<lantcfg::RawMessage> last_ssh_policy_;
  bool collect_services_ = false;
  std::string last_domain_;
  std::string last_domain_audit_log_id_;
  std::vector<std::string> last_health_;
  std::map<std::string, lantcfg::DisplayMessage> last_display_messages_;
  std::optional<lantcfg::LKAInfo> last_lka_info_;

  std::map<lantcfg::NodeID, netmap::NodeView> peers_;
};

}  // namespace controlclient
