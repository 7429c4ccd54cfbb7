#include "wgengine/userspace.h"

#include <boost/asio/io_context.hpp>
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
    c.Logf = util::Logf([](std::string_view) {});
    c.NetMon = &netmon;
    c.EventBus = bus;
    auto e = UserspaceEngine::New(std::move(c));
    ASSERT_TRUE(e) << e.error().Message();
    engine = std::move(*e);
  }
  void TearDown() override {
    engine->Close();
    io.run_for(50ms);
  }

  asio::io_context io;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::NewWithOptions(io.get_executor());
  netmon::Monitor netmon{util::Logf()};
  std::unique_ptr<UserspaceEngine> engine;
};

TEST_F(EngineTest, ReconfigAppliesOnlyWhatChanged) {
  wgcfg::Config cfg;
  cfg.PrivateKey = key::NewNode();
  cfg.Addresses = {*util::netip::Prefix::Parse("100.64.0.1/32")};
  router::Config rc;
  rc.LocalAddrs = cfg.Addresses;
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
  EXPECT_TRUE(engine->Reconfig(cfg, rc, dc).Is(ErrNoChanges()));
}

TEST_F(EngineTest, StatusRequestsCoalesceAndStopWithTheEngine) {
  int calls = 0;
  engine->SetStatusCallback([&](const Status* st, const util::Error& err) {
    calls++;
    EXPECT_TRUE(st) << err.Message();
  });
  engine->RequestStatus();
  engine->RequestStatus();
  io.run_for(20ms);
  EXPECT_EQ(calls, 1);

  engine->Close();
  EXPECT_EQ(engine->GetStatus().error().Message(), "engine closing; no status");
}

TEST_F(EngineTest, LinkChangesPauseAndRebindTheMagicSocket) {
  netmon::ChangeDelta down;
  down.Old = netmon::ReadState();
  down.RebindLikelyRequired = true;  // New has no interface: everything is down
  engine->LinkChange(down);
  EXPECT_FALSE(engine->MagicConn().NetworkUp());
  EXPECT_EQ(engine->MajorChanges(), 1u);

  netmon::ChangeDelta back;
  back.Old = down.New;
  back.New.HaveV4 = true;
  back.RebindLikelyRequired = true;
  engine->LinkChange(back);
  EXPECT_TRUE(engine->MagicConn().NetworkUp());
  EXPECT_NE(engine->MagicConn().LocalPort(), 0);  // bound again

  netmon::ChangeDelta minor = back;
  minor.RebindLikelyRequired = false;
  engine->LinkChange(minor);
  EXPECT_EQ(engine->MinorChanges(), 1u);
  EXPECT_EQ(engine->MajorChanges(), 2u);
}

}  // namespace
}  // namespace wgengine
