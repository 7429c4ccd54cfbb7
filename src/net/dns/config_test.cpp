/*
 * Checks the log text of a fully set Config field by field, and that the no-op configurator
 * accepts settings but refuses to report a base configuration.
 */
#include "net/dns/config.h"

#include <gtest/gtest.h>

#include "net/dns/osconfig.h"

namespace dns {
namespace {

TEST(Config, StringShowsEveryField) {
  Config c;
  c.AcceptDNS = true;
  dnstype::Resolver plain, full;
  plain.Addr = "9.9.9.9";
  full.Addr = "https://dns.example/dns-query";
  full.BootstrapResolution = {*util::netip::Addr::Parse("192.0.2.1")};
  full.UseWithExitNode = true;
  c.DefaultResolvers = {plain};
  c.Routes["corp.example."] = {full};
  // An empty route list must still print, as "mesh.example.:[]", after corp.example. in sorted key
  // order.
  c.Routes["mesh.example."] = {};
  c.SearchDomains = {"mesh.example."};
  c.Hosts["a.mesh.example."] = {*util::netip::Addr::Parse("100.64.0.1")};
  c.SubdomainHosts = {"a.mesh.example."};
  EXPECT_EQ(c.String(),
            "{AcceptDNS:true DefaultResolvers:[9.9.9.9] "
            "Routes:{corp.example.:[{https://dns.example/dns-query bootstrap=[192.0.2.1] exit-node}] mesh.example.:[]} "
            "SearchDomains:[mesh.example.] Hosts:{a.mesh.example.:[100.64.0.1]} SubdomainHosts:[a.mesh.example.] "
            "OnlyIPv6:false MeshDNSHostsUnrouted:false}");
  EXPECT_FALSE(c.IsZero());
  EXPECT_TRUE(Config{}.IsZero());
}

TEST(Config, NoopConfiguratorHasNoBaseConfig) {
  auto os = NewNoopConfigurator({});
  // An empty error converts to false, so this asserts that SetDNS succeeded.
  EXPECT_FALSE(os->SetDNS(OSConfig{}));
  EXPECT_FALSE(os->SupportsSplitDNS());
  auto base = os->GetBaseConfig();
  ASSERT_FALSE(base.ok());
  // Matched through Is against the one static error instance that the configurator returns.
  EXPECT_TRUE(base.error().Is(ErrGetBaseConfigNotSupported()));
}

}  // namespace
}  // namespace dns
