// The port mapper against a NAT-PMP/PCP gateway of the test's own on
// loopback (UPnP stays off: its discovery would go to the LAN).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/portmapper/portmapper.h"
#include "net/portmapper/pxp.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "util/metrics.h"

namespace portmapper {
namespace {

namespace netip = util::netip;
using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;
using brimtest::Sleep;
using brimtest::WaitUntil;

// Answers NAT-PMP and PCP like a home router whose public address is
// 203.0.113.5, and remembers every request.
class FakeGateway {
 public:
  // Each switch gates one protocol in serve: with it off, those requests are still recorded but
  // never answered.
  bool pmp = true, pcp = false;
  // Lifetime put into mapping replies to requests that asked for a nonzero one; PCP replies get
  // only its low 16 bits, written over the request's copied lifetime bytes.
  uint32_t lifetime = 7200;
  // Every datagram received, in arrival order, whether answered or not.
  std::vector<std::vector<uint8_t>> requests;

  // Port 0 lets the OS pick a free loopback port; the serving coroutine only starts running once
  // the io_context runs.
  explicit FakeGateway(asio::io_context& io) : sock_(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeGateway() {
    boost::system::error_code ec;
    // Closing makes the pending receive complete with an error, which ends serve.
    sock_.close(ec);
  }
  uint16_t port() const { return sock_.local_endpoint().port(); }
  // Requests of one kind: (version, opcode, lifetime 0 = release).
  size_t count(uint8_t version, uint8_t op, bool release) const {
    size_t n = 0;
    for (const auto& r : requests) {
      if (r.size() < 2 || r[0] != version || r[1] != op) continue;
      // The lifetime field sits at bytes 8–11 in a NAT-PMP map request and at bytes 4–7 in any PCP
      // request.
      const size_t at = version == 0 ? 8 : 4;
      const bool rel = r.size() >= at + 4 && r[at] == 0 && r[at + 1] == 0 && r[at + 2] == 0 && r[at + 3] == 0;
      // Opcode 0 requests are counted whatever `release` is: a 2-byte NAT-PMP public-address
      // request has no lifetime, so it never reads as a release.
      if (op == 0 || rel == release) n++;
    }
    return n;
  }

 private:
  asio::awaitable<void> serve() {
    std::vector<uint8_t> buf(1500);
    for (;;) {
      udp::endpoint from;
      // as_tuple hands errors back as values instead of throwing.
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::vector<uint8_t> req(buf.begin(), buf.begin() + n);
      requests.push_back(req);
      std::vector<uint8_t> resp;
      // Reply: version 0, opcode 128, result 0, epoch 42 in bytes 4–7 and the public address in
      // bytes 8–11, the layout ParsePMPResponse reads.
      if (req.size() == 2 && req[0] == 0 && req[1] == 0 && pmp) {
        resp = {0, 128, 0, 0, 0, 0, 0, 42, 203, 0, 113, 5};
      } else if (req.size() == 12 && req[0] == 0 && req[1] == 1 && pmp) {
        // Opcode 129 echoes the request's internal port and always grants external port 0x1388 =
        // 5000; bytes 12–15 receive the lifetime.
        resp = {0, 129, 0, 0, 0, 0, 0, 42, req[4], req[5], 0x13, 0x88, 0, 0, 0, 0};
        // Any nonzero requested lifetime is answered with the configured one; a request for 0 (a
        // release) gets 0 back.
        const uint32_t l = (req[8] | req[9] | req[10] | req[11]) ? lifetime : 0;
        for (int i = 0; i < 4; i++) resp[12 + i] = static_cast<uint8_t>(l >> (24 - 8 * i));
      } else if (req.size() >= 24 && req[0] == 2 && pcp) {
        // The PCP reply is the request itself with the reply bit set, so the result byte stays 0
        // and the nonce comes back unchanged. Epoch bytes 8–11 overlap the request's client
        // address, whose first bytes are zero in IPv4-mapped form, so the epoch reads as 42.
        resp = req;
        resp[1] |= 0x80;
        resp[11] = 42;  // epoch
        if (req[1] == 1 && resp.size() == 60) {
          resp[7] = static_cast<uint8_t>(lifetime), resp[6] = static_cast<uint8_t>(lifetime >> 8);
          resp[42] = 0x13, resp[43] = 0x89;
          std::fill(resp.begin() + 44, resp.begin() + 54, 0);
          resp[54] = resp[55] = 0xff;
          resp[56] = 203, resp[57] = 0, resp[58] = 113, resp[59] = 5;
        }
      } else {
        continue;  // silence, as from a router that does not speak it
      }
      // The reply goes back to the sender; a send failure is ignored.
      co_await sock_.async_send_to(asio::buffer(resp), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  udp::socket sock_;
};

// Members are built in declaration order: gw uses the io reference, the subscriber needs events
// and watcher, and the client is created last, in the constructor, from bus and mon.
struct Fixture {
  asio::io_context& io;
  FakeGateway gw{io};
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::NewWithOptions(io.get_executor());
  std::shared_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  std::vector<Mapping> events;
  std::shared_ptr<eventbus::Client> watcher = bus->Client("watcher");
  std::shared_ptr<eventbus::SubscriberFunc<Mapping>> sub =
      watcher->SubscribeFunc<Mapping>([this](const Mapping& m) { events.push_back(m); });
  std::shared_ptr<Client> c;

  explicit Fixture(asio::io_context& io, netip::Addr gwAddr = *netip::Addr::Parse("127.0.0.1")) : io(io) {
    DebugKnobs knobs;
    knobs.DisableUPnPFunc = [] { return true; };
    c = *Client::New(io.get_executor(), bus, util::Logf(), mon.get(), knobs);
    // Gateway lookup always reports gwAddr as the gateway and loopback as this host's address.
    c->SetGatewayLookupFunc([gwAddr] { return netmon::GatewayAndSelf{gwAddr, *netip::Addr::Parse("127.0.0.1")}; });
    // The fake's ephemeral port is handed to the client so that its NAT-PMP and PCP requests reach
    // the fake.
    c->SetTestPorts(gw.port(), 1);
    // 41641 is 0xa2a9, the internal port that the release bytes in PMPMappingLifecycle check.
    c->SetLocalPort(41641);
  }
  ~Fixture() {
    // The client is closed first, while the gateway still exists, since Close may send a release.
    c->Close();
    watcher->Close();
  }
};

TEST(PortMapper, ProbeFindsWhatTheGatewaySpeaks) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      bool pmp, pcp;
    };
    // Each case gets a new fixture and gateway on the same loop.
    for (const Case& tc : {Case{"NAT-PMP", true, false}, Case{"PCP", false, true}, Case{"both", true, true},
                           Case{"nothing answers", false, false}}) {
      Fixture f(io);
      f.gw.pmp = tc.pmp;
      f.gw.pcp = tc.pcp;
      auto r = co_await f.c->Probe(util::Context::Background(io.get_executor()));
      // The probe succeeds even when nothing answers; only the flags differ between cases.
      CO_ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(r->PMP, tc.pmp) << tc.name;
      EXPECT_EQ(r->PCP, tc.pcp) << tc.name;
      EXPECT_FALSE(r->UPnP) << tc.name;
      // Each probe sends exactly one NAT-PMP public-address request and one PCP announce, whatever
      // answers.
      EXPECT_EQ(f.gw.count(0, 0, false), 1u) << tc.name;
      EXPECT_EQ(f.gw.count(2, 0, false), 1u) << tc.name;
    }
  });
}

TEST(PortMapper, GatewayErrors) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture v6(io, *netip::Addr::Parse("fe80::1"));
    // A link-local IPv6 gateway is refused with the no-mapping error kind.
    auto r = co_await v6.c->createOrGetMapping(util::Context::Background(io.get_executor()));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(IsNoMappingError(r.error()));
    EXPECT_EQ(r.error().Message(), "no NAT mapping available: skipping portmap; no IPv6 support for portmapping");

