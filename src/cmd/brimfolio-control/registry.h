// The control server's registry of nodes: registration with pre-authorisation
// keys, address and name allocation, the map each node is sent and the
// deltas that follow, online state from live map polls, and persistence of
// the registrations in the state directory. Everything runs on the server's
// loop; only file writes go to a worker thread.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cmd/brimfolio-control/authkeys.h"
#include "cmd/brimfolio-control/config.h"
#include "cmd/brimfolio-control/mapdiff.h"
#include "cmd/brimfolio-control/mapmessage.h"
#include "cmd/brimfolio-control/peerfilter.h"
#include "cmd/brimfolio-control/store.h"
#include "lantcfg/map.h"
#include "types/key/machine.h"
#include "util/accept_backoff.h"
#include "util/event.h"
#include "util/logger.h"

namespace controlserver {

namespace asio = boost::asio;

// What the configuration sets that may change while the server runs.
struct Settings {
  std::string DNSSuffix = "brimfolio.internal";
  // Where nodes forward the names they do not answer themselves: the
  // default resolvers, and resolvers per domain (an empty list keeps the
  // domain's names inside the mesh).
  std::vector<lantcfg::Resolver> DNSResolvers;
  std::map<std::string, std::vector<lantcfg::Resolver>> DNSRoutes;
  std::vector<AuthKey> AuthKeys;
  std::vector<lantcfg::FilterRule> PacketFilter = AllowAllFilter();
  std::vector<WireGuardPeer> WireGuardPeers;
  // Whether nodes may keep their last map on disk, to come up with it while
  // this server is unreachable.
  bool CacheNetworkMaps = true;
};

struct RegistryOptions : Settings {
  std::string StateDir;  // empty: registrations are kept in memory only
  // How long an ephemeral node may be without a map poll before it is removed.
  std::chrono::seconds EphemeralGrace{60};
  util::Logf Logf;
};

// Static WireGuard peers get node IDs from here on, far above registered nodes.
inline constexpr lantcfg::NodeID kWireGuardPeerIDBase = 1'000'000'000'000;

// One change of a node as its peers hear it: the delta is made once and
// shared by every live poll that may see the node.
struct PeerUpdate {
  lantcfg::NodeID id = 0;
  std::vector<util::netip::Prefix> addresses;  // the node's, for the packet filter's say
  lantcfg::MapResponse delta;
  // The delta encoded, sent as it stands by every poll that has nothing
  // else to hear.
  std::shared_ptr<const SharedJSON> encoded;
};

// The updates kept for polls that have not yet sent them: at least this
// many, and twice as many as there are nodes. A poll further behind is sent
// a full map.
inline constexpr size_t kMinPeerUpdates = 1024;

// One node as the status page shows it.
struct NodeStatus {
  lantcfg::Node node;
  bool ephemeral = false;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // Reads the registrations kept in `opts.StateDir`, if any.
  static util::Result<std::shared_ptr<Registry>> Open(asio::any_io_executor loop, RegistryOptions opts);
  ~Registry();

  // Answers a registration from `machine`. User-facing refusals come back in
  // the response's Error; an error result means the database could not be
  // written, so the registration holds only until the server stops.
  asio::awaitable<util::Result<lantcfg::RegisterResponse>> Register(key::MachinePublic machine,
                                                                     lantcfg::RegisterRequest req);

  // The node that `node_key` names, when it is registered to `machine`.
  util::Result<lantcfg::NodeID> Authorize(const key::MachinePublic& machine, const key::NodePublic& node_key) const;
  // Takes the endpoints, discovery key and host information of a map
  // request; peers hear about what changed.
  void ApplyMapRequest(lantcfg::NodeID id, const lantcfg::MapRequest& req);
  // The complete map for one node: itself, its peers, DNS, filter and relay
  // map. Each peer is its record's JSON, encoded once for every map.
  MapMessage FullMapMessage(lantcfg::NodeID id) const;
  // The same, decoded.
  lantcfg::MapResponse FullMap(lantcfg::NodeID id) const;
  bool Has(lantcfg::NodeID id) const { return nodes_.count(id) > 0; }
  // Whether `node_key` is the current key of a registered node.
  bool KnowsNodeKey(const key::NodePublic& node_key) const;

