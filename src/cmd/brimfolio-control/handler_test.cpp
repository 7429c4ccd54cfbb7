// Registration and map polls through the real front door and the node's own
// request client, on a loopback port.
#include "cmd/brimfolio-control/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <random>

#include "cmd/brimfolio-control/mapframe.h"
#include "cmd/brimfolio-control/registration_test.h"
#include "cmd/brimfolio-control/status.h"
#include "control/controlbase/conn.h"
#include "control/lx2021/lx2021.h"
#include "testing/co_assert.h"
#include "testing/control.h"
#include "testing/loop.h"
#include "util/json.h"
#include "util/hostnet.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlserver {
namespace {

using namespace std::chrono_literals;
using brimtest::RunLoop;
using util::netip::AddrPort;

// A control server behind a loopback door with a registry that accepts the auth key "k". Its map
// streams send keep-alives every 300ms, and a full-map gate exists only when a cap is given.
struct Server {
  asio::io_context io;
  // Cancelled in the destructor, so that every coroutine still running on `io` sees the end.
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
  key::MachinePrivate key = key::NewMachine();
  std::shared_ptr<Registry> registry;
  std::unique_ptr<brimtest::LoopbackDoor> door;
  // Null unless `max_full_maps` is above zero; the tests that read the gate's counts pass a cap.
  std::shared_ptr<FullMapGate> full_maps;

  // `max_full_maps`: full maps built and sent at once (0: no cap).
  explicit Server(std::function<void(Options&)> adjust = {}, size_t max_full_maps = 0) {
    RegistryOptions ro;
    ro.DNSSuffix = "mesh.test";
    ro.AuthKeys = {MakeKey("k", true)};
    // The Result is dereferenced, so the test assumes the registry opened.
    registry = *Registry::Open(io.get_executor(), ro);
    Options opts;
    opts.MachineKey = key;
    HandlerOptions ho;
    // Short enough that tests waiting 700ms or 800ms see at least two intervals.
    ho.KeepAliveInterval = 300ms;
    if (max_full_maps > 0) ho.FullMaps = full_maps = std::make_shared<FullMapGate>(io.get_executor(), max_full_maps);
    opts.NoiseHandler = NewNoiseHandler(registry, ho);
    // Requests that are not control upgrades, such as GET /status, go to the status page.
    opts.OtherUpgrade = NewStatusHandler(registry, {});
    // Runs after the defaults, so a test can override any option, for example the idle timeout or
    // the minimum protocol version.
    if (adjust) adjust(opts);
    door = brimtest::LoopbackDoor::Open(io, ctx, std::move(opts));
  }
  ~Server() {
    // Cancelling before `poll` lets the handlers that are ready at once run and see the cancelled
    // context.
    ctx.Cancel();
    io.poll();
  }
};

// One node: its machine, node key and request client.
struct Node {
  // Each node gets fresh machine, node and disco keys, so two nodes never share an identity.
  key::MachinePrivate machine = key::NewMachine();
  key::NodePrivate node = key::NewNode();
  key::DiscoPublic disco = key::NewDisco().Public();
  std::string hostname;
  std::shared_ptr<lx2021::Client> client;

  // The client dials the door's URL and expects the server's own machine key.
  Node(Server& s, std::string host) : hostname(std::move(host)) {
    lx2021::ClientOpts o;
    o.ServerURL = s.door->URL();
    o.PrivKey = machine;
    o.ServerPubKey = s.key.Public();
    o.Dialer = [](const util::Context& ctx, const std::string& a) { return util::DialTCP(ctx, a); };
    client = *lx2021::Client::New(o);
  }

