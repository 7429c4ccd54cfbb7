#include "cmd/brimfolio-control/logstore.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace controlserver {
namespace {

namespace fs = std::filesystem;

TEST(LogStore, AppendsRotatesAndReadsOnFromAnOffset) {
  const fs::path dir = fs::temp_directory_path() / ("logstore-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  LogStore store(dir.string(), 40);

  auto all = store.Read(7, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->text, "");  // nothing collected yet
  EXPECT_EQ(all->next, 0u);

  ASSERT_FALSE(store.Append(7, {R"({"n":1})", R"({"n":2})"}));
  auto first = store.Read(7, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(first->next, 16u);
  EXPECT_EQ(store.PathOf(7), (dir / "logs" / "7.jsonl").string());
#ifndef _WIN32  // Windows keeps no modes
  EXPECT_EQ(fs::status(dir / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // Past the limit: the file is rotated, and a reader following from its
  // last offset gets the rest of the old file and then the new one.
  ASSERT_FALSE(store.Append(7, {R"({"n":3})"}));
  ASSERT_FALSE(store.Append(7, {R"({"n":4})", R"({"n":5})", R"({"n":6})"}));
  EXPECT_TRUE(fs::exists(dir / "logs" / "7.jsonl.1"));
  auto more = store.Read(7, first->next);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->text, "{\"n\":3}\n{\"n\":4}\n{\"n\":5}\n{\"n\":6}\n");
  auto nothing = store.Read(7, more->next);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->text, "");

  // Everything kept: the old file, then the current one; other nodes apart.
  ASSERT_FALSE(store.Append(8, {R"({"other":true})"}));
  auto kept = store.Read(7, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n{\"n\":5}\n{\"n\":6}\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace controlserver
