#include "ipn/ipnlocal/local.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control/controlclient/errors.h"
#include "ipn/store/mem/mem.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/memnet/memnet.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "testing/stream.h"
#include "util/hostnet.h"
#include "types/key/node.h"
#include "types/netmap/capability.h"

namespace ipnlocal {
namespace {

using namespace std::chrono_literals;

// An engine that records what the backend asks of it and reports what the
// test tells it to.
class RecordingEngine final : public wgengine::Engine {
 public:
  void Close() override { closed = true; }
  util::Error Reconfig(const wgcfg::Config& c, const router::Config&, const dns::Config&) override {
    reconfigs++;
    last_private = c.PrivateKey;
    return {};
  }
  int reconfigs = 0;
  key::NodePrivate last_private;
  void RequestStatus() override { status_requests++; }
  void SetStatusCallback(wgengine::StatusCallback cb) override { callback = std::move(cb); }
  void SetSelfNode(std::shared_ptr<const lantcfg::Node>) override {}
  wgengine::StatusReport ReportStatus(bool) override { return report; }
  wgengine::StatusReport report;
  void SetPeerConfigFunc(wgcfg::PeerConfigFunc) override {}
  void SetPeerByIPPacketFunc(wgcfg::PeerByIPFunc) override {}
  void SyncDevicePeer(const key::NodePublic&) override {}
  void MarkDevicePeerForHandshake(const key::NodePublic&) override {}
  void SetWGPeerLookup(std::function<std::string(std::string_view)>) override {}
  void SetPeerForIPFunc(std::function<netmap::NodeView(util::netip::Addr)>) override {}
  void SetFilter(std::shared_ptr<const filter::Filter> f) override { filter = std::move(f); }
  void SetJailedFilter(std::shared_ptr<const filter::Filter>) override {}
  std::shared_ptr<const filter::Filter> GetFilter() const override { return filter; }
  void SetPeerRoutes(util::netip::Addr, util::netip::Addr, std::shared_ptr<const routemanager::OutboundTable>) override {}
  std::shared_ptr<const filter::Filter> filter;

  void Report(util::Time as_of, int handshaken_peers, int relays) {
    wgengine::Status st;
    st.AsOf = as_of;
    for (int i = 0; i < handshaken_peers; i++) {
      wgengine::PeerStatusLite p;
      p.LastHandshake = as_of;
      p.RxBytes = 10;
      st.Peers.push_back(p);
    }
    st.ZEZEs = relays;
    callback(&st, {});
  }

  wgengine::StatusCallback callback;
  int status_requests = 0;
  bool closed = false;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.Set(static_cast<ipn::StateStore*>(&store));
    sys.Set(static_cast<wgengine::Engine*>(&engine));
  }
  void TearDown() override {
    if (lb) {
      asio::co_spawn(io, lb->Shutdown(), asio::detached);
      io.run_for(200ms);
    }
  }

  // A backend whose control client never reaches a server: the tests play
  // the control client's part by handing it statuses.
  void NewBackend() {
    Options o;
    o.Executor = io.get_executor();
    o.System = &sys;
    o.LoginFlags = kLoginStartupKeyNeutral;
    o.ControlDial = [](const util::Context&, const std::string&)
        -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      co_return util::Error::New("unreachable in tests");
    };
    o.Now = [this] { return now; };
    o.VarRoot = var_root;
    o.Logf = util::Logf([this](std::string_view line) { logged.emplace_back(line); });
    o.PeerAPIHostForTests = "127.0.0.1";
    auto b = LocalBackend::New(std::move(o));
    ASSERT_TRUE(b) << b.error().Message();
    lb = std::move(*b);
  }

