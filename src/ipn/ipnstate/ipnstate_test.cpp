#include "ipn/ipnstate/ipnstate.h"

#include <gtest/gtest.h>

namespace ipnstate {
namespace {

bool Has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

TEST(StatusJSON, WritesTheMembersAndOmitsOnlyTheOptionalOnes) {
  Status st;
  st.BackendState = "Running";
  st.LanternixIPs = {*util::netip::Addr::Parse("100.64.0.1")};
  st.Self.HostName = "me";
  std::string json = MarshalStatus(st);
  EXPECT_TRUE(Has(json, "\t\"BackendState\": \"Running\",\n"));
  EXPECT_TRUE(Has(json, "\"LanternixIPs\": [\n\t\t\"100.64.0.1\"\n\t]"));
  EXPECT_TRUE(Has(json, "\"Peer\": null"));
  EXPECT_TRUE(Has(json, "\"Created\": \"0001-01-01T00:00:00Z\""));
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
  st.Peer.emplace();
  (*st.Peer)["nodekey:" + std::string(64, '1')] = peer;
  json = MarshalStatus(st);
  EXPECT_TRUE(Has(json, "\"HaveNodeKey\": true"));
  EXPECT_TRUE(Has(json, "\"sshHostKeys\": ["));

  auto back = ParseStatus(json);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->Peer);
  const PeerStatus& p = back->Peer->begin()->second;
  EXPECT_EQ(p.DNSName, "db.mesh.example.");
  EXPECT_EQ(p.LanternixIPs, peer.LanternixIPs);
  EXPECT_EQ(p.KeyExpiry, peer.KeyExpiry);
  EXPECT_TRUE(p.Online);
  EXPECT_TRUE(back->HaveNodeKey);

  EXPECT_FALSE(ParseStatus("{\"LanternixIPs\": [\"not an address\"]}"));
}

}  // namespace
}  // namespace ipnstate
