/*
 * Holds the mesh's node registrations in memory and turns their changes into map messages for
 * polling nodes. Register, ApplyMapRequest, Watch and Unwatch, Sweep, Remove and Reconfigure all
 * change records; each captures the peer form before the change and then calls Changed. Changed
 * appends an encoded PeerUpdate to a bounded sequence and wakes the watchers. Each Watcher keeps
 * its position in that sequence, and NextMessage sends it the visible updates since then, or a
 * full map when it has fallen behind or the settings changed. Writes are batched: StartWrite
 * merges into a pending batch written on writer_, and completions are posted back to the loop.
 */
#include "cmd/brimfolio-control/registry.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "cmd/brimfolio-control/addresses.h"
#include "types/netmap/capability.h"
#include "util/format.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/fspath.h"

namespace controlserver {

namespace {

// The single user that owns every node and WireGuard peer.
constexpr lantcfg::UserID kOwner = 1;

// "n" followed by 16 lowercase hex digits, two per random byte, high nibble first.
std::string RandomStableID() {
  uint8_t b[8];
  RAND_bytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "n";
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 0xF];
  }
  return out;
}

// A zero expiry never expires; otherwise the key counts as expired from its expiry time on.
bool KeyExpired(const lantcfg::Node& n, util::Time now) { return !n.KeyExpiry.IsZero() && n.KeyExpiry <= now; }

}  // namespace

// The initial WireGuard peers get IDs from kWireGuardPeerIDBase upward, with no earlier set to
// keep IDs from.
Registry::Registry(asio::any_io_executor loop, RegistryOptions opts)
    : loop_(std::move(loop)), opts_(std::move(opts)), authkeys_(opts_.AuthKeys), peer_filter_(opts_.PacketFilter) {
  SetWireGuardNodes(WireGuardNodes(opts_.WireGuardPeers, opts_.DNSSuffix, {}));
}

// Each peer's JSON is encoded once and kept at the same index, for FullMapMessage to share.
void Registry::SetWireGuardNodes(std::vector<lantcfg::Node> nodes) {
  wireguard_peers_ = std::move(nodes);
  wireguard_json_.clear();
  for (const auto& n : wireguard_peers_) {
    wireguard_json_.push_back(std::make_shared<const std::string>(util::jsoncodec::Marshal(n)));
  }
}

// Encoded on first use and cached in the record. Changed and a rename reset the cache, so the next
// full map re-encodes.
const std::shared_ptr<const std::string>& Registry::PeerJSON(const Record& r) const {
  if (!r.peer_json) r.peer_json = std::make_shared<const std::string>(util::jsoncodec::Marshal(PeerForm(r.node)));
  return r.peer_json;
}

std::vector<lantcfg::Node> Registry::WireGuardNodes(const std::vector<WireGuardPeer>& peers,
                                                    const std::string& dns_suffix,
                                                    const std::vector<lantcfg::Node>& previous) const {
  // New IDs start above the largest earlier ID. For example, with earlier peers a=B and b=B+1, a
  // new list of b and c gives b the ID B+1 again and c the ID B+2.
  lantcfg::NodeID next_id = kWireGuardPeerIDBase;
  for (const auto& n : previous) next_id = std::max(next_id, n.ID + 1);
  std::vector<lantcfg::Node> out;
  for (const WireGuardPeer& p : peers) {
    lantcfg::Node n;
    n.StableID = "wg-" + p.name;
    n.ID = next_id;
    // A peer whose StableID matches an earlier one keeps that ID.
    auto same = std::find_if(previous.begin(), previous.end(), [&](const auto& o) { return o.StableID == n.StableID; });
    if (same != previous.end()) {
      n.ID = same->ID;
    } else {
      ++next_id;
    }
    n.Name = p.name + "." + dns_suffix + ".";
    n.User = kOwner;
    n.Key = p.key;
    // Each address becomes a host prefix: /32 for IPv4, /128 for IPv6.
    for (auto a : p.addresses) n.Addresses.emplace_back(a, a.BitLen());
    n.AllowedIPs = n.Addresses;
    n.Endpoints = p.endpoints;
    n.MachineAuthorized = true;
    n.IsWireGuardOnly = true;
    out.push_back(std::move(n));
  }
  return out;
}

// Joins writer_ before the members that WritePending uses are destroyed.
Registry::~Registry() { writer_.join(); }

// Load runs before IndexAll so that the indexes and used addresses cover the restored nodes; a
// load error yields no registry.
util::Result<std::shared_ptr<Registry>> Registry::Open(asio::any_io_executor loop, RegistryOptions opts) {
  std::shared_ptr<Registry> r(new Registry(std::move(loop), std::move(opts)));
  if (util::Error err = r->Load()) return err;
  r->IndexAll();
  return r;
}

