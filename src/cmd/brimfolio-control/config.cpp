/*
 * Parses the server's command line and its optional JSON configuration file into a Config.
 * ParseCommandLine reads the flags first, then applies the file through ApplyConfigJSON, then lays
 * the cap and STUN flags over the file's values. ApplyConfigJSON rejects unknown keys and checks
 * each section with its own helper. The Get helpers treat a missing key as its fallback and a
 * wrongly typed one as an error that names where it occurred. Auth keys become SHA-256 digests as
 * soon as they are read.
 */
#include "cmd/brimfolio-control/config.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "cmd/brimfolio-control/relay/admission.h"
#include "lantcfg/node.h"
#include "util/format.h"
#include "util/hostport.h"
#include "util/json.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/fspath.h"

namespace controlserver {

const char kUsage[] =
    "Usage: brimfolio-control --state-dir DIR [--listen HOST:PORT] [--stun-listen HOST:PORT|off]\n"
    "                         [--authkey KEY]... [--config FILE] [--tls-cert FILE --tls-key FILE]\n"
    "                         [--max-connections N]\n"
    "                         [--max-connections-per-address N] [--max-full-maps N] [--version] [--help]\n"
    "       brimfolio-control relay ...   a relay and STUN server alone (see relay --help)\n"
    "  --state-dir DIR     where the server keeps its keys and its registrations (required)\n"
    "  --listen HOST:PORT  address to serve on (default: the address of the last run, at first\n"
    "                      127.0.0.1 with a free port)\n"
    "  --stun-listen HOST:PORT|off\n"
    "                      UDP address of the STUN server, which nodes reach at the relay's host\n"
    "                      (default: the host and port number of --listen, over UDP; another\n"
    "                      free port when that one is taken); \"off\" or -1: no STUN server\n"
    "  --authkey KEY       a reusable pre-authorisation key (repeatable)\n"
    "  --config FILE       JSON file with stun_listen, dns_suffix, dns, authkeys, packet_filter,\n"
    "                      wireguard_peers, bootstrap_dns, max_connections,\n"
    "                      max_connections_per_address, max_full_maps and\n"
    "                      request_read_timeout_seconds;\n"
    "                      flags win over it; SIGHUP reads it\n"
    "                      (and the --authkey keys) again\n"
    "  --tls-cert FILE     certificate chain (PEM) to serve HTTPS with; needs --tls-key\n"
    "  --tls-key FILE      private key (PEM) of that certificate\n"
    "  --max-connections N              connections served at once (default 4096; 0: no cap)\n"
    "  --max-connections-per-address N  connections served at once from one IP address (default 256; 0: no cap)\n"
    "  --max-full-maps N   full maps built and sent at once; more nodes wait their turn\n"
    "                      (default 32; 0: no cap)\n"
    "  --version           print the version and commit, and exit\n"
    "  --help              print this text and exit\n";

namespace {

namespace json = boost::json;

// Returns an error for the first key of `o` that is not in `known`, so misspelt settings fail
// instead of being ignored.
util::Error CheckKeys(const json::object& o, std::string_view where, std::initializer_list<std::string_view> known) {
  for (const auto& kv : o) {
    bool ok = false;
    for (auto k : known) ok = ok || kv.key() == k;
    if (!ok) return util::Errorf("%s: unknown setting %q", where, std::string(kv.key()));
  }
  return {};
}

// A missing key yields an empty string, which callers treat as unset; a present value that is not
// a string is an error.
util::Result<std::string> GetString(const json::object& o, std::string_view name, std::string_view where) {
  auto it = o.find(name);
  if (it == o.end()) return std::string();
  if (!it->value().is_string()) return util::Errorf("%s: %q must be a string", where, std::string(name));
  return std::string(it->value().get_string());
}

// A missing key yields `fallback`, so callers pass the current value to keep it.
util::Result<bool> GetBool(const json::object& o, std::string_view name, std::string_view where, bool fallback) {
  auto it = o.find(name);
  if (it == o.end()) return fallback;
  if (!it->value().is_bool()) return util::Errorf("%s: %q must be true or false", where, std::string(name));
  return it->value().get_bool();
}

util::Result<std::vector<std::string>> GetStrings(const json::object& o, std::string_view name,
                                                  std::string_view where) {
  std::vector<std::string> out;
  auto it = o.find(name);
  if (it == o.end()) return out;
  // A non-array, or an array with even one non-string element, fails the whole list.
  const auto* arr = it->value().if_array();
  if (!arr) return util::Errorf("%s: %q must be a list of strings", where, std::string(name));
  for (const auto& v : *arr) {
    if (!v.is_string()) return util::Errorf("%s: %q must be a list of strings", where, std::string(name));
    out.emplace_back(v.get_string());
  }
  return out;
}

// The largest connection cap accepted: far beyond any descriptor limit.
constexpr uint64_t kMaxCap = 1'000'000;

// Accepts only decimal digits that make a number up to kMaxCap. "4096" gives 4096, while "",
// "12x", "-1" and "2000000" fail. The echoed text is cut to 40 characters.
util::Result<size_t> ParseCap(std::string_view text, std::string_view what) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > kMaxCap)
    return util::Errorf("invalid %s %q: want a whole number from 0 to %d", what, std::string(text).substr(0, 40),
                        kMaxCap);
  return static_cast<size_t>(n);
}

