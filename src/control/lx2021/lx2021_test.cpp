#include "control/lx2021/lx2021.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cmd/brimfolio-control/server.h"
#include "control/controlbase/conn.h"
#include "net/lxhttpproxy/testproxy.h"
#include "net/tlsdial/testcert.h"
#include "testing/control.h"
#include "testing/loop.h"
#include "util/eventbus/bus.h"
#include "util/hostnet.h"
#include "util/hostport.h"

namespace lx2021 {
namespace {

using namespace std::chrono_literals;

ClientOpts Opts(std::string url, key::MachinePrivate priv, key::MachinePublic server) {
  ClientOpts o;
  o.ServerURL = std::move(url);
  o.PrivKey = priv;
  o.ServerPubKey = server;
  o.Dialer = [](const util::Context& ctx, const std::string& a) { return util::DialTCP(ctx, a); };
  return o;
}

controlhttp::DialCandidate Candidate(double delay, double timeout) {
  controlhttp::DialCandidate c;
  c.ip = "192.0.2.1";
  c.dial_start_delay_sec = delay;
  c.dial_timeout_sec = timeout;
  return c;
}

TEST(NewClient, ChoosesPortsFromTheURL) {
  struct Case {
    const char* url;
    const char* http;
    const char* https;
  } cases[] = {
      {"http://10.1.2.3", "80", ""},
      {"http://localhost", "80", ""},
      {"http://control.example", "80", "443"},
      {"https://control.example", "80", "443"},
      {"https://control.example:8443", "", "8443"},
      {"http://control.example:8080", "8080", "443"},
      {"http://127.0.0.1:8080", "8080", ""},
      {"http://[::1]:8080", "8080", ""},
  };
  for (const auto& c : cases) {
    auto client = Client::New(Opts(c.url, key::NewMachine(), key::NewMachine().Public()));
    ASSERT_TRUE(client) << c.url << ": " << client.error().Message();
    EXPECT_EQ((*client)->http_port(), c.http) << c.url;
    EXPECT_EQ((*client)->https_port(), c.https) << c.url;
  }
}

TEST(NewClient, RefusesIncompleteOptions) {
  ClientOpts o;
  EXPECT_EQ(Client::New(o).error().Message(), "ServerURL is required");
  o.ServerURL = "ftp://x";
  EXPECT_EQ(Client::New(o).error().Message(), "PrivKey is required");
  o.PrivKey = key::NewMachine();
  EXPECT_EQ(Client::New(o).error().Message(), "ServerPubKey is required");
  o.ServerPubKey = key::NewMachine().Public();
  EXPECT_EQ(Client::New(o).error().Message(), "Dialer is required");
  o.Dialer = [](const util::Context& ctx, const std::string& a) { return util::DialTCP(ctx, a); };
  EXPECT_EQ(Client::New(o).error().Message(), "invalid ServerURL scheme, must be http or https");
}

TEST(DialTimeout, FollowsThePlan) {
  EXPECT_EQ(DialTimeout({}), 10s);
  EXPECT_EQ(DialTimeout({Candidate(2, 3)}), 10s);
  EXPECT_EQ(DialTimeout({Candidate(50, 30)}), 60s);
  EXPECT_EQ(DialTimeout({Candidate(0, 0)}), 10s);
  EXPECT_EQ(DialTimeout({Candidate(1, 1), Candidate(10, 20)}), 35s);
}

// A control server front door on a loopback port, and a client for it.
struct Loopback {
  asio::io_context io;
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
  key::MachinePrivate server_key = key::NewMachine();
  key::MachinePrivate client_key = key::NewMachine();
  std::unique_ptr<brimtest::LoopbackDoor> door;
  std::vector<key::MachinePublic> seen_machines;
  std::string port;

