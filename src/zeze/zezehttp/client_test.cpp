#include "zeze/zezehttp/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "zeze/testloop.h"
#include "zeze/zezehttp/dial.h"

namespace zezehttp {
namespace {

using namespace std::chrono_literals;
using zeze::testing::RunLoop;

lantcfg::ZEZENode Node(std::string name, std::string host, int port) {
  lantcfg::ZEZENode n;
  n.Name = std::move(name);
  n.RegionID = 1;
  n.HostName = host;
  n.IPv4 = host;
  n.IPv6 = "none";
  n.ZEZEPort = port;
  return n;
}

lantcfg::ZEZERegion Region(std::vector<lantcfg::ZEZENode> nodes) {
  lantcfg::ZEZERegion r;
  r.RegionID = 1;
  r.RegionCode = "test";
  r.Nodes = std::move(nodes);
  return r;
}

// A control server front door on loopback whose relay can be replaced, as
// when the relay restarts.
struct Relay {
  explicit Relay(asio::io_context& io) : ctx(util::Context::Background(io.get_executor()).WithCancel()) {}
  util::Context ctx;
  std::shared_ptr<controlserver::relay::Server> server;
  std::unique_ptr<util::Listener> listener;
  std::function<asio::awaitable<bool>(std::unique_ptr<util::Conn>&)> override_upgrade;
  int port = 0;

  void Restart() {
    if (server) server->CloseAll();
    controlserver::relay::Options o;
    o.private_key = key::NewNode();
    server = std::make_shared<controlserver::relay::Server>(o);
  }
  asio::awaitable<void> Start(asio::io_context& io) {
    Restart();
    auto l = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    port = std::stoi(util::SplitHostPort(listener->Addr())->port);
    controlserver::Options o;
    o.machine_key = key::NewMachine();
    o.other_upgrade = [this](const std::string& method, const std::string& target, const http2::Headers& headers,
                             std::unique_ptr<util::Conn>& conn) -> asio::awaitable<bool> {
      if (override_upgrade) return override_upgrade(conn);
      return controlserver::relay::MakeUpgradeHandler(server, ctx)(method, target, headers, conn);
    };
    auto door = std::make_shared<controlserver::FrontDoor>(o);
    asio::co_spawn(io, Serve(door, ctx, listener.get()), asio::detached);
  }
  static asio::awaitable<void> Serve(std::shared_ptr<controlserver::FrontDoor> door, util::Context ctx,
                                     util::Listener* l) {
    co_await door->Serve(ctx, *l);
  }
  void Stop() {
    ctx.Cancel();
    listener->Close();
    server->CloseAll();
  }
  lantcfg::ZEZERegion RegionOf() const { return Region({Node("1a", "127.0.0.1", port)}); }
};

std::unique_ptr<Client> NewClient(asio::io_context& io, const Relay& relay, key::NodePrivate k) {
  auto region = relay.RegionOf();
  auto c = std::make_unique<Client>(io.get_executor(), k, util::Logf(), [region] { return region; });
  c->PlainHTTP = true;
  return c;
}

template <class T>
const T* As(const util::Result<Client::Received>& r) {
  return r ? std::get_if<T>(&r->message) : nullptr;
}

TEST(RegionClientTest, PacketsPeerGoneAndReconnect) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Relay relay(io);
    co_await relay.Start(io);
    const auto ka = key::NewNode(), kb = key::NewNode();
    auto a = NewClient(io, relay, ka);
    auto b = NewClient(io, relay, kb);

    // B connects by sending to A, which the relay does not know yet.
    const std::vector<uint8_t> hello{'h', 'i'};
    EXPECT_FALSE(co_await b->Send(ka.Public(), hello));
    auto m = co_await b->RecvDetail();
    ZEZE_CO_ASSERT(As<zeze::ServerInfoMessage>(m), << (m ? "other message" : m.error().Message()));
    EXPECT_EQ(m->conn_gen, 1);
    EXPECT_EQ(b->ServerPublicKey(), relay.server->PublicKey());
    EXPECT_TRUE(b->State().Connected);
    m = co_await b->RecvDetail();
    ZEZE_CO_ASSERT(As<zeze::PeerGoneMessage>(m));
    EXPECT_EQ(As<zeze::PeerGoneMessage>(m)->Peer, ka.Public());
    EXPECT_EQ(As<zeze::PeerGoneMessage>(m)->Reason, zeze::PeerGoneReason::NotHere);

    EXPECT_FALSE(co_await a->Send(kb.Public(), hello));
    m = co_await b->RecvDetail();
    ZEZE_CO_ASSERT(As<zeze::ReceivedPacket>(m));
    EXPECT_EQ(As<zeze::ReceivedPacket>(m)->Source, ka.Public());
    EXPECT_EQ(std::vector<uint8_t>(As<zeze::ReceivedPacket>(m)->Data.begin(), As<zeze::ReceivedPacket>(m)->Data.end()),
              hello);