util::Error Registry::Load() {
  // With no state directory, store_ stays empty and StartWrite completes each write at once.
  if (opts_.StateDir.empty()) return {};
  auto store = OpenSQLiteStore(opts_.StateDir, opts_.Logf);
  if (!store) return store.error();
  auto state = (*store)->Load();
  if (!state) return util::Errorf("reading %s/%s: %v", opts_.StateDir, kDatabaseFileName, state.error());
  store_ = std::move(*store);
  next_id_ = state->NextNodeID;
  next_address_offset_ = state->NextAddressOffset;
  authkeys_.SetUsedDigests(state->UsedAuthKeys);
  const util::Time now = util::Time::Now();
  // IDs must be positive, below the WireGuard range and unique; one bad row fails the whole load.
  for (auto& s : state->Nodes) {
    if (s.Node.ID <= 0 || s.Node.ID >= kWireGuardPeerIDBase || nodes_.count(s.Node.ID)) {
      return util::Errorf("reading %s/%s: invalid or repeated node ID %d", opts_.StateDir, kDatabaseFileName,
                          s.Node.ID);
    }
    Record r;
    r.node = std::move(s.Node);
    // Restored nodes start offline with their grace period counted from load, so an ephemeral node
    // that never reconnects is swept after EphemeralGrace.
    r.node.Online = false;
    r.ephemeral = s.Ephemeral;
    r.offline_since = now;
    // next_id_ is raised past every restored ID even when the stored counter is lower.
    next_id_ = std::max(next_id_, r.node.ID + 1);
    nodes_.emplace(r.node.ID, std::move(r));
  }
  return {};
}

void Registry::StartWrite(const std::vector<lantcfg::NodeID>& ids, std::function<void(util::Error)> done) {
  if (!store_) {
    asio::post(loop_, [done] { done({}); });
    return;
  }
  // Every batch carries both counters and all used key digests. It also carries each listed node,
  // or nullopt for an ID no longer in nodes_.
  StoreBatch batch;
  batch.NextNodeID = next_id_;
  batch.NextAddressOffset = next_address_offset_;
  for (auto& d : authkeys_.UsedDigests()) batch.UsedAuthKeys.insert(std::move(d));
  for (lantcfg::NodeID id : ids) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) {
      batch.Nodes[id] = std::nullopt;
      continue;
    }
    StoredNode n{it->second.node, it->second.ephemeral};
    // Online is not stored; Load sets it to false anyway.
    n.Node.Online.reset();
    batch.Nodes[id] = std::move(n);
  }
  {
    // Only the first write since the last WritePending schedules one; later writes merge into the
    // pending batch and add their callbacks.
    std::lock_guard lock(pending_mu_);
    pending_.Merge(std::move(batch));
    pending_done_.push_back(std::move(done));
    if (write_scheduled_) return;
    write_scheduled_ = true;
  }
  asio::post(writer_, [this] { WritePending(); });
}

void Registry::WritePending() {
  StoreBatch batch;
  std::vector<std::function<void(util::Error)>> done;
  {
    std::lock_guard lock(pending_mu_);
    // The batch is taken under the lock and written outside it, so StartWrite can queue the next
    // batch meanwhile. Every callback of the batch gets the same error.
    batch = std::exchange(pending_, StoreBatch());
    done.swap(pending_done_);
    write_scheduled_ = false;
  }
  const util::Error err = store_->Write(batch);
  // Completions run on the loop, not on the writer.
  for (auto& d : done) asio::post(loop_, [d = std::move(d), err] { d(err); });
}

asio::awaitable<util::Error> Registry::Save(std::vector<lantcfg::NodeID> ids) {
  // Bridges the callback-based StartWrite to a coroutine. The handler is moved into a shared_ptr
  // so that the std::function callback, which must be copyable, can hold it.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(util::Error)>(
      [this, ids = std::move(ids)](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        StartWrite(ids, [shared](util::Error err) { std::move (*shared)(err); });
      },
      asio::use_awaitable);
}

void Registry::SaveInBackground(std::vector<lantcfg::NodeID> ids) {
  StartWrite(ids, [logf = opts_.Logf](util::Error err) {
    if (err) logf("saving registrations: %v", err);
  });
}

// An empty ID list still writes the counters and key digests, and completes once that batch is
// written.
asio::awaitable<util::Error> Registry::Flush() { return Save({}); }

void Registry::NotifyAll() {
  for (Watcher* w : watchers_) w->changed.Set();
}

std::optional<lantcfg::Node> Registry::PeerFormOf(lantcfg::NodeID id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return PeerForm(it->second.node);
}

// The cached peer JSON is dropped first, since the node may have changed. No update is made when
// the peer form is unchanged, as after a change only to NetInfo, which PeerForm strips.
void Registry::Changed(lantcfg::NodeID id, const std::optional<lantcfg::Node>& before) {
  if (auto it = nodes_.find(id); it != nodes_.end()) it->second.peer_json.reset();
  const std::optional<lantcfg::Node> after = PeerFormOf(id);
  if (before == after) return;
  auto u = std::make_shared<PeerUpdate>();
  u->id = id;
  // A removed peer has no after form, so the before form's addresses decide which watchers may see
  // the removal.
  u->addresses = (after ? after : before)->Addresses;
  PeerSet was, now;
  if (before) was.emplace(id, *before);
  if (after) now.emplace(id, *after);
  AddPeerDeltas(was, now, u->delta);
  // Encoded once here; every caught-up poll that sees only this update sends these bytes.
  u->encoded = std::make_shared<const SharedJSON>(util::jsoncodec::Marshal(u->delta));
  updates_.push_back(std::move(u));
  // A poll this far behind gets a full map instead.
  const size_t keep = std::max<size_t>(kMinPeerUpdates, 2 * nodes_.size());
  // The limit is at least kMinPeerUpdates and at least twice the node count. With 100 nodes, for
  // example, 200 updates are kept, and a watcher behind the dropped ones gets a full map because
  // next_update < first_update_.
  while (updates_.size() > keep) {
    updates_.pop_front();
    ++first_update_;
  }
  NotifyAll();
}