  explicit Loopback(controlserver::NoiseHandler handler = {}, std::string early_payload = {},
                    std::shared_ptr<tlsdial::ServerConfig> tls = {}) {
    controlserver::Options opts;
    opts.MachineKey = server_key;
    opts.EarlyPayload = std::move(early_payload);
    opts.TLS = std::move(tls);
    opts.NoiseHandler = handler ? handler : [this](std::shared_ptr<http2::ServerStream> s,
                                                    key::MachinePublic m) -> asio::awaitable<void> {
      seen_machines.push_back(m);
      auto body = co_await s->body().ReadAll(s->context(), 1 << 20);
      s->Reply(200, {{"content-type", "text/plain"}},
               s->method + " " + s->path + " lb=" + http2::HeaderValue(s->headers, "lx-lb") +
                   " ct=" + http2::HeaderValue(s->headers, "content-type") + " " + (body ? *body : "?"));
    };
    door = brimtest::LoopbackDoor::Open(io, ctx, std::move(opts));
    if (door) port = door->Port();
  }

  std::shared_ptr<Client> NewClient(std::string url = "", util::Logf logf = {}) {
    ClientOpts o = Opts(url.empty() ? "http://127.0.0.1:" + port : url, client_key, server_key.Public());
    o.Logf = std::move(logf);
    auto c = Client::New(o);
    EXPECT_TRUE(c);
    return *c;
  }

