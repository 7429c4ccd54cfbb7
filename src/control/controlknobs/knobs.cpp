/*
 * Turns the own node's capability map into the Knobs switches and lists them for debugging. A
 * single table pairs each atomic switch, held as a member pointer, with its field name and the
 * capability that turns it on. UpdateFromNodeAttributes and AsDebugMap both walk that table, so
 * they cannot disagree about which switches exist. Every update stores every switch, so a
 * capability missing from a later map turns its switch off. OneCGNAT is handled apart because two
 * capabilities set one three-state value.
 */
#include "control/controlknobs/knobs.h"

#include <array>

#include "types/netmap/capability.h"

namespace controlknobs {

namespace {

// The member pointer lets one loop load or store the same field on any Knobs object. `field` is
// the key in the debug map, and `capability` is the short name that is wrapped by
// netmap::Capability before lookup.
struct Switch {
  std::atomic<bool> Knobs::*knob;
  std::string_view field;
  std::string_view capability;
};

// One row per switch: the field that holds it and the capability that sets it.
constexpr std::array kSwitches = {
    Switch{&Knobs::DisableUPnP, "DisableUPnP", "debug-disable-upnp"},
    Switch{&Knobs::RandomizeClientPort, "RandomizeClientPort", "randomize-client-port"},
    Switch{&Knobs::ForceBackgroundSTUN, "ForceBackgroundSTUN", "debug-always-stun"},
    Switch{&Knobs::DisableDeltaUpdates, "DisableDeltaUpdates", "disable-delta-updates"},
    Switch{&Knobs::PeerMTUEnable, "PeerMTUEnable", "peer-mtu-enable"},
    Switch{&Knobs::DisableDNSForwarderTCPRetries, "DisableDNSForwarderTCPRetries",
           "dns-forwarder-disable-tcp-retries"},
    Switch{&Knobs::SilentDisco, "SilentDisco", "silent-disco"},
    Switch{&Knobs::LinuxForceIPTables, "LinuxForceIPTables", "linux-netfilter?v=iptables"},
    Switch{&Knobs::LinuxForceNfTables, "LinuxForceNfTables", "linux-netfilter?v=nftables"},
    Switch{&Knobs::ProbeUDPLifetime, "ProbeUDPLifetime", "probe-udp-lifetime"},
    Switch{&Knobs::AppCStoreRoutes, "AppCStoreRoutes", "store-appc-routes"},
    Switch{&Knobs::UserDialUseRoutes, "UserDialUseRoutes", "user-dial-routes"},
    Switch{&Knobs::DisableSplitDNSWhenNoCustomResolvers, "DisableSplitDNSWhenNoCustomResolvers",
           "disable-split-dns-when-no-custom-resolvers"},
    Switch{&Knobs::DisableLocalDNSOverrideViaNRPT, "DisableLocalDNSOverrideViaNRPT",
           "disable-local-dns-override-via-nrpt"},
    Switch{&Knobs::DisableCaptivePortalDetection, "DisableCaptivePortalDetection",
           "disable-captive-portal-detection"},
    Switch{&Knobs::DisableSkipStatusQueue, "DisableSkipStatusQueue", "disable-skip-status-queue"},
    Switch{&Knobs::DisableHostsFileUpdates, "DisableHostsFileUpdates", "disable-hosts-file-updates"},
    Switch{&Knobs::ForceRegisterMeshDNSIPv4Only, "ForceRegisterMeshDNSIPv4Only",
           "force-register-meshdns-ipv4-only"},
    Switch{&Knobs::EmitRuntimeMetrics, "EmitRuntimeMetrics", "emit-runtime-metrics"},
    Switch{&Knobs::DisableUDPGRO, "DisableUDPGRO", "disable-udp-gro"},
    Switch{&Knobs::DisableUDPGSO, "DisableUDPGSO", "disable-udp-gso"},
    Switch{&Knobs::DisableTUNUDPGRO, "DisableTUNUDPGRO", "disable-tun-udp-gro"},
    Switch{&Knobs::DisableTUNTCPGRO, "DisableTUNTCPGRO", "disable-tun-tcp-gro"},
    Switch{&Knobs::NeverGSOEqualTail, "NeverGSOEqualTail", "never-gso-equal-tail"},
    Switch{&Knobs::CacheNetworkMaps, "CacheNetworkMaps", "cache-network-maps"},
    Switch{&Knobs::ScopeQuad100OnMacOS, "ScopeQuad100OnMacOS", "scope-quad100-macos"},
};

}  // namespace

// Lookups use the key that netmap::Capability builds from the short name, so a map keyed by the
// bare short name matches nothing. Each switch is a separate atomic store, so a reader during an
// update may see some new and some old switches.
void Knobs::UpdateFromNodeAttributes(const lantcfg::NodeCapMap& caps) {
  auto has = [&](std::string_view short_name) { return caps.contains(netmap::Capability(short_name)); };
  for (const Switch& s : kSwitches) (this->*s.knob).store(has(s.capability));

  // With neither capability the value stays unknown. With both present it becomes true, because
  // the "true" name is checked first.
  opt::Bool one_cgnat;
  if (has("one-cgnat?v=true")) {
    one_cgnat.Set(true);
  } else if (has("one-cgnat?v=false")) {
    one_cgnat.Set(false);
  }
  // The three-state value is replaced whole in one store, so it is also cleared to unknown when
  // the capabilities disappear.
  one_cgnat_.store(one_cgnat);
}

// Keys are the table's field names plus "OneCGNAT". Switch values are the strings "true" or
// "false", and OneCGNAT takes its String() form.
std::map<std::string, std::string> Knobs::AsDebugMap() const {
  std::map<std::string, std::string> out;
  for (const Switch& s : kSwitches) out[std::string(s.field)] = (this->*s.knob).load() ? "true" : "false";
  out["OneCGNAT"] = OneCGNAT().String();
  return out;
}

}  // namespace controlknobs
