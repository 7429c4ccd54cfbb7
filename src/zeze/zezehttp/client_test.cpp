#include "zeze/zezehttp/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "cmd/brimfolio-control/relay/metacert.h"
#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "net/lxhttpproxy/testproxy.h"
#include "net/tlsdial/server.h"
#include "net/tlsdial/testcert.h"
#include "testing/co_assert.h"
#include "testing/control.h"
#include "testing/loop.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "zeze/zezehttp/dial.h"

namespace zezehttp {
namespace {

using namespace std::chrono_literals;
using brimtest::RunLoop;
using brimtest::WaitUntil;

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
  std::unique_ptr<brimtest::LoopbackDoor> door;
  std::function<asio::awaitable<bool>(std::unique_ptr<util::Conn>&)> override_upgrade;
  std::shared_ptr<tlsdial::ServerConfig> tls;  // set before Start for TLS
  int port = 0;

  void Restart() {
    if (server) server->CloseAll();
    controlserver::relay::Options o;
    o.PrivateKey = key::NewNode();
    server = std::make_shared<controlserver::relay::Server>(o);
  }
  asio::awaitable<void> Start() {
    Restart();
    controlserver::Options o;
    o.MachineKey = key::NewMachine();
    o.TLS = tls;
    o.OtherUpgrade = [this](const std::string& method, const std::string& target, const http2::Headers& headers,
                             std::unique_ptr<util::Conn>& conn) -> asio::awaitable<bool> {
      if (override_upgrade) return override_upgrade(conn);
      return controlserver::relay::MakeUpgradeHandler(server, ctx)(method, target, headers, conn);
    };
    auto started = co_await brimtest::LoopbackDoor::Start(ctx, std::move(o));
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started) co_return;
    door = std::move(*started);
    port = std::stoi(door->Port());
  }
  void Stop() {
    ctx.Cancel();
    door->Stop();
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
    co_await relay.Start();
    const auto ka = key::NewNode(), kb = key::NewNode();
    auto a = NewClient(io, relay, ka);
    auto b = NewClient(io, relay, kb);

    // B connects by sending to A, which the relay does not know yet.
    const std::vector<uint8_t> hello{'h', 'i'};
    EXPECT_FALSE(co_await b->Send(ka.Public(), hello));
    auto m = co_await b->RecvDetail();
    CO_ASSERT_TRUE(As<zeze::ServerInfoMessage>(m)) << (m ? "other message" : m.error().Message());
    EXPECT_EQ(m->conn_gen, 1);
    EXPECT_EQ(b->ServerPublicKey(), relay.server->PublicKey());
    EXPECT_TRUE(b->State().Connected);
    m = co_await b->RecvDetail();
    CO_ASSERT_TRUE(As<zeze::PeerGoneMessage>(m));
    EXPECT_EQ(As<zeze::PeerGoneMessage>(m)->Peer, ka.Public());
    EXPECT_EQ(As<zeze::PeerGoneMessage>(m)->Reason, zeze::PeerGoneReason::NotHere);

    EXPECT_FALSE(co_await a->Send(kb.Public(), hello));
    m = co_await b->RecvDetail();
    CO_ASSERT_TRUE(As<zeze::ReceivedPacket>(m));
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
    CO_ASSERT_TRUE(As<zeze::PeerGoneMessage>(m));
    EXPECT_EQ(As<zeze::PeerGoneMessage>(m)->Reason, zeze::PeerGoneReason::Disconnected);
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return a_last.has_value(); }));
    EXPECT_EQ(a_last->error().Message(), "zezehttp.Client closed");

    // The relay restarts with a new key: B's receive fails once, then B is
    // connected again on a new generation.
    relay.Restart();
    m = co_await b->RecvDetail();
    EXPECT_FALSE(m.ok());
    m = co_await b->RecvDetail();
    CO_ASSERT_TRUE(As<zeze::ServerInfoMessage>(m)) << (m ? "other message" : m.error().Message());
    EXPECT_EQ(m->conn_gen, 2);
    EXPECT_EQ(b->ServerPublicKey(), relay.server->PublicKey());
    EXPECT_NE(b->String().find("url=http://127.0.0.1:"), std::string::npos) << b->String();
    b->Close().IgnoreError();
    relay.Stop();
  });
}

