#include "cmd/brimfolio-control/registry.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/brimfolio-control/addresses.h"
#include "cmd/brimfolio-control/registration_test.h"
#include "testing/loop.h"

namespace controlserver {
namespace {

using netip::Addr;

Addr A(std::string_view s) { return *Addr::Parse(s); }

RegistryOptions TestOptions(std::string state_dir = "") {
  RegistryOptions o;
  o.StateDir = std::move(state_dir);
  o.DNSSuffix = "mesh.test";
  o.AuthKeys = {MakeKey("reusable-key", true), MakeKey("one-off-key", false),
                MakeKey("expired-key", true, util::Time::FromUnix(946684800)),
                MakeKey("ephemeral-key", true, {}, true)};
  return o;
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<Registry> registry;

  explicit Fixture(RegistryOptions opts = TestOptions()) {
    auto r = Registry::Open(io.get_executor(), std::move(opts));
    EXPECT_TRUE(r) << r.error().Message();
    registry = *r;
  }
  lantcfg::RegisterResponse Register(key::MachinePublic m, lantcfg::RegisterRequest req) {
    lantcfg::RegisterResponse out;
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
      auto resp = co_await registry->Register(m, req);
      EXPECT_TRUE(resp) << resp.error().Message();
      if (resp) out = *resp;
    });
    return out;
  }
  lantcfg::Node NodeOf(key::NodePublic k) {
    for (const auto& s : registry->Status()) {
      if (s.node.Key == k) return s.node;
    }
    ADD_FAILURE() << "no node with key " << k.String();
    return {};
  }
};

TEST(Register, PreAuthorisationKeys) {
  struct Case {
    std::vector<std::string> keys;  // presented in turn by fresh machines
    std::string last_error;         // the last registration's error
  } cases[] = {
      {{"reusable-key"}, ""},
      {{"reusable-key", "reusable-key"}, ""},
      {{"one-off-key"}, ""},
      {{"one-off-key", "one-off-key"}, "pre-authorisation key has already been used"},
      {{"no-such-key"}, "invalid pre-authorisation key"},
      {{"expired-key"}, "pre-authorisation key has expired"},
      {{""}, "this node is not registered; start it with a pre-authorisation key"},
  };
  for (const auto& c : cases) {
    Fixture f;
    lantcfg::RegisterResponse resp;
    for (const auto& k : c.keys) resp = f.Register(key::NewMachine().Public(), RegisterReq(key::NewNode().Public(), k));
    EXPECT_EQ(resp.Error, c.last_error) << c.keys.back();
    size_t registered = f.registry->Status().size();
    EXPECT_EQ(registered, c.keys.size() - (c.last_error.empty() ? 0 : 1)) << c.keys.back();
  }
}

TEST(Register, RefreshRotationLogoutAndExpiry) {
  Fixture f;
  auto machine = key::NewMachine().Public();
  auto k1 = key::NewNode().Public();
  ASSERT_EQ(f.Register(machine, RegisterReq(k1, "one-off-key")).Error, "");
  const lantcfg::Node first = f.NodeOf(k1);

  // A restart of the node registers the same key again: no key needed, even a spent one.
  EXPECT_EQ(f.Register(machine, RegisterReq(k1, "one-off-key")).Error, "");
  EXPECT_EQ(f.Register(machine, RegisterReq(k1, "")).Error, "");

  // Rotation from the current key keeps the node and its addresses.
  auto k2 = key::NewNode().Public();
  auto rotate = RegisterReq(k2, "");
  rotate.OldNodeKey = k1;
  EXPECT_EQ(f.Register(machine, rotate).Error, "");
  EXPECT_EQ(f.NodeOf(k2).ID, first.ID);
  EXPECT_EQ(f.NodeOf(k2).Addresses, first.Addresses);
  EXPECT_FALSE(f.registry->Authorize(machine, k1));
  EXPECT_EQ(*f.registry->Authorize(machine, k2), first.ID);

  // A key that another machine registered is refused, for registration and polls.
  auto thief = key::NewMachine().Public();
  EXPECT_EQ(f.Register(thief, RegisterReq(k2, "reusable-key")).Error,
            "this node key is registered to another machine");
  EXPECT_FALSE(f.registry->Authorize(thief, k2));

  // Logging out expires the key; registering it again reports that.
  auto logout = RegisterReq(k2, "");
  logout.Expiry = util::Time::FromUnix(123);
  EXPECT_EQ(f.Register(machine, logout).Error, "");
  EXPECT_TRUE(f.NodeOf(k2).Expired);
  EXPECT_TRUE(f.Register(machine, RegisterReq(k2, "")).NodeKeyExpired);
  // Rotating away from an expired key needs authorisation again.
  auto k3 = key::NewNode().Public();
  auto after = RegisterReq(k3, "");
  after.OldNodeKey = k2;
  EXPECT_NE(f.Register(machine, after).Error, "");
  after.Auth = lantcfg::RegisterResponseAuth{std::nullopt, "reusable-key"};
  EXPECT_EQ(f.Register(machine, after).Error, "");
  EXPECT_EQ(f.NodeOf(k3).ID, first.ID);
  EXPECT_FALSE(f.NodeOf(k3).Expired);

  // A shortened key life is marked expired by the sweep once it passes.
  auto sooner = RegisterReq(k3, "");
  sooner.Expiry = util::Time::Now().Add(std::chrono::hours(1));
  EXPECT_EQ(f.Register(machine, sooner).Error, "");
  f.registry->Sweep(util::Time::Now());
  EXPECT_FALSE(f.NodeOf(k3).Expired);
  f.registry->Sweep(util::Time::Now().Add(std::chrono::hours(2)));
  EXPECT_TRUE(f.NodeOf(k3).Expired);
}

