#include "net-helper/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>

#include "testing/loop.h"

namespace nethelper {
namespace {

namespace asio = boost::asio;
using brimtest::RunLoop;
using brimtest::Sleep;
using brimtest::WaitUntil;

// Real signals to this process: the first one calls back, later ones are
// absorbed instead of ending the process. (Windows delivers interrupts as
// console events, not as C signals; the mixed-mesh tests interrupt the
// Windows program under Wine and see it stop.)
#ifndef _WIN32
TEST(Interrupts, FirstSignalCallsBackLaterOnesAreAbsorbed) {
  int calls = 0;
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto watch = watchInterrupts(io.get_executor(), [&] { ++calls; });
    std::raise(SIGINT);
    EXPECT_TRUE(co_await WaitUntil([&] { return calls == 1; }));
    std::raise(SIGTERM);
    std::raise(SIGINT);
    co_await Sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);
  });
}
#endif

}  // namespace
}  // namespace nethelper
