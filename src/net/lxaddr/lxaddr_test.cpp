#include "net/lxaddr/lxaddr.h"

#include <gtest/gtest.h>

namespace lxaddr {
namespace {

namespace netip = util::netip;

TEST(LxAddr, MeshRanges) {
  struct Case {
    const char* addr;
    bool mesh, v4, v6;
  };
  const Case cases[] = {
      {"100.64.0.0", true, true, false},
      {"100.127.255.255", true, true, false},
      {"100.63.255.255", false, false, false},
      {"100.128.0.0", false, false, false},
      {"100.115.91.255", true, true, false},
      {"100.115.92.0", false, false, false},
      {"100.115.93.255", false, false, false},
      {"100.115.94.0", true, true, false},
      {"100.100.100.100", true, true, false},
      {"::ffff:100.64.0.1", true, true, false},
      {"fd7a:115c:a1e0::1", true, false, true},
      {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true, false, true},
      {"fd7a:115c:a1e1::1", false, false, false},
      {"10.0.0.1", false, false, false},
      {"::1", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = netip::Addr::Parse(c.addr);
    ASSERT_TRUE(a.ok()) << c.addr;
    EXPECT_EQ(IsMeshIP(*a), c.mesh) << c.addr;
    EXPECT_EQ(IsMeshIPv4(*a), c.v4) << c.addr;
    EXPECT_EQ(IsMeshIPv6(*a), c.v6) << c.addr;
  }
  // A default Addr is neither family, so it matches no range.
  EXPECT_FALSE(IsMeshIP(netip::Addr()));
}

TEST(LxAddr, ExitRoutesAndServiceAddresses) {
  EXPECT_TRUE(IsExitRoute(AllIPv4()));
  EXPECT_TRUE(IsExitRoute(AllIPv6()));
  EXPECT_FALSE(IsExitRoute(*netip::Prefix::Parse("10.0.0.0/8")));
  EXPECT_FALSE(IsExitRoute(netip::Prefix()));
  EXPECT_EQ(ServiceIP().String(), "100.100.100.100");
  EXPECT_EQ(ServiceIPv6().String(), "fd7a:115c:a1e0::53");
  EXPECT_EQ(MeshULARange().String(), "fd7a:115c:a1e0::/48");
}

}  // namespace
}  // namespace lxaddr
