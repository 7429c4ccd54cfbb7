/*
 * Tests the JSON codec for the control protocol records. Each record is encoded, decoded and
 * re-encoded to the same text, then decoded again with every object key lowered, which checks that
 * key matching ignores case. Further cases pin the exact text written for empty or unset fields,
 * the decoding of partial map responses, and the field path that starts each decode error.
 */
#include <gtest/gtest.h>

#include "lantcfg/lantcfg.h"
#include "lantcfg/testdata.h"
#include "util/json.h"

namespace lantcfg {
namespace {

using util::jsoncodec::Marshal;
using util::jsoncodec::Unmarshal;

// Expected text of a node key left at its default, used by the omission cases below.
const std::string kZeroNodeKey = "nodekey:" + std::string(64, '0');

// The same JSON with every object key in lower case (map keys in the
// fixtures are lower case already, so only record keys change).
boost::json::value LowerKeys(const boost::json::value& v) {
  // Arrays are rebuilt element by element so that objects nested inside them are lowered too.
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(LowerKeys(e));
    return out;
  }
  // Strings, numbers, booleans and null come back unchanged; only object keys are touched, never
  // string values.
  if (!v.is_object()) return v;
  boost::json::object out;
  for (const auto& kv : v.get_object()) {
    std::string k(kv.key());
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Keys that differ only in case collapse into one entry, and the later one in the object wins.
    out[k] = LowerKeys(kv.value());
  }
  return out;
}

// Encodes, decodes exactly and with keys in other case, and compares.
template <class T>
void ExpectRoundTrip(const T& v, std::string_view name) {
  std::string text = Marshal(v);
  auto exact = Unmarshal<T>(text);
  ASSERT_TRUE(exact.ok()) << name << ": " << exact.error().Message();
  // Comparing text as well as values catches a field that decodes but is written back differently,
  // such as a time that loses its sub-second part.
  EXPECT_EQ(Marshal(*exact), text) << name << " changed in a round trip";
  EXPECT_TRUE(*exact == v) << name << " changed in a round trip";
  // Marshal's output is parsed into a tree, its keys are lowered, and it is decoded through
  // Decode, the tree-level entry point, instead of Unmarshal.
  auto lower = util::jsoncodec::Decode<T>(LowerKeys(*util::json::Parse(text)));
  ASSERT_TRUE(lower.ok()) << name << ": " << lower.error().Message();
  EXPECT_TRUE(*lower == v) << name << " decoded differently with lower-case keys";
  // Re-encoding the lower-case decode must give the original text, so the writer uses the declared
  // key spellings whatever case came in.
  EXPECT_EQ(Marshal(*lower), text) << name;
}

// Both fully populated and default-constructed values are round-tripped, covering every field when
// set and when at its zero.
TEST(LantcfgRecords, EveryRecordRoundTripsAndDecodesWithoutCase) {
  using testdata::FilledKey;
  MapResponse full = testdata::FullMapResponse(3);
  ExpectRoundTrip(full, "MapResponse");
  ExpectRoundTrip(MapResponse{}, "empty MapResponse");
  ExpectRoundTrip(testdata::FullNode(9), "Node");
  ExpectRoundTrip(Node{}, "zero Node");

  RegisterRequest reg;
  reg.NodeKey = FilledKey<key::NodePublic>(1);
  reg.OldNodeKey = FilledKey<key::NodePublic>(2);
  reg.NLKey = FilledKey<key::NLPublic>(3);
  reg.Auth = RegisterResponseAuth{RawMessage{R"({"access_token":"x"})"}, "tskey-1"};
  // Unix second 123 is the log-out value described on RegisterRequest::Expiry.
  reg.Expiry = util::Time::FromUnix(123);
  reg.Followup = "https://ctl/a/1";
  reg.Hostinfo = testdata::FullHostinfo();
  reg.Ephemeral = true;
  reg.NodeKeySignature = {5, 6};
  reg.SignatureType = 2;
  reg.Timestamp = util::Time::FromUnix(1700000000);
  reg.DeviceCert = {7};
  reg.Signature = {8};
  reg.Lantnet = "corp";
  ExpectRoundTrip(reg, "RegisterRequest");

  // Aggregate order: User, Login, NodeKeyExpired, MachineAuthorized, AuthURL, NodeKeySignature,
  // Error.
  RegisterResponse resp{User{7, "Alice", "https://pic", util::Time::FromUnix(1)},
                        Login{9, "oidc", "alice@example", "Alice", "https://pic"},
                        true,
                        true,
                        "https://ctl/a/2",
                        {1},
                        "key expired"};
  ExpectRoundTrip(resp, "RegisterResponse");
  ExpectRoundTrip(OverTLSPublicKeyResponse{FilledKey<key::MachinePublic>(1), FilledKey<key::MachinePublic>(2)},
                  "OverTLSPublicKeyResponse");
  ExpectRoundTrip(EarlyNoise{FilledKey<key::ChallengePublic>(4)}, "EarlyNoise");

  MapRequest req;
  req.Compress = "zstd";
  req.KeepAlive = true;
  req.NodeKey = FilledKey<key::NodePublic>(1);
  req.DiscoKey = FilledKey<key::DiscoPublic>(2);
  req.HardwareAttestationKeySignature = {1};
  req.HardwareAttestationKeySignatureTimestamp = util::Time::FromUnix(5);
  req.Stream = true;
  req.Hostinfo = testdata::FullHostinfo();
  req.MapSessionHandle = "h";
  req.MapSessionSeq = 4;
  // One IPv4 and one bracketed IPv6 endpoint, so both address forms go through the round trip.
  req.Endpoints = {*netip::AddrPort::Parse("192.0.2.1:41641"), *netip::AddrPort::Parse("[::1]:2")};
  req.EndpointTypes = {EndpointType::STUN, EndpointType::Local};
  req.LKAHead = "head";
  req.ReadOnly = true;
  req.OmitPeers = true;
  req.DebugFlags = {"warn-router-unhealthy"};
  req.ConnectionHandleForTest = "c";
  ExpectRoundTrip(req, "MapRequest");

  ExpectRoundTrip(PingResponse{"disco", "100.64.0.2", "100.64.0.2", "peer.", "", 0.002, "192.0.2.1:1", "", 3, "r3",
                               41641, true},
                  "PingResponse");
  ExpectRoundTrip(Endpoint{*netip::AddrPort::Parse("192.0.2.1:41641"), EndpointType::Portmapped}, "Endpoint");
}

// Pins the exact bytes written, so any change in which fields are omitted, their order or their
// spelling fails here.
TEST(LantcfgRecords, OmittedWhenEmpty) {
  struct Case {
    std::string name, got, want;
  };
  RegisterRequest reg;
  reg.NodeKey = testdata::FilledKey<key::NodePublic>(0x01);
  RegisterRequest with_key = reg;
  // Only AuthKey is set; Oauth2Token stays absent and, under Omit::Empty, is left out of the Auth
  // object.
  with_key.Auth = RegisterResponseAuth{std::nullopt, "secret"};
  MapRequest req;
  req.NodeKey = reg.NodeKey;
  req.Compress = "zstd";
  req.Stream = true;
  // An explicit false for Online must be written, while the unset optional in `untouched` must
  // vanish.
  PeerChange offline;
  offline.NodeID = 3;
  offline.Online = false;
  PeerChange untouched;
  untouched.NodeID = 3;
  Hostinfo hi;
  hi.Hostname = "h";
  // Set optional booleans are written as the strings "true" and "false", not as JSON booleans.
  hi.Container.Set(true);
  hi.Desktop.Set(false);
  Node named;
  named.ComputedName = "a";
  // computedHostIfDifferent is filled only to show that it is never written.
  named.computedHostIfDifferent = "b";
  const std::string zero_disco = "discokey:" + std::string(64, '0');
  const std::string key1 = reg.NodeKey.String();
  // In the register case Version defaults to 148, the keys and Expiry are always written (a zero
  // time as year one), an empty Hostinfo and NodeKeySignature appear as null, and every OmitEmpty
  // field is absent. The auth case inserts the Auth object just before Expiry, where the declared
  // field order puts it. The computed-name case cuts the named node's text at the index of the
  // zero node's closing brace: both start with the same fields, so only what `named` adds is left,
  // here ,"ComputedName":"a"}.
  const Case cases[] = {
      {"register without auth key", Marshal(reg),
       R"({"Version":148,"NodeKey":")" + key1 + R"(","OldNodeKey":")" + kZeroNodeKey +
           R"(","NLKey":"nlpub:)" + std::string(64, '0') +
           R"(","Expiry":"0001-01-01T00:00:00Z","Followup":"","Hostinfo":null,"NodeKeySignature":null})"},
      {"register with auth key", Marshal(with_key),
       Marshal(reg).replace(Marshal(reg).find(",\"Expiry\""), 0, R"(,"Auth":{"AuthKey":"secret"})")},
      {"map request without endpoints", Marshal(req),
       R"({"Version":148,"Compress":"zstd","NodeKey":")" + key1 + R"(","DiscoKey":")" + zero_disco +
           R"(","Stream":true,"Hostinfo":null})"},
      {"peer change to offline", Marshal(offline), R"({"NodeID":3,"Online":false})"},
      {"peer change leaving online alone", Marshal(untouched), R"({"NodeID":3})"},
      {"hostinfo with optional booleans", Marshal(hi),
       R"({"Container":"true","Desktop":"false","Hostname":"h"})"},
      {"zero node", Marshal(Node{}),
       R"({"ID":0,"StableID":"","Name":"","User":0,"Key":")" + kZeroNodeKey + R"(","Addresses":null})"},
      {"computed host is never written", Marshal(named).substr(Marshal(Node{}).size() - 1),
       R"(,"ComputedName":"a"})"},
      {"empty map response", Marshal(MapResponse{}), "{}"},
      {"empty net info", Marshal(NetInfo{}), "{}"},
      {"filter rule", Marshal(FilterRule{}), R"({"SrcIPs":null})"},
      {"relay node", Marshal(ZEZENode{"1a", 1, "h", "", "", "", 0, false, 0, false, "", false}),
       R"({"Name":"1a","RegionID":1,"HostName":"h"})"},
  };
  // Each mismatch is labelled with its case name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Decodes a hand-written partial response: keys in mixed case, null entries that mark removals,