// The longest time a client may be given to send one request.
constexpr int64_t kMaxReadTimeout = 3600;

util::Result<size_t> GetCap(const json::object& o, std::string_view name, size_t fallback) {
  auto it = o.find(name);
  if (it == o.end()) return fallback;
  const auto& v = it->value();
  // Boost.JSON stores a non-negative integer as int64 when it fits, so both kinds are checked.
  // Negatives, fractions and strings all fail.
  if (v.is_uint64() && v.get_uint64() <= kMaxCap) return static_cast<size_t>(v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= kMaxCap)
    return static_cast<size_t>(v.get_int64());
  return util::Errorf("configuration: %q must be a whole number from 0 to %d", std::string(name), kMaxCap);
}

// An upstream resolver as nodes take it: an IP address, an IP address with
// a port, or a DNS-over-HTTPS URL.
util::Result<lantcfg::Resolver> ParseResolver(const std::string& text, std::string_view where) {
  lantcfg::Resolver r;
  r.Addr = text;
  if (util::netip::Addr::Parse(text) || util::netip::AddrPort::Parse(text)) return r;
  if (text.starts_with("https://") && text.size() > 8 && text.find_first_of(" \t\r\n") == std::string::npos) return r;
  return util::Errorf("%s: resolver %q is not an IP address, IP:port or https:// URL", where, text);
}

