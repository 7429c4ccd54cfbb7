/*
 * Builds the fully populated sample records: FullMapResponse embeds nodes from FullNode, and each
 * node embeds FullHostinfo, so one map response nests the node and host records. Values are
 * non-zero and optional fields are explicitly set, so a field dropped or changed by the codec
 * shows up in a round trip.
 */
#include "lantcfg/testdata.h"

namespace lantcfg::testdata {

namespace {

// Each helper dereferences the parse result, so every literal passed here must be a valid prefix,
// address:port or address.
netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }
netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }
netip::Addr A(std::string_view s) { return *netip::Addr::Parse(s); }

}  // namespace

Hostinfo FullHostinfo() {
  Hostinfo h;
  h.IPNVersion = "1.2.3-t1";
  h.BackendLogID = "log-b";
  h.OS = "windows";
  h.OSVersion = "10.0.19045.3803";
  // Set(false) gives an explicit false, which is written, unlike an unset opt.Bool.
  h.Container.Set(false);
  h.Package = "lxnet";
  h.Hostname = "Laptop";
  h.ShieldsUp = true;
  h.Arch = "amd64";
  h.RoutableIPs = {P("192.168.1.0/24")};
  h.RequestTags = {"tag:web"};
  h.Services = {{"peerapi4", 41641, ""}, {"tcp", 22, "sshd"}};
  NetInfo ni;
  ni.WorkingUDP.Set(true);
  ni.MappingVariesByDestIP.Set(false);
  ni.HavePortMap = true;
  ni.PreferredZEZE = 2;
  ni.ZEZELatency = {{"1-v4", 0.0125}, {"2-v6", 0.5}};
  h.NetInfo = ni;
  h.SSH_HostKeys = {"ssh-ed25519 AAAA"};
  h.Userspace.Set(true);
  h.ExitNodeID = "nexit";
  h.Location = Location{"Canada", "CA", "Toronto", "YYZ", 43.7, -79.4, 1};
  h.TPM = RawMessage{R"({"manufacturer":"x"})"};
  return h;
}

Node FullNode(NodeID id) {
  Node n;
  n.ID = id;
  n.StableID = "n" + std::to_string(id);
  n.Name = "host" + std::to_string(id) + ".example.lant.net.";
  n.User = 7;
  n.Sharer = 8;
  // The cast keeps only the low byte of id, so ids that differ by a multiple of 256 share a key;
  // id 100 gives a key filled with 100.
  n.Key = FilledKey<key::NodePublic>(static_cast<uint8_t>(id));
  n.KeyExpiry = util::Time::FromUnix(1900000000);
  n.KeySignature = {1, 2, 3};
  n.Machine = FilledKey<key::MachinePublic>(0xaa);
  n.DiscoKey = FilledKey<key::DiscoPublic>(0xbb);
  n.Addresses = {P("100.64.0." + std::to_string(id % 250 + 1) + "/32"), P("fd7a:115c:a1e0::1/128")};
  // Copies both addresses, so it has to come after Addresses is set.
  n.AllowedIPs = {n.Addresses[0], n.Addresses[1], P("10.0.0.0/8")};
  n.Endpoints = {AP("192.0.2.1:41641"), AP("[2001:db8::1]:41641")};
  n.LegacyZEZEString = "127.3.3.40:7";
  n.HomeZEZE = 7;
  n.Hostinfo = FullHostinfo();
  // A nanosecond part of 123 makes the round trip cover fractional times.
  n.Created = util::Time::FromUnix(1600000000, 123);
  n.Cap = 148;
  n.Tags = {"tag:server"};
  n.PrimaryRoutes = {P("10.0.0.0/8")};
  n.LastSeen = util::Time::FromUnix(1700000000);
  // An explicit false, which the codec writes, as opposed to leaving Online unset.
  n.Online = false;
  n.MachineAuthorized = true;
  n.Capabilities = {"cap/a"};
  n.CapMap = {{"cap/b", {RawMessage{R"("v")"}, RawMessage{"1"}}}, {"cap/c", {}}};
  n.UnsignedPeerAPIOnly = true;
  // Display names are set directly here rather than derived through InitDisplayNames.
  n.ComputedName = "host";
  n.ComputedNameWithHost = "host (laptop)";
  n.DataPlaneAuditLogID = "audit";
  n.Expired = true;
  n.SelfNodeV4MasqAddrForThisPeer = A("100.100.1.1");
  n.SelfNodeV6MasqAddrForThisPeer = A("fd7a::1");
  n.IsWireGuardOnly = true;
  n.IsJailed = true;
  n.ExitNodeDNSResolvers = {{"https://dns.example/q", {A("192.0.2.53")}, true}};
  n.StableLantnetID = "net1";
  return n;
}

