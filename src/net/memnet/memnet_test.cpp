/*
 * Tests for the in-memory pipe and listener. They check that data larger than the buffer crosses
 * in both directions with backpressure and half-close. They check that close and cancellation end
 * the peer's operations as expected. They check that the listener dials only its own address,
 * hands each dialed connection to Accept, and refuses both after Close. Each test body runs as one
 * coroutine under RunLoop on a single io_context, and spawns extra tasks where one side must block
 * while the other proceeds.
 */
#include "net/memnet/memnet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/memnet/listener.h"
#include "testing/loop.h"
#include "util/context.h"

namespace memnet {
namespace {

namespace asio = boost::asio;

using brimtest::RunLoop;

TEST(Pipe, CarriesMoreThanTheBufferBothWaysWithHalfClose) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    // A 1000-byte limit makes the 10,000-byte write stall about ten times, so the reader must keep
    // draining for the writer to finish.
    auto [a, b] = Pipe(io.get_executor(), "a", "b", 1000);
    EXPECT_EQ(a->RemoteAddr(), "b");
    std::string big(10'000, 'x');
    // The repeating a–z pattern makes a reordered, dropped or duplicated chunk fail the final
    // comparison, where all-'x' content would only catch a wrong length.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    // The writer must wait for the reader: write in its own task.
    asio::co_spawn(io, [&, a = a.get()]() -> asio::awaitable<void> {
      co_await asio::async_write(*a, asio::buffer(big), asio::use_awaitable);
      // CloseWrite after the whole write succeeds returns a falsy error; b sees eof only after it
      // has drained every byte already written.
      EXPECT_FALSE(a->CloseWrite());
    }, asio::detached);
    std::string got;
    // 333-byte reads do not line up with the 1000-byte buffer, so partial reads across buffer
    // refills are exercised.
    char buf[333];
    for (;;) {
      auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // The count is appended before the error check, so bytes returned together with an error are
      // not lost.
      got.append(buf, n);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
    }
    EXPECT_EQ(got, big);
    // The other direction still works after a's half-close.
    co_await asio::async_write(*b, asio::buffer("reply", 5), asio::use_awaitable);
    char r[5];
    co_await asio::async_read(*a, asio::buffer(r), asio::use_awaitable);
    EXPECT_EQ(std::string(r, 5), "reply");
  });
}

TEST(Pipe, CloseEndsThePeersReadsAndWritesAndCancelAborts) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = Pipe(io.get_executor());
    EXPECT_FALSE(a->Close());
    // A second Close on the same end reports ErrClosed instead of succeeding again.
    EXPECT_TRUE(a->Close().Is(util::ErrClosed()));
    char buf[4];
    auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    auto [wec, wn] = co_await b->async_write_some(asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
    // Writing toward a closed peer fails at once with broken_pipe rather than waiting for buffer
    // space.
    EXPECT_EQ(wec, asio::error::broken_pipe);

    auto [c, d] = Pipe(io.get_executor());
    // Nothing is ever written to d before this read, so the read on c can only end through the 5
    // ms timeout cancelling the scope.
    auto ctx = util::Context::Background(io.get_executor()).WithTimeout(std::chrono::milliseconds(5));
    util::CancelScope scope(ctx);
    auto [cec, cn] = co_await c->async_read_some(asio::buffer(buf), scope.token());
    EXPECT_EQ(cec, asio::error::operation_aborted);
    // A later read is not disturbed by the earlier cancellation.
    co_await asio::async_write(*d, asio::buffer("ok", 2), asio::use_awaitable);
    // This read succeeding with "ok" shows the aborted read left no pending state on c.
    auto [rec, rn] = co_await c->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(buf, rn), "ok");
  });
}

TEST(Listener, DialsOnlyItsOwnAddressAndStopsWhenClosed) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener l(io.get_executor(), "local-lanternixd.sock:80");
    auto ctx = util::Context::Background(io.get_executor());
    // A dial to any address other than the listener's own fails with this exact message, and a
    // "udp" dial to the right address fails too.
    auto wrong = co_await l.Dial(ctx, "tcp", "elsewhere:80");
    EXPECT_EQ(wrong.error().Message(), "dial tcp elsewhere:80: invalid address");
    auto udp = co_await l.Dial(ctx, "udp", "local-lanternixd.sock:80");
    EXPECT_FALSE(udp);

    std::unique_ptr<util::Conn> server;
    // Accept is spawned first because it waits for a dial; the Dial below then completes both
    // sides.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto accepted = co_await l.Accept();
      EXPECT_TRUE(accepted);
      if (accepted) server = std::move(*accepted);
    }, asio::detached);
    auto client = co_await l.Dial(ctx, "tcp", "local-lanternixd.sock:80");
    EXPECT_TRUE(client);
    // Returning early keeps the dereferences below from touching a null connection when dial or
    // accept failed.
    if (!client || !server) co_return;
    // The client end carries suffix |0 and the accepted server end |1 on the listener's address.
    EXPECT_EQ((*client)->LocalAddr(), "local-lanternixd.sock:80|0");
    EXPECT_EQ(server->LocalAddr(), "local-lanternixd.sock:80|1");

    // A writer runs 256 KiB ahead of a reader that does not read, no more.
    std::string big(300 << 10, 'w');
    size_t written = 0;
    bool write_done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(**client, asio::buffer(big), asio::as_tuple(asio::use_awaitable));
      written = n;
      write_done = true;
    }, asio::detached);
    asio::steady_timer pause(io, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
    // After a 20 ms pause with no reader, the write still not finished shows the writer is held at
    // the limit.
    EXPECT_FALSE(write_done);
    std::string got(big.size(), '\0');
    // async_read fills exactly big.size() bytes; draining frees space, so the blocked writer can
    // complete.
    co_await asio::async_read(*server, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, big);
    EXPECT_EQ(written, big.size());

    l.Close().IgnoreError();
    auto after = co_await l.Dial(ctx, "tcp", "local-lanternixd.sock:80");
    EXPECT_TRUE(!after && after.error().Is(util::ErrClosed()));
    auto accept_after = co_await l.Accept();
    EXPECT_TRUE(!accept_after && accept_after.error().Is(util::ErrClosed()));
  });
}

}  // namespace
}  // namespace memnet