  // A streaming request asks for the map. A one-shot request sets OmitPeers, so it only reports
  // the node's state, such as new endpoints, and gets an empty 200.
  lantcfg::MapRequest MapReq(bool stream, std::vector<AddrPort> endpoints = {}) const {
    lantcfg::MapRequest r;
    r.NodeKey = node.Public();
    r.DiscoKey = disco;
    r.Stream = stream;
    r.KeepAlive = true;
    // Replies are framed compressed, so Poll unframes with compression on.
    r.Compress = "zstd";
    r.OmitPeers = !stream;
    r.Endpoints = std::move(endpoints);
    lantcfg::Hostinfo hi;
    hi.BackendLogID = "log";
    hi.Hostname = hostname;
    r.Hostinfo = hi;
    return r;
  }
};

// Registers the node with auth key "k" and its hostname, and decodes the server's answer. The
// EXPECTs record failures without stopping the coroutine.
asio::awaitable<lantcfg::RegisterResponse> Register(const util::Context& ctx, Node& n) {
  std::string body = util::jsoncodec::Marshal(RegisterReq(n.node.Public(), "k", n.hostname));
  auto resp = co_await n.client->Post(ctx, "/machine/register", body, n.node.Public());
  EXPECT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status, 200);
  auto all = co_await (*resp)->body().ReadAll(ctx, 1 << 20);
  co_return *util::jsoncodec::Unmarshal<lantcfg::RegisterResponse>(*all);
}

// Returns the response whatever its status; callers check the status or read the body.
asio::awaitable<std::unique_ptr<http2::Response>> PostMap(const util::Context& ctx, Node& n,
                                                          const lantcfg::MapRequest& req) {
  std::string body = util::jsoncodec::Marshal(req);
  auto resp = co_await n.client->Post(ctx, "/machine/map", body, n.node.Public());
  EXPECT_TRUE(resp) << resp.error().Message();
  co_return std::move(*resp);
}

// Reads framed, compressed map messages from one poll.
struct Poll {
  explicit Poll(std::unique_ptr<http2::Response> r) : resp(std::move(r)) {}
  std::unique_ptr<http2::Response> resp;
  // Bytes received but not yet unframed: a chunk may end inside a message or hold several.
  std::string buf;
  // Counts the keep-alives skipped, including those already in `buf` when Next is called.
  int keepalives = 0;

  // The next message that is not a keep-alive.
  asio::awaitable<lantcfg::MapResponse> Next(const util::Context& parent) {
    // Each call gets 5s, so a stream that stays silent fails the test instead of hanging it.
    util::Context ctx = parent.WithTimeout(5s);
    for (;;) {
      auto m = UnframeMapMessage(buf, true);
      if (m) {
        // Only the bytes of the decoded message are dropped; whatever follows stays for the next
        // call.
        buf.erase(0, m->consumed);
        if (m->json == R"({"KeepAlive":true})") {
          ++keepalives;
          continue;
        }
        auto decoded = util::jsoncodec::Unmarshal<lantcfg::MapResponse>(m->json);
        EXPECT_TRUE(decoded) << decoded.error().Message();
        // A message that does not decode yields an empty response after the failure is recorded.
        co_return decoded ? *decoded : lantcfg::MapResponse{};
      }
      // No whole message is buffered yet, so the next chunk is read and unframing is tried again.
      auto chunk = co_await resp->body().Read(ctx);
      // The stream ended or the 5s ran out; an empty response lets the test go on and report its
      // checks.
      if (!chunk) {
        ADD_FAILURE() << "map stream: " << chunk.error().Message();
        co_return lantcfg::MapResponse{};
      }
      buf += *chunk;
    }
  }
};

// A server with two registered nodes.
class MapPoll : public ::testing::Test {
 protected:
  // Both nodes register before each test. Neither has polled yet, so each starts offline.
  void SetUp() override {
    RunLoop(s.io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ((co_await Register(s.ctx, a)).Error, "");
      EXPECT_EQ((co_await Register(s.ctx, b)).Error, "");
    });
  }
  // Declared before the nodes so the door is open when their constructors read its URL: members
  // are built in declaration order.
  Server s;
  Node a{s, "alpha"}, b{s, "beta"};
};