  void Run(std::function<asio::awaitable<void>()> body) { brimtest::RunLoop(io, std::move(body)); }
};

TEST(Client, RequestsShareOneChannelToTheControlServer) {
  Loopback lb;
  auto client = lb.NewClient();
  auto node = key::NewNode().Public();
  lb.Run([&]() -> asio::awaitable<void> {
    std::string big(10'000, 'z');
    std::vector<std::string> got(3);
    auto one = [&](int i, std::string body) -> asio::awaitable<void> {
      auto resp = co_await client->Post(lb.ctx, "/machine/" + std::to_string(i), body, node);
      EXPECT_TRUE(resp) << resp.error().Message();
      if (!resp) co_return;
      auto all = co_await (*resp)->body().ReadAll(lb.ctx, kMaxBodySize);
      got[i] = all ? *all : all.error().Message();
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (one(0, "{}") && one(1, big) && one(2, "[1]"));
    const std::string tail = " lb=" + node.String() + " ct=application/json ";
    EXPECT_EQ(got[0], "POST /machine/0" + tail + "{}");
    EXPECT_EQ(got[1], "POST /machine/1" + tail + big);
    EXPECT_EQ(got[2], "POST /machine/2" + tail + "[1]");
  });
  ASSERT_EQ(lb.seen_machines.size(), 3u);
  for (const auto& m : lb.seen_machines) EXPECT_EQ(m, lb.client_key.Public());
  lb.ctx.Cancel();
}

TEST(Client, ReachesTheServerOverHTTPSAndOnlyWarnsAboutItsCertificate) {
  const tlsdial::TestCert cert = tlsdial::MakeTestCert();
  auto tls = tlsdial::ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(tls) << tls.error().Message();
  Loopback lb({}, {}, *tls);
  std::vector<std::string> logs;
  auto client = lb.NewClient("https://127.0.0.1:" + lb.port, util::Logf([&](std::string_view l) { logs.emplace_back(l); }));
  auto node = key::NewNode().Public();
  std::string got;
  lb.Run([&]() -> asio::awaitable<void> {
    auto resp = co_await client->Post(lb.ctx, "/machine/tls", "{}", node);
    if (!resp) {
      got = resp.error().Message();
      co_return;
    }
    auto all = co_await (*resp)->body().ReadAll(lb.ctx, kMaxBodySize);
    got = all ? *all : all.error().Message();
  });
  EXPECT_EQ(got, "POST /machine/tls lb=" + node.String() + " ct=application/json {}");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind("warning: TLS cert verificication for \"127.0.0.1\" failed: x509: ", 0), 0u) << logs.back();
  lb.ctx.Cancel();
}

TEST(Dialer, DialPlanAddressesWinAndTunnelsAreRefused) {
  Loopback lb;
  std::vector<std::string> logs;
  controlhttp::Dialer d;
  d.Hostname = "control.invalid";  // only the plan's addresses can reach the server
  d.MachineKey = lb.client_key;
  d.ControlKey = lb.server_key.Public();
  d.HTTPPort = lb.port;
  d.HTTPSPort = "none";
  d.Logf = util::Logf([&](std::string_view l) { logs.emplace_back(l); });
  controlhttp::DialCandidate tunnel = Candidate(0, 5);
  tunnel.ace_host = "ace.invalid";
  controlhttp::DialCandidate direct = Candidate(0.05, 5);
  direct.ip = "127.0.0.1";
  d.DialPlan = {tunnel, direct};
  bool connected = false;
  lb.Run([&]() -> asio::awaitable<void> {
    auto conn = co_await d.Dial(lb.ctx);
    connected = conn.ok();
    if (conn) (*conn)->Close().IgnoreError();
  });
  EXPECT_TRUE(connected);
  auto logged = [&](std::string_view text) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("dialing \"control.invalid\" via ACE ace.invalid (192.0.2.1)"));
  EXPECT_TRUE(logged("[v1] controlhttp: succeeded dialing \"control.invalid\" @ 127.0.0.1 from dial plan"));
  lb.ctx.Cancel();
}

TEST(Dialer, TunnelsThroughTheProxyAndNamesARefusal) {
  Loopback lb;
  std::vector<std::string> logs;
  std::shared_ptr<lxhttpproxy::TestConnectProxy> proxy;
  controlhttp::Dialer d;
  d.Hostname = "control.test";  // only the proxy knows where it is
  d.MachineKey = lb.client_key;
  d.ControlKey = lb.server_key.Public();
  d.HTTPPort = lb.port;
  d.HTTPSPort = "none";
  d.Logf = util::Logf([&](std::string_view l) { logs.emplace_back(l); });
  d.ProxyFor = [&proxy](std::string_view url) -> util::Result<std::optional<lxhttpproxy::ProxyURL>> {
    return lxhttpproxy::ProxyFromEnv(url, [&proxy](const char* name) {
      return std::string(name) == "HTTP_PROXY" ? util::Sprintf("http://jane:s3cret@127.0.0.1:%d", proxy->port())
                                               : std::string();
    });
  };
  const std::string target = "control.test:" + lb.port;
  util::Error refused, unusable;
  bool tunnelled = false, direct = false;
  lb.Run([&]() -> asio::awaitable<void> {
    proxy = *co_await lxhttpproxy::TestConnectProxy::Start(lb.io.get_executor(), "127.0.0.1:" + lb.port);
    auto conn = co_await d.Dial(lb.ctx);
    tunnelled = conn.ok();
    if (conn) (*conn)->Close().IgnoreError();

    proxy->refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    conn = co_await d.Dial(lb.ctx);
    refused = conn ? util::Error() : conn.error();

    // Settings that cannot be used leave the dial direct.
    d.Hostname = "127.0.0.1";
    d.ProxyFor = [](std::string_view) -> util::Result<std::optional<lxhttpproxy::ProxyURL>> {
      return util::Error::New("invalid proxy address in HTTP_PROXY");
    };
    conn = co_await d.Dial(lb.ctx);
    direct = conn.ok();
    if (conn) (*conn)->Close().IgnoreError();
    proxy->Close();
  });
  EXPECT_TRUE(tunnelled);
  EXPECT_TRUE(direct);
  EXPECT_EQ(proxy->requests, 2);
  EXPECT_EQ(proxy->request.rfind("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                     "\r\nProxy-Authorization: Basic amFuZTpzM2NyZXQ=\r\n\r\n", 0),
            0u)
      << proxy->request;
  EXPECT_EQ(refused.Message(), util::Sprintf("invalid response status from HTTP proxy http://127.0.0.1:%d on CONNECT "
                                             "to %s: 403 Forbidden", proxy->port(), target));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "controlhttp: CONNECT dial to " + target + ": 403 Forbidden"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "controlhttp: proxy settings: invalid proxy address in HTTP_PROXY; dialing directly"),
            logs.end());
  for (const auto& l : logs) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  lb.ctx.Cancel();
}

TEST(Client, ANonUpgradingServerIsReported) {
  asio::io_context io;
  auto ctx = util::Context::Background(io.get_executor());
  std::unique_ptr<util::Listener> listener;
  util::Error got;
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    listener = std::move(*co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0"));
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto c = co_await listener->Accept();
      std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        request.append(buf, n);
      }
      co_await asio::async_write(**c, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
      // Hold the connection until the client has read the answer and gone.
      co_await (*c)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    }, asio::detached);
    controlhttp::Dialer d;
    d.Hostname = "127.0.0.1";
    d.MachineKey = key::NewMachine();
    d.ControlKey = key::NewMachine().Public();
    d.HTTPPort = util::SplitHostPort(listener->Addr())->port;
    d.HTTPSPort = "none";
    auto r = co_await d.Dial(ctx);
    got = r ? util::Error() : r.error();
  }, 10s);
  EXPECT_EQ(got.Message(), "unexpected HTTP response: 200 OK");
}