  void Start(bool want_running, bool with_node_key) {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = want_running;
    p.ControlURL = "http://127.0.0.1:9";
    if (with_node_key) {
      persist::Persist id;
      id.PrivateNodeKey = key::NewNode();
      p.Config = id;
      // The identity is the profile's: store it as a previous run would have.
      ASSERT_FALSE(store.WriteState("profile-0001", ipn::TextBytes(p.ToStoredJSON())));
      ASSERT_FALSE(store.WriteState("_current-profile", ipn::TextBytes("profile-0001")));
      ASSERT_FALSE(store.WriteState(
          "_profiles", ipn::TextBytes(R"({"0001":{"ID":"0001","Name":"a","Key":"profile-0001"}})")));
    }
    NewBackend();
    StartOptions so;
    so.UpdatePrefs = p;
    ASSERT_FALSE(lb->Start(so));
  }

  std::shared_ptr<netmap::NetworkMap> Map(bool authorized) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode.MachineAuthorized = authorized;
    nm->SelfNode.Name = "self.mesh.test.";
    nm->SelfNode.Addresses = {*util::netip::Prefix::Parse("100.64.0.1/32"),
                              *util::netip::Prefix::Parse("100.64.9.0/24")};
    return nm;
  }

  void Deliver(controlclient::Status st) { lb->SetControlClientStatus(lb->ControlClient(), st); }

  asio::io_context io;
  mem::Store store;
  RecordingEngine engine;
  lxd::System sys;
  util::Time now = util::Time::FromUnix(1'800'000'000);
  std::unique_ptr<LocalBackend> lb;
  std::string var_root;
  std::vector<std::string> logged;

  bool Logged(std::string_view text) const {
    for (const auto& line : logged) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(BackendTest, NewNodeNeedsLoginAndAWatchSeesThatFirst) {
  Start(/*want_running=*/true, /*with_node_key=*/false);
  EXPECT_EQ(lb->State(), ipn::State::NeedsLogin);

  std::vector<ipn::Notify> got;
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
  NotifyBus::Consumer fn = [&](const ipn::Notify& n) -> asio::awaitable<bool> {
    got.push_back(n);
    co_return true;
  };
  asio::co_spawn(io, lb->WatchNotificationsAs(ctx, "t", ipn::NotifyInitialState, fn), asio::detached);
  ASSERT_TRUE(brimtest::RunUntil(io, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].State, ipn::State::NeedsLogin);

  // A login URL while the node needs a login reaches watchers, and new
  // watches with the initial state see it too.
  controlclient::Status st;
  st.URL = "https://login.example/a/1";
  Deliver(st);
  io.run_for(20ms);
  EXPECT_EQ(got.back().BrowseToURL, "https://login.example/a/1");
  std::vector<ipn::Notify> later;
  NotifyBus::Consumer fn2 = [&](const ipn::Notify& n) -> asio::awaitable<bool> {
    later.push_back(n);
    co_return true;
  };
  asio::co_spawn(io, lb->WatchNotificationsAs(ctx, "t2", ipn::NotifyInitialState, fn2), asio::detached);
  io.run_for(20ms);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later[0].BrowseToURL, "https://login.example/a/1");
  EXPECT_EQ(lb->Status(false).AuthURL, "https://login.example/a/1");

  // Only http(s) URLs are handed out for opening.
  st.URL = "file:///etc/passwd";
  Deliver(st);
  io.run_for(20ms);
  EXPECT_NE(got.back().BrowseToURL, "file:///etc/passwd");
  ctx.Cancel();
  io.run_for(20ms);
}

TEST_F(BackendTest, StoredKeyWithoutWantRunningIsStopped) {
  Start(/*want_running=*/false, /*with_node_key=*/true);
  EXPECT_EQ(lb->State(), ipn::State::Stopped);
}

TEST_F(BackendTest, MapsMoveTheStateMachine) {
  Start(/*want_running=*/true, /*with_node_key=*/true);
  EXPECT_EQ(lb->State(), ipn::State::NoState);

  controlclient::Status st;
  st.LoggedIn = true;
  st.NetMap = Map(/*authorized=*/false);
  Deliver(st);
  EXPECT_EQ(lb->State(), ipn::State::NeedsMachineAuth);
  const int requests = engine.status_requests;
  EXPECT_GT(requests, 0);  // the engine is asked for a status on the way in

  auto authorized = Map(/*authorized=*/true);
  lantcfg::ZEZERegion region;
  region.RegionID = 901;
  authorized->ZEZEMap.emplace().Regions[901] = region;
  st.NetMap = authorized;
  Deliver(st);
  EXPECT_EQ(lb->State(), ipn::State::Starting);
  // The map configured the data plane: a device configuration and a filter.
  EXPECT_GT(engine.reconfigs, 0);
  EXPECT_NE(engine.filter, nullptr);
  // Its relays are the ones the bootstrap lookup asks.
  EXPECT_TRUE(dnsfallback::CurrentRelayMap().Regions.contains(901));

  // No live peer and no relay: still starting.
  engine.Report(now, 0, 0);
  EXPECT_EQ(lb->State(), ipn::State::Starting);
  // A stale report changes nothing.
  engine.Report(now.Add(-1s), 1, 0);
  EXPECT_EQ(lb->State(), ipn::State::Starting);
  // A live relay connection is enough.
  engine.Report(now.Add(1s), 0, 1);
  EXPECT_EQ(lb->State(), ipn::State::Running);
  EXPECT_EQ(lb->EngineCounters().LiveZEZEs, 1);
  // And the node stays running while it has its map.
  engine.Report(now.Add(2s), 0, 0);
  EXPECT_EQ(lb->State(), ipn::State::Running);

  // The engine's part of the status: WireGuard's counters and the magic
  // socket's paths, for the node itself and for a peer.
  const key::NodePublic peer = key::NewNode().Public();
  wgengine::PeerStatusLite counters;
  counters.NodeKey = peer;
  counters.RxBytes = 7;
  engine.report.Peers = {counters};
  engine.report.Paths.Addrs = {"192.0.2.1:41641"};
  engine.report.Paths.Relay = "home";
  magicsock::PeerPathStatus path;
  path.NodeKey = peer;
  path.Relay = "far";
  path.CurAddr = "198.51.100.2:41641";
  path.Active = true;
  engine.report.Paths.Peers = {path};

  // Its status shows only the single-host address.
  auto status = lb->Status(true);
  EXPECT_EQ(status.BackendState, "Running");
  ASSERT_EQ(status.LanternixIPs.size(), 1u);
  EXPECT_EQ(status.LanternixIPs[0].String(), "100.64.0.1");
  EXPECT_EQ(status.Self.DNSName, "self.mesh.test.");
  EXPECT_EQ(status.Self.Addrs, std::vector<std::string>{"192.0.2.1:41641"});
  EXPECT_EQ(status.Self.Relay, "home");
  ASSERT_TRUE(status.Peer && status.Peer->contains(peer.String()));
  const ipnstate::PeerStatus& ps = status.Peer->at(peer.String());
  EXPECT_TRUE(ps.InEngine);
  EXPECT_TRUE(ps.InMagicSock);
  EXPECT_EQ(ps.RxBytes, 7);
  EXPECT_EQ(ps.Relay, "far");
  EXPECT_EQ(ps.CurAddr, "198.51.100.2:41641");
  EXPECT_TRUE(ps.Active);
}

// A map that the control server lets the node cache brings the node back
// after a restart, with its peers and before any server answers; a map
// without that leave removes the cache, and a damaged cache is not used.
TEST_F(BackendTest, CachedMapComesBackAfterARestart) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / ("netmap-cache-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  var_root = root.string();
  const fs::path file = root / "profile-data" / "0001" / "netmap-cache" / "netmap.json";

  auto cacheable = Map(/*authorized=*/true);
  cacheable->AllCaps.insert(netmap::Capability("cache-network-maps"));
  cacheable->SelfNode.CapMap[netmap::Capability("cache-network-maps")];
  lantcfg::Node peer;
  peer.ID = 7;
  peer.Name = "peer.mesh.test.";
  peer.Key = key::NewNode().Public();
  peer.Addresses = {*util::netip::Prefix::Parse("100.64.0.7/32")};
  peer.AllowedIPs = peer.Addresses;
  cacheable->Peers.push_back(std::make_shared<const lantcfg::Node>(peer));
  lantcfg::FilterRule everyone;
  everyone.SrcIPs = {"*"};
  everyone.DstPorts = {{"*", std::nullopt, {0, 65535}}};
  cacheable->PacketFilterRules = {everyone};
  controlclient::Status st;
  st.LoggedIn = true;
  st.NetMap = cacheable;

  Start(/*want_running=*/true, /*with_node_key=*/true);
  Deliver(st);
  ASSERT_TRUE(fs::exists(file));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  auto restart = [&] {
    asio::co_spawn(io, lb->Shutdown(), asio::detached);
    io.run_for(200ms);
    io.restart();
    lb.reset();
    logged.clear();
    NewBackend();
    StartOptions so;
    ASSERT_FALSE(lb->Start(so));
  };
  restart();
  EXPECT_TRUE(Logged("loaded netmap from disk cache; 1 peers"));
  ASSERT_NE(lb->NetMap(), nullptr);
  EXPECT_TRUE(lb->NetMap()->Cached);
  ASSERT_EQ(lb->NetMap()->Peers.size(), 1u);
  const lantcfg::Node& back = *lb->NetMap()->Peers[0];
  EXPECT_EQ(back.ID, peer.ID);
  EXPECT_EQ(back.Key, peer.Key);
  EXPECT_EQ(back.Name, peer.Name);
  EXPECT_EQ(back.Addresses, peer.Addresses);
  EXPECT_EQ(back.AllowedIPs, peer.AllowedIPs);
  EXPECT_EQ(lb->NetMap()->SelfNode.Name, "self.mesh.test.");
  EXPECT_NE(engine.filter, nullptr);
  EXPECT_EQ(lb->State(), ipn::State::Starting);

  // The server takes its leave back: the cache goes.
  st.NetMap = Map(/*authorized=*/true);
  Deliver(st);
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // A damaged file is reported and ignored.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"Node": {"ID": 1, "Name": )";
  restart();
  EXPECT_TRUE(Logged("load netmap from cache: "));
  EXPECT_EQ(lb->NetMap(), nullptr);
  EXPECT_EQ(lb->State(), ipn::State::NoState);
  fs::remove_all(root);
}

TEST_F(BackendTest, ErrorsLeaveTheStateAndUserVisibleOnesReachWatchers) {
  Start(/*want_running=*/true, /*with_node_key=*/false);
  std::vector<ipn::Notify> got;
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
  NotifyBus::Consumer fn = [&](const ipn::Notify& n) -> asio::awaitable<bool> {
    got.push_back(n);
    co_return true;
  };
  asio::co_spawn(io, lb->WatchNotificationsAs(ctx, "t", 0, fn), asio::detached);
  io.run_for(20ms);

  controlclient::Status st;
  st.Err = controlclient::UserVisibleError("invalid key: unable to validate API key");
  Deliver(st);
  io.run_for(20ms);
  EXPECT_EQ(lb->State(), ipn::State::NeedsLogin);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().ErrMessage, "invalid key: unable to validate API key");
  ctx.Cancel();
  io.run_for(20ms);
}