TEST(Addresses, AllocatableRange) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"100.64.0.1", true},     {"100.64.0.0", false},      {"100.127.255.254", true},
      {"100.128.0.1", false},   {"100.63.255.254", false},  {"100.115.91.254", true},
      {"100.115.92.1", false},  {"100.115.93.254", false},  {"100.115.94.1", true},
      {"100.100.100.100", false}, {"100.64.1.255", false},  {"10.0.0.1", false},
      {"fd7a:115c:a1e0::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllocatableIPv4(A(c.addr)), c.ok) << c.addr;
  EXPECT_EQ(IPv6ForIPv4(A("100.64.1.2")), A("fd7a:115c:a1e0::6440:102"));
}

TEST(Addresses, AllocationSkipsUsedAndExcludedAndWraps) {
  // Start just below the excluded /23: the next address after it is 100.115.94.1.
  uint32_t cursor = (51u << 16) | (91u << 8) | 254u;  // 100.115.91.254
  std::set<Addr> used = {A("100.115.91.254")};
  EXPECT_EQ(*AllocateIPv4(used, cursor), A("100.115.94.1"));
  EXPECT_EQ(*AllocateIPv4(used, cursor), A("100.115.94.2"));
  // Near the end of the range the search wraps to the start.
  cursor = (1u << 22) - 2;  // 100.127.255.254
  EXPECT_EQ(*AllocateIPv4({}, cursor), A("100.127.255.254"));
  EXPECT_EQ(*AllocateIPv4({A("100.64.0.1")}, cursor), A("100.64.0.2"));
}

TEST(Register, AddressesAndNamesAreUnique) {
  auto opts = TestOptions();
  WireGuardPeer gw;
  gw.name = "gw";
  gw.key = key::NewNode().Public();
  gw.addresses = {A("100.64.0.1")};
  opts.WireGuardPeers = {gw};
  Fixture f(opts);
  std::vector<key::NodePublic> keys;
  for (const char* host : {"Laptop", "laptop", "LAPTOP", "gw", "", "My PC_01"}) {
    keys.push_back(key::NewNode().Public());
    ASSERT_EQ(f.Register(key::NewMachine().Public(), RegisterReq(keys.back(), "reusable-key", host)).Error, "");
  }
  std::vector<std::string> names;
  std::set<Addr> addrs;
  for (const auto& k : keys) {
    lantcfg::Node n = f.NodeOf(k);
    names.push_back(n.Name);
    ASSERT_EQ(n.Addresses.size(), 2u);
    EXPECT_TRUE(IsAllocatableIPv4(n.Addresses[0].addr())) << n.Addresses[0].String();
    EXPECT_EQ(n.Addresses[1].addr(), IPv6ForIPv4(n.Addresses[0].addr()));
    addrs.insert(n.Addresses[0].addr());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"laptop.mesh.test.", "laptop-1.mesh.test.", "laptop-2.mesh.test.",
                                             "gw-1.mesh.test.", "node.mesh.test.", "my-pc-01.mesh.test."}));
  EXPECT_EQ(addrs.size(), keys.size());
  EXPECT_FALSE(addrs.count(A("100.64.0.1")));  // the WireGuard peer's
}