// Drops the updates every watcher has passed; with no watchers, it drops all of them.
void Registry::TrimUpdates() {
  uint64_t oldest = first_update_ + updates_.size();
  for (const Watcher* w : watchers_) oldest = std::min(oldest, w->next_update);
  while (first_update_ < oldest && !updates_.empty()) {
    updates_.pop_front();
    ++first_update_;
  }
}

// The indexes point at the new ID; a node key is indexed only when set.
Registry::Record& Registry::AddNode(Record r) {
  const lantcfg::NodeID id = r.node.ID;
  Record& rec = nodes_.emplace(id, std::move(r)).first->second;
  by_machine_[rec.node.Machine] = id;
  if (!rec.node.Key.IsZero()) by_node_key_[rec.node.Key] = id;
  by_name_[rec.node.Name] = id;
  for (const auto& p : rec.node.Addresses) used_addresses_.insert(p.addr());
  return rec;
}

void Registry::EraseNode(lantcfg::NodeID id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  const lantcfg::Node& n = it->second.node;
  // An index entry goes only when it names this node.
  auto drop = [id](auto& index, const auto& k) {
    if (auto e = index.find(k); e != index.end() && e->second == id) index.erase(e);
  };
  drop(by_machine_, n.Machine);
  drop(by_node_key_, n.Key);
  drop(by_name_, n.Name);
  for (const auto& p : n.Addresses) used_addresses_.erase(p.addr());
  nodes_.erase(it);
  // A WireGuard peer named in the configuration at start may hold an address
  // a node held as well: it stays in use.
  for (const auto& w : wireguard_peers_) {
    for (const auto& p : w.Addresses) used_addresses_.insert(p.addr());
  }
}

// The old key's index entry goes only if it names this node; a zero new key leaves the node out of
// the key index.
void Registry::SetNodeKey(Record& r, const key::NodePublic& k) {
  if (auto e = by_node_key_.find(r.node.Key); e != by_node_key_.end() && e->second == r.node.ID) by_node_key_.erase(e);
  r.node.Key = k;
  if (!k.IsZero()) by_node_key_[k] = r.node.ID;
}

// Rebuilds every index from nodes_ and the WireGuard peers; called after load and after
// reconfiguration.
void Registry::IndexAll() {
  by_machine_.clear();
  by_node_key_.clear();
  by_name_.clear();
  used_addresses_.clear();
  for (const auto& [id, r] : nodes_) {
    by_machine_[r.node.Machine] = id;
    if (!r.node.Key.IsZero()) by_node_key_[r.node.Key] = id;
    by_name_[r.node.Name] = id;
    for (const auto& p : r.node.Addresses) used_addresses_.insert(p.addr());
  }
  for (const auto& w : wireguard_peers_) {
    for (const auto& p : w.Addresses) used_addresses_.insert(p.addr());
  }
}

// Returns a pointer into nodes_ that stays valid until that node is erased.
Registry::Record* Registry::ByMachine(const key::MachinePublic& m) {
  auto it = by_machine_.find(m);
  return it == by_machine_.end() ? nullptr : &nodes_.at(it->second);
}

const Registry::Record* Registry::ByNodeKey(const key::NodePublic& k) const {
  auto it = by_node_key_.find(k);
  return it == by_node_key_.end() ? nullptr : &nodes_.at(it->second);
}

// The response for an accepted request; callers refuse by setting Error or NodeKeyExpired on it.
lantcfg::RegisterResponse Registry::Accepted() const {
  lantcfg::RegisterResponse resp;
  resp.User.ID = kOwner;
  resp.User.DisplayName = "Mesh owner";
  resp.Login.ID = kOwner;
  resp.Login.Provider = "authkey";
  resp.Login.LoginName = "owner@" + opts_.DNSSuffix;
  resp.Login.DisplayName = "Mesh owner";
  resp.MachineAuthorized = true;
  return resp;
}

// Tries the sanitised label, then label-1, label-2 and so on, until the name is free among other
// nodes and WireGuard peers; `self` may keep its own name. For example, a taken "laptop" gives
// "laptop-1." plus the suffix.
std::string Registry::UniqueName(const std::string& hostname, lantcfg::NodeID self) const {
  auto taken = [&](const std::string& name) {
    if (auto it = by_name_.find(name); it != by_name_.end() && it->second != self) return true;
    return std::any_of(wireguard_peers_.begin(), wireguard_peers_.end(),
                       [&](const lantcfg::Node& n) { return n.Name == name; });
  };
  std::string base = lantcfg::SanitizeLabel(hostname);
  // A hostname that sanitises to nothing is named "node".
  if (base.empty()) base = "node";
  const std::string tail = "." + opts_.DNSSuffix + ".";
  for (int i = 0;; ++i) {
    std::string suffix = i == 0 ? "" : "-" + std::to_string(i);
    // The label is cut so that label and number fit in 63 characters, and trailing hyphens left by
    // the cut are dropped.
    std::string label = base.substr(0, 63 - suffix.size());
    while (!label.empty() && label.back() == '-') label.pop_back();
    std::string name = label + suffix + tail;
    if (!taken(name)) return name;
  }
}