// string keys for integer-keyed maps, an opt.Bool given as a string, and an unknown field that
// must be ignored rather than rejected.
TEST(LantcfgRecords, MapResponseDeltasDecode) {
  auto r = Unmarshal<MapResponse>(R"({
    "packetfilters": {"*": null, "x": [{"SrcIPs": ["*"], "DstPorts": [{"IP": "*", "Ports": {"First": 1, "Last": 2}}]}]},
    "DisplayMessages": {"*": null, "m": {"Title": "t"}},
    "ZEZEMap": {"Regions": {"7": {"RegionID": 7, "Nodes": [{"Name": "7a"}]}, "8": null}, "omitDefaultRegions": true},
    "PeerSeenChange": {"12": true, "13": false},
    "defaultautoupdate": "true",
    "CollectServices": "",
    "Peers": [{"ID": 4, "Online": false, "ZEZE": "127.3.3.40:7", "Hostinfo": {"sshHostKeys": ["k"]}}],
    "PeersChangedPatch": [{"NodeID": 4}, {"NodeID": 5, "Online": false}],
    "Unknown": {"Future": [1, 2, 3]}
  })");
  // ASSERT stops the test before the dereferences below when decoding failed.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The "*" entry with null is kept as an explicit empty value, so both keys count.
  ASSERT_EQ(r->PacketFilters.size(), 2u);
  EXPECT_FALSE(r->PacketFilters.at("*").has_value());
  EXPECT_EQ(r->PacketFilters.at("x")->at(0).DstPorts.at(0).Ports.Last, 2);
  EXPECT_FALSE(r->DisplayMessages.at("*").has_value());
  EXPECT_EQ(r->DisplayMessages.at("m")->Title, "t");
  // Region keys arrive as JSON strings and are looked up here by integer id; region 8's null stays
  // as an empty optional.
  EXPECT_EQ(r->ZEZEMap->Regions.at(7)->Nodes.at(0).Name, "7a");
  EXPECT_FALSE(r->ZEZEMap->Regions.at(8).has_value());
  EXPECT_TRUE(r->ZEZEMap->OmitDefaultRegions);
  EXPECT_EQ(r->PeerSeenChange, (std::map<NodeID, bool>{{12, true}, {13, false}}));
  EXPECT_TRUE(r->DeprecatedDefaultAutoUpdate.EqualBool(true));
  EXPECT_TRUE(r->CollectServices.IsZero());
  EXPECT_EQ(r->Peers.at(0).Online, std::optional<bool>(false));
  // The wire key "ZEZE" fills LegacyZEZEString, and "sshHostKeys" below fills SSH_HostKeys.
  EXPECT_EQ(r->Peers.at(0).LegacyZEZEString, "127.3.3.40:7");
  EXPECT_EQ(r->Peers.at(0).Hostinfo->SSH_HostKeys, std::vector<std::string>{"k"});
  // A patch that leaves Online out decodes to an empty optional, distinct from the false in the
  // next entry.
  EXPECT_FALSE(r->PeersChangedPatch.at(0).Online.has_value());
  EXPECT_EQ(r->PeersChangedPatch.at(1).Online, std::optional<bool>(false));
}