TEST(Register, RegistrationsSurviveARestart) {
  const std::string dir = ::testing::TempDir() + "/registry-restart";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto machine = key::NewMachine().Public();
  auto node = key::NewNode().Public();
  lantcfg::Node before;
  {
    Fixture f(TestOptions(dir));
    ASSERT_EQ(f.Register(machine, RegisterReq(node, "one-off-key", "alpha")).Error, "");
    // What a map request tells is kept too.
    lantcfg::MapRequest req;
    req.Endpoints = {*netip::AddrPort::Parse("192.0.2.7:41641")};
    f.registry->ApplyMapRequest(f.NodeOf(node).ID, req);
    before = f.NodeOf(node);
  }
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(dir + "/" + kDatabaseFileName + suffix, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("one-off-key"), std::string::npos) << "the database must not hold keys";
  }

  Fixture g(TestOptions(dir));
  lantcfg::Node after = g.NodeOf(node);
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.StableID, before.StableID);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.Addresses, before.Addresses);
  EXPECT_EQ(after.Endpoints, before.Endpoints);
  EXPECT_EQ(*g.registry->Authorize(machine, node), before.ID);
  EXPECT_EQ(g.Register(machine, RegisterReq(node, "")).Error, "");
  // The one-off key stays spent, and new nodes get new numbers and addresses.
  EXPECT_EQ(g.Register(key::NewMachine().Public(), RegisterReq(key::NewNode().Public(), "one-off-key")).Error,
            "pre-authorisation key has already been used");
  auto other = key::NewNode().Public();
  ASSERT_EQ(g.Register(key::NewMachine().Public(), RegisterReq(other, "reusable-key", "alpha")).Error, "");
  EXPECT_GT(g.NodeOf(other).ID, before.ID);
  EXPECT_NE(g.NodeOf(other).Addresses, before.Addresses);
  EXPECT_EQ(g.NodeOf(other).Name, "alpha-1.mesh.test.");

  // A removed node stays removed.
  brimtest::RunLoop(g.io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await g.registry->Remove(before.ID));
    util::Error again = co_await g.registry->Remove(before.ID);
    EXPECT_EQ(again.Message(), util::Sprintf("no node %d", before.ID));
  });
  g.registry.reset();
  Fixture h(TestOptions(dir));
  EXPECT_FALSE(h.registry->Authorize(machine, node));
  EXPECT_EQ(h.registry->Status().size(), 1u);
}

TEST(Register, EphemeralNodesGoAwayAfterTheirLastPoll) {
  auto opts = TestOptions();
  opts.EphemeralGrace = std::chrono::seconds(30);
  Fixture f(opts);
  auto eph = key::NewNode().Public(), asked = key::NewNode().Public(), stays = key::NewNode().Public();
  auto m1 = key::NewMachine().Public(), m2 = key::NewMachine().Public(), m3 = key::NewMachine().Public();
  ASSERT_EQ(f.Register(m1, RegisterReq(eph, "ephemeral-key")).Error, "");
  auto req = RegisterReq(asked, "reusable-key");
  req.Ephemeral = true;
  ASSERT_EQ(f.Register(m2, req).Error, "");
  ASSERT_EQ(f.Register(m3, RegisterReq(stays, "reusable-key")).Error, "");

  auto w1 = f.registry->Watch(*f.registry->Authorize(m1, eph));
  auto w2 = f.registry->Watch(*f.registry->Authorize(m2, asked));
  f.registry->Sweep(util::Time::Now().Add(std::chrono::hours(1)));
  EXPECT_EQ(f.registry->Status().size(), 3u) << "nodes with a live poll stay";
  w1.reset();
  w2.reset();
  f.registry->Sweep(util::Time::Now());
  EXPECT_EQ(f.registry->Status().size(), 3u) << "within the grace period";
  f.registry->Sweep(util::Time::Now().Add(std::chrono::seconds(31)));
  ASSERT_EQ(f.registry->Status().size(), 1u);
  EXPECT_EQ(f.registry->Status()[0].node.Key, stays);
}