util::Result<std::vector<util::netip::Prefix>> Registry::NewAddresses() {
  // One IPv4 address from the pool and the IPv6 address derived from it, both as host prefixes.
  auto v4 = AllocateIPv4(used_addresses_, next_address_offset_);
  if (!v4) return v4.error();
  return std::vector<util::netip::Prefix>{{*v4, 32}, {IPv6ForIPv4(*v4), 128}};
}

void Registry::LogRefusal(const key::MachinePublic& machine, const std::string& why) {
  // Refusals are logged at the throttle's rate, with a note of how many were held back.
  if (size_t held_back = 0; refusal_log_.Allow(util::Throttle::Clock::now(), held_back)) {
    opts_.Logf("refused registration of machine %s: %s%s", machine.ShortString(), why, util::HeldBackNote(held_back));
  }
}

asio::awaitable<util::Result<lantcfg::RegisterResponse>> Registry::Register(key::MachinePublic machine,
                                                                             lantcfg::RegisterRequest req) {
  const util::Time now = util::Time::Now();
  lantcfg::RegisterResponse resp = Accepted();
  if (req.NodeKey.IsZero()) {
    resp.Error = "registration without a node key";
    co_return resp;
  }
  // A node key already held by another machine is refused.
  if (const Record* owner = ByNodeKey(req.NodeKey); owner && owner->node.Machine != machine) {
    resp.Error = "this node key is registered to another machine";
    co_return resp;
  }
  Record* rec = ByMachine(machine);
  // An expiry already past is a logout request.
  const bool logout = !req.Expiry.IsZero() && req.Expiry <= now;

  // Same machine and same key: this is a logout, an expired key, or an expiry update.
  if (rec && rec->node.Key == req.NodeKey) {
    if (logout) {
      // Logging out a key that has already expired changes and saves nothing.
      if (!KeyExpired(rec->node, now)) {
        const auto before = PeerFormOf(rec->node.ID);
        rec->node.KeyExpiry = now;
        rec->node.Expired = true;
        opts_.Logf("node %d (%s) logged out", rec->node.ID, rec->node.Name);
        Changed(rec->node.ID, before);
        if (util::Error err = co_await Save(std::vector<lantcfg::NodeID>(1, rec->node.ID))) co_return err;
      }
      co_return resp;
    }
    if (KeyExpired(rec->node, now)) {
      resp.NodeKeyExpired = true;
      co_return resp;
    }
    // Only a first expiry or an earlier one is taken; a later expiry cannot extend the key.
    if (!req.Expiry.IsZero() && (rec->node.KeyExpiry.IsZero() || req.Expiry < rec->node.KeyExpiry)) {
      const auto before = PeerFormOf(rec->node.ID);
      rec->node.KeyExpiry = req.Expiry;
      Changed(rec->node.ID, before);
      if (util::Error err = co_await Save(std::vector<lantcfg::NodeID>(1, rec->node.ID))) co_return err;
    }
    co_return resp;
  }
  if (logout) co_return resp;  // nothing registered under this key: already logged out

  // A new node key: a rotation from the machine's current, still valid key
  // needs no authorisation; anything else needs a pre-authorisation key.
  const bool rotation = rec && !req.OldNodeKey.IsZero() && rec->node.Key == req.OldNodeKey &&
                        !rec->node.Expired && !KeyExpired(rec->node, now);
  const AuthKey* authkey = nullptr;
  if (!rotation) {
    // A request without Auth is checked as an empty key string.
    AuthKeyVerdict v = authkeys_.Check(req.Auth ? req.Auth->AuthKey : "", now);
    if (!v.key) {
      LogRefusal(machine, v.error);
      resp.Error = v.error;
      co_return resp;
    }
    authkey = v.key;
  }

  const std::string hostname = req.Hostinfo ? req.Hostinfo->Hostname : "";
  // Captured before any change so that Changed can tell what peers saw; a new node has no before
  // form and goes out as a new peer.
  const auto before = rec ? PeerFormOf(rec->node.ID) : std::nullopt;
  if (!rec) {
    // Addresses are taken first, so an exhausted pool refuses the request before an ID is used.
    auto addrs = NewAddresses();
    if (!addrs) {
      resp.Error = addrs.error().Message();
      co_return resp;
    }
    Record r;
    r.node.ID = next_id_++;
    r.node.StableID = RandomStableID();
    r.node.Name = UniqueName(hostname, r.node.ID);
    r.node.User = kOwner;
    r.node.Machine = machine;
    r.node.Addresses = *addrs;
    r.node.AllowedIPs = *addrs;
    r.node.Created = now.Truncate(std::chrono::seconds(1));
    r.node.MachineAuthorized = true;
    r.node.Online = false;
    r.offline_since = now;
    // AddNode indexes the node by machine, name and addresses; SetNodeKey then adds the key index.
    rec = &AddNode(std::move(r));
  }
  SetNodeKey(*rec, req.NodeKey);
  rec->node.Expired = false;
  // A zero expiry means the key never expires.
  rec->node.KeyExpiry = req.Expiry.IsZero() || req.Expiry <= now ? util::Time() : req.Expiry;
  if (req.Hostinfo) {
    rec->node.Hostinfo = *req.Hostinfo;
    // NetInfo from registration is not kept; ApplyMapRequest sets the home relay from it.
    rec->node.Hostinfo->NetInfo.reset();
  }
  if (authkey) {
    // The node is ephemeral when the request or the key asks for it; a rotation keeps the earlier
    // setting.
    rec->ephemeral = req.Ephemeral || authkey->ephemeral;
    authkeys_.MarkUsed(*authkey);
  }
  opts_.Logf("%s node %d as %s", rotation ? "rotated the key of" : "registered", rec->node.ID, rec->node.Name);
  Changed(rec->node.ID, before);
  if (util::Error err = co_await Save(std::vector<lantcfg::NodeID>(1, rec->node.ID))) co_return util::Errorf("saving registrations: %v", err);
  co_return resp;
}

