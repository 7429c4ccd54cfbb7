// The network check inside the socket: STUN through the socket's own port,
// the public endpoints it finds in the endpoint list, the home region it
// picks, and the NetInfo the control server is told.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "testing/co_assert.h"
#include "testing/loop.h"
#include "wgengine/magicsock/testing/loopback.h"
#include "wgengine/magicsock/testing/stun.h"

namespace magicsock {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using brimtest::RunLoop;
using brimtest::Sleep;
using lantcfg::EndpointType;

using testing::AP;

uint16_t FreeUDPPort(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

TEST(NetInfoTest, STUNFindsPublicEndpointsHomeAndNetInfo) {
  struct Case {
    const char* name;
    netip::AddrPort mapped3, mapped5;
    const char* varies;
  };
  for (const auto& tc : std::vector<Case>{
           {"one mapping", AP("203.0.113.9:40000"), AP("203.0.113.9:40000"), "false"},
           {"mapping per destination", AP("203.0.113.9:40000"), AP("203.0.113.9:40001"), "true"},
       }) {
    SCOPED_TRACE(tc.name);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      testing::LogLines log;
      auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
      auto o = testing::TestOptions(bus, log);
      o.HealthTracker = health::Tracker::New(bus);
      o.HealthTracker.GotStreamedMapResponse();  // in touch with the control server
      o.Port = FreeUDPPort(io);
      std::vector<std::vector<lantcfg::Endpoint>> reported;
      o.EndpointsFunc = [&](const std::vector<lantcfg::Endpoint>& eps) { reported.push_back(eps); };
      auto c = Conn::New(io.get_executor(), std::move(o));
      CO_ASSERT_TRUE(c.ok());
      auto conn = *c;
      conn->SetPrivateKey(key::NewNode());
      std::vector<lantcfg::NetInfo> infos;
      EXPECT_TRUE(conn->SetNetInfoCallback(nullptr));
      CO_ASSERT_FALSE(conn->SetNetInfoCallback([&](const lantcfg::NetInfo& ni) { infos.push_back(ni); }));

      testing::LoopbackSTUN s3(io, tc.mapped3), s5(io, tc.mapped5);
      lantcfg::ZEZEMap m;
      for (auto [id, srv] : {std::pair{3, &s3}, std::pair{5, &s5}}) {
        m.Regions[id] = testing::LoopbackRegion(id, "r" + std::to_string(id), 9);
        m.Regions[id]->Nodes[0].STUNPort = srv->Port();
      }
      conn->SetZEZEMap(m);
      for (int i = 0; i < 200 && infos.empty(); i++) co_await Sleep(10ms);
      CO_ASSERT_TRUE(!infos.empty());

      // Asked from the socket's own port: that is the mapping peers use.
      EXPECT_EQ(s3.askedFrom, conn->LocalPort());
      EXPECT_EQ(s5.askedFrom, conn->LocalPort());
      const auto& ni = infos.back();
      EXPECT_TRUE(ni.WorkingUDP.EqualBool(true));
      EXPECT_EQ(ni.MappingVariesByDestIP.String(), tc.varies);
      EXPECT_TRUE(ni.ZEZELatency.contains("3-v4"));
      EXPECT_TRUE(ni.ZEZELatency.contains("5-v4"));
      EXPECT_NE(ni.PreferredZEZE, 0);
      EXPECT_EQ(conn->HomeZEZE(), ni.PreferredZEZE);

      CO_ASSERT_TRUE(!reported.empty());
      const auto& eps = reported.back();
      const auto has = [&](netip::AddrPort ap, EndpointType t) {
        return std::find(eps.begin(), eps.end(), lantcfg::Endpoint{ap, t}) != eps.end();
      };
      EXPECT_TRUE(has(tc.mapped3, EndpointType::STUN));
      // A NAT that varies its mapping may keep the local port for others.
      const netip::AddrPort localPort(tc.mapped3.addr(), conn->LocalPort());
      EXPECT_EQ(has(localPort, EndpointType::STUN4LocalPort), std::string(tc.varies) == "true");

      // A second check with the same outcome tells the control server nothing new.
      const size_t before = infos.size();
      conn->ReSTUN("test");
      co_await Sleep(300ms);
      EXPECT_EQ(infos.size(), before);
      conn->Close().IgnoreError();
      co_await Sleep(5ms);
      co_await bus->Close();
    });
  }
}

}  // namespace
}  // namespace magicsock