// New settings reach a live poll as a full map: a new key admits the next
// node, the filter and the DNS suffix change for every node, and a
// WireGuard peer that would take a registered node's address is refused
// without changing anything.
TEST(Reconfigure, AppliesLiveOrRefusesWhole) {
  Fixture f;
  auto m1 = key::NewMachine().Public();
  auto k1 = key::NewNode().Public();
  ASSERT_EQ(f.Register(m1, RegisterReq(k1, "reusable-key", "alpha")).Error, "");
  auto w = f.registry->Watch(*f.registry->Authorize(m1, k1));
  f.registry->FirstMessage(*w);
  EXPECT_FALSE(f.registry->NextMessage(*w));

  Settings same;
  same.DNSSuffix = "mesh.test";
  same.AuthKeys = TestOptions().AuthKeys;
  auto nothing = f.registry->Reconfigure(same);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(f.registry->NextMessage(*w));

  Settings next = same;
  next.DNSSuffix = "corp.test";
  next.AuthKeys.push_back(MakeKey("added-key", true));
  next.AuthKeys.erase(next.AuthKeys.begin());  // "reusable-key"
  // Only alpha may reach the WireGuard peer.
  lantcfg::FilterRule rule;
  rule.SrcIPs = {f.NodeOf(k1).Addresses.at(0).addr().String()};
  rule.DstPorts = {{"100.64.200.1", std::nullopt, {22, 22}}};
  next.PacketFilter = {rule};
  WireGuardPeer clash;
  clash.name = "gw";
  clash.key = key::NewNode().Public();
  clash.addresses = {f.NodeOf(k1).Addresses.at(0).addr()};
  next.WireGuardPeers = {clash};
  auto refused = f.registry->Reconfigure(next);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("belongs to node"), std::string::npos) << refused.error().Message();
  EXPECT_FALSE(f.registry->NextMessage(*w));
  EXPECT_NE(f.Register(key::NewMachine().Public(), RegisterReq(key::NewNode().Public(), "added-key")).Error, "");

  next.WireGuardPeers.front().addresses = {A("100.64.200.1")};
  auto changes = f.registry->Reconfigure(next);
  ASSERT_TRUE(changes) << changes.error().Message();
  EXPECT_EQ(*changes, (std::vector<std::string>{"pre-authorisation keys: 1 added, 1 removed, 0 changed",
                                                "packet filter: 1 rules replace 1",
                                                "DNS suffix: \"corp.test\" replaces \"mesh.test\"",
                                                "WireGuard peers: 1 added, 0 removed, 0 changed"}));
  auto next_message = f.registry->NextMessage(*w);
  ASSERT_TRUE(next_message);
  auto full = next_message->Decode().value();
  ASSERT_TRUE(full.PacketFilter);
  EXPECT_EQ(*full.PacketFilter, next.PacketFilter);
  EXPECT_EQ(full.Domain, "corp.test");
  ASSERT_TRUE(full.Node);
  EXPECT_EQ(full.Node->Name, "alpha.corp.test.");
  ASSERT_EQ(full.Peers.size(), 1u);
  EXPECT_EQ(full.Peers[0].Name, "gw.corp.test.");

  EXPECT_EQ(f.Register(key::NewMachine().Public(), RegisterReq(key::NewNode().Public(), "added-key", "beta")).Error,
            "");
  EXPECT_EQ(f.Register(key::NewMachine().Public(), RegisterReq(key::NewNode().Public(), "reusable-key")).Error,
            "invalid pre-authorisation key");
}

// Live polls of several nodes: each change is sent once to every poll that
// may see the node, as small deltas; a poll that fell behind gets a full map.
struct Polls {
  Fixture f;
  std::vector<key::NodePublic> keys;
  std::vector<lantcfg::NodeID> ids;
  std::vector<std::shared_ptr<Registry::Watcher>> watchers;

  explicit Polls(int n) {
    for (int i = 0; i < n; ++i) {
      const auto machine = key::NewMachine().Public();
      keys.push_back(key::NewNode().Public());
      EXPECT_EQ(f.Register(machine, RegisterReq(keys.back(), "reusable-key", "n" + std::to_string(i))).Error, "");
      ids.push_back(*f.registry->Authorize(machine, keys.back()));
    }
    for (auto id : ids) {
      watchers.push_back(f.registry->Watch(id));
      f.registry->FirstMessage(*watchers.back());
    }
  }
  std::optional<lantcfg::MapResponse> Next(int i) {
    auto m = f.registry->NextMessage(*watchers[i]);
    if (!m) return std::nullopt;
    return m->Decode().value();
  }
  void SetEndpoint(int i, const char* endpoint) {
    lantcfg::MapRequest req;
    req.Endpoints = {*netip::AddrPort::Parse(endpoint)};
    f.registry->ApplyMapRequest(ids[i], req);
  }
};