util::Result<lantcfg::NodeID> Registry::Authorize(const key::MachinePublic& machine,
                                                  const key::NodePublic& node_key) const {
  // A zero key never authorises, and a key held by another machine is refused the same way as an
  // unknown one.
  const Record* r = node_key.IsZero() ? nullptr : ByNodeKey(node_key);
  if (!r || r->node.Machine != machine) return util::Error::New("node key is not registered to this machine");
  return r->node.ID;
}

void Registry::ApplyMapRequest(lantcfg::NodeID id, const lantcfg::MapRequest& req) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  lantcfg::Node& n = it->second.node;
  const lantcfg::Node before = n;
  const lantcfg::Node peer_before = PeerForm(n);
  // Endpoints are replaced even when the request sends none; a zero disco key keeps the old one.
  n.Endpoints = req.Endpoints;
  if (!req.DiscoKey.IsZero()) n.DiscoKey = req.DiscoKey;
  if (req.Hostinfo) {
    n.Hostinfo = *req.Hostinfo;
    // The home relay follows the preferred one in NetInfo.
    if (n.Hostinfo->NetInfo) n.HomeZEZE = n.Hostinfo->NetInfo->PreferredZEZE;
  }
  n.Cap = req.Version;
  // Compared on the whole node, NetInfo included. A change only to NetInfo is therefore saved, but
  // Changed finds the peer form equal and sends nothing.
  if (n == before) return;
  Changed(id, peer_before);
  SaveInBackground({id});
}

lantcfg::Node Registry::PeerForm(const lantcfg::Node& n) const {
  lantcfg::Node p = n;
  if (p.Hostinfo) p.Hostinfo->NetInfo.reset();
  return p;
}

lantcfg::Node Registry::SelfForm(lantcfg::NodeID id) const {
  lantcfg::Node n = PeerForm(nodes_.at(id).node);
  // The node knows its own liveness; sending it would only churn its map.
  n.Online.reset();
  n.LastSeen.reset();
  // try_emplace leaves an existing entry of that capability as it is.
  if (opts_.CacheNetworkMaps) n.CapMap.try_emplace(netmap::Capability("cache-network-maps"));
  return n;
}

bool Registry::KnowsNodeKey(const key::NodePublic& node_key) const { return ByNodeKey(node_key) != nullptr; }

// Settings every full map carries: DNS is proxied under the mesh suffix, and the filter is the
// configured rules.
void Registry::AddSettings(lantcfg::MapResponse& m) const {
  lantcfg::DNSConfig dns;
  dns.Domains = {opts_.DNSSuffix};
  dns.Proxied = true;
  dns.Resolvers = opts_.DNSResolvers;
  dns.Routes = opts_.DNSRoutes;
  m.DNSConfig = dns;
  m.Domain = opts_.DNSSuffix;
  m.PacketFilter = opts_.PacketFilter;
}

MapMessage Registry::FullMapMessage(lantcfg::NodeID id) const {
  MapMessage msg;
  lantcfg::MapResponse& m = msg.head;
  m.Node = SelfForm(id);
  // Peers in the order of their IDs; WireGuard peers' are above all others.
  const auto& self = nodes_.at(id).node.Addresses;
  for (const auto& [other, r] : nodes_) {
    // Peer JSON comes from the PeerJSON cache, so the same bytes are shared by every node's map.
    if (other != id && peer_filter_.Visible(self, r.node.Addresses)) msg.peers.push_back(PeerJSON(r));
  }
  for (size_t i = 0; i < wireguard_peers_.size(); ++i) {
    if (peer_filter_.Visible(self, wireguard_peers_[i].Addresses)) msg.peers.push_back(wireguard_json_[i]);
  }
  AddSettings(m);
  m.ZEZEMap = relay_map_;
  lantcfg::UserProfile owner;
  owner.ID = kOwner;
  owner.LoginName = "owner@" + opts_.DNSSuffix;
  owner.DisplayName = "Mesh owner";
  m.UserProfiles = {owner};
  m.ControlTime = util::Time::Now().Truncate(std::chrono::seconds(1));
  return msg;
}

lantcfg::MapResponse Registry::FullMap(lantcfg::NodeID id) const {
  // The pieces are this server's own encoding: they decode.
  return FullMapMessage(id).Decode().value();
}