// Each error must start with the decode path: array elements as [i], map keys as ["key"], nested
// fields joined by dots. Only a prefix is compared, so the wording after it may vary.
TEST(LantcfgRecords, MalformedInputNamesTheField) {
  struct Case {
    std::string_view json, error_prefix;
  };
  // The out-of-range cases give numbers beyond what the target field can hold; the truncated
  // document at the end only has to fail, hence its empty prefix.
  const Case cases[] = {
      {R"({"Peers":[{"ID":1},{"Key":"nodekey:12"}]})", "decode MapResponse.Peers[1].Key: "},
      {R"({"Peers":[{"Key":5}]})", "decode MapResponse.Peers[0].Key: want string, got number"},
      {R"({"Node":{"Addresses":["100.64.0.1"]}})", "decode MapResponse.Node.Addresses[0]: "},
      {R"({"Node":{"Endpoints":["[::1]"]}})", "decode MapResponse.Node.Endpoints[0]: "},
      {R"({"Node":{"Hostinfo":{"Container":"maybe"}}})",
       R"(decode MapResponse.Node.Hostinfo.Container: invalid opt.Bool value "maybe")"},
      {R"({"Node":{"LastSeen":"2023-13-01T00:00:00Z"}})", "decode MapResponse.Node.LastSeen: "},
      {R"({"PeersRemoved":[1,"2"]})", "decode MapResponse.PeersRemoved[1]: want integer, got string"},
      {R"({"OnlineChange":{"abc":true}})", R"(decode MapResponse.OnlineChange["abc"]: map key "abc")"},
      {R"({"ZEZEMap":{"Regions":{"1":{"Nodes":[{"STUNPort":99999999999}]}}}})",
       R"(decode MapResponse.ZEZEMap.Regions["1"].Nodes[0].STUNPort: number 99999999999 out of range)"},
      {R"({"PacketFilter":[{"DstPorts":[{"Ports":{"First":70000}}]}]})",
       "decode MapResponse.PacketFilter[0].DstPorts[0].Ports.First: number 70000 out of range"},
      {R"({"PeersChangedPatch":[{"KeySignature":"%%%"}]})", "decode MapResponse.PeersChangedPatch[0].KeySignature: "},
      {R"({"Peers":{}})", "decode MapResponse.Peers: want array, got object"},
      {R"("text")", "decode MapResponse: want object, got string"},
      {R"({"Peers":[)", ""},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<MapResponse>(c.json);
    // ASSERT keeps r.error() from being read when the input decoded.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_TRUE(r.error().Message().starts_with(c.error_prefix)) << c.json << " -> " << r.error().Message();
  }
}

}  // namespace
}  // namespace lantcfg
