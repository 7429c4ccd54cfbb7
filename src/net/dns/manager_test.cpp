/*
 * Tests for the DNS manager. CompileConfig is checked by splitting each Config into the built-in
 * resolver's part and the OS part, then matching substrings of their String() forms. Manager is
 * built over a no-op OS configurator and a host dialer, then driven through Set, Query and
 * HandleTCPConn. ManagerTest::Make must run before a test touches m_. TearDown closes the manager,
 * the test upstream and the dialer, then drains the io_context so detached coroutines finish
 * before the members are destroyed.
 */
#include "net/dns/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/testupstream.h"
#include "net/lxdial/dialer.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "util/byteorder.h"
#include "util/hostnet.h"

namespace dns {
namespace {

namespace asio = boost::asio;
namespace dm = dnsmessage;
using resolver::testing::Bytes;
using resolver::testing::MakeQuery;
using util::netip::Addr;

// Builds a resolver entry with only its address set, for the configs below.
dnstype::Resolver R(std::string addr) {
  dnstype::Resolver r;
  r.Addr = std::move(addr);
  return r;
}

TEST(CompileConfig, SplitsForResolverAndOS) {
  auto os = NewNoopConfigurator({});
  // Each expected field is matched as a substring: routes and domains against the resolver
  // config's String(), nameservers against the OS config's.
  struct Case {
    const char* what;
    Config in;
    std::string routes;   // the resolver's routes
    std::string domains;  // its local domains
    std::string nameservers;
  };
  // mesh_only routes the mesh suffix with no resolvers and holds one host under it; each other
  // config copies it or plain_defaults and changes one thing.
  Config mesh_only;
  mesh_only.Routes["mesh.test."] = {};
  mesh_only.Hosts["a.mesh.test."] = {*Addr::Parse("100.64.0.1")};
  Config plain_defaults = mesh_only;
  plain_defaults.DefaultResolvers = {R("10.0.0.53"), R("192.0.2.1")};
  Config unrouted = plain_defaults;
  unrouted.MeshDNSHostsUnrouted = true;
  Config host_outside = plain_defaults;
  host_outside.Hosts["extra.example."] = {*Addr::Parse("10.0.0.1")};
  Config doh_default = mesh_only;
  doh_default.DefaultResolvers = {R("https://doh.example/dns-query")};
  Config with_routes = plain_defaults;
  with_routes.Routes["corp.example."] = {R("10.1.0.53")};
  Config routes_only = mesh_only;
  routes_only.Routes["corp.example."] = {R("10.1.0.53")};
  // Plain defaults with nothing else to forward go to the OS as its nameservers. When the resolver
  // must forward (unrouted mesh names, a host outside every route, a DoH default, or extra
  // routes), the defaults become the "." route and the OS gets the single address 100.100.100.100.
  const Case cases[] = {
      {"nothing to forward", mesh_only, "{}", "[mesh.test.]", "[]"},
      {"plain defaults go to the OS", plain_defaults, "{}", "[mesh.test.]", "[10.0.0.53 192.0.2.1]"},
      {"unrouted mesh names", unrouted, "{.:[10.0.0.53 192.0.2.1]}", "[mesh.test.]", "[100.100.100.100]"},
      {"a host outside every route", host_outside, "{.:[10.0.0.53 192.0.2.1]}", "[mesh.test.]",
       "[100.100.100.100]"},
      {"DNS over HTTPS default", doh_default, "{.:[https://doh.example/dns-query]}", "[mesh.test.]",
       "[100.100.100.100]"},
      {"routes and defaults", with_routes, "{.:[10.0.0.53 192.0.2.1] corp.example.:[10.1.0.53]}", "[mesh.test.]",
       "[100.100.100.100]"},
      {"routes without defaults", routes_only, "{corp.example.:[10.1.0.53]}", "[mesh.test.]", "[100.100.100.100]"},
  };
  for (const auto& c : cases) {
    CompiledConfig got = CompileConfig(c.in, *os);
    const std::string s = got.Resolver.String();
    // The trailing space stops an expected routes string from matching only the start of a longer
    // map.
    EXPECT_NE(s.find("Routes:" + c.routes + " "), std::string::npos) << c.what << ": " << s;
    EXPECT_NE(s.find("LocalDomains:" + c.domains), std::string::npos) << c.what << ": " << s;
    EXPECT_NE(got.OS.String().find("Nameservers:" + c.nameservers), std::string::npos) << c.what << ": "
                                                                                       << got.OS.String();
    // Hosts reach the resolver unchanged in every case.
    EXPECT_EQ(got.Resolver.Hosts, c.in.Hosts) << c.what;
  }
}

// io_ is declared first, so the dialer, upstream and manager are destroyed before the io_context
// they run on.
class ManagerTest : public ::testing::Test {
 protected:
  void Make(std::vector<std::string>* log = nullptr) {
    dialer_ = lxdial::Dialer::Create(io_.get_executor(), {});
    ManagerOptions o;
    // With a log vector, every line the manager logs is appended to it, so tests can look for
    // prefixes.
    if (log) o.Logf = util::Logf([log](std::string_view l) { log->emplace_back(l); });
    o.OS = NewNoopConfigurator({});
    // Upstream connections go through the dialer's SystemDial, by way of HostDial.
    o.Dial = resolver::HostDial(dialer_);
    m_ = Manager::NewManager(io_.get_executor(), std::move(o));
  }
  void TearDown() override {
    if (m_) m_->Close();
    if (up_) up_->Close();
    if (dialer_) dialer_->Close().IgnoreError();
    // Runs for up to 5 s so that queries ended by Close can return before the fixture is torn
    // down.
    brimtest::RunUntilIdle(io_, std::chrono::seconds(5));
  }
  asio::io_context io_;
  std::shared_ptr<lxdial::Dialer> dialer_;
  std::shared_ptr<resolver::testing::Upstream> up_;
  std::shared_ptr<Manager> m_;
};

TEST_F(ManagerTest, SetLogsAndFeedsTheResolver) {
  std::vector<std::string> log;
  Make(&log);
  Config cfg;
  cfg.Routes["mesh.test."] = {};
  cfg.Hosts["a.mesh.test."] = {*Addr::Parse("100.64.0.1")};
  // Set returns a util::Error that tests false on success.
  ASSERT_FALSE(m_->Set(cfg));
  auto has = [&](std::string_view prefix) {
    for (const auto& l : log)
      if (l.starts_with(prefix)) return true;
    return false;
  };
  // The configurator's Name(), the input config and the resolver and OS configs are each logged
  // once Set runs.
  EXPECT_TRUE(has("dns: using dns::NoopConfigurator"));
  EXPECT_TRUE(has("dns: Set: {AcceptDNS:false"));
  EXPECT_TRUE(has("dns: Resolvercfg: {"));
  EXPECT_TRUE(has("dns: OScfg: {"));
  brimtest::RunLoop(io_, [&]() -> asio::awaitable<void> {
    // a.mesh.test. is in Hosts, so the built-in resolver answers it with one A record without
    // forwarding.
    auto got = co_await m_->Query(MakeQuery("a.mesh.test.", dm::TypeA), "udp", {});
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(dm::Parse(*got)->Answers.size(), 1u);
  });
}

TEST_F(ManagerTest, QueueFullBeyond256RunningQueriesAndClosedAfterClose) {
  Make();
  // An upstream that never answers keeps forwarded queries running.
  up_ = resolver::testing::Upstream::Start(io_, [](const Bytes&, bool) { return std::vector<Bytes>{}; });
  Config cfg;
  // The stalled upstream is the only default resolver, so every non-local query is forwarded to it
  // and stays pending.
  cfg.DefaultResolvers = {R(up_->Addr().String())};
  cfg.MeshDNSHostsUnrouted = true;  // the defaults go through the built-in resolver
  ASSERT_FALSE(m_->Set(cfg));
  int finished = 0;
  // 256 detached queries are started; finished rises only when a Query call returns.
  for (int i = 0; i < 256; i++) {
    std::function<asio::awaitable<void>()> q = [&]() -> asio::awaitable<void> {
      auto got = co_await m_->Query(MakeQuery("slow.example.", dm::TypeA), "tcp", {});
      finished++;
    };
    asio::co_spawn(io_, q, asio::detached);
  }
  // Waits until the upstream has seen all 256 over UDP, so every query is in flight before the
  // count is read.
  ASSERT_TRUE(brimtest::RunUntil(io_, [&] { return up_->udp_queries == 256; }));
  EXPECT_EQ(m_->ActiveQueries(), 256);
  brimtest::RunLoop(io_, [&]() -> asio::awaitable<void> {
    // The 257th query fails at once with ErrQueueFull rather than waiting for a slot.
    auto got = co_await m_->Query(MakeQuery("one.more.example.", dm::TypeA), "udp", {});
    CO_ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrQueueFull()));
  });
  // Close cancels the running queries; all 256 return and the active count falls to zero.
  m_->Close();
  ASSERT_TRUE(brimtest::RunUntil(io_, [&] { return finished == 256; }));
  EXPECT_EQ(m_->ActiveQueries(), 0);
  brimtest::RunLoop(io_, [&]() -> asio::awaitable<void> {
    // After Close, new queries fail with ErrClosed.
    auto got = co_await m_->Query(MakeQuery("a.example.", dm::TypeA), "udp", {});
    CO_ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(util::ErrClosed()));
  });
}

