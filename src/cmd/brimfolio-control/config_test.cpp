/*
 * Tests how the control server's command line and JSON configuration file are parsed: which flags
 * and settings are accepted, the exact error text for bad values, and how a --config file combines
 * with flags. Command-line cases go through ParseCommandLine, which also reads the named file.
 * File cases call ApplyConfigJSON directly on a fresh Config, so each one starts from the header's
 * defaults. The relay-region test also builds the relay map with OwnRelayMap and RelayMapOf from
 * app.h, so it covers how region settings reach the map.
 */
#include "cmd/brimfolio-control/config.h"
#include "cmd/brimfolio-control/app.h"

#include <gtest/gtest.h>

#include <fstream>

namespace controlserver {
namespace {

// The cases show that flags take one or two dashes and either "--name value" or "--name=value",
// and that messages always spell a flag with one dash. A stray argument is reported only by its
// 1-based position (the third argument gives "position 3"), never by its text, so a mistyped
// secret is not echoed.
TEST(CommandLine, FlagsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    // An empty string means the arguments must parse; otherwise it must equal the whole message.
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--state-dir", "/tmp/s"}, ""},
      {{"--state-dir=/tmp/s", "--listen=0.0.0.0:8080", "--authkey", "k1", "-authkey=k2"}, ""},
      {{}, "-state-dir is required"},
      {{"--listen", "127.0.0.1:1"}, "-state-dir is required"},
      {{"--state-dir"}, "flag -state-dir needs a value"},
      {{"--state-dir", "/tmp/s", "--bogus"}, "unknown flag \"-bogus\""},
      {{"--state-dir", "/tmp/s", "--listen", "127.0.0.1:99999"}, "invalid -listen address \"127.0.0.1:99999\": address 99999: invalid port"},
      {{"--state-dir", "/tmp/s", "--listen", "nonsense"}, "invalid -listen address \"nonsense\": address nonsense: missing port in address"},
      {{"--state-dir", "/tmp/s", "stray-secret"}, "unexpected argument at position 3"},
      {{"--state-dir", "/tmp/s", "--stun-listen", "[::]:3478", "--stun-listen=off", "--stun-listen=-1"}, ""},
      {{"--state-dir", "/tmp/s", "--stun-listen", "stun.example:3478"},
       "invalid -stun-listen address \"stun.example:3478\": the host must be an IP address"},
      {{"--state-dir", "/tmp/s", "--stun-listen", "127.0.0.1:http"},
       "invalid -stun-listen address \"127.0.0.1:http\": address http: invalid port"},
      {{"--state-dir", "/tmp/s", "--stun-listen", "3478"},
       "invalid -stun-listen address \"3478\": address 3478: missing port in address"},
      {{"--state-dir", "/tmp/s", "--authkey="}, "-authkey must not be empty"},
      {{"--state-dir", "/tmp/s", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, ""},
      {{"--state-dir", "/tmp/s", "--tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"--state-dir", "/tmp/s", "--config", "/nonexistent/x.json"}, "cannot read config file \"/nonexistent/x.json\""},
      {{"--state-dir", "/tmp/s", "--max-connections", "0", "--max-connections-per-address=1000000"}, ""},
      {{"--state-dir", "/tmp/s", "--max-connections", "-1"},
       "invalid -max-connections value \"-1\": want a whole number from 0 to 1000000"},
      {{"--state-dir", "/tmp/s", "--max-connections-per-address", "1000001"},
       "invalid -max-connections-per-address value \"1000001\": want a whole number from 0 to 1000000"},
      {{"--state-dir", "/tmp/s", "--max-connections", " 5"},
       "invalid -max-connections value \" 5\": want a whole number from 0 to 1000000"},
      {{"--state-dir", "/tmp/s", "--max-connections="},
       "invalid -max-connections value \"\": want a whole number from 0 to 1000000"},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      // On an unexpected failure the message is streamed so the log shows why the case was
      // rejected.
      EXPECT_TRUE(cl) << name << ": " << cl.error().Message();
    } else {
      // ASSERT stops here so that cl.error() is never read from a successful result.
      ASSERT_FALSE(cl) << name;
      EXPECT_EQ(cl.error().Message(), c.error) << name;
    }
  }
  // Repeating --authkey collects keys in order; each holds DigestAuthKey of its text rather than
  // the text itself.
  auto cl = ParseCommandLine({"--state-dir=/tmp/s", "--authkey", "k1", "--authkey", "k2"});
  ASSERT_TRUE(cl);
  ASSERT_EQ(cl->config.AuthKeys.size(), 2u);
  // Keys given on the command line come out reusable.
  EXPECT_TRUE(cl->config.AuthKeys[0].reusable);
  EXPECT_EQ(cl->config.AuthKeys[1].digest, DigestAuthKey("k2"));
  EXPECT_EQ(cl->config.Listen, "");  // not given: the last address, or a free port
  // With no cap flags and no file, the header's default caps stay in place.
  EXPECT_EQ(cl->config.MaxConnections, kDefaultMaxConnections);
  EXPECT_EQ(cl->config.MaxConnectionsPerAddress, kDefaultMaxConnectionsPerAddress);
  // --help is accepted without --state-dir; the -> here relies on that.
  EXPECT_TRUE(ParseCommandLine({"--help"})->help);
}

// Flags override the file whatever their order: in the second call they come before --config and
// still win.
TEST(CommandLine, FlagsWinOverTheFile) {
  const std::string file = ::testing::TempDir() + "/caps.json";
  // The temporary ofstream is flushed and closed at the end of this statement, before the file is
  // parsed.
  std::ofstream(file) << R"({"max_connections": 10, "max_connections_per_address": 3, "stun_listen": "-1",
                              "request_read_timeout_seconds": 5})";
  auto from_file = ParseCommandLine({"--state-dir=/tmp/s", "--config", file});
  ASSERT_TRUE(from_file) << from_file.error().Message();
  EXPECT_EQ(from_file->config.RequestReadTimeout, std::chrono::seconds(5));
  EXPECT_EQ(from_file->config.MaxConnections, 10u);
  EXPECT_EQ(from_file->config.MaxConnectionsPerAddress, 3u);
  // "-1" in the file is stored as kSTUNOff, the same as on the command line.
  EXPECT_EQ(from_file->config.STUNListen, kSTUNOff);
  auto flagged = ParseCommandLine(
      {"--max-connections-per-address", "7", "--stun-listen=127.0.0.1:3478", "--state-dir=/tmp/s", "--config", file});
  ASSERT_TRUE(flagged) << flagged.error().Message();
  // max_connections is not flagged in the second call, so the file's 10 survives beside the
  // flagged 7.
  EXPECT_EQ(flagged->config.MaxConnections, 10u);
  EXPECT_EQ(flagged->config.STUNListen, "127.0.0.1:3478");
  EXPECT_EQ(flagged->config.MaxConnectionsPerAddress, 7u);
}