MapResponse FullMapResponse(int peers) {
  MapResponse r;
  r.MapSessionHandle = "h";
  r.Seq = 3;
  r.KeepAlive = true;
  r.PingRequest = PingRequest{"https://ctl/ping", true, true, "disco", A("100.64.0.9"), {9}};
  r.PopBrowserURL = "https://ctl/login";
  r.Node = FullNode(1);
  ZEZEMap zm;
  zm.HomeParams = ZEZEHomeParams{{{1, 0.5}}};
  ZEZERegion region{1, "r1", "Region One", 1.5, 2.5, true, true, {}};
  region.Nodes = {{"1a", 1, "relay.example", "cert.example", "192.0.2.7", "none", -1, true, 8443, true, "192.0.2.8",
                   true}};
  // Region 2 maps to an empty optional, the removal marker of a partial map, and region 10 leaves
  // its coordinates and flags at zero so their omission is covered too.
  zm.Regions = {{1, region}, {10, ZEZERegion{10, "r10", "Ten", 0, 0, false, false, {}}}, {2, std::nullopt}};
  zm.OmitDefaultRegions = true;
  r.ZEZEMap = zm;
  // Peer ids run from 100 upward, one per requested peer; zero or a negative count adds none.
  for (int i = 0; i < peers; i++) r.Peers.push_back(FullNode(100 + i));
  r.PeersChanged = {FullNode(5)};
  r.PeersRemoved = {6, 7};
  PeerChange pc;
  // Node 100 is the first generated peer when peers is at least one.
  pc.NodeID = 100;
  pc.ZEZERegion = 2;
  pc.Cap = 147;
  pc.CapMap = {{"cap/x", {RawMessage{"true"}}}};
  pc.Endpoints = {AP("198.51.100.1:1")};
  pc.Key = FilledKey<key::NodePublic>(0x11);
  pc.KeySignature = {4};
  pc.DiscoKey = FilledKey<key::DiscoPublic>(0x22);
  pc.Online = false;
  pc.LastSeen = util::Time::FromUnix(1700000001);
  pc.KeyExpiry = util::Time::FromUnix(1800000000);
  r.PeersChangedPatch = {pc};
  // Peers 100 and 101 exist only when peers is at least two; the map is filled regardless.
  r.PeerSeenChange = {{100, true}, {101, false}};
  r.OnlineChange = {{100, false}};
  DNSConfig dns;
  dns.Resolvers = {{"192.0.2.53", {}, false}};
  dns.Routes = {{"corp.example.", {{"10.0.0.53:53", {}, false}}}, {"lant.net.", {}}};
  dns.FallbackResolvers = {{"192.0.2.54", {}, false}};
  dns.Domains = {"example.lant.net"};
  dns.Proxied = true;
  dns.Nameservers = {A("192.0.2.53")};
  dns.CertDomains = {"host1.example.lant.net"};
  // The first record leaves its type empty, next to one with an explicit AAAA.
  dns.ExtraRecords = {{"x.example.", "", "100.64.0.5"}, {"y.example.", "AAAA", "fd7a::5"}};
  dns.ExitNodeFilteredSet = {".lan"};
  dns.TempCorpIssue13969 = "t";
  r.DNSConfig = dns;
  r.Domain = "example.lant.net";
  r.CollectServices.Set(true);
  FilterRule rule;
  rule.SrcIPs = {"*", "100.64.0.0/10", "cap:x"};
  rule.DstPorts = {{"100.64.0.1-100.64.0.9", std::nullopt, {22, 22}}, {"*", 32, {0, 65535}}};
  rule.IPProto = {6, 17};
  rule.CapGrant = {{{P("100.64.0.1/32")}, {"peer/cap"}, {{"peer/cap", {RawMessage{R"({"a":1})"}}}}}};
  r.PacketFilter = std::vector<FilterRule>{rule};
  // The "*" entry with no rules sits beside a named rule set, the same shape as the null entries
  // accepted when decoding map deltas.
  r.PacketFilters = {{"*", std::nullopt}, {"base", std::vector<FilterRule>{rule}}};
  r.UserProfiles = {{7, "alice@example", "Alice", "https://pic", {"group:a"}}};
  r.Health = std::vector<std::string>{"control says hi"};
  r.DisplayMessages = {{"*", std::nullopt},
                       {"m1", DisplayMessage{"T", "text", "high", true, DisplayMessageAction{"https://fix", "Fix"}}}};
  r.SSHPolicy = RawMessage{R"({"rules":[]})"};
  r.ControlTime = util::Time::FromUnix(1700000002, 5);
  r.LKAInfo = LKAInfo{"head", true};
  r.DomainDataPlaneAuditLogID = "dlog";
  r.Debug = Debug{1.5, true, 3};
  r.ControlDialPlan = ControlDialPlan{{{A("192.0.2.9"), "ace.example", 0.25, 3, 1}}};
  r.ClientVersion = ClientVersion{true, "1.2.4", true, true, "https://upd", "update"};
  // Set(false) rather than unset, so the deprecated field is written and read back as a real
  // value.
  r.DeprecatedDefaultAutoUpdate.Set(false);
  return r;
}

}  // namespace lantcfg::testdata