  // A registered node named by its ID, its DNS name (with or without the
  // final dot), the first label of that name or its host name.
  struct Found {
    lantcfg::NodeID id = 0;
    key::MachinePublic machine;
    std::string name;
  };
  std::optional<Found> FindNode(std::string_view name) const;
  // The node whose host information reports `public_id` as its log ID (the
  // first registered, should several claim the same).
  std::optional<lantcfg::NodeID> NodeByLogID(std::string_view public_id) const;
  // Hands a ping to one of the node's live map polls; false when it has none.
  bool SendPing(lantcfg::NodeID id, lantcfg::PingRequest ping);

  // A live map poll of one node. While one exists the node is online; its
  // event is set whenever something the node should hear about changes.
  class Watcher {
   public:
    Watcher(std::weak_ptr<Registry> r, lantcfg::NodeID id, asio::any_io_executor ex)
        : registry_(std::move(r)), id(id), changed(ex) {}
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    std::weak_ptr<Registry> registry_;
    const lantcfg::NodeID id;
    util::Event changed;
    lantcfg::Node sent_self;
    uint64_t next_update = 0;  // the first peer update not yet sent
    uint64_t sent_relay_version = 0;
    uint64_t sent_settings_version = 0;
    // Set by the stream when the node stopped reading: it is sent a full map
    // once it has caught up.
    bool lagging = false;
    // Set when the stream must end so that the node starts over.
    bool restart = false;
    // Pings for the node, sent before the next change.
    std::deque<lantcfg::PingRequest> pings;
  };
  std::shared_ptr<Watcher> Watch(lantcfg::NodeID id);
  // The full map, remembered as what the watcher's node now has.
  MapMessage FirstMessage(Watcher& w);
  // Whether the watcher's next message is a full map: it fell behind, or the
  // settings changed what it sees.
  bool NeedsFullMap(const Watcher& w) const;
  // What changed since the watcher's last message; nothing when nothing did
  // (or when it sets `w.restart`).
  std::optional<MapMessage> NextMessage(Watcher& w);

  // Marks nodes whose key expired, and removes ephemeral nodes gone for longer
  // than the grace period.
  void Sweep(util::Time now);
  // Runs Sweep every second until `ctx` ends.
  asio::awaitable<void> RunSweeper(util::Context ctx);

  // The relay map sent to every node; pushed to live polls.
  void SetZEZEMap(lantcfg::ZEZEMap m);

  // Takes new settings while nodes stay connected: live polls hear of the
  // new filter, DNS names and WireGuard peers. Returns what changed, one
  // line each (none when nothing did), or why the settings were refused
  // (a WireGuard peer whose name or address a registered node has), in
  // which case nothing changes. Names no key.
  util::Result<std::vector<std::string>> Reconfigure(Settings next);

  // Removes a node: its live polls end, its peers hear it is gone, and it
  // must register anew to come back.
  asio::awaitable<util::Error> Remove(lantcfg::NodeID id);

  std::vector<NodeStatus> Status() const;
  // Completes once every write started so far has finished.
  asio::awaitable<util::Error> Flush();

 private:
  struct Record {
    lantcfg::Node node;
    bool ephemeral = false;
    int live_polls = 0;
    util::Time offline_since;
    // The JSON of the node's peer form, made when a map first needs it and
    // dropped whenever the node changes.
    mutable std::shared_ptr<const std::string> peer_json;
  };

  Registry(asio::any_io_executor loop, RegistryOptions opts);
  util::Error Load();
  // Hands the writer thread the counters, the spent keys and the records of
  // `ids` as they are now (a missing one as removed); `done` runs on the
  // loop once they are stored. Changes that arrive while the writer is busy
  // are merged and written together.
  void StartWrite(const std::vector<lantcfg::NodeID>& ids, std::function<void(util::Error)> done);
  void WritePending();
  asio::awaitable<util::Error> Save(std::vector<lantcfg::NodeID> ids);
  void SaveInBackground(std::vector<lantcfg::NodeID> ids);
  void NotifyAll();
  void Unwatch(Watcher& w);
  std::optional<lantcfg::Node> PeerFormOf(lantcfg::NodeID id) const;
  // Logs what peers are to hear now that node `id` changed from `before`
  // (nothing: it was not there), and wakes the live polls.
  void Changed(lantcfg::NodeID id, const std::optional<lantcfg::Node>& before);
  // Drops the updates every live poll has sent.
  void TrimUpdates();