    Fixture none(io);
    // A lookup with no gateway makes Probe fail with ErrGatewayRange before anything is sent.
    none.c->SetGatewayLookupFunc([] { return std::nullopt; });
    auto p = co_await none.c->Probe(util::Context::Background(io.get_executor()));
    CO_ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrGatewayRange()));
    EXPECT_TRUE(none.gw.requests.empty());
  });
}

// NAT-PMP: one creation at a time, the mapping handed out and published,
// renewed after half its lifetime while still handed out, and released when
// the local port changes.
TEST(PortMapper, PMPMappingLifecycle) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(io);
    // Half of a 2 s lifetime is 1 s, so the 1100 ms sleep below lands after renewal time and
    // before expiry.
    f.gw.lifetime = 2;
    EXPECT_FALSE(f.c->GetCachedMappingOrStartCreatingOne());
    // The second call starts no second creation: only one map request is counted below.
    EXPECT_FALSE(f.c->GetCachedMappingOrStartCreatingOne());  // the first creation still runs
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return f.c->HaveMapping() && !f.events.empty(); }));
    EXPECT_EQ(f.gw.count(0, 1, false), 1u);
    // 5000 is the fake's fixed NAT-PMP external port.
    EXPECT_EQ(f.c->GetCachedMappingOrStartCreatingOne(), netip::AddrPort::Parse("203.0.113.5:5000").value());
    EXPECT_EQ(f.events[0].Type, "pmp");
    EXPECT_EQ(f.events[0].External, netip::AddrPort::Parse("203.0.113.5:5000").value());

    co_await Sleep(1100ms);  // past RenewAfter, before GoodUntil
    // Past renewal time the cached mapping is still returned while a renewal starts; the renewal
    // sends a second map request and publishes a second event.
    EXPECT_TRUE(f.c->GetCachedMappingOrStartCreatingOne());
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return f.gw.count(0, 1, false) == 2; }));
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return f.events.size() == 2; }));

    // Changing the local port releases the old mapping: internal port 0xa2a9 = 41641, external
    // 0x1388 = 5000, lifetime 0.
    f.c->SetLocalPort(41642);
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return f.gw.count(0, 1, true) == 1; }));
    const auto& rel = f.gw.requests.back();
    EXPECT_EQ(rel, (std::vector<uint8_t>{0, 1, 0, 0, 0xa2, 0xa9, 0x13, 0x88, 0, 0, 0, 0}));
    EXPECT_FALSE(f.c->HaveMapping());
  });
}

