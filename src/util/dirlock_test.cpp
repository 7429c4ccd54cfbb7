/*
 * Checks that the lock of a directory has one holder at a time, is free again once dropped, and
 * fails with the generic message for a missing directory.
 */
#include "util/dirlock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/format.h"

namespace util {
namespace {

TEST(DirLock, OneHolderAtATimeAndFreeAgainOnceDropped) {
  const std::string dir = ::testing::TempDir() + "/dirlock-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  auto first = DirLock::Acquire(dir);
  ASSERT_TRUE(first) << first.error().Message();
  // Fails even within one process, because each Acquire opens the lock file anew.
  auto second = DirLock::Acquire(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), Sprintf("state directory %q is in use by another process", dir));

  // Destroys the DirLock, whose destructor closes the handle and so releases the lock.
  first->reset();
  auto third = DirLock::Acquire(dir);
  EXPECT_TRUE(third) << third.error().Message();

  // Creating the lock file fails because the directory does not exist, so this is not the in-use
  // message.
  auto missing = DirLock::Acquire(dir + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("locking state directory"), std::string::npos);
  third->reset();  // Windows removes no file that is still open
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace util
