#include "lxd/system.h"

#include <gtest/gtest.h>

namespace lxd {
namespace {

struct Unregistered {};

TEST(SystemTest, SetFillsTheSlotOfItsType) {
  System sys;
  auto* engine = reinterpret_cast<wgengine::Engine*>(0x1000);
  auto* conn = reinterpret_cast<magicsock::Conn*>(0x2000);
  EXPECT_FALSE(sys.Engine.GetOK().second);
  sys.Set(engine);
  sys.Set(conn);
  EXPECT_EQ(sys.Engine.Get(), engine);
  EXPECT_EQ(sys.MagicSock.Get(), conn);
  EXPECT_EQ(sys.MagicSock.GetOK(), std::make_pair(conn, true));
  EXPECT_FALSE(sys.Tun.GetOK().second);
}

TEST(SystemTest, MisuseAborts) {
  System sys;
  EXPECT_DEATH(sys.MagicSock.Get(), "magicsock::Conn is not set");
  EXPECT_DEATH(sys.HealthTracker.Get(), "health::Tracker is not set");
  Unregistered stray;
  EXPECT_DEATH(sys.Set(&stray), "unknown type lxd::\\(anonymous namespace\\)::Unregistered\\*");
}

}  // namespace
}  // namespace lxd
