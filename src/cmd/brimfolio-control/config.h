// The control server's configuration: the command line and the optional JSON
// file it names.
//
//   brimfolio-control --state-dir DIR [--listen HOST:PORT] [--stun-listen HOST:PORT|off] [--authkey KEY]...
//                     [--config FILE] [--tls-cert FILE --tls-key FILE]
//
// The file may hold "stun_listen", "relay_regions", "own_relay", "relay_secret", "dns_suffix", "dns" (objects
// "resolvers", a list of upstream resolvers, and "routes", domain -> resolvers), "authkeys" (objects with "key", "reusable",
// "ephemeral", "expires"), "packet_filter" (a list of filter rules),
// "wireguard_peers" (objects with "name", "public_key" in WireGuard's base64
// form, "addresses" and "endpoints"), "bootstrap_dns" (name -> list of
// addresses the relay gives nodes that cannot resolve it), "cache_network_maps", the connection caps
// "max_connections" and "max_connections_per_address", the pace of full maps
// "max_full_maps" (flags given on the command line win over the file) and
// "request_read_timeout_seconds".
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brimfolio-control/authkeys.h"
#include "cmd/brimfolio-control/connlimit.h"
#include "cmd/brimfolio-control/fullmapgate.h"
#include "cmd/brimfolio-control/relay/bootstrapdns.h"
#include "lantcfg/dns.h"
#include "lantcfg/filter.h"
#include "lantcfg/zezemap.h"
#include "types/key/node.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace controlserver {

// A plain WireGuard peer that every node is told about.
struct WireGuardPeer {
  std::string name;  // a DNS label
  key::NodePublic key;
  std::vector<util::netip::Addr> addresses;
  std::vector<util::netip::AddrPort> endpoints;
  friend bool operator==(const WireGuardPeer&, const WireGuardPeer&) = default;
};

struct Config {
  std::string StateDir;
  // Empty: the address of the last run, or 127.0.0.1 with a free port.
  std::string Listen;
  // The STUN server's UDP address. Empty: the listener's host and port
  // number (another free port when that one is taken); kSTUNOff: none.
  std::string STUNListen;
  std::string DNSSuffix = "brimfolio.internal";
  // The "dns" object: "resolvers" (default upstream resolvers) and
  // "routes" (domain -> resolvers).
  std::vector<lantcfg::Resolver> DNSResolvers;
  std::map<std::string, std::vector<lantcfg::Resolver>> DNSRoutes;
  std::vector<AuthKey> AuthKeys;
  // Absent: every node may reach every node.
  std::optional<std::vector<lantcfg::FilterRule>> PacketFilter;
  std::vector<WireGuardPeer> WireGuardPeers;
  // Relay regions served by relay-only processes, named in every node's map.
  std::vector<lantcfg::ZEZERegion> RelayRegions;
  // Whether the map names this server's own relay (region 900) as well.
  bool OwnRelay = true;
  // Shared with the relay-only processes, which ask this server whom to admit.
  std::string RelaySecret;
  // The names the relay resolves for nodes whose own DNS fails them.
  relay::BootstrapNames BootstrapDNS;
  // Whether nodes are asked to cache their network maps.
  bool CacheNetworkMaps = true;
  // PEM files of a certificate chain and its key: serve HTTPS instead of HTTP.
  std::string TLSCertFile, TLSKeyFile;
  // Connections served at once, in all and per source address; 0: no cap.
  size_t MaxConnections = kDefaultMaxConnections;
  size_t MaxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  // Full maps built and sent at once (a map is as large as the mesh, and a
  // whole mesh may reconnect together); 0: no cap.
  size_t MaxFullMaps = kDefaultMaxFullMaps;
  // How long a client may take over one request's headers and body.
  std::chrono::seconds RequestReadTimeout{30};
};

inline constexpr char kSTUNOff[] = "off";
// The region number of the server's own relay.
inline constexpr int kOwnRelayRegion = 900;

struct CommandLine {
  Config config;
  bool help = false;
  bool version = false;
};

extern const char kUsage[];

// Parses the arguments (without the program name) and reads the file named
// by --config. Errors are worded for the operator and never contain a key.
util::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// A STUN listen setting: "HOST:PORT" with an IP address (or "localhost",
// or nothing for every address), or kSTUNOff (also written "-1"). `what`
// names the setting in errors.
util::Result<std::string> ParseSTUNListen(const std::string& value, std::string_view what);

// Adds the settings of a JSON configuration text to `config`.
util::Error ApplyConfigJSON(std::string_view text, Config& config);

// The rule list used when the configuration names none.
std::vector<lantcfg::FilterRule> AllowAllFilter();

}  // namespace controlserver