    // A ping needs a receiver to route its pong.
    std::optional<util::Result<Client::Received>> a_last;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await a->RecvDetail();
        if (!r) {
          a_last = std::move(r);
          co_return;
        }
      }
    }, asio::detached);
    auto pctx = util::Context::Background(io.get_executor());
    EXPECT_FALSE(co_await a->Ping(pctx));

    // A leaves: B, which sent to A, hears of it.
    EXPECT_FALSE(co_await b->Send(ka.Public(), hello));
    EXPECT_FALSE(a->Close());
    EXPECT_EQ(a->Close().Message(), "zezehttp.Client closed");
    EXPECT_EQ(a->LocalAddr().error().Message(), "zezehttp.Client closed");
    m = co_await b->RecvDetail();
    ZEZE_CO_ASSERT(As<zeze::PeerGoneMessage>(m));
    EXPECT_EQ(As<zeze::PeerGoneMessage>(m)->Reason, zeze::PeerGoneReason::Disconnected);
    while (!a_last) co_await zeze::testing::Sleep(10ms);
    EXPECT_EQ(a_last->error().Message(), "zezehttp.Client closed");

    // The relay restarts with a new key: B's receive fails once, then B is
    // connected again on a new generation.
    relay.Restart();
    m = co_await b->RecvDetail();
    EXPECT_FALSE(m.ok());
    m = co_await b->RecvDetail();
    ZEZE_CO_ASSERT(As<zeze::ServerInfoMessage>(m), << (m ? "other message" : m.error().Message()));
    EXPECT_EQ(m->conn_gen, 2);
    EXPECT_EQ(b->ServerPublicKey(), relay.server->PublicKey());
    EXPECT_NE(b->String().find("url=http://127.0.0.1:"), std::string::npos) << b->String();
    b->Close();
    relay.Stop();
  });
}

TEST(RegionClientTest, UpgradeRefused) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Relay relay(io);
    co_await relay.Start(io);
    relay.override_upgrade = [](std::unique_ptr<util::Conn>& conn) -> asio::awaitable<bool> {
      const std::string res = "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\nConnection: close\r\n\r\nblocked";
      co_await asio::async_write(*conn, asio::buffer(res), asio::as_tuple(asio::use_awaitable));
      conn->Close();
      co_return true;
    };
    const auto k = key::NewNode();
    auto c = NewClient(io, relay, k);
    auto err = co_await c->Send(k.Public(), {});
    EXPECT_EQ(err.Message(), "zezehttp.Client.Send connect to region 1 (test): GET failed: 403 Forbidden: blocked");
    EXPECT_FALSE(c->State().Connected);
    EXPECT_FALSE(c->State().Connecting);
    relay.Stop();
  });
}

TEST(RegionClientTest, CloseEndsConnectInProgress) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto region = Region({Node("1a", "192.0.2.1", 443)});
    const auto k = key::NewNode();
    Client c(io.get_executor(), k, util::Logf(), [region] { return region; });
    c.Dialer = [](const util::Context& ctx, const std::string&,
                  const std::string&) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      co_await ctx.Wait();
      co_return ctx.Err();
    };
    std::optional<util::Error> sent;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await c.Send(k.Public(), {}); }, asio::detached);
    co_await zeze::testing::Sleep(50ms);
    EXPECT_TRUE(c.State().Connecting);
    EXPECT_FALSE(c.Close());
    while (!sent) co_await zeze::testing::Sleep(5ms);
    EXPECT_TRUE(sent->Message().starts_with("zezehttp.Client.Send connect to region 1 (test): context canceled: "))
        << sent->Message();
    auto again = co_await c.Send(k.Public(), {});
    EXPECT_EQ(again.Message(), "zezehttp.Client closed");
    auto r = co_await c.RecvDetail();
    EXPECT_EQ(r.error().Message(), "zezehttp.Client closed");
  });
}

TEST(RegionDialTest, NodeChoiceAndFamilies) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto ctx = util::Context::Background(io.get_executor());
    std::vector<std::string> dialled;
    DialFunc record = [&](const util::Context&, const std::string& network,
                          const std::string& address) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      dialled.push_back(network + " " + address);
      co_return util::Error::New("refused");
    };
    auto stun = Node("1a", "relay.example", 0);
    stun.STUNOnly = true;
    auto only_stun = Region({stun});
    auto r = co_await DialRegion(ctx, only_stun, record, false, false);
    EXPECT_EQ(r.error().Message(), "no non-STUNOnly nodes for region 1 (test)");
    auto empty = Region({});
    r = co_await DialRegion(ctx, empty, record, false, false);
    EXPECT_EQ(r.error().Message(), "no nodes for region 1 (test)");

    auto none = Node("1a", "relay.example", 0);
    none.IPv4 = none.IPv6 = "none";
    auto n = co_await DialNode(ctx, none, record, false, false);
    EXPECT_EQ(n.error().Message(), "both IPv4 and IPv6 are explicitly disabled for node");

    auto v6 = Node("1b", "2001:db8::1", 8443);
    v6.IPv4 = v6.IPv6 = "";
    n = co_await DialNode(ctx, v6, record, false, false);
    auto v4 = Node("1c", "relay.example", 0);
    v4.IPv4 = "192.0.2.7";
    v4.IPv6 = "";
    auto two = Region({stun, v4});
    r = co_await DialRegion(ctx, two, record, false, false);
    EXPECT_EQ(r.error().Message(), "refused");
    EXPECT_EQ(dialled, (std::vector<std::string>{"tcp6 [2001:db8::1]:8443", "tcp4 192.0.2.7:443",
                                                 "tcp6 relay.example:443"}));
  });
}

TEST(RegionDialTest, UpgradeURLs) {
  auto n = Node("1a", "relay.example", 443);
  EXPECT_EQ(UpgradeURL(n, false), "https://relay.example/zeze");
  n.ZEZEPort = 8443;
  EXPECT_EQ(UpgradeURL(n, false), "https://relay.example:8443/zeze");
  n.HostName = "2001:db8::1";
  EXPECT_EQ(UpgradeURL(n, false), "https://[2001:db8::1]:8443/zeze");
  n.ZEZEPort = 80;
  EXPECT_EQ(UpgradeURL(n, true), "http://[2001:db8::1]/zeze");
}

}  // namespace
}  // namespace zezehttp