  lantcfg::RegisterResponse Accepted() const;
  // Logs a refused registration; a storm of them takes a line every few
  // seconds.
  void LogRefusal(const key::MachinePublic& machine, const std::string& why);
  Record& AddNode(Record r);
  void EraseNode(lantcfg::NodeID id);
  void SetNodeKey(Record& r, const key::NodePublic& k);
  // Builds the indexes afresh (after loading, or when names or WireGuard
  // peers change).
  void IndexAll();
  Record* ByMachine(const key::MachinePublic& m);
  const Record* ByNodeKey(const key::NodePublic& k) const;
  std::string UniqueName(const std::string& hostname, lantcfg::NodeID self) const;
  util::Result<std::vector<util::netip::Prefix>> NewAddresses();
  lantcfg::Node PeerForm(const lantcfg::Node& n) const;
  lantcfg::Node SelfForm(lantcfg::NodeID id) const;
  const std::shared_ptr<const std::string>& PeerJSON(const Record& r) const;
  // Encodes the WireGuard peers' records for the maps.
  void SetWireGuardNodes(std::vector<lantcfg::Node> nodes);
  // Sets the map's DNS configuration, domain and packet filter.
  void AddSettings(lantcfg::MapResponse& m) const;
  // The nodes of the configured WireGuard peers; a peer keeps the ID it
  // had in `previous` under the same name.
  std::vector<lantcfg::Node> WireGuardNodes(const std::vector<WireGuardPeer>& peers, const std::string& dns_suffix,
                                            const std::vector<lantcfg::Node>& previous) const;

  asio::any_io_executor loop_;
  RegistryOptions opts_;
  AuthKeys authkeys_;
  PeerFilter peer_filter_;
  std::map<lantcfg::NodeID, Record> nodes_;
  // Indexes of nodes_ for registration: kept by AddNode, EraseNode, SetNodeKey
  // and IndexAll.
  std::unordered_map<key::MachinePublic, lantcfg::NodeID> by_machine_;
  std::unordered_map<key::NodePublic, lantcfg::NodeID> by_node_key_;
  std::unordered_map<std::string, lantcfg::NodeID> by_name_;
  std::set<util::netip::Addr> used_addresses_;  // nodes' and WireGuard peers'
  std::vector<lantcfg::Node> wireguard_peers_;
  std::vector<std::shared_ptr<const std::string>> wireguard_json_;  // of each of wireguard_peers_
  lantcfg::NodeID next_id_ = 1;
  util::Throttle refusal_log_{std::chrono::seconds(5)};
  uint32_t next_address_offset_ = 1;
  lantcfg::ZEZEMap relay_map_;
  uint64_t relay_version_ = 0;
  uint64_t settings_version_ = 0;
  std::set<Watcher*> watchers_;
  std::deque<std::shared_ptr<const PeerUpdate>> updates_;
  // Merged deltas of the updates from a sequence number to the last, encoded
  // for the polls that see every one of them; dropped when an update comes
  // in. Polls woken together by the same changes mostly start at one place.
  std::map<uint64_t, std::shared_ptr<const SharedJSON>> merged_;
  uint64_t merged_end_ = 0;
  uint64_t first_update_ = 0;  // the sequence number of updates_.front()

  std::unique_ptr<Store> store_;  // null: nothing is kept between runs
  std::mutex pending_mu_;         // guards what the loop hands the writer:
  StoreBatch pending_;
  std::vector<std::function<void(util::Error)>> pending_done_;
  bool write_scheduled_ = false;
  asio::thread_pool writer_{1};
};

}  // namespace controlserver