TEST(MapFanOut, PeersHearChangesAsDeltas) {
  Polls p(3);
  // The polls started one after another: the later nodes' coming online
  // reaches the earlier polls.
  for (int i : {0, 1, 2}) p.Next(i);

  p.SetEndpoint(1, "192.0.2.1:41641");
  for (int i : {0, 2}) {
    auto m = p.Next(i);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->PeersChangedPatch.size(), 1u) << i;
    EXPECT_EQ(m->PeersChangedPatch[0].NodeID, p.ids[1]);
    EXPECT_EQ(m->PeersChangedPatch[0].Endpoints, p.f.NodeOf(p.keys[1]).Endpoints);
    EXPECT_TRUE(m->Peers.empty());
    EXPECT_FALSE(p.Next(i)) << "sent once";
  }
  auto own = p.Next(1);
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->Node) << "the node hears of itself as itself";
  EXPECT_TRUE(own->PeersChangedPatch.empty());

  // Changes that pile up before the poll reads go out together: patches in
  // order, the latest online state, and a removal that replaces the rest.
  p.SetEndpoint(1, "192.0.2.2:41641");
  p.SetEndpoint(2, "192.0.2.3:41641");
  p.SetEndpoint(1, "192.0.2.4:41641");
  p.watchers[1].reset();  // n1 goes offline
  auto m = p.Next(0);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->PeersChangedPatch.size(), 3u);
  EXPECT_EQ(m->PeersChangedPatch[2].Endpoints, p.f.NodeOf(p.keys[1]).Endpoints);
  EXPECT_EQ(m->OnlineChange, (std::map<lantcfg::NodeID, bool>{{p.ids[1], false}}));
  p.SetEndpoint(2, "192.0.2.6:41641");
  brimtest::RunLoop(p.f.io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await p.f.registry->Remove(p.ids[2]));
  });
  m = p.Next(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PeersRemoved, std::vector<lantcfg::NodeID>{p.ids[2]});
  EXPECT_TRUE(m->PeersChangedPatch.empty());

  // A poll marked lagging, or one the updates have moved past, is sent a
  // full map.
  p.watchers[0]->lagging = true;
  auto full = p.Next(0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Peers.size(), 1u);
  EXPECT_FALSE(p.watchers[0]->lagging);
  Polls q(2);
  for (size_t i = 0; i <= kMinPeerUpdates; ++i) q.SetEndpoint(1, i % 2 ? "192.0.2.5:1" : "192.0.2.5:2");
  full = q.Next(0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Peers.size(), 1u);
  EXPECT_FALSE(q.Next(0));
}

// With a filter that joins only n0 and n1, each of them is sent the other
// alone and n2 is sent nobody: its stream starts over rather than carry an
// empty list that would read as "no change".
TEST(MapFanOut, PeersAreTrimmedByThePacketFilter) {
  Polls p(3);
  Settings s;
  s.DNSSuffix = "mesh.test";
  s.AuthKeys = TestOptions().AuthKeys;
  lantcfg::FilterRule rule;
  rule.SrcIPs = {p.f.NodeOf(p.keys[0]).Addresses.at(0).addr().String()};
  rule.DstPorts = {{p.f.NodeOf(p.keys[1]).Addresses.at(0).addr().String(), std::nullopt, {80, 80}}};
  s.PacketFilter = {rule};
  ASSERT_TRUE(p.f.registry->Reconfigure(s));

  for (int i : {0, 1}) {
    auto m = p.Next(i);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->Peers.size(), 1u) << i;
    EXPECT_EQ(m->Peers[0].ID, p.ids[1 - i]);
  }
  EXPECT_FALSE(p.Next(2));
  EXPECT_TRUE(p.watchers[2]->restart);
  EXPECT_TRUE(p.f.registry->FullMap(p.ids[2]).Peers.empty());

  // n2's changes reach nobody; n1's reach n0 alone.
  p.SetEndpoint(2, "192.0.2.9:1");
  EXPECT_FALSE(p.Next(0));
  p.SetEndpoint(1, "192.0.2.9:2");
  EXPECT_TRUE(p.Next(0));
}