TEST_F(ManagerTest, TCPConnectionsCarryFramedQueriesAndCloseOnOversizedOnes) {
  std::vector<std::string> log;
  Make(&log);
  Config cfg;
  cfg.Routes["mesh.test."] = {};
  cfg.Hosts["a.mesh.test."] = {*Addr::Parse("100.64.0.1")};
  cfg.Hosts["b.mesh.test."] = {*Addr::Parse("100.64.0.2")};
  ASSERT_FALSE(m_->Set(cfg));
  brimtest::RunLoop(io_, [&]() -> asio::awaitable<void> {
    // Port 0 lets the system pick a free port; listener->Addr() reports the one chosen.
    auto ln = co_await util::ListenTCP(io_.get_executor(), "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    std::shared_ptr<util::Listener> listener = std::move(*ln);
    // Accepts until the listener is closed and hands each connection to the manager; a failed
    // Accept ends the loop.
    std::function<asio::awaitable<void>()> serve = [this, listener]() -> asio::awaitable<void> {
      for (;;) {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        m_->HandleTCPConn(std::move(*c), {});
      }
    };
    asio::co_spawn(io_, serve, asio::detached);
    auto ctx = util::Context::Background(io_.get_executor());

    // Two queries written back to back are both answered.
    auto dialed = co_await util::DialTCP(ctx, listener->Addr());
    CO_ASSERT_TRUE(dialed);
    std::unique_ptr<util::Conn> conn = std::move(*dialed);
    Bytes out;
    // Each query is framed with a two-byte big-endian length, as DNS over TCP requires; both
    // frames go out in one write.
    for (const char* name : {"a.mesh.test.", "b.mesh.test."}) {
      Bytes q = MakeQuery(name, dm::TypeA);
      out.push_back(static_cast<uint8_t>(q.size() >> 8));
      out.push_back(static_cast<uint8_t>(q.size()));
      out.insert(out.end(), q.begin(), q.end());
    }
    co_await asio::async_write(*conn, asio::buffer(out), util::kAwaitTuple);
    std::set<std::string> names;
    // Answers may come back in either order, so the answered names are gathered in a set.
    for (int i = 0; i < 2; i++) {
      uint8_t len[2];
      auto [e1, n1] = co_await asio::async_read(*conn, asio::buffer(len), util::kAwaitTuple);
      CO_ASSERT_FALSE(e1) << e1.message();
      // Reads the two-byte length prefix, then exactly that many bytes of answer.
      Bytes answer(util::GetBE16(len));
      auto [e2, n2] = co_await asio::async_read(*conn, asio::buffer(answer), util::kAwaitTuple);
      CO_ASSERT_FALSE(e2);
      auto m = dm::Parse(answer);
      CO_ASSERT_TRUE(m);
      CO_ASSERT_EQ(m->Answers.size(), 1u);
      names.insert(m->Answers[0].Name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.mesh.test.", "b.mesh.test."}));
    conn->Close().IgnoreError();

    // A length over 4096 ends the connection.
    dialed = co_await util::DialTCP(ctx, listener->Addr());
    CO_ASSERT_TRUE(dialed);
    conn = std::move(*dialed);
    // A frame header claiming 4097 bytes, one over the limit, followed by zeros.
    Bytes big(2 + 4097, 0);
    util::PutBE16(big.data(), 4097);
    co_await asio::async_write(*conn, asio::buffer(big), util::kAwaitTuple);
    uint8_t b;
    // The manager drops the connection after seeing the header, so this one-byte read ends in an
    // error instead of data.
    auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(&b, 1), util::kAwaitTuple);
    EXPECT_TRUE(ec) << "the connection stays open";
    conn->Close().IgnoreError();
    listener->Close().IgnoreError();
  });
  bool logged = false;
  // The refusal is logged with both the claimed size and the limit.
  for (const auto& l : log) logged = logged || l == "dns: tcp request too large (4097 > 4096)";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace dns