TEST(Expiry, ExpiredPeersAreCutOffWithClockCorrection) {
  std::vector<std::string> lines;
  ExpiryManager em(util::Logf([&](std::string_view l) { lines.emplace_back(l); }));
  const util::Time now = util::Time::FromUnix(1'800'000'000);
  auto nm = std::make_shared<netmap::NetworkMap>();
  auto peer = [&](int id, util::Time expiry) {
    auto n = std::make_shared<lantcfg::Node>();
    n->ID = id;
    n->Key = key::NewNode().Public();
    n->KeyExpiry = expiry;
    n->HomeZEZE = 900;
    n->Endpoints = {*util::netip::AddrPort::Parse("192.0.2.1:41641")};
    return n;
  };
  nm->Peers = {peer(1, now.Add(-1s)), peer(2, now.Add(1h)), peer(3, {})};

  auto flagged = em.FlagExpiredPeers(nm, now);
  ASSERT_NE(flagged, nm);
  EXPECT_TRUE(flagged->Peers[0]->Expired);
  EXPECT_TRUE(flagged->Peers[0]->Endpoints.empty());
  EXPECT_EQ(flagged->Peers[0]->HomeZEZE, 0);
  EXPECT_NE(flagged->Peers[0]->Key, nm->Peers[0]->Key);
  EXPECT_FALSE(flagged->Peers[1]->Expired);
  EXPECT_EQ(em.NextPeerExpiry(*flagged, now), now.Add(1h));

  // The control server is two hours ahead: peer 2 has expired by its clock.
  em.OnControlTime(now.Add(2h), now);
  auto again = em.FlagExpiredPeers(nm, now);
  EXPECT_TRUE(again->Peers[1]->Expired);
  EXPECT_TRUE(em.NextPeerExpiry(*again, now).IsZero());

  // A small difference is no correction, and a clock before the epoch
  // changes nothing.
  em.OnControlTime(now.Add(30s), now);
  EXPECT_EQ(em.ClockDelta(), 0ns);
  EXPECT_EQ(em.FlagExpiredPeers(nm, util::Time::FromUnix(1'600'000'000)), nm);
}

// ---- the node's own TCP services ----

class PeerAPITest : public BackendTest {
 protected:
  // A running node at 100.101.102.103 and fd7a:115c:a1e0::7 (user 1) with a
  // peer of its own user.
  void RunWithMap() {
    Start(/*want_running=*/true, /*with_node_key=*/true);
    auto nm = Map(/*authorized=*/true);
    nm->SelfNode.User = 1;
    nm->SelfNode.Addresses = {*util::netip::Prefix::Parse("100.101.102.103/32"),
                              *util::netip::Prefix::Parse("fd7a:115c:a1e0::7/128")};
    nm->UserProfiles[1] = {1, "alice@example.com", "Alice", "", {}};
    auto peer = std::make_shared<lantcfg::Node>();
    peer->ID = 2;
    peer->User = 1;
    peer->Key = key::NewNode().Public();
    peer->Addresses = {*util::netip::Prefix::Parse("100.64.0.2/32")};
    peer->ComputedName = "laptop";
    nm->Peers = {peer};
    controlclient::Status st;
    st.LoggedIn = true;
    st.NetMap = nm;
    Deliver(st);
    engine.Report(now.Add(1s), 0, 1);
    ASSERT_EQ(lb->State(), ipn::State::Running);
  }

  // What `handler` answers to `request` on a connection of its own.
  std::string Exchange(const std::function<void(std::unique_ptr<util::Conn>)>& handler, std::string request) {
    auto [client, server] = memnet::Pipe(io.get_executor());
    handler(std::move(server));
    std::string got;
    brimtest::RunLoop(io, [&, c = client.get()]() -> asio::awaitable<void> {
      co_await brimtest::WriteAll(*c, request);
      got = co_await brimtest::ReadAll(*c);
    });
    return got;
  }

  static util::netip::AddrPort AP(std::string_view s) { return *util::netip::AddrPort::Parse(s); }
};

TEST_F(PeerAPITest, ListenersFollowTheRunningNode) {
  const auto v4 = *util::netip::Addr::Parse("100.101.102.103");
  const auto v6 = *util::netip::Addr::Parse("fd7a:115c:a1e0::7");
  // The first port of the address is taken on the host: the next try wins.
  auto taken = util::ListenTCPEndpoint(io.get_executor(),
                                       asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 59395));
  ASSERT_TRUE(taken) << taken.error().Message();
  RunWithMap();
  EXPECT_EQ(lb->PeerAPIPort(v4), 54874);
  EXPECT_EQ(lb->PeerAPIPort(v6), 54874);  // served by the stack on the first address's port
  EXPECT_TRUE(Logged("peerapi: serving on http://[fd7a:115c:a1e0::7]:54874"));

  // A connection to the host listener from an address of no peer is
  // closed without an answer.
  std::string answer = "unset";
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    auto c = co_await util::DialTCP(util::Context::Background(io.get_executor()), "127.0.0.1:54874");
    CO_ASSERT_TRUE(c) << c.error().Message();
    co_await brimtest::WriteAll(**c, "GET / HTTP/1.1\r\nHost: peer\r\n\r\n");
    answer = co_await brimtest::ReadAll(**c);
  });
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(Logged("peerapi: unknown peer 127.0.0.1:"));

  // Stopping closes the listeners; running again takes the same port back.
  (*taken)->Close().IgnoreError();
  ASSERT_FALSE(lb->EditPrefs([](ipn::Prefs& p) { p.WantRunning = false; }));
  EXPECT_NE(lb->State(), ipn::State::Running);
  EXPECT_EQ(lb->PeerAPIPort(v4), 0);
  ASSERT_FALSE(lb->EditPrefs([](ipn::Prefs& p) { p.WantRunning = true; }));
  engine.Report(now.Add(2s), 0, 1);
  ASSERT_EQ(lb->State(), ipn::State::Running);
  EXPECT_EQ(lb->PeerAPIPort(v4), 59395);

  // With all five tries taken, any free port will do.
  ASSERT_FALSE(lb->EditPrefs([](ipn::Prefs& p) { p.WantRunning = false; }));
  std::vector<std::unique_ptr<util::Listener>> all_taken;
  for (int i = 0; i < kPeerAPIPortAttempts; i++) {
    auto ln = util::ListenTCPEndpoint(io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                                  PeerAPIPortCandidate(v4, i)));
    ASSERT_TRUE(ln) << ln.error().Message();
    all_taken.push_back(std::move(*ln));
  }
  ASSERT_FALSE(lb->EditPrefs([](ipn::Prefs& p) { p.WantRunning = true; }));
  engine.Report(now.Add(3s), 0, 1);
  ASSERT_EQ(lb->State(), ipn::State::Running);
  const uint16_t fallback = lb->PeerAPIPort(v4);
  EXPECT_NE(fallback, 0);
  for (int i = 0; i < kPeerAPIPortAttempts; i++) EXPECT_NE(fallback, PeerAPIPortCandidate(v4, i));
  EXPECT_TRUE(Logged("peerapi: serving on http://100.101.102.103:" + std::to_string(fallback)));
}

