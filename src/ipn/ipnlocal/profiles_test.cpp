/*
 * Tests the machine-key initialiser and ProfileManager against in-memory stores, checking both
 * what the manager holds and the exact bytes left in the store. FlakyStore wraps the memory store
 * so a test can make reads or writes fail mid-run and then recover. LoggedInPrefs builds
 * preferences that the tests rely on being treated as logged in, which is what drives profile
 * creation in SetPrefs. The profile tests cover first start, reload from the store, duplicate
 * cleanup, unusable stored state and failed saves.
 */
#include "ipn/ipnlocal/profiles.h"

#include <gtest/gtest.h>

#include "ipn/ipnlocal/machine_key.h"
#include "ipn/store/mem/mem.h"

namespace ipnlocal {
namespace {

// Renders a read result as text, or its error message in angle brackets, so a failed read shows up
// in comparisons.
std::string Text(const util::Result<std::vector<uint8_t>>& r) {
  return r ? std::string(r->begin(), r->end()) : "<" + r.error().Message() + ">";
}

// A store that refuses writes once told to, and reads through as told.
class FlakyStore : public mem::Store {
 public:
  // The flags are checked on each call, so a test can flip them between calls.
  util::Error WriteState(const ipn::StateKey& id, ipn::StateValue value) override {
    if (fail_writes) return util::Error::New("disk full");
    return mem::Store::WriteState(id, value);
  }
  util::Result<std::vector<uint8_t>> ReadState(const ipn::StateKey& id) override {
    if (fail_reads) return util::Error::New("device gone");
    return mem::Store::ReadState(id);
  }
  bool fail_writes = false, fail_reads = false;
};

TEST(MachineKey, GeneratesOnceThenReadsBackAndRefusesBadStoredKeys) {
  mem::Store store;
  std::vector<std::string> logs;
  util::Logf logf([&](std::string_view l) { logs.emplace_back(l); });
  // The first call on an empty store generates and writes a key; the second call must return that
  // same key.
  auto first = InitMachineKey(store, {}, logf);
  ASSERT_TRUE(first);
  EXPECT_EQ(logs, (std::vector<std::string>{"generating new machine key", "machine key written to store"}));
  EXPECT_EQ(Text(store.ReadState("_machinekey")), first->MarshalText());
  auto again = InitMachineKey(store, {}, logf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  struct Case {
    std::string stored, error;
  } bad[] = {
      {"privkey:" + std::string(64, '0'), "invalid zero key stored in _machinekey key of mem.Store"},
      {"mkey:" + std::string(64, '1'),
       "invalid key in _machinekey key of mem.Store: key hex string doesn't have expected type prefix privkey:"},
      {"", "invalid key in _machinekey key of mem.Store: key hex string doesn't have expected type prefix privkey:"},
  };
  // Each bad stored value must fail with its exact message and stay in the store unchanged.
  for (const auto& c : bad) {
    mem::Store s;
    ASSERT_FALSE(s.WriteState("_machinekey", ipn::TextBytes(c.stored)));
    auto r = InitMachineKey(s, {}, logf);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(Text(s.ReadState("_machinekey")), c.stored) << "a bad key is never replaced";
  }

  FlakyStore flaky;
  flaky.fail_reads = true;
  // Read failures are wrapped with the key and store name.
  EXPECT_EQ(InitMachineKey(flaky, {}, logf).error().Message(), "error reading _machinekey key of mem.Store: device gone");
  // Passing an already-loaded key returns it even though reads fail.
  EXPECT_EQ(*InitMachineKey(flaky, *first, logf), *first) << "a loaded key stays without reading";
  flaky.fail_reads = false;
  flaky.fail_writes = true;
  // A write failure comes back with only the store's own message.
  EXPECT_EQ(InitMachineKey(flaky, {}, logf).error().Message(), "disk full");
}

// A config with a user profile and node ID; the tests below expect SetPrefs to treat it as logged
// in.
ipn::Prefs LoggedInPrefs(int64_t user_id, std::string login, std::string node_id) {
  ipn::Prefs p = ipn::NewPrefs();
  p.ControlURL = "https://control.example";
  p.WantRunning = true;
  auto& c = p.Config.emplace();
  c.PrivateNodeKey = key::NewNode();
  c.UserProfile.ID = user_id;
  c.UserProfile.LoginName = std::move(login);
  c.NodeID = std::move(node_id);
  return p;
}

// Network fields passed to SetPrefs and expected back in the saved profile.
const ipn::NetworkProfile kMesh{"mesh.example.net", "example.com", "Example"};

TEST(ProfileManager, FirstStartWritesNothingUntilLoggedInAndSecondStartFindsTheProfile) {
  auto store = std::make_shared<mem::Store>();
  auto pm = ProfileManager::New(store, util::Logf::Discard());
  ASSERT_TRUE(pm);
  EXPECT_TRUE((*pm)->CurrentProfile().ID.empty());
  EXPECT_EQ((*pm)->CurrentPrefs(), ipn::NewPrefs());

  ipn::Prefs before_login = ipn::NewPrefs();
  before_login.WantRunning = true;
  // Before login SetPrefs keeps the preferences in memory only.
  ASSERT_FALSE((*pm)->SetPrefs(before_login, {}));
  EXPECT_TRUE((*pm)->CurrentPrefs().WantRunning);
  EXPECT_FALSE(store->ReadState("_profiles")) << "nothing is stored before the node is logged in";
  EXPECT_FALSE(store->ReadState("_current-profile"));

  std::vector<std::string> hook_calls;
  (*pm)->SetStateChangeHook([&](const ipn::LoginProfile& p, const ipn::Prefs&, bool same_node) {
    hook_calls.push_back(p.ID + (same_node ? ":same" : ":new"));
  });
  const ipn::Prefs prefs = LoggedInPrefs(7, "ann@example.com", "nStable1");
  // First login: a random four-hex-digit ID, a Key derived from it, Name and display name taken
  // from the login, and one ":new" hook call.
  ASSERT_FALSE((*pm)->SetPrefs(prefs, kMesh));
  const ipn::LoginProfile profile = (*pm)->CurrentProfile();
  ASSERT_EQ(profile.ID.size(), 4u);
  EXPECT_EQ(profile.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(profile.Key, "profile-" + profile.ID);
  EXPECT_EQ(profile.Name, "ann@example.com");
  EXPECT_EQ(profile.UserProfile.DisplayName, "ann@example.com") << "display name defaults to the login name";
  EXPECT_EQ(profile.NetworkProfile, kMesh);
  EXPECT_FALSE(profile.Created.IsZero());
  EXPECT_EQ(hook_calls, std::vector<std::string>{profile.ID + ":new"});
  ipn::Prefs renamed = prefs;
  renamed.Hostname = "box";
  // A hostname change and then a change back give two more hook calls, the last one ":same", since
  // the profile fields stay the same.
  ASSERT_FALSE((*pm)->SetPrefs(renamed, kMesh));
  ASSERT_FALSE((*pm)->SetPrefs(prefs, kMesh));
  EXPECT_EQ(hook_calls.size(), 3u);
  EXPECT_EQ(hook_calls.back(), profile.ID + ":same");
  EXPECT_EQ(Text(store->ReadState("_current-profile")), profile.Key);
  EXPECT_EQ(Text(store->ReadState(profile.Key)), prefs.ToStoredJSON());
  EXPECT_EQ(Text(store->ReadState("_profiles")), util::jsoncodec::Marshal((*pm)->Profiles()));

  // A second manager on the same store finds the profile through _current-profile and loads
  // identical prefs, node key included.
  auto second = ProfileManager::New(store, util::Logf::Discard());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->CurrentProfile(), profile);
  EXPECT_EQ((*second)->CurrentPrefs(), prefs);
  EXPECT_TRUE((*second)->CurrentPrefs().Config->PrivateNodeKey == prefs.Config->PrivateNodeKey);
}

TEST(ProfileManager, DuplicateProfilesOfOneUserAreReducedToTheOldest) {
  auto store = std::make_shared<mem::Store>();
  ipn::ProfileMap known;
  // Same user ID 7 and control URL, created at 300, 100 and 200; node IDs are empty, so matching
  // is by user ID.
  for (auto [id, created] : {std::pair{"aaaa", 300}, {"bbbb", 100}, {"cccc", 200}}) {
    auto& p = known[id];
    p.ID = id;
    p.Key = std::string("profile-") + id;
    p.UserProfile.ID = 7;
    p.UserProfile.LoginName = "ann@example.com";
    p.ControlURL = "https://control.example";
    p.Created = util::Time::FromUnix(created);
    ASSERT_FALSE(store->WriteState(p.Key, ipn::TextBytes("{}")));
  }
  known["dddd"] = known["aaaa"];
  known["dddd"].ID = "dddd";
  known["dddd"].Key = "profile-dddd";
  known["dddd"].UserProfile.ID = 8;  // another user stays
  ASSERT_FALSE(store->WriteState("_profiles", ipn::TextBytes(util::jsoncodec::Marshal(known))));
  ASSERT_FALSE(store->WriteState("_current-profile", ipn::TextBytes("profile-aaaa")));

  auto pm = ProfileManager::New(store, util::Logf::Discard());
  ASSERT_TRUE(pm);
  EXPECT_EQ((*pm)->CurrentProfile().ID, "aaaa");
  // Logging in as user 7 sorts the matches by Created to bbbb (100), cccc (200), aaaa (300). So
  // bbbb becomes current, aaaa and cccc lose both their map entry and their prefs key, and the
  // default key is rewritten.
  ASSERT_FALSE((*pm)->SetPrefs(LoggedInPrefs(7, "ann@example.com", "nStable1"), kMesh));

  EXPECT_EQ((*pm)->CurrentProfile().ID, "bbbb");
  std::vector<std::string> ids;
  for (const auto& [id, p] : (*pm)->Profiles()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bbbb", "dddd"}));
  EXPECT_FALSE(store->ReadState("profile-aaaa"));
  EXPECT_FALSE(store->ReadState("profile-cccc"));
  EXPECT_EQ(Text(store->ReadState("_current-profile")), "profile-bbbb");
}

TEST(ProfileManager, StoredStateThatCannotBeUsedFailsCreation) {
  // Cases: a profile list that is not JSON, prefs with a value the decoder rejects, and truncated
  // JSON. Errors are matched by prefix since the parser's message follows, and the empty Name
  // leaves two spaces before the ID.
  struct Case {
    std::string profiles, prefs, error;
  } cases[] = {
      {"not json", "", "unmarshaling known profiles: "},
      {R"({"1a2b":{"ID":"1a2b","Key":"profile-1a2b"}})", "{\"RouteAll\": 3}",
       "failed to load profile prefs for  (1a2b): parsing saved prefs: "},
      {R"({"1a2b":{"ID":"1a2b","Key":"profile-1a2b"}})", "{",
       "failed to load profile prefs for  (1a2b): parsing saved prefs: "},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<mem::Store>();
    ASSERT_FALSE(store->WriteState("_profiles", ipn::TextBytes(c.profiles)));
    ASSERT_FALSE(store->WriteState("profile-1a2b", ipn::TextBytes(c.prefs)));
    ASSERT_FALSE(store->WriteState("_current-profile", ipn::TextBytes("profile-1a2b")));
    auto pm = ProfileManager::New(store, util::Logf::Discard());
    ASSERT_FALSE(pm) << c.profiles << c.prefs;
    EXPECT_TRUE(pm.error().Message().starts_with(c.error)) << pm.error().Message();
  }

  auto flaky = std::make_shared<FlakyStore>();
  // With reads failing, the very first read, of the start-up key, already fails creation.
  flaky->fail_reads = true;
  EXPECT_EQ(ProfileManager::New(flaky, util::Logf::Discard()).error().Message(),
            "calling ReadState on state store: device gone");
}

TEST(ProfileManager, EmptyStoredPrefsAreDefaults) {
  auto store = std::make_shared<mem::Store>();
  ASSERT_FALSE(store->WriteState("_profiles", ipn::TextBytes(R"({"1a2b":{"ID":"1a2b","Key":"profile-1a2b"}})")));
  // Empty stored prefs load as defaults rather than as a parse error.
  ASSERT_FALSE(store->WriteState("profile-1a2b", ipn::TextBytes("")));
  ASSERT_FALSE(store->WriteState("_current-profile", ipn::TextBytes("profile-1a2b")));
  auto pm = ProfileManager::New(store, util::Logf::Discard());
  ASSERT_TRUE(pm) << pm.error().Message();
  EXPECT_EQ((*pm)->CurrentProfile().ID, "1a2b");
  EXPECT_EQ((*pm)->CurrentPrefs(), ipn::NewPrefs());

  ipn::LoginProfile unknown;
  unknown.ID = "ffff";
  unknown.Name = "x";
  // An ID missing from the list is refused; the error wraps ErrProfileNotFound, so Is still
  // matches.
  auto err = (*pm)->SwitchToProfile(unknown);
  EXPECT_EQ(err.Message(), "[unexpected] profile not found: x (ffff)");
  EXPECT_TRUE(err.Is(ErrProfileNotFound()));
}

TEST(ProfileManager, FailedSaveIsReturnedAndTheNewPrefsStayCurrent) {
  auto store = std::make_shared<FlakyStore>();
  auto pm = ProfileManager::New(store, util::Logf::Discard());
  ASSERT_TRUE(pm);
  ASSERT_FALSE((*pm)->SetPrefs(LoggedInPrefs(7, "ann@example.com", "n1"), kMesh));
  // With writes failing, SetPrefs returns an error, but the new hostname is already in memory.
  store->fail_writes = true;
  ipn::Prefs changed = (*pm)->CurrentPrefs();
  changed.Hostname = "renamed";
  EXPECT_TRUE((*pm)->SetPrefs(changed, kMesh));
  EXPECT_EQ((*pm)->CurrentPrefs().Hostname, "renamed");
  store->fail_writes = false;
  // Re-sending the same prefs after writes recover changes nothing in memory, yet the prefs are
  // written, so a fresh manager reads the new hostname.
  ASSERT_FALSE((*pm)->SetPrefs(changed, kMesh));
  auto again = ProfileManager::New(store, util::Logf::Discard());
  EXPECT_EQ((*again)->CurrentPrefs().Hostname, "renamed");
}

}  // namespace
}  // namespace ipnlocal
