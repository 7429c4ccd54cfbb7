#include "net/netmon/monitor.h"

#include <gtest/gtest.h>

namespace netmon {
namespace {

using util::netip::Addr;
using util::netip::Prefix;

Interface Itf(std::string name, bool up, bool loopback, std::vector<std::string> prefixes) {
  Interface i{std::move(name), up, loopback, {}};
  for (const auto& p : prefixes) i.Prefixes.push_back(Prefix::Parse(p).value());
  return i;
}

std::vector<std::string> Text(const std::vector<Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(LocalAddressesTest, RegularAndLoopbackAddressesForEndpoints) {
  State st;
  st.Interfaces = {
      Itf("lo", true, true, {"127.0.0.1/8", "::1/128"}),
      Itf("eth0", true, false,
          {"192.168.1.5/24", "203.0.113.7/24", "169.254.3.3/16", "fe80::1/64", "2001:db8::5/64", "fd00::5/64"}),
      Itf("eth1", false, false, {"10.9.9.9/8"}),               // down
      Itf("zt0", true, false, {"10.147.0.1/16"}),              // another overlay
      Itf("mesh", true, false, {"100.64.0.7/32", "fd7a:115c:a1e0::7/128"}),
      Itf("eth2", true, false, {"10.0.0.2/8"}),
  };
  const LocalAddrs got = LocalAddresses(st);
  EXPECT_EQ(Text(got.regular), (std::vector<std::string>{"10.0.0.2", "192.168.1.5", "203.0.113.7", "fd00::5"}));
  EXPECT_EQ(Text(got.loopback), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace netmon
