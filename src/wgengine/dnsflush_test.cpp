#include "wgengine/dnsflush.h"

#include <gtest/gtest.h>

namespace wgengine {
namespace {

TEST(CoalescedRunner, RequestsDuringARunBringOneMoreRun) {
  int runs = 0;
  std::function<void()> finish;
  auto runner = std::make_shared<CoalescedRunner>([&](std::function<void()> done) {
    runs++;
    finish = std::move(done);
  });
  runner->Request();
  EXPECT_EQ(runs, 1);
  for (int i = 0; i < 5; i++) runner->Request();  // while it runs
  EXPECT_EQ(runs, 1);
  std::exchange(finish, nullptr)();
  EXPECT_EQ(runs, 2);  // the five, as one
  std::exchange(finish, nullptr)();
  EXPECT_EQ(runs, 2);  // nothing asked meanwhile
  runner->Request();
  EXPECT_EQ(runs, 3);
  // A run that finishes after its runner is gone is harmless.
  runner.reset();
  std::exchange(finish, nullptr)();
}

}  // namespace
}  // namespace wgengine
