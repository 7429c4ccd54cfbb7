/*
 * Checks that each listed switch follows only its own capability and is cleared by a later update
 * without it. Also checks that a key not built by netmap::Capability matches nothing, and how the
 * two one-cgnat capabilities resolve, including when both are present.
 */
#include "control/controlknobs/knobs.h"

#include <gtest/gtest.h>

#include "types/netmap/capability.h"

namespace controlknobs {
namespace {

// Keys are built the same way UpdateFromNodeAttributes looks them up; values stay empty because
// only presence is tested.
lantcfg::NodeCapMap Caps(std::initializer_list<std::string_view> short_names) {
  lantcfg::NodeCapMap caps;
  for (auto name : short_names) caps[netmap::Capability(name)] = {};
  return caps;
}

TEST(Knobs, EachSwitchFollowsItsCapability) {
  const std::vector<std::pair<std::atomic<bool> Knobs::*, std::string_view>> cases = {
      {&Knobs::DisableUPnP, "debug-disable-upnp"},
      {&Knobs::ForceBackgroundSTUN, "debug-always-stun"},
      {&Knobs::DisableDeltaUpdates, "disable-delta-updates"},
      {&Knobs::SilentDisco, "silent-disco"},
      {&Knobs::LinuxForceIPTables, "linux-netfilter?v=iptables"},
      {&Knobs::LinuxForceNfTables, "linux-netfilter?v=nftables"},
      {&Knobs::ForceRegisterMeshDNSIPv4Only, "force-register-meshdns-ipv4-only"},
      {&Knobs::CacheNetworkMaps, "cache-network-maps"},
      {&Knobs::ScopeQuad100OnMacOS, "scope-quad100-macos"},
  };
  for (const auto& [knob, cap] : cases) {
    // A fresh Knobs per case keeps earlier cases from leaving switches on, so the count of "true"
    // entries checks this capability alone.
    Knobs k;
    k.UpdateFromNodeAttributes(Caps({cap}));
    EXPECT_TRUE((k.*knob).load()) << cap;
    int on = 0;
    // The count runs over every debug map entry, including OneCGNAT.
    for (const auto& [field, value] : k.AsDebugMap()) on += value == "true";
    EXPECT_EQ(on, 1) << cap << " set other switches too";
    // The next own node without the capability turns it off.
    k.UpdateFromNodeAttributes({});
    EXPECT_FALSE((k.*knob).load()) << cap;
  }
}

TEST(Knobs, ShortNameWithoutPrefixDoesNothing) {
  Knobs k;
  // The raw string is not wrapped by netmap::Capability, so the lookup misses.
  k.UpdateFromNodeAttributes({{"silent-disco", {}}});
  EXPECT_FALSE(k.SilentDisco);
}

TEST(Knobs, OneCGNAT) {
  // The last case expects true because "one-cgnat?v=true" is checked before the false name.
  const std::vector<std::pair<lantcfg::NodeCapMap, opt::Bool>> cases = {
      {{}, opt::Bool()},
      {Caps({"one-cgnat?v=true"}), opt::Bool(true)},
      {Caps({"one-cgnat?v=false"}), opt::Bool(false)},
      {Caps({"one-cgnat?v=true", "one-cgnat?v=false"}), opt::Bool(true)},
  };
  // One Knobs is reused, so the false case, which follows the true case, also checks that an
  // update overwrites the earlier value.
  Knobs k;
  for (const auto& [caps, want] : cases) {
    k.UpdateFromNodeAttributes(caps);
    EXPECT_EQ(k.OneCGNAT(), want) << caps.size();
    EXPECT_EQ(k.AsDebugMap().at("OneCGNAT"), want.String());
  }
}

}  // namespace
}  // namespace controlknobs