TEST(Dialer, ReportsBothAttemptsAndForcedTLS) {
  asio::io_context io;
  auto ctx = util::Context::Background(io.get_executor());
  // Two ports nothing listens on: bind and close listeners to find them.
  std::string dead1, dead2;
  std::vector<std::string> logs;
  util::Error plain, forced;
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    for (std::string* p : {&dead1, &dead2}) {
      auto l = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
      *p = util::SplitHostPort((*l)->Addr())->port;
      (*l)->Close().IgnoreError();
    }
    controlhttp::Dialer d;
    d.Hostname = "127.0.0.1";
    d.MachineKey = key::NewMachine();
    d.ControlKey = key::NewMachine().Public();
    d.HTTPPort = dead1;
    d.HTTPSPort = dead2;
    d.Logf = util::Logf([&](std::string_view l) { logs.emplace_back(l); });
    auto r = co_await d.Dial(ctx);
    plain = r.error();
    // A tracker that saw a dial a moment ago.
    auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
    d.HealthTracker = health::Tracker::New(bus);
    d.HealthTracker.LastNoiseDialWasRecent();
    auto r2 = co_await d.Dial(ctx);
    d.HealthTracker.Close();
    co_await bus->Close();
    forced = r2.error();
  }, 10s);
  EXPECT_EQ(plain.Message(), "all connection attempts failed (HTTP: dial tcp 127.0.0.1:" + dead1 +
                                 ": connect: connection refused, HTTPS: dial tcp 127.0.0.1:" + dead2 +
                                 ": connect: connection refused)");
  EXPECT_EQ(forced.Message(), "all connection attempts failed (HTTP: TLS forced: no port 80 dialed, HTTPS: dial tcp "
                              "127.0.0.1:" + dead2 + ": connect: connection refused)");
  EXPECT_EQ(logs, std::vector<std::string>{"controlhttp: forcing port 443 dial due to recent noise dial"});
}

TEST(Client, ReadsTheEarlyPayloadAndKeepsTheStreamIntact) {
  auto challenge = key::ChallengePublic::Parse("chalpub:" + std::string(64, 'a'));
  ASSERT_TRUE(challenge);
  Loopback lb([](std::shared_ptr<http2::ServerStream> s, key::MachinePublic) -> asio::awaitable<void> {
    s->Reply(200, {}, "hello");
    co_return;
  }, "{\"nodeKeyChallenge\":\"" + challenge->String() + "\"}");
  auto client = lb.NewClient();
  std::string result;
  lb.Run([&]() -> asio::awaitable<void> {
    http2::Request req;
    auto resp = co_await client->Do(lb.ctx, std::move(req));
    if (!resp) {
      result = resp.error().Message();
      co_return;
    }
    auto all = co_await (*resp)->body().ReadAll(lb.ctx, kMaxBodySize);
    result = all ? *all : all.error().Message();
  });
  EXPECT_EQ(result, "hello");
  ASSERT_TRUE(client->EarlyChallenge());
  EXPECT_EQ(*client->EarlyChallenge(), *challenge);
  lb.ctx.Cancel();
}

}  // namespace
}  // namespace lx2021