TEST(ConfigFile, Settings) {
  Config c;
  // ApplyConfigJSON returns an error that tests false on success, so ASSERT_FALSE means the whole
  // text was accepted.
  ASSERT_FALSE(ApplyConfigJSON(R"({
    "dns_suffix": "corp.example.",
    "authkeys": [{"key": "one", "reusable": false, "ephemeral": true, "expires": "2030-01-02T03:04:05Z"}],
    "packet_filter": [{"SrcIPs": ["100.64.0.0/10"], "DstPorts": [{"IP": "*", "Ports": {"First": 22, "Last": 22}}]}],
    "wireguard_peers": [{"name": "gw", "public_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                         "addresses": ["100.64.9.9/32", "fd7a:115c:a1e0::9"], "endpoints": ["192.0.2.1:51820"]}],
    "bootstrap_dns": {"Control.Example": ["192.0.2.5", "2001:db8::5"], "relay.example": []},
    "dns": {"resolvers": ["192.0.2.53", "[2001:db8::53]:5353", "https://doh.example/dns-query"],
            "routes": {"corp.example.": ["10.1.0.53"], "private.example": []}}
  })", c));
  // A trailing dot on dns_suffix is dropped on load.
  EXPECT_EQ(c.DNSSuffix, "corp.example");
  ASSERT_EQ(c.AuthKeys.size(), 1u);
  EXPECT_FALSE(c.AuthKeys[0].reusable);
  EXPECT_TRUE(c.AuthKeys[0].ephemeral);
  // "expires" is read as RFC 3339 and formats back to the same text.
  EXPECT_EQ(c.AuthKeys[0].expires.FormatRFC3339Nano(), "2030-01-02T03:04:05Z");
  // Giving packet_filter engages the optional; left absent, every node may reach every node.
  ASSERT_TRUE(c.PacketFilter);
  EXPECT_EQ(c.PacketFilter->at(0).DstPorts.at(0).Ports.First, 22);
  ASSERT_EQ(c.WireGuardPeers.size(), 1u);
  // public_key is decoded from base64 into 32 raw bytes; the first and last bytes are compared.
  EXPECT_EQ(c.WireGuardPeers[0].key.Raw()[0], 1);
  EXPECT_EQ(c.WireGuardPeers[0].key.Raw()[31], 32);
  // A /32 prefix and a bare IPv6 address are both accepted as single addresses; a wider prefix is
  // rejected in the error cases.
  EXPECT_EQ(c.WireGuardPeers[0].addresses.size(), 2u);
  ASSERT_EQ(c.BootstrapDNS.size(), 2u);
  // Bootstrap names are lower-cased on load, and addresses keep their listed order.
  EXPECT_EQ(c.BootstrapDNS.at("control.example").at(1).String(), "2001:db8::5");
  EXPECT_TRUE(c.BootstrapDNS.at("relay.example").empty()) << "resolved by the server when asked";
  ASSERT_EQ(c.DNSResolvers.size(), 3u);
  // Resolvers are stored as written, including the bracketed IPv6 form with a port.
  EXPECT_EQ(c.DNSResolvers[1].Addr, "[2001:db8::53]:5353");
  ASSERT_EQ(c.DNSRoutes.size(), 2u);
  // Route domains lose a trailing dot, like dns_suffix.
  EXPECT_EQ(c.DNSRoutes.at("corp.example").at(0).Addr, "10.1.0.53");
  EXPECT_TRUE(c.DNSRoutes.at("private.example").empty()) << "answered inside the mesh";
}

TEST(ConfigFile, RelayRegions) {
  Config c;
  ASSERT_FALSE(ApplyConfigJSON(R"({
    "relay_regions": [{"RegionID": 901, "RegionCode": "east", "RegionName": "East",
                       "Nodes": [{"Name": "901a", "HostName": "relay-east.example", "IPv4": "192.0.2.10",
                                  "ZEZEPort": 8443, "STUNPort": 3478, "CertName": "sha256-raw:00"}]}],
    "own_relay": false,
    "relay_secret": "sixteen-chars-at-least",
    "cache_network_maps": false
  })", c));
  EXPECT_FALSE(c.OwnRelay);
  EXPECT_FALSE(c.CacheNetworkMaps);
  EXPECT_EQ(c.RelaySecret, "sixteen-chars-at-least");
  ASSERT_EQ(c.RelayRegions.size(), 1u);
  const auto& node = c.RelayRegions[0].Nodes.at(0);
  // A node that gives no RegionID takes its region's number.
  EXPECT_EQ(node.RegionID, 901) << "a node takes its region's number";
  EXPECT_EQ(node.STUNPort, 3478);
  EXPECT_EQ(node.ZEZEPort, 8443);

  // The map: the listed regions, beside the server's own unless it is left out.
  lantcfg::ZEZEMap own = OwnRelayMap("127.0.0.1:4000", "", 4000);
  // With OwnRelay false the map holds only the listed region 901.
  EXPECT_EQ(RelayMapOf(c, own).Regions.size(), 1u);
  // Turning OwnRelay on adds region kOwnRelayRegion beside the listed ones.
  c.OwnRelay = true;
  const auto both = RelayMapOf(c, own);
  ASSERT_EQ(both.Regions.size(), 2u);
  EXPECT_EQ(both.Regions.at(kOwnRelayRegion)->Nodes.at(0).STUNPort, 4000);
  EXPECT_EQ(both.Regions.at(901)->Nodes.at(0).HostName, "relay-east.example");
  // The map built from the configuration is marked to omit default regions.
  EXPECT_TRUE(both.OmitDefaultRegions);
}

// Each bad setting must produce a message starting with the path of the offending value, such as
// relay_regions[1].Nodes[0]. Some expectations stop at a prefix like "relay_regions: " because the
// rest comes from the nested parser. Several cases hold the key "s3cret", which must never appear
// in any message.
TEST(ConfigFile, ErrorsNameTheSettingAndNeverTheKey) {
  struct Case {
    const char* json;
    // The expected start of the message, not the whole of it.
    const char* error;
  } cases[] = {
      {"[]", "the configuration must be a JSON object"},
      {R"({"relay_regions": [{"RegionID": 900, "Nodes": [{"Name": "a", "HostName": "h"}]}]})",
       "relay_regions[0]: \"RegionID\" must be a positive number other than 900"},
      {R"({"relay_regions": [{"RegionID": 901, "Nodes": []}]})",
       "relay_regions[0]: \"Nodes\" must list at least one relay node"},
      {R"({"relay_regions": [{"RegionID": 901, "Nodes": [{"Name": "a", "HostName": "h"}]},
                             {"RegionID": 901, "Nodes": [{"Name": "b", "HostName": "h"}]}]})",
       "relay_regions[1]: region 901 is listed twice"},
      {R"({"relay_regions": [{"RegionID": 901, "Nodes": [{"Name": "a", "HostName": "h"}]},
                             {"RegionID": 902, "Nodes": [{"Name": "a", "HostName": "h"}]}]})",
       "relay_regions[1].Nodes[0]: \"Name\" must be set and unique across regions"},
      {R"({"relay_regions": [{"RegionID": 901, "Nodes": [{"Name": "a", "HostName": ""}]}]})",
       "relay_regions[0].Nodes[0]: \"HostName\" must be set"},
      {R"({"relay_regions": [{"RegionID": 901, "Nodes": [{"Name": "a", "HostName": "h", "RegionID": 5}]}]})",
       "relay_regions[0].Nodes[0]: \"RegionID\" differs from its region's"},
      {R"({"relay_regions": [{"RegionID": 901, "Nodes": [{"Name": "a", "HostName": "h", "STUNPort": 70000}]}]})",
       "relay_regions[0].Nodes[0]: \"STUNPort\" must be a port, or -1 for none"},
      {R"({"relay_regions": [{"RegionID": "x"}]})", "relay_regions: "},
      {R"({"own_relay": false})", "\"own_relay\": false needs \"relay_regions\""},
      {R"({"cache_network_maps": 1})", "configuration: \"cache_network_maps\" must be true or false"},
      {R"({"relay_secret": "s3cret"})", "\"relay_secret\" must be at least 16 characters long"},
      {R"({"stun_listen": 3478})", "configuration: \"stun_listen\" must be a string"},
      {R"({"stun_listen": "0.0.0.0"})", "invalid stun_listen address \"0.0.0.0\""},
      {"{", "invalid JSON"},
      {R"({"dns_sufix": "x"})", "configuration: unknown setting \"dns_sufix\""},
      {R"({"dns_suffix": "Bad_Name"})", "dns_suffix \"Bad_Name\" is not a DNS name of lower-case labels"},
      {R"({"dns": {"resolvers": ["dns.example"]}})",
       "dns.resolvers: resolver \"dns.example\" is not an IP address, IP:port or https:// URL"},
      {R"({"dns": {"routes": {"Bad_Name": []}}})", "dns.routes: domain \"Bad_Name\" is not a DNS name"},
      {R"({"dns": {"routes": {"corp.example": "10.0.0.1"}}})", "dns.routes: \"corp.example\" must be a list"},
      {R"({"dns": {"resolver": []}})", "dns: unknown setting \"resolver\""},
      {R"({"authkeys": [{"key": "s3cret", "expires": "tomorrow"}]})", "authkeys[0]: \"expires\" is not an RFC 3339 time"},
      {R"({"authkeys": [{"key": ""}]})", "authkeys[0]: \"key\" must not be empty"},
      {R"({"authkeys": [{"key": "s3cret", "reusable": "yes"}]})", "authkeys[0]: \"reusable\" must be true or false"},
      {R"({"packet_filter": [{"SrcIPs": 5}]})", "packet_filter: "},
      {R"({"wireguard_peers": [{"name": "gw", "public_key": "c2hvcnQ=", "addresses": ["100.64.0.9"]}]})",
       "wireguard_peers[0]: \"public_key\" must be a 32-byte key in base64"},
      {R"({"wireguard_peers": [{"name": "gw", "public_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
           "addresses": ["100.64.0.0/24"]}]})", "wireguard_peers[0]: invalid address \"100.64.0.0/24\""},
      {R"({"wireguard_peers": [{"name": "gw", "public_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
           "addresses": ["100.64.0.9"], "endpoints": ["192.0.2.1"]}]})", "wireguard_peers[0]: invalid endpoint"},
      {R"({"bootstrap_dns": ["ctl.example"]})",
       "\"bootstrap_dns\" must be an object mapping names to lists of addresses"},
      {R"({"bootstrap_dns": {"ctl.example": "192.0.2.1"}})", "bootstrap_dns: \"ctl.example\" must be a list of strings"},
      {R"({"bootstrap_dns": {"ctl.example": ["192.0.2.1", 5]}})",
       "bootstrap_dns: \"ctl.example\" must be a list of strings"},
      {R"({"bootstrap_dns": {"ctl.example": ["192.0.2.1", "ctl.example"]}})",
       "bootstrap_dns: \"ctl.example\": invalid address \"ctl.example\""},
      {R"({"bootstrap_dns": {"ctl example": []}})", "bootstrap_dns: \"ctl example\" is not a DNS name"},
      {R"({"bootstrap_dns": {"ctl.example": [], "CTL.example.": []}})",
       "bootstrap_dns: \"CTL.example.\" is listed twice"},
      {R"({"max_connections": -1})", "configuration: \"max_connections\" must be a whole number from 0 to 1000000"},
      {R"({"max_connections_per_address": 2.5})",
       "configuration: \"max_connections_per_address\" must be a whole number from 0 to 1000000"},
      {R"({"max_connections": "10"})", "configuration: \"max_connections\" must be a whole number"},
      {R"({"request_read_timeout_seconds": 0})",
       "configuration: \"request_read_timeout_seconds\" must be a whole number from 1 to 3600"},
      {R"({"request_read_timeout_seconds": 3601})",
       "configuration: \"request_read_timeout_seconds\" must be a whole number from 1 to 3600"},
      {R"({"request_read_timeout_seconds": "5"})",
       "configuration: \"request_read_timeout_seconds\" must be a whole number from 1 to 3600"},
  };
  // A fresh Config per case keeps one case's partial settings from leaking into the next.
  for (const auto& c : cases) {
    Config config;
    util::Error err = ApplyConfigJSON(c.json, config);
    ASSERT_TRUE(err) << c.json;
    // rfind with start position 0 can only match at position 0, so this is a starts-with test.
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    // No message may echo the key text, even when the key itself is the value being rejected.
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace controlserver