TEST_F(MapPoll, FirstMapThenDeltasAsPeersComeChangeAndGo) {
  RunLoop(s.io, [&]() -> asio::awaitable<void> {
    const util::Context& ctx = s.ctx;

    const auto a_poll = a.MapReq(true);
    Poll pa(co_await PostMap(ctx, a, a_poll));
    EXPECT_EQ(pa.resp->status, 200);
    lantcfg::MapResponse first = co_await pa.Next(ctx);
    CO_ASSERT_TRUE(first.Node);
    // The node's name is its hostname plus the DNS suffix, with a trailing dot.
    EXPECT_EQ(first.Node->Name, "alpha.mesh.test.");
    EXPECT_EQ(first.Node->Key, a.node.Public());
    CO_ASSERT_EQ(first.Peers.size(), 1u);
    EXPECT_EQ(first.Peers[0].Name, "beta.mesh.test.");
    // Beta has registered but has not opened a stream, so it is not online yet.
    EXPECT_EQ(first.Peers[0].Online, false);
    CO_ASSERT_TRUE(first.DNSConfig);
    EXPECT_EQ(first.DNSConfig->Domains, std::vector<std::string>{"mesh.test"});
    EXPECT_EQ(first.PacketFilter, AllowAllFilter());
    EXPECT_TRUE(first.ZEZEMap);
    EXPECT_EQ(first.UserProfiles.size(), 1u);
    const lantcfg::NodeID beta = first.Peers[0].ID;

    // Beta comes online: alpha hears of it.
    const auto b_poll = b.MapReq(true);
    // Alpha is already streaming, so beta's first map shows alpha online.
    Poll pb(co_await PostMap(ctx, b, b_poll));
    lantcfg::MapResponse bfirst = co_await pb.Next(ctx);
    CO_ASSERT_EQ(bfirst.Peers.size(), 1u);
    EXPECT_EQ(bfirst.Peers[0].Online, true);
    // Alpha gets a delta, not a full map: only OnlineChange, and no Node of its own.
    lantcfg::MapResponse online = co_await pa.Next(ctx);
    EXPECT_EQ(online.OnlineChange, (std::map<lantcfg::NodeID, bool>{{beta, true}}));
    EXPECT_FALSE(online.Node);

    // Beta reports new endpoints in a one-shot update: alpha gets a patch.
    const std::vector<AddrPort> eps = {*AddrPort::Parse("192.0.2.7:41641"), *AddrPort::Parse("[2001:db8::7]:41641")};
    // A one-shot request with OmitPeers: the server stores beta's endpoints and replies with an
    // empty 200.
    const auto b_update = b.MapReq(false, eps);
    auto update = co_await PostMap(ctx, b, b_update);
    EXPECT_EQ(update->status, 200);
    // The endpoint change reaches alpha as a patch, not as a whole changed peer.
    lantcfg::MapResponse patch = co_await pa.Next(ctx);
    CO_ASSERT_EQ(patch.PeersChangedPatch.size(), 1u);
    EXPECT_EQ(patch.PeersChangedPatch[0].NodeID, beta);
    EXPECT_EQ(patch.PeersChangedPatch[0].Endpoints, eps);
    EXPECT_TRUE(patch.PeersChanged.empty());

    // Beta's poll ends: it goes offline for alpha.
    pb.resp->Close();
    lantcfg::MapResponse offline = co_await pa.Next(ctx);
    EXPECT_EQ(offline.OnlineChange, (std::map<lantcfg::NodeID, bool>{{beta, false}}));

    // A quiet stream gets keep-alives.
    util::Context wait = ctx.WithTimeout(700ms);
    // A single read; a keep-alive frame anywhere in it satisfies the check.
    auto chunk = co_await pa.resp->body().Read(wait);
    if (chunk) pa.buf += *chunk;
    EXPECT_TRUE(UnframeMapMessage(pa.buf, true)) << "no keep-alive within 700ms";
  });
}

