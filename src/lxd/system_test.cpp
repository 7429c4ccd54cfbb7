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

// A type without a slot cannot be put in the record: it does not compile.
template <class T>
concept Settable = requires(System sys, T* v) { sys.Set(v); };
static_assert(!Settable<Unregistered>);
static_assert(Settable<magicsock::Conn>);

TEST(SystemTest, MisuseAborts) {
  System sys;
  EXPECT_DEATH(sys.MagicSock.Get(), "magicsock::Conn is not set");
  EXPECT_DEATH(sys.HealthTracker.Get(), "health::Tracker is not set");
}

}  // namespace
}  // namespace lxd
