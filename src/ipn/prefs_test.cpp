/*
 * Tests the stored JSON of preferences and profiles: the exact form of new preferences, round
 * trips of fully set records, the accepted tri-state texts, and that stripping or printing
 * preferences exposes no private key.
 */
#include "ipn/prefs.h"

#include <gtest/gtest.h>

#include "ipn/profile.h"
#include "types/key/nl.h"

namespace ipn {
namespace {

using util::jsoncodec::Marshal;
using util::jsoncodec::Unmarshal;

// Pins the stored form field by field, including the defaults NewPrefs sets: RouteAll, CorpDNS,
// NoStatefulFiltering, NetfilterMode and AutoUpdate.Check.
TEST(Prefs, NewPrefsStoredForm) {
  Prefs p = NewPrefs();
  // An empty Config shows its zero keys. The omit-empty fields of new preferences are all empty
  // and so absent, while NoStatefulFiltering is set true and appears.
  p.Config.emplace();
  const std::string zero64(64, '0');
  EXPECT_EQ(p.ToStoredJSON(),
            "{\n\t\"ControlURL\": \"\",\n\t\"RouteAll\": true,\n\t\"ExitNodeID\": \"\",\n\t\"ExitNodeIP\": \"\",\n"
            "\t\"InternalExitNodePrior\": \"\",\n\t\"ExitNodeAllowLANAccess\": false,\n\t\"CorpDNS\": true,\n"
            "\t\"RunSSH\": false,\n\t\"RunWebClient\": false,\n\t\"WantRunning\": false,\n\t\"LoggedOut\": false,\n"
            "\t\"ShieldsUp\": false,\n\t\"AdvertiseTags\": null,\n\t\"Hostname\": \"\",\n\t\"NotepadURLs\": false,\n"
            "\t\"AdvertiseRoutes\": null,\n\t\"AdvertiseServices\": null,\n\t\"Sync\": null,\n\t\"NoSNAT\": false,\n"
            "\t\"NoStatefulFiltering\": true,\n\t\"NetfilterMode\": 2,\n"
            "\t\"AutoUpdate\": {\n\t\t\"Check\": true,\n\t\t\"Apply\": null\n\t},\n"
            "\t\"AppConnector\": {\n\t\t\"Advertise\": false\n\t},\n\t\"PostureChecking\": false,\n"
            "\t\"NetfilterKind\": \"\",\n\t\"RemoteConfig\": null,\n\t\"DriveShares\": null,\n"
            "\t\"Config\": {\n\t\t\"PrivateNodeKey\": \"privkey:" + zero64 + "\",\n"
            "\t\t\"OldPrivateNodeKey\": \"privkey:" + zero64 + "\",\n"
            "\t\t\"UserProfile\": {\n\t\t\t\"ID\": 0,\n\t\t\t\"LoginName\": \"\",\n\t\t\t\"DisplayName\": \"\"\n\t\t},\n"
            "\t\t\"NetworkLockKey\": \"nlpriv:" + zero64 + zero64 + "\",\n\t\t\"NodeID\": \"\"\n\t}\n}");
  p.Config.reset();
  // Config is not omit-empty, so a reset one is written as null.
  EXPECT_NE(Marshal(p).find("\"Config\":null"), std::string::npos);
}

// Sets every omit-empty field, the tri-states and the identity, so a round trip covers the members
// that the stored form of new preferences leaves out.
Prefs FullPrefs() {
  Prefs p = NewPrefs();
  p.ControlURL = "https://control.example";
  p.ExitNodeIP = *util::netip::Addr::Parse("100.64.0.7");
  p.AutoExitNode = "any";
  p.WantRunning = true;
  p.AdvertiseTags = {"tag:web"};
  p.Hostname = "box";
  p.ForceDaemon = true;
  p.AdvertiseRoutes = {*util::netip::Prefix::Parse("10.0.0.0/8")};
  p.Sync.Set(false);
  // Clearing leaves it unset, so the stored form omits it.
  p.NoStatefulFiltering.Clear();
  p.OperatorUser = "op";
  p.ProfileName = "work";
  p.AutoUpdate.Apply.Set(true);
  p.RelayServerPort = 4000;
  p.RelayServerStaticEndpoints = {*util::netip::AddrPort::Parse("[fd7a:115c:a1e0::1]:41641")};
  p.DriveShares = {{R"({"Name":"docs"})"}};
  auto& c = p.Config.emplace();
  c.PrivateNodeKey = key::NewNode();
  c.NetworkLockKey = key::NewNLPrivate();
  c.UserProfile = {.ID = 42, .LoginName = "ann@example.com", .DisplayName = "Ann", .ProfilePicURL = "", .Groups = {"g"}};
  c.NodeID = "nStable1";
  c.AttestationKey = {R"({"k":1})"};
  c.DisallowedLKAStateIDs = {"s1"};
  return p;
}

// Every field FullPrefs sets must survive the stored form unchanged.
TEST(Prefs, EveryStoredRecordRoundTrips) {
  Prefs p = FullPrefs();
  auto back = Unmarshal<Prefs>(p.ToStoredJSON());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
  // ToStoredJSON puts a space after each colon; plain Marshal does not.
  EXPECT_NE(p.ToStoredJSON().find("\"Sync\": false"), std::string::npos);
  EXPECT_EQ(p.ToStoredJSON().find("NoStatefulFiltering"), std::string::npos) << "unset is omitted";

  ProfileMap profiles;
  profiles["1a2b"] = LoginProfile{.ID = "1a2b",
                                  .Name = "ann@example.com",
                                  .NetworkProfile = {"mesh.example.net", "example.com", "Example"},
                                  .Key = "profile-1a2b",
                                  .UserProfile = p.Config->UserProfile,
                                  .NodeID = "nStable1",
                                  .LocalUserID = "",
                                  .ControlURL = p.ControlURL,
                                  .Created = util::Time::FromUnix(1700000000, 5)};
  // A profile with only an ID and a key: its zero Created is omitted, so its object ends at
  // ControlURL.
  profiles["ffff"].ID = "ffff";
  profiles["ffff"].Key = "profile-ffff";
  const std::string json = Marshal(profiles);
  // Marshal writes compact JSON, with members in the order the struct describes them.
  EXPECT_NE(json.find(R"("ID":"ffff","Name":"","NetworkProfile":{"MeshDNSName":"","DomainName":"","DisplayName":""},)"
                      R"("Key":"profile-ffff","UserProfile":{"ID":0,"LoginName":"","DisplayName":""},"NodeID":"",)"
                      R"("LocalUserID":"","ControlURL":""})"),
            std::string::npos)
      << json;
  auto profiles_back = Unmarshal<ProfileMap>(json);
  ASSERT_TRUE(profiles_back) << profiles_back.error().Message();
  // Both profiles, including the set Created time, must come back equal.
  EXPECT_EQ(*profiles_back, profiles);
}

TEST(Prefs, TriStatesAreTrueFalseOrNullAndRefuseOtherText) {
  struct Case {
    std::string json;
    std::optional<bool> want;
  } cases[] = {{"true", true}, {"false", false}, {"null", std::nullopt}, {R"("true")", true}, {R"("")", std::nullopt}};
  for (const auto& c : cases) {
    auto p = Unmarshal<Prefs>(R"({"Sync":)" + c.json + "}");
    ASSERT_TRUE(p) << c.json;
    // Besides JSON true, false and null, the quoted texts "true" and "" are accepted, the empty
    // one as unset.
    EXPECT_EQ(p->Sync.Get(), c.want) << c.json;
  }
  auto bad = Unmarshal<Prefs>(R"({"Sync":"maybe"})");
  // Any other string is refused, and the error quotes it.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid opt.Bool value \"maybe\""), std::string::npos) << bad.error().Message();
}

TEST(Prefs, WithoutPrivateKeysRemovesEveryKeyAndKeepsTheRest) {
  Prefs p = FullPrefs();
  // Stripping works on a copy and must leave the profile and the other settings intact.
  Prefs clean = p.WithoutPrivateKeys();
  EXPECT_TRUE(clean.Config->PrivateNodeKey.IsZero());
  EXPECT_TRUE(clean.Config->NetworkLockKey.IsZero());
  EXPECT_TRUE(clean.Config->AttestationKey.text.empty());
  EXPECT_EQ(clean.Config->UserProfile, p.Config->UserProfile);
  EXPECT_EQ(clean.Hostname, "box");
  // substr(8) drops the "privkey:" prefix, so the check looks for the key's own text in the log
  // summary.
  EXPECT_EQ(p.String().find(p.Config->PrivateNodeKey.MarshalText().substr(8)), std::string::npos);
}

}  // namespace
}  // namespace ipn