// The first live poll of a node marks it online and seen; later concurrent polls only add to the
// count.
std::shared_ptr<Registry::Watcher> Registry::Watch(lantcfg::NodeID id) {
  auto w = std::make_shared<Watcher>(weak_from_this(), id, loop_);
  watchers_.insert(w.get());
  Record& r = nodes_.at(id);
  if (r.live_polls++ == 0) {
    const auto before = PeerFormOf(id);
    r.node.Online = true;
    r.node.LastSeen = util::Time::Now().Truncate(std::chrono::seconds(1));
    Changed(id, before);
  }
  return w;
}

Registry::Watcher::~Watcher() {
  // A registry already destroyed has no record left to update.
  if (auto r = registry_.lock()) r->Unwatch(*this);
}

void Registry::Unwatch(Watcher& w) {
  watchers_.erase(&w);
  auto it = nodes_.find(w.id);
  if (it == nodes_.end()) return;
  Record& r = it->second;
  // Only the last poll to end marks the node offline, stamps LastSeen and starts the ephemeral
  // grace period from now.
  if (--r.live_polls > 0) return;
  const auto before = PeerFormOf(w.id);
  const util::Time now = util::Time::Now();
  r.node.Online = false;
  r.node.LastSeen = now.Truncate(std::chrono::seconds(1));
  r.offline_since = now;
  Changed(w.id, before);
  SaveInBackground({w.id});
}

MapMessage Registry::FirstMessage(Watcher& w) {
  MapMessage m = FullMapMessage(w.id);
  w.sent_self = *m.head.Node;
  // The watcher starts at the end of the sequence, since earlier updates are already in the full
  // map.
  w.next_update = first_update_ + updates_.size();
  w.sent_relay_version = relay_version_;
  w.sent_settings_version = settings_version_;
  w.lagging = false;
  return m;
}

bool Registry::NeedsFullMap(const Watcher& w) const {
  return w.lagging || w.next_update < first_update_ || w.sent_settings_version != settings_version_;
}

std::optional<MapMessage> Registry::NextMessage(Watcher& w) {
  // A node removed during the poll gets nothing.
  if (!Has(w.id)) return std::nullopt;
  // A poll that missed updates, or whose view of its peers the settings may
  // have changed, starts over from a full map. An empty peer list cannot
  // replace a non-empty one in a stream, so then the stream starts over.
  if (NeedsFullMap(w)) {
    MapMessage full = FirstMessage(w);
    if (full.peers.empty()) {
      w.restart = true;
      return std::nullopt;
    }
    return full;
  }
  // The updates since the last message that the node may see, each made
  // once for every poll.
  std::vector<const PeerUpdate*> seen;
  const auto& self = nodes_.at(w.id).node.Addresses;
  const uint64_t start = w.next_update;
  const uint64_t end = first_update_ + updates_.size();
  for (uint64_t seq = start; seq < end; ++seq) {
    const PeerUpdate& u = *updates_[seq - first_update_];
    // The node's own updates are skipped, since it hears about itself through Node. Peers the
    // filter hides are skipped too, judged by the addresses recorded in the update.
    if (u.id != w.id && peer_filter_.Visible(self, u.addresses)) seen.push_back(&u);
  }
  w.next_update = end;
  MapMessage m;
  lantcfg::Node me = SelfForm(w.id);
  const bool self_changed = !(me == w.sent_self);
  const bool relay_changed = w.sent_relay_version != relay_version_;
  if (!self_changed && !relay_changed) {
    // Nothing changed for this poll, so no message is sent.
    if (seen.empty()) return std::nullopt;
    // A poll that is caught up hears one update alone, in the bytes every
    // other such poll sends. Polls that see every update since the same
    // place (woken together by the same changes) share one merged delta.
    if (seen.size() == 1) {
      m.shared = seen.front()->encoded;
      return m;
    }
    // Every update since `start` is visible here, so the merged delta depends only on start and
    // end and is cached for other polls with the same start; the cache empties whenever end moves.
    // For example, two polls both at 5 with end 8 share one merge of updates 5, 6 and 7.
    if (seen.size() == end - start) {
      if (merged_end_ != end) {
        merged_.clear();
        merged_end_ = end;
      }
      auto& shared = merged_[start];
      if (!shared) {
        lantcfg::MapResponse merged;
        for (const PeerUpdate* u : seen) MergeDelta(u->delta, merged);
        shared = std::make_shared<const SharedJSON>(util::jsoncodec::Marshal(merged));
      }
      m.shared = shared;
      return m;
    }
  }
  // Otherwise the delta is built for this poll alone, with its own Node or relay map added.
  for (const PeerUpdate* u : seen) MergeDelta(u->delta, m.head);
  if (self_changed) {
    m.head.Node = me;
    w.sent_self = std::move(me);
  }
  if (relay_changed) {
    m.head.ZEZEMap = relay_map_;
    w.sent_relay_version = relay_version_;
  }
  return m;
}

