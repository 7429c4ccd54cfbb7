// This node's own endpoints: what an update reports and when, the tracker
// that keeps vanished endpoints for a while, and updates requested while one
// runs.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/co_assert.h"
#include "testing/loop.h"
#include "wgengine/magicsock/testing/loopback.h"

namespace magicsock {
namespace {

using namespace std::chrono_literals;
using lantcfg::Endpoint;
using lantcfg::EndpointType;
using testing::LogLines;
using testing::TestOptions;
using brimtest::RunLoop;
using brimtest::Sleep;

using testing::AP;
Endpoint STUN(std::string_view s) { return {AP(s), EndpointType::STUN}; }

TEST(EndpointTrackerTest, KeepsVanishedEndpointsForAWhile) {
  endpointTracker t;
  const auto t0 = endpointTracker::Clock::now();
  std::vector<Endpoint> eps = {STUN("192.0.2.1:1"), STUN("192.0.2.1:2")};
  t.update(t0, eps);
  EXPECT_EQ(eps.size(), 2u);

  // The second STUN answer is gone from the next check, but still reported.
  eps = {STUN("192.0.2.1:1")};
  t.update(t0 + 10s, eps);
  EXPECT_EQ(eps, (std::vector<Endpoint>{STUN("192.0.2.1:1"), STUN("192.0.2.1:2")}));

  // 310 seconds after it was last seen it is dropped; the first one, seen
  // again meanwhile, stays.
  eps = {STUN("192.0.2.1:1")};
  t.update(t0 + 311s, eps);
  EXPECT_EQ(eps, std::vector<Endpoint>{STUN("192.0.2.1:1")});

  // An address keeps at most six endpoints.
  for (int port = 10; port < 20; port++) {
    eps = {STUN("192.0.2.9:" + std::to_string(port))};
    t.update(t0 + 400s + std::chrono::seconds(port), eps);
  }
  eps = {};
  t.update(t0 + 430s, eps);
  size_t ninth = 0;
  for (const auto& e : eps) ninth += e.Addr.addr() == AP("192.0.2.9:1").addr();
  EXPECT_EQ(ninth, endpointTracker::kMaxPerAddr);
}

// A socket with one peer whose endpoint updates ask `source` first.
struct EndpointsFixture {
  LogLines log;
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<Conn> conn;
  std::vector<std::vector<Endpoint>> reported;

  explicit EndpointsFixture(asio::io_context& io, EndpointSource source) {
    bus = eventbus::Bus::NewWithOptions(io.get_executor());
    auto o = TestOptions(bus, log);
    o.EndpointsFunc = [this](const std::vector<Endpoint>& eps) { reported.push_back(eps); };
    auto c = Conn::New(io.get_executor(), std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    conn = *c;
    conn->SetDebugLoggingEnabled(true);
    conn->AddEndpointSource(std::move(source));
    conn->SetPrivateKey(key::NewNode());
  }
  asio::awaitable<void> Close() {
    conn->Close().IgnoreError();
    co_await Sleep(5ms);
    co_await bus->Close();
  }
};

TEST(OwnEndpointsTest, ReportedOnceARelayMapOrSTUNResultExists) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    bool reversed = false;
    EndpointsFixture f(io, [&]() -> asio::awaitable<util::Result<std::vector<Endpoint>>> {
      std::vector<Endpoint> eps = {{AP("198.51.100.1:7"), EndpointType::Portmapped},
                                   {AP("198.51.100.2:7"), EndpointType::Portmapped}};
      if (reversed) std::swap(eps[0], eps[1]);
      co_return eps;
    });
    // Without STUN results and before any relay map nothing is reported.
    co_await Sleep(20ms);
    EXPECT_TRUE(f.reported.empty());
    EXPECT_EQ(f.log.Count("ignoring pre-ZEZE map, STUN-less endpoint update"), 1u);

    // With a relay map: the sources' endpoints, the configured ones, then
    // the local addresses with the socket's port.
    lantcfg::ZEZEMap m;
    m.Regions[900] = testing::LoopbackRegion(900, "x", 9);
    m.Regions[900]->NoMeasureNoHome = true;
    f.conn->SetZEZEMapWithoutReSTUN(m);
    f.conn->SetStaticEndpoints({AP("203.0.113.5:41641")});
    co_await Sleep(20ms);
    CO_ASSERT_TRUE(f.reported.size() == 1);
    const auto& eps = f.reported[0];
    CO_ASSERT_TRUE(eps.size() >= 3);
    EXPECT_EQ(eps[0], (Endpoint{AP("198.51.100.1:7"), EndpointType::Portmapped}));
    EXPECT_EQ(eps[2], (Endpoint{AP("203.0.113.5:41641"), EndpointType::ExplicitConf}));
    for (size_t i = 3; i < eps.size(); i++) {
      EXPECT_EQ(eps[i].Type, EndpointType::Local);
      EXPECT_EQ(eps[i].Addr.port(), f.conn->LocalPort());
    }
    EXPECT_EQ(f.conn->Paths(false).Addrs.size(), eps.size());

    // The same endpoints in another order are not a change.
    reversed = true;
    f.conn->ReSTUN("again");
    co_await Sleep(20ms);
    EXPECT_EQ(f.reported.size(), 1u);
    co_await f.Close();
  });
}

TEST(OwnEndpointsTest, RequestsDuringAnUpdateCollapseIntoOne) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    int runs = 0;
    EndpointsFixture f(io, [&]() -> asio::awaitable<util::Result<std::vector<Endpoint>>> {
      runs++;
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return std::vector<Endpoint>{STUN("192.0.2.1:1")};
    });
    co_await Sleep(10ms);  // the update started by the private key runs
    EXPECT_EQ(runs, 1);
    f.conn->ReSTUN("second");
    f.conn->ReSTUN("third");
    co_await Sleep(200ms);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(f.log.Count("starting endpoint update (third)"), 1u);
    EXPECT_EQ(f.log.Count("starting endpoint update (second)"), 0u);
    EXPECT_EQ(f.reported.size(), 1u);
    co_await f.Close();
  });
}

}  // namespace
}  // namespace magicsock
