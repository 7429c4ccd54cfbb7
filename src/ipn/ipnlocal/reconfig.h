// What the data plane runs on, computed from the network map and the
// preferences: the WireGuard device configuration, the router configuration,
// the DNS configuration and the packet filter. Everything here is a plain
// function of its arguments; the backend supplies the current map, the
// preferences and the host's interfaces, and installs the results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipn/prefs.h"
#include "lantcfg/node.h"
#include "net/dns/config.h"
#include "types/netmap/netmap.h"
#include "types/opt/bool.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "wgengine/filter/filter.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace ipnlocal {

// One network interface of the machine, as the host reports it.
struct HostInterface {
  std::string Name;
  bool Loopback = false;
  std::vector<uint8_t> HardwareAddr;
  std::vector<util::netip::Prefix> Prefixes;  // each address with its network's length
};
// The machine's interfaces that are up; an error when they cannot be listed.
using InterfacesFunc = std::function<util::Result<std::vector<HostInterface>>()>;

// The device configuration: the persisted node private key of `prefs` only
// when its public key is the map's node key (the zero key otherwise), and the
// self node's addresses.
wgcfg::Config WGConfig(const netmap::NetworkMap& nm, const ipn::Prefs& prefs);

// Whether an exit node is selected: by stable ID, or by a valid address.
bool ExitNodeSelected(const ipn::Prefs& prefs);

// The router configuration. `os_routes` are the route manager's routes for
// the operating system; `interfaces` is asked only when an exit node is
// selected, to keep the machine's own networks reachable.
router::Config RouterConfig(const wgcfg::Config& cfg, const ipn::Prefs& prefs, const netmap::NetworkMap& nm,
                            const std::vector<util::netip::Prefix>& os_routes, const InterfacesFunc& interfaces,
                            util::Logf logf);

// The machine's interface prefixes (mesh addresses and single addresses left
// out, each prefix masked) split into internal ones (loopback interfaces and
// virtual-machine adapters whose hardware address begins 00:15:5d) and
// external ones.
struct InterfacePrefixes {
  std::vector<util::netip::Prefix> Internal, External;
};
InterfacePrefixes SplitInterfacePrefixes(const std::vector<HostInterface>& interfaces);

// The DNS-over-HTTPS address of the preferred exit node when that peer can
// proxy DNS for this node (a capability version above 25, or a
// "peerapi-dns-proxy" service with a port) and announces a peer API this node
// can reach; nothing otherwise.
std::optional<std::string> ExitNodeDNSProxyURL(const netmap::NetworkMap& nm, const lantcfg::StableNodeID& exit_node);

// The base URL of a peer's peer API as seen from this node: its IPv4 mesh
// address with its "peerapi4" port when this node has an IPv4 address, else
// its IPv6 address with its "peerapi6" port; empty when there is none.
std::string PeerAPIBase(const netmap::NetworkMap& nm, const lantcfg::Node& peer);

// The DNS configuration for `nm`: nothing without a map, the empty
// configuration when the node key has expired.
std::optional<dns::Config> DNSConfigForNetmap(const netmap::NetworkMap* nm, const ipn::Prefs& prefs,
                                              bool key_expired, std::string_view os, util::Logf logf);

// Whether to route the whole CGNAT range into the mesh as one route instead
// of one route per peer: the control switch when it is set, otherwise only
// on systems that want it (never on this one). `has_cgnat_interface` is
// asked on the systems that decide by the machine's own addresses.
bool ShouldUseOneCGNATRoute(util::Logf logf, opt::Bool control_switch, std::string_view os,
                            const std::function<util::Result<bool>()>& has_cgnat_interface);

// What the packet filter is built from. Two equal inputs give the same
// filter, so the backend rebuilds only when they change.
struct FilterInputs {
  bool HaveNetmap = false;
  std::vector<util::netip::Prefix> Addrs;      // the self node's addresses
  filter::SharedMatches FilterMatch;           // the map's compiled rules
  std::vector<util::netip::Prefix> LocalNets;  // minimal, sorted
  std::vector<util::netip::Prefix> LogNets;    // minimal, sorted
  bool ShieldsUp = false;
  std::optional<lantcfg::RawMessage> SSHPolicy;

  // Deep comparison: the rules are compared by content, not by identity.
  bool Equal(const FilterInputs& other) const;
};

// The filter inputs for the map (null: none yet) and preferences (null:
// none, which means shields up). `interfaces` is asked only when the node
// advertises a default route.
FilterInputs ComputeFilterInputs(const netmap::NetworkMap* nm, const ipn::Prefs* prefs,
                                 const InterfacesFunc& interfaces, util::Logf logf);

// What the extension host adds to a filter built from rules.
struct FilterHooks {
  std::vector<filter::AllowHook> IngressAllowHooks;
  std::vector<filter::AllowHook> LinkLocalAllowHooks;
};

// The normal filter and the one for jailed peers.
struct Filters {
  std::shared_ptr<filter::Filter> Normal;
  std::shared_ptr<filter::Filter> Jailed;
};

// Builds both filters from `in`. `prev` and `prev_jailed` are the filters
// installed now (null when none), whose connection state carries over;
// `src_has_cap` answers capability tests (see SrcIPHasCapForFilter).
Filters BuildFilters(const FilterInputs& in, const filter::Filter* prev, const filter::Filter* prev_jailed,
                     filter::CapTestFunc src_has_cap, const FilterHooks& hooks, util::Logf logf);

// The filter's capability test against `nm`: false for an empty capability;
// otherwise whether the node (self or peer) that owns `src` is not limited
// to the peer API and has `cap` in its capability map.
bool SrcIPHasCapForFilter(const netmap::NetworkMap* nm, const util::netip::Addr& src, std::string_view cap);

}  // namespace ipnlocal