void Registry::Sweep(util::Time now) {
  std::vector<lantcfg::NodeID> removed, expired;
  // Nodes are collected first and changed afterwards, since EraseNode would disturb the iteration.
  // An ephemeral node past its grace is removed rather than marked expired.
  for (const auto& [id, r] : nodes_) {
    if (r.ephemeral && r.live_polls == 0 && r.offline_since.Add(opts_.EphemeralGrace) <= now) {
      removed.push_back(id);
    } else if (!r.node.Expired && KeyExpired(r.node, now)) {
      expired.push_back(id);
    }
  }
  for (lantcfg::NodeID id : removed) {
    const auto before = PeerFormOf(id);
    // The node is still present here, so `before` holds a value.
    opts_.Logf("removed ephemeral node %d (%s)", id, before->Name);
    EraseNode(id);
    Changed(id, before);
  }
  for (lantcfg::NodeID id : expired) {
    const auto before = PeerFormOf(id);
    nodes_.at(id).node.Expired = true;
    Changed(id, before);
  }
  // Only removals are saved here.
  if (!removed.empty()) SaveInBackground(std::move(removed));
  TrimUpdates();
}

asio::awaitable<util::Error> Registry::Remove(lantcfg::NodeID id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) co_return util::Errorf("no node %d", id);
  opts_.Logf("removed node %d (%s)", id, it->second.node.Name);
  const auto before = PeerFormOf(id);
  EraseNode(id);
  Changed(id, before);
  co_return co_await Save(std::vector<lantcfg::NodeID>(1, id));
}

// Sweeps once a second until the context is done; a cancelled wait ends the loop without a sweep.
asio::awaitable<void> Registry::RunSweeper(util::Context ctx) {
  asio::steady_timer timer(loop_);
  while (!ctx.Done()) {
    timer.expires_after(std::chrono::seconds(1));
    util::CancelScope scope(ctx);
    co_await timer.async_wait(scope.token());
    if (ctx.Done()) break;
    Sweep(util::Time::Now());
  }
}

void Registry::SetZEZEMap(lantcfg::ZEZEMap m) {
  relay_map_ = std::move(m);
  // Watchers compare this version with the one they last sent and add the new map to their next
  // message.
  ++relay_version_;
  NotifyAll();
}

namespace {

// "what: N added, M removed, K changed", or nothing when all are zero.
void DescribeChanges(std::vector<std::string>& out, const std::string& what, size_t added, size_t removed,
                     size_t changed) {
  if (added + removed + changed == 0) return;
  out.push_back(util::Sprintf("%s: %d added, %d removed, %d changed", what, added, removed, changed));
}

// Counts the entries of `before` and `after` that are new, gone or different,
// matching them by `id`.
template <class T, class Id>
void CountChanges(const std::vector<T>& before, const std::vector<T>& after, Id id, size_t& added, size_t& removed,
                  size_t& changed) {
  // Entries are matched by `id`. For example, before {a, b} and after {b', c}, where b' differs
  // from b, gives 1 added, 1 removed and 1 changed.
  added = removed = changed = 0;
  for (const auto& a : after) {
    auto old = std::find_if(before.begin(), before.end(), [&](const T& b) { return id(b) == id(a); });
    if (old == before.end()) {
      ++added;
    } else if (!(*old == a)) {
      ++changed;
    }
  }
  for (const auto& b : before) {
    if (std::none_of(after.begin(), after.end(), [&](const T& a) { return id(a) == id(b); })) ++removed;
  }
}

// `name` ("label.old-suffix.") under the suffix `to`; unchanged when it is
// not under `from`.
std::string Resuffixed(const std::string& name, const std::string& from, const std::string& to) {
  const std::string tail = "." + from + ".";
  // For example, "laptop.old." moved from "old" to "new" becomes "laptop.new."; a name that is
  // only ".old." or shorter is returned unchanged.
  if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return name;
  return name.substr(0, name.size() - tail.size()) + "." + to + ".";
}

}  // namespace