TEST(RegionClientTest, UpgradeRefused) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Relay relay(io);
    co_await relay.Start();
    relay.override_upgrade = [](std::unique_ptr<util::Conn>& conn) -> asio::awaitable<bool> {
      const std::string res = "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\nConnection: close\r\n\r\nblocked";
      co_await asio::async_write(*conn, asio::buffer(res), asio::as_tuple(asio::use_awaitable));
      conn->Close().IgnoreError();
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
    auto no_proxy = [](std::string_view) -> util::Result<std::optional<lxhttpproxy::ProxyURL>> { return std::optional<lxhttpproxy::ProxyURL>(); };
    const auto k = key::NewNode();
    Client c(io.get_executor(), k, util::Logf(), [region] { return region; });
    c.ProxyFromEnvironment = no_proxy;
    c.Dialer = [](const util::Context& ctx, const std::string&,
                  const std::string&) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      co_await ctx.Wait();
      co_return ctx.Err();
    };
    std::optional<util::Error> sent;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await c.Send(k.Public(), {}); }, asio::detached);
    co_await brimtest::Sleep(50ms);
    EXPECT_TRUE(c.State().Connecting);
    EXPECT_FALSE(c.Close());
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return sent.has_value(); }));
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
    ProxyDial direct;
    direct.find = [](std::string_view) -> util::Result<std::optional<lxhttpproxy::ProxyURL>> { return std::optional<lxhttpproxy::ProxyURL>(); };
    std::vector<std::string> dialled;
    DialFunc record = [&](const util::Context&, const std::string& network,
                          const std::string& address) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      dialled.push_back(network + " " + address);
      co_return util::Error::New("refused");
    };
    auto stun = Node("1a", "relay.example", 0);
    stun.STUNOnly = true;
    auto only_stun = Region({stun});
    auto r = co_await DialRegion(ctx, only_stun, record, false, false, &direct);
    EXPECT_EQ(r.error().Message(), "no non-STUNOnly nodes for region 1 (test)");
    auto empty = Region({});
    r = co_await DialRegion(ctx, empty, record, false, false, &direct);
    EXPECT_EQ(r.error().Message(), "no nodes for region 1 (test)");

    auto none = Node("1a", "relay.example", 0);
    none.IPv4 = none.IPv6 = "none";
    auto n = co_await DialNode(ctx, none, record, false, false, &direct);
    EXPECT_EQ(n.error().Message(), "both IPv4 and IPv6 are explicitly disabled for node");

    auto v6 = Node("1b", "2001:db8::1", 8443);
    v6.IPv4 = v6.IPv6 = "";
    n = co_await DialNode(ctx, v6, record, false, false, &direct);
    auto v4 = Node("1c", "relay.example", 0);
    v4.IPv4 = "192.0.2.7";
    v4.IPv6 = "";
    auto two = Region({stun, v4});
    r = co_await DialRegion(ctx, two, record, false, false, &direct);
    EXPECT_EQ(r.error().Message(), "refused");
    EXPECT_EQ(dialled, (std::vector<std::string>{"tcp6 [2001:db8::1]:8443", "tcp4 192.0.2.7:443",
                                                 "tcp6 relay.example:443"}));
  });
}

// The relay over TLS with a pinned certificate and the meta certificate:
// TLS 1.3 skips the 101 and the greeting, TLS 1.2 never does.
TEST(RegionClientTest, FastStartOnlyOverTLS13) {
  for (const bool tls12 : {false, true}) {
    RunLoop([tls12](asio::io_context& io) -> asio::awaitable<void> {
      const tlsdial::TestCert cert = tlsdial::MakeTestCert();
      Relay relay(io);
      relay.tls = *tlsdial::ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
      if (tls12) relay.tls->SetMaxVersion(TLS1_2_VERSION);
      co_await relay.Start();
      EXPECT_FALSE(relay.tls->AddChainCert(*controlserver::relay::MetaCertPEM(relay.server->PublicKey())));
      auto region = relay.RegionOf();
      region.Nodes[0].CertName = "sha256-raw:" + cert.sha256_hex;
      const auto ka = key::NewNode(), kb = key::NewNode();
      Client a(io.get_executor(), ka, util::Logf(), [region] { return region; });
      Client b(io.get_executor(), kb, util::Logf(), [region] { return region; });
      a.PlainHTTP = b.PlainHTTP = false;
      auto m = co_await b.RecvDetail();
      CO_ASSERT_TRUE(As<zeze::ServerInfoMessage>(m)) << (m ? "other message" : m.error().Message());
      EXPECT_EQ(b.FastStart(), !tls12);
      EXPECT_EQ(b.ServerPublicKey(), relay.server->PublicKey());
      const std::vector<uint8_t> hello{'t', 'l', 's'};
      EXPECT_FALSE(co_await a.Send(kb.Public(), hello));
      EXPECT_EQ(a.FastStart(), !tls12);
      m = co_await b.RecvDetail();
      CO_ASSERT_TRUE(As<zeze::ReceivedPacket>(m)) << (m ? "other message" : m.error().Message());
      EXPECT_EQ(As<zeze::ReceivedPacket>(m)->Source, ka.Public());
      EXPECT_NE(b.String().find("url=https://127.0.0.1:"), std::string::npos) << b.String();

      // A certificate other than the pinned one is refused.
      region.Nodes[0].CertName = "sha256-raw:" + std::string(64, '0');
      Client c(io.get_executor(), key::NewNode(), util::Logf(), [region] { return region; });
      c.PlainHTTP = false;
      auto err = co_await c.Send(ka.Public(), hello);
      EXPECT_NE(err.Message().find("cert hash does not match expected cert hash"), std::string::npos)
          << err.Message();
      a.Close().IgnoreError();
      b.Close().IgnoreError();
      relay.Stop();
    });
  }
}