// PCP when only PCP answered the probe; Close releases with the same nonce.
TEST(PortMapper, PCPMappingAndRelease) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(io);
    f.gw.pmp = false;
    f.gw.pcp = true;
    auto p = co_await f.c->Probe(util::Context::Background(io.get_executor()));
    // The probe result tells creation that only PCP answered, so no NAT-PMP map request is sent.
    CO_ASSERT_TRUE(p && p->PCP);
    auto m = co_await f.c->createOrGetMapping(util::Context::Background(io.get_executor()));
    CO_ASSERT_TRUE(m) << m.error().Message();
    // 5001 is the fake's fixed PCP external port.
    EXPECT_EQ(*m, netip::AddrPort::Parse("203.0.113.5:5001").value());
    EXPECT_EQ(f.gw.count(0, 1, false), 0u);
    f.c->Close();
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return f.gw.count(2, 1, true) == 1; }));
    // Relies on the release coming right after the map request.
    const auto& map = f.gw.requests[f.gw.requests.size() - 2];
    const auto& rel = f.gw.requests.back();
    // Bytes 24–35 hold the nonce in both MAP requests.
    EXPECT_TRUE(std::equal(map.begin() + 24, map.begin() + 36, rel.begin() + 24));  // the nonce
  });
}

// A probe that found neither NAT-PMP nor PCP a moment ago: creation asks
// them nothing.
TEST(PortMapper, RecentProbeWithoutPxPSkipsIt) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(io);
    f.gw.pmp = false;
    // pcp is off by default, so the probe finds neither protocol.
    auto p = co_await f.c->Probe(util::Context::Background(io.get_executor()));
    CO_ASSERT_TRUE(p && !p->PMP && !p->PCP);
    const size_t before = f.gw.requests.size();
    auto m = co_await f.c->createOrGetMapping(util::Context::Background(io.get_executor()));
    EXPECT_FALSE(m);
    // Creation fails without sending anything, because the recent probe found neither protocol.
    EXPECT_EQ(f.gw.requests.size(), before);
  });
}

}  // namespace
}  // namespace portmapper
