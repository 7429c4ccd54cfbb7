/*
 * Tests the status JSON round trip and the StatusBuilder merge rules. The first test marshals a
 * nearly empty Status to check tab indentation, a null peer map, zero times written as year one,
 * and which members are left out. It then adds a peer and parses the text back. The second test
 * feeds one peer's records in engine, magic socket and backend order and checks which value wins
 * for each field. It then checks that additions after Take are refused with one log line each.
 */
#include "ipn/ipnstate/ipnstate.h"

#include <gtest/gtest.h>

namespace ipnstate {
namespace {

// Plain substring search: the tests look for exact fragments, tabs and newlines included, rather
// than parsing the text.
bool Has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

TEST(StatusJSON, WritesTheMembersAndOmitsOnlyTheOptionalOnes) {
  Status st;
  st.BackendState = "Running";
  st.LanternixIPs = {*util::netip::Addr::Parse("100.64.0.1")};
  st.Self.HostName = "me";
  std::string json = MarshalStatus(st);
  EXPECT_TRUE(Has(json, "\t\"BackendState\": \"Running\",\n"));
  EXPECT_TRUE(Has(json, "\"LanternixIPs\": [\n\t\t\"100.64.0.1\"\n\t]"));
  // Peer was never engaged, so the optional map is written as null rather than as an empty object.
  EXPECT_TRUE(Has(json, "\"Peer\": null"));
  // Self.Created is a zero time; it is not in the OmitEmpty list, so it is written as the year-one
  // timestamp.
  EXPECT_TRUE(Has(json, "\"Created\": \"0001-01-01T00:00:00Z\""));
  // Each of these is marked OmitEmpty in a JsonOptions and is empty here; the quotes keep a name
  // from matching inside a longer member name.
  for (const char* omitted : {"HaveNodeKey", "ExitNodeStatus", "AltSharerUserID", "sshHostKeys", "KeyExpiry", "Expired"})
    EXPECT_FALSE(Has(json, std::string("\"") + omitted + "\"")) << omitted;

  st.HaveNodeKey = true;
  PeerStatus peer;
  peer.HostName = "db";
  peer.DNSName = "db.mesh.example.";
  peer.LanternixIPs = {*util::netip::Addr::Parse("100.64.0.7"), *util::netip::Addr::Parse("fd7a:115c:a1e0::7")};
  peer.SSHHostKeys = {"ssh-ed25519 AAAA"};
  peer.KeyExpiry = util::Time::FromUnix(1700000000);
  peer.Online = true;
  // Peer has to be engaged before indexing it; any key text will do, since the map is keyed by
  // strings.
  st.Peer.emplace();
  (*st.Peer)["nodekey:" + std::string(64, '1')] = peer;
  json = MarshalStatus(st);
  EXPECT_TRUE(Has(json, "\"HaveNodeKey\": true"));
  // The non-empty SSHHostKeys now appears, under its lower-case JSON name.
  EXPECT_TRUE(Has(json, "\"sshHostKeys\": ["));

  auto back = ParseStatus(json);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->Peer);
  // Only one peer was stored, so begin() is that peer.
  const PeerStatus& p = back->Peer->begin()->second;
  EXPECT_EQ(p.DNSName, "db.mesh.example.");
  // An IPv4 and an IPv6 address both come back, in their order.
  EXPECT_EQ(p.LanternixIPs, peer.LanternixIPs);
  EXPECT_EQ(p.KeyExpiry, peer.KeyExpiry);
  EXPECT_TRUE(p.Online);
  EXPECT_TRUE(back->HaveNodeKey);

  // One member that fails to decode fails the whole parse instead of being skipped.
  EXPECT_FALSE(ParseStatus("{\"LanternixIPs\": [\"not an address\"]}"));
}

}  // namespace
}  // namespace ipnstate

namespace ipnstate {
namespace {

TEST(StatusBuilder, MergesContributionsFieldByField) {
  std::vector<std::string> logs;
  StatusBuilder sb(true, util::Logf([&](std::string_view l) { logs.emplace_back(l); }));
  const key::NodePublic peer = key::NewNode().Public();

  PeerStatus engine;  // counters and the handshake, first
  engine.RxBytes = 100;
  engine.LastHandshake = util::Time::FromUnix(1700000000);
  engine.InEngine = true;
  sb.AddPeer(peer, engine);

  PeerStatus magic;  // paths
  magic.Relay = "fra";
  magic.CurAddr = "192.0.2.1:41641";
  magic.InMagicSock = true;
  sb.AddPeer(peer, magic);

  PeerStatus backend;  // the map's view, last: its non-empty values win
  backend.HostName = "db";
  backend.Relay = "nyc";
  backend.LanternixIPs = {*util::netip::Addr::Parse("100.64.0.7")};
  backend.InNetworkMap = true;
  sb.AddPeer(peer, backend);

  lantcfg::UserProfile user;
  user.ID = 9;
  user.LoginName = "ops@example.com";
  sb.AddUser(9, user);
  sb.AddLanternixIP(*util::netip::Addr::Parse("100.64.0.1"));

  Status st = sb.Take();
  ASSERT_TRUE(st.Peer);
  const PeerStatus& p = st.Peer->at(peer.String());
  EXPECT_EQ(p.PublicKey, peer.String()) << "the first record takes the key";
  EXPECT_EQ(p.RxBytes, 100);
  // The magic socket and backend records carry a zero LastHandshake, which leaves the engine's
  // value in place.
  EXPECT_EQ(p.LastHandshake, engine.LastHandshake) << "a zero time does not override";
  EXPECT_EQ(p.CurAddr, "192.0.2.1:41641");
  // The magic socket set "fra" first; the backend's later non-empty "nyc" replaces it.
  EXPECT_EQ(p.Relay, "nyc");
  EXPECT_EQ(p.HostName, "db");
  EXPECT_TRUE(p.InEngine && p.InMagicSock && p.InNetworkMap) << "a false flag never resets a true one";
  EXPECT_EQ(st.LanternixIPs.size(), 1u);
  // User IDs become JSON object keys, so ID 9 is written as the string "9".
  EXPECT_NE(MarshalStatus(st).find("\"User\": {\n\t\t\"9\": {"), std::string::npos);

  // Take has locked the builder: each of these three calls is refused and logs one "[unexpected]"
  // line, in call order.
  sb.AddPeer(key::NewNode().Public(), backend);
  sb.AddUser(10, user);
  sb.AddLanternixIP(*util::netip::Addr::Parse("100.64.0.2"));
  EXPECT_EQ(logs, (std::vector<std::string>{"[unexpected] ipnstate: AddPeer after Locked",
                                            "[unexpected] ipnstate: AddUser after Locked",
                                            "[unexpected] ipnstate: AddIP after Locked"}));
}

}  // namespace
}  // namespace ipnstate