// Each peer's record is encoded once and reused by every full map until the
// node changes: a change, a rename by the settings and a removal all reach
// the next full map, and a change that caught-up polls hear alike is one
// shared message.
TEST(MapFanOut, FullMapsAndDeltasCarryTheChangedRecord) {
  Polls p(3);
  for (int i : {0, 1, 2}) p.Next(i);
  auto peer_of = [&](int viewer, int peer) {
    for (const auto& n : p.f.registry->FullMap(p.ids[viewer]).Peers) {
      if (n.ID == p.ids[peer]) return std::optional<lantcfg::Node>(n);
    }
    return std::optional<lantcfg::Node>();
  };
  ASSERT_TRUE(peer_of(0, 1));
  EXPECT_TRUE(peer_of(0, 1)->Endpoints.empty());

  p.SetEndpoint(1, "192.0.2.1:41641");
  EXPECT_EQ(peer_of(0, 1)->Endpoints, p.f.NodeOf(p.keys[1]).Endpoints);
  EXPECT_EQ(peer_of(2, 1)->Endpoints, p.f.NodeOf(p.keys[1]).Endpoints);
  auto m0 = p.f.registry->NextMessage(*p.watchers[0]);
  auto m2 = p.f.registry->NextMessage(*p.watchers[2]);
  ASSERT_TRUE(m0 && m2);
  ASSERT_TRUE(m0->shared);
  EXPECT_EQ(m0->shared, m2->shared) << "one encoding for every poll";
  auto delta = m0->Decode();
  ASSERT_TRUE(delta) << delta.error().Message();
  ASSERT_EQ(delta->PeersChangedPatch.size(), 1u);
  EXPECT_EQ(delta->PeersChangedPatch[0].Endpoints, p.f.NodeOf(p.keys[1]).Endpoints);
  // Several updates since the same place: one merged message for both.
  p.SetEndpoint(1, "192.0.2.2:41641");
  p.SetEndpoint(1, "192.0.2.3:41641");
  m0 = p.f.registry->NextMessage(*p.watchers[0]);
  m2 = p.f.registry->NextMessage(*p.watchers[2]);
  ASSERT_TRUE(m0 && m2);
  ASSERT_TRUE(m0->shared);
  EXPECT_EQ(m0->shared, m2->shared);
  delta = m0->Decode();
  ASSERT_TRUE(delta) << delta.error().Message();
  ASSERT_EQ(delta->PeersChangedPatch.size(), 2u);
  EXPECT_EQ(delta->PeersChangedPatch[1].Endpoints, p.f.NodeOf(p.keys[1]).Endpoints);

  Settings s;
  s.DNSSuffix = "renamed.test";
  s.AuthKeys = TestOptions().AuthKeys;
  ASSERT_TRUE(p.f.registry->Reconfigure(s));
  EXPECT_EQ(peer_of(0, 1)->Name, "n1.renamed.test.");
  auto full = p.Next(0);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Peers.size(), 2u);
  EXPECT_EQ(full->Peers[0].Name, "n1.renamed.test.");
  EXPECT_EQ(full->Peers[0].Endpoints, p.f.NodeOf(p.keys[1]).Endpoints);

  brimtest::RunLoop(p.f.io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await p.f.registry->Remove(p.ids[1]));
  });
  EXPECT_FALSE(peer_of(0, 1));
  EXPECT_TRUE(peer_of(0, 2));
}

// A removed node's machine, name and addresses are free again: the same
// machine registers anew and gets the name back.
TEST(Register, ARemovedNodesNameAndMachineAreFreeAgain) {
  Fixture f;
  const auto machine = key::NewMachine().Public();
  const auto k1 = key::NewNode().Public();
  ASSERT_EQ(f.Register(machine, RegisterReq(k1, "reusable-key", "box")).Error, "");
  const lantcfg::NodeID first = *f.registry->Authorize(machine, k1);
  brimtest::RunLoop(f.io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await f.registry->Remove(first));
  });
  EXPECT_FALSE(f.registry->Authorize(machine, k1));
  EXPECT_FALSE(f.registry->KnowsNodeKey(k1));
  const auto k2 = key::NewNode().Public();
  ASSERT_EQ(f.Register(machine, RegisterReq(k2, "reusable-key", "box")).Error, "");
  auto second = f.registry->Authorize(machine, k2);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_EQ(f.NodeOf(k2).Name, "box.mesh.test.");
  EXPECT_TRUE(f.registry->KnowsNodeKey(k2));
}

}  // namespace
}  // namespace controlserver