TEST(RegionClientTest, ThroughTheProxyOfTheEnvironment) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Relay relay(io);
    co_await relay.Start();
    auto started = co_await lxhttpproxy::TestConnectProxy::Start(io.get_executor(),
                                                                 util::Sprintf("127.0.0.1:%d", relay.port));
    CO_ASSERT_TRUE(started.ok());
    lxhttpproxy::TestConnectProxy& proxy = **started;

    // A host name, so that the loopback exception does not apply; only the
    // proxy knows where it is.
    auto region = Region({Node("1a", "relay.test", relay.port)});
    region.Nodes[0].IPv4 = "192.0.2.1";
    const std::map<std::string, std::string> env{
        {"https_proxy", util::Sprintf("http://jane:s3cret%%20pw@127.0.0.1:%d", proxy.port())}};
    std::vector<std::string> logged;
    util::Logf logf([&](std::string_view line) { logged.emplace_back(line); });
    const auto ka = key::NewNode();
    Client a(io.get_executor(), ka, logf, [region] { return region; });
    a.PlainHTTP = true;
    a.ProxyFromEnvironment = [&env](std::string_view url) {
      return lxhttpproxy::ProxyFromEnv(url, [&env](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      });
    };
    auto m = co_await a.RecvDetail();
    CO_ASSERT_TRUE(As<zeze::ServerInfoMessage>(m)) << (m ? "other message" : m.error().Message());
    const std::string target = util::Sprintf("relay.test:%d", relay.port);
    EXPECT_EQ(proxy.request, util::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n"
                                           "Proxy-Authorization: Basic amFuZTpzM2NyZXQgcHc=\r\n\r\n",
                                           target, target));  // "jane:s3cret pw"
    bool logged_connect = false;
    for (const auto& line : logged) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      EXPECT_EQ(line.find("amFuZT"), std::string::npos) << line;
      logged_connect |= line == util::Sprintf("zezehttp: CONNECT dial to %s: 200 Connection established", target);
    }
    EXPECT_TRUE(logged_connect);

    // A proxy that refuses the tunnel fails the connect with its status.
    proxy.refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    Client b(io.get_executor(), key::NewNode(), util::Logf(), [region] { return region; });
    b.PlainHTTP = true;
    b.ProxyFromEnvironment = a.ProxyFromEnvironment;
    auto err = co_await b.Send(ka.Public(), {});
    EXPECT_EQ(err.Message(),
              util::Sprintf("zezehttp.Client.Send connect to region 1 (test): invalid response status from HTTP proxy "
                            "http://127.0.0.1:%d on CONNECT to %s: 407 Proxy Authentication Required",
                            proxy.port(), target));

    // A host name that would change the request is never sent.
    auto bad = Region({Node("1a", "relay%0d%0ainjected.test", relay.port)});
    Client c(io.get_executor(), key::NewNode(), util::Logf(), [bad] { return bad; });
    c.PlainHTTP = true;
    c.ProxyFromEnvironment = a.ProxyFromEnvironment;
    err = co_await c.Send(ka.Public(), {});
    EXPECT_NE(err.Message().find("zezehttp: invalid ZEZE node hostname \"relay%0d%0ainjected.test\""),
              std::string::npos)
        << err.Message();

    // An "https" proxy is spoken to over TLS, checked against the extra roots.
    const tlsdial::TestCert cert = tlsdial::MakeTestCert();
    proxy.tls = *tlsdial::ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
    proxy.refusal.clear();
    const std::string https_proxy = util::Sprintf("https://127.0.0.1:%d", proxy.port());
    Client d(io.get_executor(), key::NewNode(), util::Logf(), [region] { return region; });
    d.PlainHTTP = true;
    d.TLSExtraRootsPEM = cert.cert_pem;
    d.ProxyFromEnvironment = [https_proxy](std::string_view url) {
      return lxhttpproxy::ProxyFromEnv(url, [https_proxy](const char* name) {
        return std::string(name) == "HTTPS_PROXY" ? https_proxy : std::string();
      });
    };
    m = co_await d.RecvDetail();
    EXPECT_TRUE(As<zeze::ServerInfoMessage>(m)) << (m ? "other message" : m.error().Message());
    EXPECT_EQ(proxy.request.rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << proxy.request;
    EXPECT_EQ(proxy.request.find("Proxy-Authorization"), std::string::npos) << proxy.request;
    d.Close().IgnoreError();
    a.Close().IgnoreError();
    proxy.Close();
    relay.Stop();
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