util::Result<std::vector<std::string>> Registry::Reconfigure(Settings next) {
  // Everything is checked before any change, so a refused configuration changes nothing. A new or
  // changed WireGuard peer may not take a node's name under the new suffix, nor any node's
  // address.
  for (const WireGuardPeer& p : next.WireGuardPeers) {
    const bool kept = next.DNSSuffix == opts_.DNSSuffix &&
                      std::find(opts_.WireGuardPeers.begin(), opts_.WireGuardPeers.end(), p) !=
                          opts_.WireGuardPeers.end();
    if (kept) continue;  // taken as it is before
    const std::string name = p.name + "." + next.DNSSuffix + ".";
    for (const auto& [id, r] : nodes_) {
      if (Resuffixed(r.node.Name, opts_.DNSSuffix, next.DNSSuffix) == name) {
        return util::Errorf("wireguard peer %q: node %d is named %q", p.name, id, r.node.Name);
      }
      for (const auto& a : r.node.Addresses) {
        if (std::find(p.addresses.begin(), p.addresses.end(), a.addr()) != p.addresses.end()) {
          return util::Errorf("wireguard peer %q: address %s belongs to node %d (%s)", p.name, a.addr().String(), id,
                              r.node.Name);
        }
      }
    }
  }

  std::vector<std::string> changes;
  size_t added, removed, changed;
  // Keys are matched by digest.
  CountChanges(opts_.AuthKeys, next.AuthKeys, [](const AuthKey& k) { return k.digest; }, added, removed, changed);
  DescribeChanges(changes, "pre-authorisation keys", added, removed, changed);
  if (next.PacketFilter != opts_.PacketFilter) {
    changes.push_back(util::Sprintf("packet filter: %d rules replace %d", next.PacketFilter.size(),
                                    opts_.PacketFilter.size()));
  }
  if (next.DNSSuffix != opts_.DNSSuffix) {
    changes.push_back(util::Sprintf("DNS suffix: %q replaces %q", next.DNSSuffix, opts_.DNSSuffix));
  }
  CountChanges(opts_.WireGuardPeers, next.WireGuardPeers, [](const WireGuardPeer& p) { return p.name; }, added,
               removed, changed);
  DescribeChanges(changes, "WireGuard peers", added, removed, changed);
  if (next.CacheNetworkMaps != opts_.CacheNetworkMaps) {
    changes.push_back(next.CacheNetworkMaps ? "network-map caching: on" : "network-map caching: off");
  }
  const bool dns_changed = next.DNSResolvers != opts_.DNSResolvers || next.DNSRoutes != opts_.DNSRoutes;
  if (dns_changed) {
    changes.push_back(util::Sprintf("DNS forwarding: %d resolvers, %d routes", next.DNSResolvers.size(),
                                    next.DNSRoutes.size()));
  }
  // With no difference found, nothing is applied and no version changes.
  if (changes.empty()) return changes;

  const bool renamed = next.DNSSuffix != opts_.DNSSuffix;
  // Keys are the server's alone; everything else here is in the maps.
  const bool maps_change = renamed || next.PacketFilter != opts_.PacketFilter ||
                           !(next.WireGuardPeers == opts_.WireGuardPeers) ||
                           next.CacheNetworkMaps != opts_.CacheNetworkMaps || dns_changed;
  if (renamed) {
    for (auto& [id, r] : nodes_) {
      // Each node is renamed and its cached JSON dropped; all of them are saved below.
      r.node.Name = Resuffixed(r.node.Name, opts_.DNSSuffix, next.DNSSuffix);
      r.peer_json.reset();
    }
  }
  // The current peers are passed in so that peers with kept names keep their IDs.
  SetWireGuardNodes(WireGuardNodes(next.WireGuardPeers, next.DNSSuffix, wireguard_peers_));
  authkeys_.SetKeys(next.AuthKeys);
  opts_.AuthKeys = std::move(next.AuthKeys);
  opts_.PacketFilter = std::move(next.PacketFilter);
  opts_.DNSSuffix = std::move(next.DNSSuffix);
  opts_.WireGuardPeers = std::move(next.WireGuardPeers);
  opts_.CacheNetworkMaps = next.CacheNetworkMaps;
  opts_.DNSResolvers = std::move(next.DNSResolvers);
  opts_.DNSRoutes = std::move(next.DNSRoutes);
  // The filter is rebuilt from the new rules, and IndexAll then picks up the new names and
  // WireGuard addresses.
  peer_filter_ = PeerFilter(opts_.PacketFilter);
  IndexAll();
  if (maps_change) {
    // A settings change makes NeedsFullMap true for every watcher, so each one's next message is a
    // full map.
    ++settings_version_;
    NotifyAll();
  }
  if (renamed) {
    std::vector<lantcfg::NodeID> all;
    for (const auto& [id, r] : nodes_) all.push_back(id);
    SaveInBackground(std::move(all));
  }
  return changes;
}

std::optional<Registry::Found> Registry::FindNode(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  // One trailing dot is dropped from both the query and the node name before comparing.
  const std::string want(name.back() == '.' ? name.substr(0, name.size() - 1) : name);
  for (const auto& [id, r] : nodes_) {
    const lantcfg::Node& n = r.node;
    std::string dns = n.Name;
    if (!dns.empty() && dns.back() == '.') dns.pop_back();
    // The first node in ID order whose ID, full name, first label or hostname equals the query;
    // for example, "3", "laptop" and "laptop." plus the suffix may all find node 3.
    if (std::to_string(id) == want || dns == want || dns.substr(0, dns.find('.')) == want ||
        (n.Hostinfo && n.Hostinfo->Hostname == want)) {
      return Found{id, n.Machine, dns};
    }
  }
  return std::nullopt;
}

std::optional<lantcfg::NodeID> Registry::NodeByLogID(std::string_view public_id) const {
  if (public_id.empty()) return std::nullopt;
  for (const auto& [id, r] : nodes_) {
    // An empty ID matches nothing; otherwise the first node in ID order with that backend log ID.
    if (r.node.Hostinfo && r.node.Hostinfo->BackendLogID == public_id) return id;
  }
  return std::nullopt;
}

bool Registry::SendPing(lantcfg::NodeID id, lantcfg::PingRequest ping) {
  // The ping is queued on the first watcher of that node only; false when the node has no live
  // poll.
  for (Watcher* w : watchers_) {
    if (w->id != id) continue;
    w->pings.push_back(std::move(ping));
    w->changed.Set();
    return true;
  }
  return false;
}

std::vector<NodeStatus> Registry::Status() const {
  std::vector<NodeStatus> out;
  for (const auto& [id, r] : nodes_) out.push_back({r.node, r.ephemeral});
  // WireGuard peers follow the nodes and are reported as not ephemeral.
  for (const auto& n : wireguard_peers_) out.push_back({n, false});
  return out;
}

}  // namespace controlserver
