/*
 * Tests LoadOrCreate against files in a per-process temporary directory. A config is created on
 * the first call and read back unchanged on the second, file and directory modes are checked where
 * the platform keeps them, and bad files are refused with errors that start with the stage that
 * failed.
 */
#include "logpolicy/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace logpolicy {
namespace {

// Gives a fresh path for each name. The directory is named after the process id, so separate test
// processes do not share files, and any file left at the path is removed so each test starts
// without a config.
std::string TempPath(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("logpolicy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

TEST(LogConfig, CreatedOnceThenReadBack) {
  const auto path = TempPath("a.conf");
  auto first = LoadOrCreate(path, kNodeCollection);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->PublicID.size(), 64u);
  auto second = LoadOrCreate(path, kNodeCollection);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->PrivateID, first->PrivateID);
  EXPECT_EQ(second->PublicID, first->PublicID);
#ifndef _WIN32  // Windows keeps no modes
  // Masking with perms::all drops the type and special bits, so the created file must be exactly
  // owner read and write (0600).
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

#ifndef _WIN32  // Windows keeps no modes
TEST(LogConfig, KeepsTheModeOfAnExistingDirectory) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(TempPath("modes"));
  fs::remove_all(base);
  const fs::path existing = base / "existing", created = base / "created";
  fs::create_directories(existing);
  // The existing directory is set to 0700 first, so the check below shows that LoadOrCreate leaves
  // it as it is, while a directory it creates itself gets 0750.
  fs::permissions(existing, fs::perms::owner_all, fs::perm_options::replace);

  ASSERT_TRUE(LoadOrCreate((existing / "a.conf").string(), kNodeCollection));
  EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(LoadOrCreate((created / "a.conf").string(), kNodeCollection));
  EXPECT_EQ(fs::status(created).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::remove_all(base);
}
#endif

TEST(LogConfig, RefusesWhatDoesNotValidate) {
  Config good = Config::New(kNodeCollection);
  struct Case {
    std::string collection, priv, pub, want;
  } cases[] = {
      {"other", good.PrivateID, good.PublicID, "config collection \"other\" does not match"},
      {kNodeCollection, std::string(64, '0'), good.PublicID, "config has zero PrivateID"},
      {kNodeCollection, good.PrivateID, std::string(64, 'a'), "config PrivateID does not match PublicID"},
      {kNodeCollection, "abc", good.PublicID, "logid.PrivateID: invalid hex length: 3"},
      {kNodeCollection, std::string(63, 'a') + "g", good.PublicID, "logid.PrivateID: invalid hex character: g"},
  };
  // Each case writes a JSON config by hand and expects the message to contain its text and to
  // begin with the validation prefix. The unparseable file after the loop fails before validation,
  // with the load prefix instead.
  for (const auto& c : cases) {
    const auto path = TempPath("b.conf");
    std::ofstream(path) << "{\"Collection\":\"" << c.collection << "\",\"PrivateID\":\"" << c.priv
                        << "\",\"PublicID\":\"" << c.pub << "\"}";
    auto got = LoadOrCreate(path, kNodeCollection);
    ASSERT_FALSE(got) << c.want;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("logpolicy.Config.Validate for "), 0u);
  }
  const auto path = TempPath("c.conf");
  std::ofstream(path) << "not json";
  auto got = LoadOrCreate(path, kNodeCollection);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("logpolicy.LoadConfig for "), 0u);
}

}  // namespace
}  // namespace logpolicy
