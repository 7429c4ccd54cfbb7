/*
 * Tests for the userspace engine. Each test gets a fresh engine built in SetUp on one io_context
 * that the test drives by hand with run_for, so no handler runs until a test runs the context. Log
 * lines are captured in `lines` for assertions, the network monitor is a static one, and the event
 * bus shares the engine's executor. The cases cover rate-limited logging of garbage datagrams,
 * change detection in Reconfig, coalescing of status requests, and link changes, delivered
 * directly or over the bus, that pause and rebind the magic socket.
 */
#include "wgengine/userspace.h"

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "net/netmon/monitor.h"
#include "util/eventbus/bus.h"
#include "wgengine/magicsock/magicsock.h"
#include "wireguard/device.h"

namespace wgengine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.Executor = io.get_executor();
    // Every engine log line lands in `lines`, where the tests search it for exact text.
    c.Logf = util::Logf([this](std::string_view line) { lines.emplace_back(line); });
    c.NetMon = netmon.get();
    c.EventBus = bus;
    auto e = UserspaceEngine::New(std::move(c));
    // New returns a result holding either the engine or an error, whose message the assertion
    // prints.
    ASSERT_TRUE(e) << e.error().Message();
    engine = std::move(*e);
  }
  void TearDown() override {
    engine->Close();
    // Running the context after Close gives handlers queued by the shutdown a chance to finish
    // while the context and bus still exist.
    io.run_for(50ms);
  }

  asio::io_context io;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::NewWithOptions(io.get_executor());
  std::shared_ptr<netmon::Monitor> netmon = netmon::Monitor::NewStatic();
  std::unique_ptr<UserspaceEngine> engine;
  std::vector<std::string> lines;

  // A configuration with a new key and one address, and the router's to match.
  struct Configs {
    wgcfg::Config wg;
    router::Config router;
  };
  static Configs NewConfigs() {
    Configs c;
    c.wg.PrivateKey = key::NewNode();
    c.wg.Addresses = {*util::netip::Prefix::Parse("100.64.0.1/32")};
    c.router.LocalAddrs = c.wg.Addresses;
    return c;
  }
};

// Garbage datagrams at the magic socket's port cost a few log lines, not one
// line each.
TEST_F(EngineTest, GarbageDatagramsAreLoggedAtALimitedRate) {
  auto [cfg, rc] = NewConfigs();
  // A falsy error means the reconfiguration succeeded; the port must be bound before datagrams can
  // be aimed at it.
  ASSERT_FALSE(engine->Reconfig(cfg, rc, dns::Config{}));
  ASSERT_NE(engine->MagicConn().LocalPort(), 0);

  asio::ip::udp::socket sender(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), engine->MagicConn().LocalPort());
  std::array<uint8_t, 64> garbage;
  garbage.fill(0xee);
  for (int i = 0; i < 200; i++) {
    sender.send_to(asio::buffer(garbage), to);
    if (i % 50 == 49) io.run_for(10ms);  // stays within the socket's buffer
  }
  io.run_for(100ms);

  // `about` counts lines with the unknown-message text, and `notes` counts those among them marked
  // as rate limited. With 200 datagrams sent, the test expects at most four such lines and exactly
  // one note.
  size_t about = 0, notes = 0;
  for (const auto& line : lines) {
    if (line.find("unknown type or size") == std::string::npos) continue;
    about++;
    if (line.find("[RATELIMIT]") != std::string::npos) notes++;
  }
  EXPECT_GE(about, 1u) << "the garbage never reached the device";
  EXPECT_LE(about, 4u);
  EXPECT_EQ(notes, 1u);
}

TEST_F(EngineTest, ReconfigAppliesOnlyWhatChanged) {
  auto [cfg, rc] = NewConfigs();
  dns::Config dc;

  EXPECT_FALSE(engine->Reconfig(cfg, rc, dc));
  EXPECT_EQ(engine->Device().PublicKey(), cfg.PrivateKey.Public().Raw());
  EXPECT_EQ(engine->MagicConn().PublicKey(), cfg.PrivateKey.Public());
  // The same three configurations again change nothing.
  EXPECT_TRUE(engine->Reconfig(cfg, rc, dc).Is(ErrNoChanges()));

  // A new key alone reaches the device and the magic socket.
  cfg.PrivateKey = key::NewNode();
  EXPECT_FALSE(engine->Reconfig(cfg, rc, dc));
  EXPECT_EQ(engine->Device().PublicKey(), cfg.PrivateKey.Public().Raw());
  // So does a DNS change alone.
  dc.AcceptDNS = true;
  EXPECT_FALSE(engine->Reconfig(cfg, rc, dc));
  // Repeating the DNS change reports no changes, which shows the new DNS configuration was kept as
  // the current one.
  EXPECT_TRUE(engine->Reconfig(cfg, rc, dc).Is(ErrNoChanges()));
}

TEST_F(EngineTest, StatusRequestsCoalesceAndStopWithTheEngine) {
  int calls = 0;
  engine->SetStatusCallback([&](const Status* st, const util::Error& err) {
    calls++;
    EXPECT_TRUE(st) << err.Message();
  });
  // Both requests are made before the context runs, and the count of 1 after 20ms shows they
  // produced a single callback.
  engine->RequestStatus();
  engine->RequestStatus();
  io.run_for(20ms);
  EXPECT_EQ(calls, 1);

  engine->Close();
  // After Close, status is refused with this exact message instead of being computed.
  EXPECT_EQ(engine->GetStatus().error().Message(), "engine closing; no status");
}

TEST_F(EngineTest, LinkChangesPauseAndRebindTheMagicSocket) {
  netmon::ChangeDelta down;
  down.Old = netmon->InterfaceState();
  down.New = std::make_shared<netmon::State>();  // no interface: everything is down
  down.RebindLikelyRequired = true;
  // Setting RebindLikelyRequired makes this a major change, counted once here.
  engine->LinkChange(down);
  EXPECT_FALSE(engine->MagicConn().NetworkUp());
  EXPECT_EQ(engine->MajorChanges(), 1u);

  netmon::ChangeDelta back;
  back.Old = down.New;
  auto up = std::make_shared<netmon::State>();
  up->HaveV4 = true;
  back.New = up;
  back.RebindLikelyRequired = true;
  engine->LinkChange(back);
  EXPECT_TRUE(engine->MagicConn().NetworkUp());
  EXPECT_NE(engine->MagicConn().LocalPort(), 0);  // bound again

  // The monitor's deltas reach the engine over the bus.
  netmon::ChangeDelta minor = back;
  minor.RebindLikelyRequired = false;
  auto monitor = bus->Client("netmon");
  auto pub = monitor->Publish<netmon::ChangeDelta>();
  pub->Publish(minor);
  // An earlier run_for can leave the context stopped if it ran out of work; restart clears that
  // state so the polling below runs handlers again.
  io.restart();
  // Polls up to 100 times at 5ms each, 500ms in all, and stops as soon as the bus has delivered
  // the delta.
  for (int i = 0; i < 100 && engine->MinorChanges() == 0; i++) io.run_for(5ms);
  EXPECT_EQ(engine->MinorChanges(), 1u);
  // The major count stays at two from the direct calls, so the published delta counted only as
  // minor.
  EXPECT_EQ(engine->MajorChanges(), 2u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l == "[v1] LinkChange: minor"; }));
  monitor->Close();
}

}  // namespace
}  // namespace wgengine