// A node that stops reading its stream is queued a bounded amount; once it
// has read that, it gets a full map in place of what it missed.
TEST_F(MapPoll, ANodeThatStopsReadingGetsAFullMapOnceItCatchesUp) {
  // This test gets a 60s loop, since it makes 60 large updates.
  RunLoop(
      s.io,
      [&]() -> asio::awaitable<void> {
        Poll pa(co_await PostMap(s.ctx, a, a.MapReq(true)));
        lantcfg::MapResponse first = co_await pa.Next(s.ctx);
        CO_ASSERT_EQ(first.Peers.size(), 1u);

        // Beta changes 60 times with 700 KB of host information (350 KB
        // compressed); alpha reads none of it meanwhile.
        std::mt19937 rng(7);
        // 60 changes of about 350 KB compressed (random hex halves under compression) is about 21
        // MB, far over the 4 MiB the server lets a stream hold unread.
        for (int i = 0; i < 60; ++i) {
          auto req = b.MapReq(false);
          req.Hostinfo->OSVersion.resize(700'000);
          for (char& c : req.Hostinfo->OSVersion) c = "0123456789abcdef"[rng() % 16];
          auto update = co_await PostMap(s.ctx, b, req);
          EXPECT_EQ(update->status, 200);
          // 60ms is longer than the 50ms minimum between map messages, so changes tend to reach
          // alpha's stream as separate deltas instead of being merged.
          util::Context pause = s.ctx.WithTimeout(60ms);
          co_await pause.Wait();
        }
        // The registry's view of beta after the last update, to compare with what alpha finally
        // reads.
        const auto alpha = *s.registry->Authorize(a.machine.Public(), a.node.Public());
        const std::string last = s.registry->FullMap(alpha).Peers.at(0).Hostinfo->OSVersion;

        // Reading on, alpha finds the full map after the few deltas the
        // bound let through (one per change, unbounded), and the map holds
        // beta as it is now.
        for (int deltas = 0;; ++deltas) {
          lantcfg::MapResponse m = co_await pa.Next(s.ctx);
          // Only a full map carries Peers; a delta carries PeersChanged.
          if (!m.Peers.empty()) {
            EXPECT_EQ(m.Peers.at(0).Hostinfo->OSVersion, last);
            // At about 350 KB each, roughly a dozen deltas fill the 4 MiB bound; 30 leaves room
            // for what the socket held.
            EXPECT_LT(deltas, 30);
            break;
          }
          // A message with neither peers nor changed peers means the stream gave up without a full
          // map.
          CO_ASSERT_FALSE(m.PeersChanged.empty()) << "the stream ended without a full map";
        }
      },
      60s);
}

// A relay advertised by the unspecified address (its server listens on every
// address) reaches each node under the host that node dialled; a relay with
// a name keeps it.
TEST_F(MapPoll, RelayOnEveryAddressIsNamedByTheHostTheNodeDialled) {
  // Three relay regions: one listening on every IPv4 address, one on every IPv6 address, and one
  // with a name.
  lantcfg::ZEZEMap relays;
  auto region = [](int id, std::string host, std::string v4, std::string v6) {
    lantcfg::ZEZENode n;
    n.Name = std::to_string(id) + "a";
    n.RegionID = id;
    n.HostName = std::move(host);
    n.IPv4 = std::move(v4);
    n.IPv6 = std::move(v6);
    lantcfg::ZEZERegion r;
    r.RegionID = id;
    r.Nodes = {n};
    return r;
  };
  relays.Regions[900] = region(900, "0.0.0.0", "0.0.0.0", "none");
  relays.Regions[901] = region(901, "::", "none", "::");
  // "relay.example" does not parse as an address, so this region keeps its name.
  relays.Regions[902] = region(902, "relay.example", "", "");
  // Set before alpha polls, so the relays are in alpha's first map.
  s.registry->SetZEZEMap(relays);
  RunLoop(s.io, [&]() -> asio::awaitable<void> {
    Poll pa(co_await PostMap(s.ctx, a, a.MapReq(true)));
    lantcfg::MapResponse first = co_await pa.Next(s.ctx);
    CO_ASSERT_TRUE(first.ZEZEMap);
    for (int id : {900, 901}) {
      const lantcfg::ZEZENode& n = first.ZEZEMap->Regions.at(id)->Nodes.at(0);
      EXPECT_EQ(n.HostName, "127.0.0.1") << id;
      EXPECT_EQ(n.IPv4, "127.0.0.1") << id;
      // The dialled host is IPv4, so IPv6 becomes "none" and IPv4 the host.
      EXPECT_EQ(n.IPv6, "none") << id;
    }
    EXPECT_EQ(first.ZEZEMap->Regions.at(902)->Nodes.at(0).HostName, "relay.example");
  });
}

TEST_F(MapPoll, RefusesForeignKeysAndBadBodiesAndKeepsServing) {
  RunLoop(s.io, [&]() -> asio::awaitable<void> {
    const util::Context& ctx = s.ctx;

    // Alpha's channel presenting beta's node key.
    struct Case {
      std::string path, body;
      int status;
    };
    // In order: 3 MiB is over the 1 MiB request limit, so the body cannot be read; alpha's machine
    // presents beta's node key, so Authorize fails; the body is not JSON; "[1,2]" is JSON of the
    // wrong shape; the path is unknown.
    const std::vector<Case> cases = {
        // Far over the limit: refused, and the channel goes on serving.
        {"/machine/register", std::string(3 << 20, ' '), 400},
        {"/machine/map", util::jsoncodec::Marshal(b.MapReq(false)), 403},
        {"/machine/map", "{not json", 400},
        {"/machine/register", "[1,2]", 400},
        {"/machine/elsewhere", "{}", 404},
    };
    // Every case goes over alpha's one client, so a refusal that closed the channel would fail the
    // later cases.
    for (const auto& c : cases) {
      auto r = co_await a.client->Post(ctx, c.path, c.body, a.node.Public());
      CO_ASSERT_TRUE(r);
      EXPECT_EQ((*r)->status, c.status) << c.path << " " << c.body;
    }

    // A one-shot request that wants the map gets exactly one message.
    auto want = a.MapReq(false);
    // A one-shot request with OmitPeers false is answered with one full map instead of an empty
    // 200.
    want.OmitPeers = false;
    Poll one(co_await PostMap(ctx, a, want));
    EXPECT_EQ(one.resp->status, 200);
    lantcfg::MapResponse m = co_await one.Next(ctx);
    CO_ASSERT_TRUE(m.Node);
    EXPECT_EQ(m.Peers.size(), 1u);
    // The reply ends after the one message: nothing more arrives and nothing is left buffered.
    auto rest = co_await one.resp->body().ReadAll(ctx, 1 << 20);
    EXPECT_TRUE(rest && rest->empty() && one.buf.empty());

    // The status page lists both nodes without any keys.
    auto conn = co_await util::DialTCP(ctx, s.door->Addr());
    CO_ASSERT_TRUE(conn);
    std::string req = "GET /status HTTP/1.1\r\nHost: control\r\n\r\n";
    co_await asio::async_write(**conn, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    std::string page;
    // Reads until the server ends the connection; as_tuple turns the end into a returned error
    // instead of an exception.
    co_await asio::async_read(**conn, asio::dynamic_buffer(page), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(page.find("\"name\":\"alpha.mesh.test.\""), std::string::npos) << page;
    EXPECT_NE(page.find("\"name\":\"beta.mesh.test.\""), std::string::npos) << page;
    // The page must not contain the text "key:" anywhere.
    EXPECT_EQ(page.find("key:"), std::string::npos) << page;
  });
}

// A control channel opened by hand: the upgrade request carrying the
// handshake's first message for `version`, and what the server answers.
struct RawUpgrade {
  // Stays incomplete if the connection fails while the head is being read.
  std::string answer;  // the head of a 101; the whole answer otherwise
  // Null after any refusal, a failed dial or a failed handshake.
  std::unique_ptr<util::Conn> channel;  // after a 101 and a good handshake
};

// A zero `server_key` means the server's own key; another key seals the handshake to a server that
// is not there.
asio::awaitable<RawUpgrade> Upgrade(const util::Context& ctx, Server& s, uint16_t version,
                                    key::MachinePublic server_key = {}) {
  RawUpgrade out;
  auto conn = co_await util::DialTCP(ctx, s.door->Addr());
  auto hs = controlbase::ClientDeferred(key::NewMachine(), server_key.IsZero() ? s.key.Public() : server_key, version);
  // Either failure returns an empty answer and no channel, which the callers treat as a refused
  // upgrade.
  if (!conn || !hs) co_return out;
  // The handshake's first message travels base64-encoded in a header of the upgrade request.
  const std::string req = "POST /lx2021 HTTP/1.1\r\nHost: control\r\nUpgrade: lanternix-control-protocol\r\n"
                          "Connection: upgrade\r\nX-Lanternix-Handshake: " +
                          util::json::Base64Encode(hs->initiation) + "\r\n\r\n";
  co_await asio::async_write(**conn, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  // The head byte by byte: what follows a 101 belongs to the channel.
  while (out.answer.find("\r\n\r\n") == std::string::npos) {
    // Reading one byte at a time never takes channel bytes that follow the head of a 101.
    char c;
    auto [ec, n] = co_await asio::async_read(**conn, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;
    out.answer += c;
  }
  // Not a 101: the rest is read until the server closes, so `answer` holds the body with the
  // refusal text.
  if (out.answer.rfind("HTTP/1.1 101", 0) != 0) {
    co_await asio::async_read(**conn, asio::dynamic_buffer(out.answer), asio::as_tuple(asio::use_awaitable));
    co_return out;
  }
  // The handshake finishes on the same connection, right after the 101 head.
  auto channel = co_await controlbase::ContinueClientHandshake(std::move(hs->continuation), ctx, std::move(*conn));
  if (channel) out.channel = std::move(*channel);
  co_return out;
}

TEST(ControlChannel, ChannelsWithoutRequestsAreClosed) {
  // With a 300ms idle timeout, the 1s wait below is well past it.
  Server s([](Options& o) { o.ChannelIdleTimeout = 300ms; });
  RunLoop(s.io, [&]() -> asio::awaitable<void> {
    auto up = co_await Upgrade(s.ctx, s, lantcfg::kCurrentCapabilityVersion);
    CO_ASSERT_TRUE(up.channel);
    bool closed = false;
    auto client = http2::ClientConn::Start(std::move(up.channel), [&closed] { closed = true; });
    http2::Request req;
    req.method = "POST";
    req.authority = "control";
    req.path = "/machine/elsewhere";
    // The request is answered with a 404, and the channel stays open afterwards.
    auto resp = co_await client->RoundTrip(s.ctx, req);
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->status, 404);
    EXPECT_FALSE(closed);
    asio::steady_timer wait(s.io, 1s);
    co_await wait.async_wait(asio::use_awaitable);
    // The server closed the channel once no request had come for longer than the idle timeout.
    EXPECT_TRUE(closed);
    EXPECT_FALSE(client->Usable());
  });
}

TEST(ControlChannel, HandshakesAreCheckedBeforeTheUpgrade) {
  constexpr uint16_t kCurrent = lantcfg::kCurrentCapabilityVersion;
  // With a minimum of 100, version 100 is the lowest accepted and 99 the highest refused.
  Server s([](Options& o) { o.MinProtocolVersion = 100; });
  struct Case {
    const char* name;
    uint16_t version;
    key::MachinePublic server_key;  // zero: the server's own
    std::string refusal;            // empty: upgraded
  } cases[] = {
      {"the version we speak", kCurrent, {}, ""},
      {"the oldest version we take", 100, {}, ""},
      {"too old", 99, {}, "unsupported client version 99"},
      {"newer than we speak", kCurrent + 1, {}, util::Sprintf("unsupported client version %d", kCurrent + 1)},
      {"the highest version there is", 0xFFFF, {}, "unsupported client version 65535"},
      {"sealed to another server", kCurrent, key::NewMachine().Public(),
       "decrypting machine key: chacha20poly1305: message authentication failed"},
  };
  RunLoop(s.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto up = co_await Upgrade(s.ctx, s, c.version, c.server_key);
      if (c.refusal.empty()) {
        EXPECT_EQ(up.answer.rfind("HTTP/1.1 101 ", 0), 0u) << c.name << ": " << up.answer;
        EXPECT_TRUE(up.channel) << c.name;
        continue;
      }
      // Refusals come as a 400 before any upgrade, with the reason after the fixed prefix in the
      // body.
      EXPECT_EQ(up.answer.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << up.answer;
      EXPECT_NE(up.answer.find("\r\n\r\ncontrol handshake refused: " + c.refusal + "\n"), std::string::npos)
          << c.name << ": " << up.answer;
      EXPECT_FALSE(up.channel) << c.name;
    }
  });
}

// More nodes start their streams at once than full maps may be sent at
// once: they are served in turn, and every one gets its whole map.
TEST(MapPollStorm, MoreStreamsThanFullMapTurnsAllGetTheirMaps) {
  // A gate of 2 turns for 6 streams, so at least 4 streams must queue.
  Server s({}, 2);
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(std::make_unique<Node>(s, "n" + std::to_string(i)));
  RunLoop(s.io, [&]() -> asio::awaitable<void> {
    // Registered one after another, so every node is in the registry before any stream starts.
    for (auto& n : nodes) EXPECT_EQ((co_await Register(s.ctx, *n)).Error, "");
    size_t peak_waiting = 0;
    std::vector<size_t> peers(nodes.size(), 0);
    std::vector<std::unique_ptr<Poll>> polls(nodes.size());
    auto done = std::make_shared<util::Event>(s.io.get_executor());
    int left = static_cast<int>(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      // Captures the vectors and counters by reference and `i` by value. All the coroutines run on
      // the one loop, so the shared counters need no locking.
      std::function<asio::awaitable<void>()> start = [&, i]() -> asio::awaitable<void> {
        const auto req = nodes[i]->MapReq(true);
        polls[i] = std::make_unique<Poll>(co_await PostMap(s.ctx, *nodes[i], req));
        // The stream's response head is sent before its turn is awaited, so PostMap can return
        // while the stream still queues; the count is sampled at that moment.
        peak_waiting = std::max(peak_waiting, s.full_maps->waiting());
        lantcfg::MapResponse first = co_await polls[i]->Next(s.ctx);
        peers[i] = first.Peers.size();
        // The last stream to get its map sets the event.
        if (--left == 0) done->Set();
      };
      asio::co_spawn(s.io, start, asio::detached);
    }
    util::Context limit = s.ctx.WithTimeout(20s);
    // The event's Wait returns no error when set within the 20s.
    EXPECT_FALSE(co_await done->Wait(&limit));
    // Each of the 6 nodes sees the other 5 as peers.
    EXPECT_EQ(peers, std::vector<size_t>(nodes.size(), nodes.size() - 1));
    EXPECT_GT(peak_waiting, 0u) << "the streams never had to wait";
    // The last turns end once their maps have been read.
    for (int i = 0; i < 100 && s.full_maps->running() > 0; ++i) {
      // Turns are held until the node has read its map, so the gate is polled up to 100 times 10ms
      // for them to end.
      util::Context tick = s.ctx.WithTimeout(10ms);
      co_await tick.Wait();
    }
    EXPECT_EQ(s.full_maps->running(), 0u);
    EXPECT_EQ(s.full_maps->waiting(), 0u);
  });
}

// A node waiting for its full map's turn hears keep-alives meanwhile, then
// gets its map once the turn is free.
TEST(MapPollStorm, AWaitingStreamHearsKeepAlives) {
  // A single turn, which the test takes itself below.
  Server s({}, 1);
  Node a{s, "alpha"}, b{s, "beta"};
  RunLoop(s.io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await Register(s.ctx, a)).Error, "");
    EXPECT_EQ((co_await Register(s.ctx, b)).Error, "");
    // Alpha's stream cannot get its full map while the test holds this turn.
    auto held = co_await s.full_maps->Wait(s.ctx);
    CO_ASSERT_TRUE(held);
    const auto req = a.MapReq(true);
    Poll pa(co_await PostMap(s.ctx, a, req));
    EXPECT_EQ(pa.resp->status, 200);
    // 800ms covers two keep-alive intervals of 300ms.
    util::Context wait = s.ctx.WithTimeout(800ms);
    for (;;) {
      auto chunk = co_await pa.resp->body().Read(wait);
      if (!chunk) break;
      pa.buf += *chunk;
    }
    // Unframing here leaves `buf` intact, so Next meets this keep-alive again and counts it.
    auto first = UnframeMapMessage(pa.buf, true);
    CO_ASSERT_TRUE(first) << "nothing while waiting";
    EXPECT_EQ(first->json, R"({"KeepAlive":true})");
    // Giving the turn back lets alpha's stream take it and send its map.
    held->Release();
    lantcfg::MapResponse m = co_await pa.Next(s.ctx);
    EXPECT_GE(pa.keepalives, 1);
    CO_ASSERT_TRUE(m.Node);
    EXPECT_EQ(m.Peers.size(), 1u);
  });
}