TEST_F(PeerAPITest, HandlersForMeshConnections) {
  RunWithMap();
  const uint16_t port = lb->PeerAPIPort(*util::netip::Addr::Parse("100.101.102.103"));
  ASSERT_NE(port, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";

  auto h = lb->TCPHandlerForDst(AP("100.64.0.2:5555"), util::netip::AddrPort(*util::netip::Addr::Parse("fd7a:115c:a1e0::7"), port));
  ASSERT_TRUE(h);
  std::string got = Exchange(h, get);
  EXPECT_NE(got.find("<h1>Hello, Alice (100.64.0.2)</h1>"), std::string::npos) << got;
  EXPECT_NE(got.find("You are the owner of this node."), std::string::npos);

  // A source that is no node of the map gets nothing.
  h = lb->TCPHandlerForDst(AP("100.64.0.99:5555"), AP("100.101.102.103:" + std::to_string(port)));
  ASSERT_TRUE(h);
  EXPECT_EQ(Exchange(h, get), "");

  // Other ports of the node's addresses are not the backend's.
  EXPECT_FALSE(lb->TCPHandlerForDst(AP("100.64.0.2:5555"), AP("100.101.102.103:80")));

  h = lb->TCPHandlerForDst(AP("100.64.0.2:5555"), AP("100.100.100.100:80"));
  ASSERT_TRUE(h);
  got = Exchange(h, "GET / HTTP/1.1\r\nHost: 100.100.100.100\r\n\r\n");
  EXPECT_NE(got.find("<li>100.101.102.103</li>"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_FALSE(lb->TCPHandlerForDst(AP("100.64.0.2:5555"), AP("100.100.100.100:8080")));
}

}  // namespace
}  // namespace ipnlocal