util::Result<std::vector<lantcfg::Resolver>> ParseResolvers(const std::vector<std::string>& texts,
                                                            std::string_view where) {
  std::vector<lantcfg::Resolver> out;
  for (const auto& t : texts) {
    auto r = ParseResolver(t, where);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

// Declared ahead because ApplyDNS uses it before its definition below.
util::Result<std::string> NormalizeSuffix(std::string suffix);

util::Error ApplyDNS(const json::value& v, Config& config) {
  const auto* o = v.if_object();
  if (!o) return util::Error::New("dns: must be an object");
  // Only "resolvers" and "routes" are allowed; a missing "resolvers" gives an empty list.
  if (auto err = CheckKeys(*o, "dns", {"resolvers", "routes"})) return err;
  auto resolvers = GetStrings(*o, "resolvers", "dns");
  if (!resolvers) return resolvers.error();
  auto parsed = ParseResolvers(*resolvers, "dns.resolvers");
  if (!parsed) return parsed.error();
  // Routes are collected locally and assigned only at the end, so any failure leaves the config's
  // DNS settings as they were.
  std::map<std::string, std::vector<lantcfg::Resolver>> routes;
  if (const auto* rv = o->if_contains("routes")) {
    const auto* ro = rv->if_object();
    if (!ro) return util::Error::New("dns: \"routes\" must map domains to lists of resolvers");
    for (const auto& kv : *ro) {
      const std::string domain(kv.key());
      // Route domains are normalised like dns_suffix, so "corp.example." and "corp.example" name
      // the same route and the later one wins.
      auto norm = NormalizeSuffix(domain);
      if (!norm) return util::Errorf("dns.routes: domain %q is not a DNS name of lower-case labels", domain);
      // Wraps the value in a one-key object so GetStrings can check it as a list of strings.
      json::object one;
      one["r"] = kv.value();
      auto list = GetStrings(one, "r", "dns.routes");
      if (!list) return util::Errorf("dns.routes: %q must be a list of resolvers", domain);
      auto rs = ParseResolvers(*list, "dns.routes");
      if (!rs) return rs.error();
      routes[*norm] = std::move(*rs);
    }
  }
  config.DNSResolvers = std::move(*parsed);
  config.DNSRoutes = std::move(routes);
  return {};
}

// A DNS suffix of valid lower-case labels, without dots at either end.
util::Result<std::string> NormalizeSuffix(std::string suffix) {
  while (!suffix.empty() && suffix.back() == '.') suffix.pop_back();
  while (!suffix.empty() && suffix.front() == '.') suffix.erase(0, 1);
  // Dots at both ends are stripped first, so ".example.com." becomes "example.com"; a suffix of
  // only dots gets this error.
  if (suffix.empty()) return util::Error::New("dns_suffix must not be empty");
  std::istringstream in(suffix);
  // An empty label, as in "a..b", or a label that SanitizeLabel would change fails the whole
  // suffix.
  for (std::string label; std::getline(in, label, '.');) {
    if (label.empty() || lantcfg::SanitizeLabel(label) != label) {
      return util::Errorf("dns_suffix %q is not a DNS name of lower-case labels", suffix);
    }
  }
  return suffix;
}

}  // namespace

util::Result<std::string> ParseSTUNListen(const std::string& value, std::string_view what) {
  // "off" and "-1" both become kSTUNOff; any other value is kept as written once it passes the
  // checks.
  if (value == kSTUNOff || value == "-1") return std::string(kSTUNOff);
  auto hp = util::SplitHostPort(value);
  if (!hp) return util::Errorf("invalid %s address %q: %v", what, value, hp.error());
  if (auto port = util::ParsePort(hp->port); !port)
    return util::Errorf("invalid %s address %q: %v", what, value, port.error());
  // The host may be empty, "localhost" or an IP literal, and other names are refused. Unlike
  // -listen, the port must be numeric.
  if (!hp->host.empty() && hp->host != "localhost" && !util::netip::Addr::Parse(hp->host))
    return util::Errorf("invalid %s address %q: the host must be an IP address", what, value);
  return value;
}

namespace {

util::Error ApplyRelayRegions(const json::value& v, Config& config) {
  // Decoded whole and then checked; config.RelayRegions is replaced only if every region passes.
  auto regions = util::jsoncodec::Decode<std::vector<lantcfg::ZEZERegion>>(v);
  if (!regions) return util::Errorf("relay_regions: %v", regions.error());
  std::set<int> ids;
  std::set<std::string> names;
  for (size_t i = 0; i < regions->size(); ++i) {
    auto& r = (*regions)[i];
    const std::string where = util::Sprintf("relay_regions[%d]", i);
    // kOwnRelayRegion is reserved for the server's own relay, which RelayMapOf places beside these
    // regions, keyed by ID.
    if (r.RegionID <= 0 || r.RegionID == kOwnRelayRegion)
      return util::Errorf("%s: \"RegionID\" must be a positive number other than %d (the server's own relay)", where,
                          kOwnRelayRegion);
    if (!ids.insert(r.RegionID).second) return util::Errorf("%s: region %d is listed twice", where, r.RegionID);
    if (r.Nodes.empty()) return util::Errorf("%s: \"Nodes\" must list at least one relay node", where);
    for (size_t j = 0; j < r.Nodes.size(); ++j) {
      auto& n = r.Nodes[j];
      const std::string node_where = util::Sprintf("%s.Nodes[%d]", where, j);
      // Node names must be unique across all regions, not only within one.
      if (n.Name.empty() || !names.insert(n.Name).second)
        return util::Errorf("%s: \"Name\" must be set and unique across regions", node_where);
      if (n.HostName.empty()) return util::Errorf("%s: \"HostName\" must be set", node_where);
      // A node without a RegionID takes its region's, and this change is made in the decoded copy
      // that gets stored.
      if (n.RegionID == 0) n.RegionID = r.RegionID;
      if (n.RegionID != r.RegionID) return util::Errorf("%s: \"RegionID\" differs from its region's", node_where);
      if (n.ZEZEPort < 0 || n.ZEZEPort > 65535) return util::Errorf("%s: \"ZEZEPort\" is not a port", node_where);
      // STUNPort allows -1 for no STUN, and otherwise 0 to 65535.
      if (n.STUNPort < -1 || n.STUNPort > 65535)
        return util::Errorf("%s: \"STUNPort\" must be a port, or -1 for none", node_where);
    }
  }
  config.RelayRegions = std::move(*regions);
  return {};
}

util::Error ApplyAuthKeys(const json::value& v, Config& config) {
  const auto* arr = v.if_array();
  if (!arr) return util::Error::New("\"authkeys\" must be a list of objects");
  for (size_t i = 0; i < arr->size(); ++i) {
    const std::string where = util::Sprintf("authkeys[%d]", i);
    const auto* o = (*arr)[i].if_object();
    if (!o) return util::Errorf("%s: must be an object", where);
    if (auto err = CheckKeys(*o, where, {"key", "reusable", "ephemeral", "expires"})) return err;
    auto key = GetString(*o, "key", where);
    // A key from the file is one-off unless "reusable" is true, whereas keys from --authkey are
    // always reusable.
    auto reusable = GetBool(*o, "reusable", where, false);
    auto ephemeral = GetBool(*o, "ephemeral", where, false);
    auto expires = GetString(*o, "expires", where);
    // Returns the first of the four lookup errors that is set, before any value is used.
    for (const util::Error* err : {&key.error(), &reusable.error(), &ephemeral.error(), &expires.error()}) {
      if (*err) return *err;
    }
    // A missing "key" reads as empty and is refused here.
    if (key->empty()) return util::Errorf("%s: \"key\" must not be empty", where);
    AuthKey k;
    // Only the digest is kept; the key text goes no further.
    k.digest = DigestAuthKey(*key);
    k.reusable = *reusable;
    k.ephemeral = *ephemeral;
    // No "expires" leaves the zero time, meaning the key never expires.
    if (!expires->empty()) {
      auto t = util::Time::ParseRFC3339(*expires);
      if (!t) return util::Errorf("%s: \"expires\" is not an RFC 3339 time: %v", where, t.error());
      k.expires = *t;
    }
    // Appended after any keys from --authkey, since those were parsed before the file was read.
    config.AuthKeys.push_back(k);
  }
  return {};
}

util::Error ApplyWireGuardPeers(const json::value& v, Config& config) {
  const auto* arr = v.if_array();
  if (!arr) return util::Error::New("\"wireguard_peers\" must be a list of objects");
  std::set<std::string> names;
  for (size_t i = 0; i < arr->size(); ++i) {
    const std::string where = util::Sprintf("wireguard_peers[%d]", i);
    const auto* o = (*arr)[i].if_object();
    if (!o) return util::Errorf("%s: must be an object", where);
    if (auto err = CheckKeys(*o, where, {"name", "public_key", "addresses", "endpoints"})) return err;
    auto name = GetString(*o, "name", where);
    auto pub = GetString(*o, "public_key", where);
    auto addrs = GetStrings(*o, "addresses", where);
    auto eps = GetStrings(*o, "endpoints", where);
    for (const util::Error* err : {&name.error(), &pub.error(), &addrs.error(), &eps.error()}) {
      if (*err) return *err;
    }
    WireGuardPeer p;
    p.name = *name;
    // The name must already be a lower-case DNS label, one that SanitizeLabel leaves unchanged.
    if (p.name.empty() || lantcfg::SanitizeLabel(p.name) != p.name) {
      return util::Errorf("%s: \"name\" %q is not a lower-case DNS label", where, p.name);
    }
    if (!names.insert(p.name).second) return util::Errorf("%s: name %q is used twice", where, p.name);
    auto raw = util::json::Base64Decode(*pub);
    // The key must decode from base64 to exactly 32 bytes.
    if (!raw || raw->size() != 32) {
      return util::Errorf("%s: \"public_key\" must be a 32-byte key in base64, as wg prints it", where);
    }
    p.key = key::NodePublicFromRaw32(std::span<const uint8_t, 32>(raw->data(), 32));
    if (addrs->empty()) return util::Errorf("%s: \"addresses\" must name at least one address", where);
    for (const auto& text : *addrs) {
      auto a = util::netip::Addr::Parse(text);
      if (!a) {
        auto prefix = util::netip::Prefix::Parse(text);
        if (!prefix || !prefix->IsSingleIP()) return util::Errorf("%s: invalid address %q", where, text);
        a = prefix->addr();
      }
      p.addresses.push_back(*a);
    }
    // Endpoints may be left out entirely, but each one given must be address:port.
    for (const auto& text : *eps) {
      auto ep = util::netip::AddrPort::Parse(text);
      if (!ep) return util::Errorf("%s: invalid endpoint %q (want address:port)", where, text);
      p.endpoints.push_back(*ep);
    }
    config.WireGuardPeers.push_back(std::move(p));
  }
  return {};
}

util::Error ApplyBootstrapDNS(const json::value& v, Config& config) {
  const auto* o = v.if_object();
  if (!o) return util::Error::New("\"bootstrap_dns\" must be an object mapping names to lists of addresses");
  relay::BootstrapNames names;
  for (const auto& kv : *o) {
    // Looks the value up again by its own key, so GetStrings checks it as a list of strings.
    auto addrs = GetStrings(*o, kv.key(), "bootstrap_dns");
    if (!addrs) return addrs.error();
    if (auto err = relay::AddBootstrapName(names, std::string(kv.key()), *addrs))
      return util::Errorf("bootstrap_dns: %v", err);
  }
  // Assigned only after every name has been added.
  config.BootstrapDNS = std::move(names);
  return {};
}

}  // namespace

// One rule that lets any source reach any address on ports 0 to 65535; SettingsOf uses it when no
// packet_filter is configured.
std::vector<lantcfg::FilterRule> AllowAllFilter() {
  lantcfg::FilterRule rule;
  rule.SrcIPs = {"*"};
  lantcfg::NetPortRange all;
  all.IP = "*";
  all.Ports = {0, 65535};
  rule.DstPorts = {all};
  return {rule};
}

util::Error ApplyConfigJSON(std::string_view text, Config& config) {
  auto parsed = util::json::Parse(text);
  if (!parsed) return util::Errorf("invalid JSON: %v", parsed.error());
  const auto* o = parsed->if_object();
  if (!o) return util::Error::New("the configuration must be a JSON object");
  // Any key outside this list fails the whole file.
  if (auto err = CheckKeys(*o, "configuration",
                           {"stun_listen", "relay_regions", "own_relay", "relay_secret", "dns_suffix", "dns", "authkeys",
                            "packet_filter", "wireguard_peers", "bootstrap_dns", "cache_network_maps", "max_connections",
                            "max_connections_per_address", "max_full_maps", "request_read_timeout_seconds"})) {
    return err;
  }
  // All three caps are read before any is assigned, so a bad one leaves every cap unchanged. A
  // missing cap keeps the config's current value.
  auto max_total = GetCap(*o, "max_connections", config.MaxConnections);
  if (!max_total) return max_total.error();
  auto max_per_address = GetCap(*o, "max_connections_per_address", config.MaxConnectionsPerAddress);
  if (!max_per_address) return max_per_address.error();
  auto max_full_maps = GetCap(*o, "max_full_maps", config.MaxFullMaps);
  if (!max_full_maps) return max_full_maps.error();
  config.MaxConnections = *max_total;
  config.MaxConnectionsPerAddress = *max_per_address;
  config.MaxFullMaps = *max_full_maps;
  if (const auto* v = o->if_contains("request_read_timeout_seconds")) {
    // A value beyond the int64 range becomes kMaxReadTimeout + 1, and any non-integer becomes 0.
    // Both fall outside 1 to 3600 and are refused.
    const int64_t seconds = v->is_int64() ? v->get_int64() : v->is_uint64() ? kMaxReadTimeout + 1 : 0;
    if (seconds < 1 || seconds > kMaxReadTimeout) {
      return util::Errorf("configuration: %q must be a whole number from 1 to %d",
                          std::string("request_read_timeout_seconds"), kMaxReadTimeout);
    }
    config.RequestReadTimeout = std::chrono::seconds(seconds);
  }
  if (o->contains("stun_listen")) {
    auto s = GetString(*o, "stun_listen", "configuration");
    // A wrongly typed stun_listen passes GetString's error through the same check.
    auto parsed = s ? ParseSTUNListen(*s, "stun_listen") : util::Result<std::string>(s.error());
    if (!parsed) return parsed.error();
    config.STUNListen = *parsed;
  }
  // Read before own_relay, so the check below sees the file's regions.
  if (const auto* v = o->if_contains("relay_regions")) {
    if (auto err = ApplyRelayRegions(*v, config)) return err;
  }
  auto cache_maps = GetBool(*o, "cache_network_maps", "configuration", config.CacheNetworkMaps);
  if (!cache_maps) return cache_maps.error();
  config.CacheNetworkMaps = *cache_maps;
  auto own_relay = GetBool(*o, "own_relay", "configuration", config.OwnRelay);
  if (!own_relay) return own_relay.error();
  config.OwnRelay = *own_relay;
  // Checked after both settings are read, so the order of the keys in the file does not matter.
  if (!config.OwnRelay && config.RelayRegions.empty())
    return util::Error::New("\"own_relay\": false needs \"relay_regions\": nodes would have no relay");
  if (o->contains("relay_secret")) {
    auto secret = GetString(*o, "relay_secret", "configuration");
    if (!secret) return secret.error();
    // Secrets shorter than relay::kMinSecretLength are refused. Without relay_secret, Run installs
    // no admit handler.
    if (secret->size() < relay::kMinSecretLength)
      return util::Errorf("\"relay_secret\" must be at least %d characters long", relay::kMinSecretLength);
    config.RelaySecret = *secret;
  }
  if (o->contains("dns_suffix")) {
    auto s = GetString(*o, "dns_suffix", "configuration");
    if (!s) return s.error();
    auto norm = NormalizeSuffix(*s);
    if (!norm) return norm.error();
    config.DNSSuffix = *norm;
  }
  if (const auto* v = o->if_contains("dns")) {
    if (auto err = ApplyDNS(*v, config)) return err;
  }
  if (const auto* v = o->if_contains("authkeys")) {
    if (auto err = ApplyAuthKeys(*v, config)) return err;
  }
  if (const auto* v = o->if_contains("packet_filter")) {
    auto rules = util::jsoncodec::Decode<std::vector<lantcfg::FilterRule>>(*v);
    if (!rules) return util::Errorf("packet_filter: %v", rules.error());
    // A packet_filter given here replaces the allow-all default that SettingsOf would otherwise
    // apply.
    config.PacketFilter = std::move(*rules);
  }
  if (const auto* v = o->if_contains("wireguard_peers")) {
    if (auto err = ApplyWireGuardPeers(*v, config)) return err;
  }
  if (const auto* v = o->if_contains("bootstrap_dns")) {
    if (auto err = ApplyBootstrapDNS(*v, config)) return err;
  }
  return {};
}

util::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::string config_file;
  std::optional<size_t> max_total, max_per_address, max_full_maps;  // applied after the file: flags win
  std::optional<std::string> stun_listen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Help and version end parsing at once; they ignore later arguments and skip the -state-dir
    // requirement.
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      cl.help = true;
      return cl;
    }
    if (arg == "--version" || arg == "-version") {
      cl.version = true;
      return cl;
    }
    std::string name = arg, value;
    bool has_value = false;
    // The name=value form is split only for arguments that start with '-'; "--listen=:8080" gives
    // name "--listen" and value ":8080".
    if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("-", 0) == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // Double-dash names are reduced to one dash, so -listen and --listen are the same flag.
    if (name.rfind("--", 0) == 0) name.erase(0, 1);
    if (name != "-state-dir" && name != "-listen" && name != "-stun-listen" && name != "-authkey" && name != "-config" && name != "-tls-cert" &&
        name != "-tls-key" && name != "-max-connections" && name != "-max-connections-per-address" &&
        name != "-max-full-maps") {
      // A word that does not start with '-' is reported by its 1-based position.
      if (arg.rfind("-", 0) != 0) return util::Errorf("unexpected argument at position %d", i + 1);
      return util::Errorf("unknown flag %q", name.substr(0, 40));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return util::Errorf("flag -%s needs a value", name.substr(1));
      // Without '=', the next argument is the value and is consumed here.
      value = args[++i];
    }
    if (name == "-state-dir") {
      cl.config.StateDir = value;
    } else if (name == "-listen") {
      auto hp = util::SplitHostPort(value);
      if (!hp) return util::Errorf("invalid -listen address %q: %v", value, hp.error());
      // The port may be a number or a service name.
      if (auto port = util::ParsePort(hp->port); !port && !util::IsServiceName(hp->port))
        return util::Errorf("invalid -listen address %q: %v", value, port.error());
      // Kept as written; it is bound only at start-up.
      cl.config.Listen = value;
    } else if (name == "-stun-listen") {
      auto parsed = ParseSTUNListen(value, "-stun-listen");
      if (!parsed) return parsed.error();
      stun_listen = *parsed;
    } else if (name == "-authkey") {
      if (value.empty()) return util::Error::New("-authkey must not be empty");
      AuthKey k;
      k.digest = DigestAuthKey(value);
      k.reusable = true;
      // Flag keys are always reusable, and a repeated flag adds another key.
      cl.config.AuthKeys.push_back(k);
    } else if (name == "-tls-cert") {
      cl.config.TLSCertFile = value;
    } else if (name == "-tls-key") {
      cl.config.TLSKeyFile = value;
    } else if (name == "-max-connections" || name == "-max-connections-per-address") {
      auto cap = ParseCap(value, name + " value");
      if (!cap) return cap.error();
      (name == "-max-connections" ? max_total : max_per_address) = *cap;
    } else if (name == "-max-full-maps") {
      auto cap = ParseCap(value, name + " value");
      if (!cap) return cap.error();
      max_full_maps = *cap;
    } else {
      // Only -config reaches here; given twice, the last file wins.
      config_file = value;
    }
  }
  // Checked after the loop, so the flag may come anywhere on the line.
  if (cl.config.StateDir.empty()) return util::Error::New("-state-dir is required");
  // Either both TLS files are given or neither is.
  if (cl.config.TLSCertFile.empty() != cl.config.TLSKeyFile.empty())
    return util::Error::New("-tls-cert and -tls-key go together");
  if (!config_file.empty()) {
    // The whole file is read as bytes and must parse completely, and errors name the file.
    std::ifstream in(util::FsPath(config_file), std::ios::binary);
    if (!in) return util::Errorf("cannot read config file %q", config_file);
    std::ostringstream text;
    text << in.rdbuf();
    if (auto err = ApplyConfigJSON(text.str(), cl.config)) return util::Errorf("config file %q: %v", config_file, err);
  }
  // STUN and cap flags given on the command line now replace what the file set.
  if (stun_listen) cl.config.STUNListen = *stun_listen;
  if (max_total) cl.config.MaxConnections = *max_total;
  if (max_per_address) cl.config.MaxConnectionsPerAddress = *max_per_address;
  if (max_full_maps) cl.config.MaxFullMaps = *max_full_maps;
  return cl;
}

}  // namespace controlserver