// Turns go first come first served; a stream that ends while it waits takes
// no turn and holds up nobody.
TEST(FullMapGate, TurnsInOrderAndAWaiterThatLeavesTakesNone) {
  asio::io_context io;
  RunLoop(io, [&]() -> asio::awaitable<void> {
    const util::Context root = util::Context::Background(io.get_executor());
    // One turn at a time, so b, c and d all queue behind `first`.
    FullMapGate gate(io.get_executor(), 1);
    auto first = co_await gate.Wait(root);
    CO_ASSERT_TRUE(first);
    std::vector<std::string> order;
    util::Context leaving = root.WithCancel();
    // Each waiter records its name when it gets a turn, or its name with " left" when its context
    // ended first. The turn is dropped when the coroutine ends, which passes it on.
    auto spawn_waiter = [&](std::string name, const util::Context& ctx) {
      std::function<asio::awaitable<void>()> wait = [&, name, ctx]() -> asio::awaitable<void> {
        auto turn = co_await gate.Wait(ctx);
        order.push_back(turn ? name : name + " left");
      };
      asio::co_spawn(io, wait, asio::detached);
    };
    spawn_waiter("b", leaving);
    spawn_waiter("c", root);
    spawn_waiter("d", root);
    // The pause lets all three waiters reach the queue.
    util::Context pause = root.WithTimeout(10ms);
    co_await pause.Wait();
    EXPECT_EQ(gate.waiting(), 3u);
    // Cancelled before the release, so b leaves whether or not the turn reaches it first; a turn
    // granted to a waiter that is leaving goes on to c.
    leaving.Cancel();
    first->Release();
    // Gives the waiters up to 10 pauses of 10ms to finish.
    for (int i = 0; i < 10 && order.size() < 3; ++i) {
      util::Context tick = root.WithTimeout(10ms);
      co_await tick.Wait();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"b left", "c", "d"}));
    // D's turn was dropped when its coroutine ended, and no one else waits, so nothing runs.
    EXPECT_EQ(gate.running(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);
  });
}

}  // namespace
}  // namespace controlserver
