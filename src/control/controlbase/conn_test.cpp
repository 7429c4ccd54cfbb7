/*
 * Tests drive Conn over a real connected stream pair on one io_context, running both ends as
 * coroutines through Run. The handshake tests pair ClientDeferred and ContinueClientHandshake on
 * `a` with Server on `b`. FixedChannel skips the handshake and builds a Conn from known keys, so
 * raw bytes on `b` can be sealed or opened with the reference Noise code. Together they check the
 * frame layout on the wire, server refusal, context deadline, end of stream, sticky write failure,
 * a tampered frame and reuse after Close.
 */
#include "control/controlbase/conn.h"

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "control/controlbase/reference_noise_test.h"
#include "testing/loop.h"
#include "util/context.h"
#include "util/stream_conn.h"

namespace controlbase {
namespace {

namespace ref = reference;

// Two connected stream ends: a socket pair, where writing to a closed peer
// fails at once; Windows has no socket pairs, so there loopback TCP, where the
// first such write still goes through.
std::pair<std::unique_ptr<util::Conn>, std::unique_ptr<util::Conn>> ConnectedPair(asio::io_context& io) {
#ifndef _WIN32
  asio::local::stream_protocol::socket sa(io), sb(io);
  asio::local::connect_pair(sa, sb);
#else
  using tcp = asio::ip::tcp;
  // Port 0 lets the system choose a free loopback port, which local_endpoint then reports.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket sa(io), sb(io);
  // A blocking connect completes against the listen backlog, so the accept that follows takes this
  // same connection.
  sa.connect(acceptor.local_endpoint());
  acceptor.accept(sb);
#endif
  return {util::MakeStreamConn(std::move(sa)), util::MakeStreamConn(std::move(sb))};
}

struct Fixture : ::testing::Test {
  asio::io_context io;
  util::Context ctx = util::Context::Background(io.get_executor());
  std::unique_ptr<util::Conn> a, b;

  // Each test gets a fresh pair. The tests move `a` and `b` into the channel or handshake they
  // build, after which these members are empty.
  Fixture() { std::tie(a, b) = ConnectedPair(io); }
  // Runs the coroutines together until all have finished.
  template <class... F>
  void Run(F... bodies) {
    (asio::co_spawn(io, bodies(), asio::detached), ...);
    EXPECT_TRUE(brimtest::RunUntilIdle(io)) << "the coroutines did not finish";
  }
  static Key32 TestKey(uint8_t seed) {
    Key32 k;
    // Seed 1 gives bytes 1..32 and seed 2 gives 2..33, so the send and receive keys differ.
    for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(seed + i);
    return k;
  }
  // A channel over `a` that sends with key 1 and receives with key 2.
  std::unique_ptr<Conn> FixedChannel() {
    // The fields are tx, rx, version, peer and handshake hash. Peer and hash stay empty because no
    // handshake ran. Raw frames for this Conn must be sealed with key 2, and the ones it writes
    // are opened with key 1.
    return std::make_unique<Conn>(std::move(a), Channel{TxState(TestKey(1)), RxState(TestKey(2)), 148, {}, {}});
  }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The bytes are deterministic but not constant, so a lost, repeated or reordered frame makes the
  // comparison fail.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

using ControlConn = Fixture;

TEST_F(ControlConn, HandshakeAndTransferBothWays) {
  const key::MachinePrivate machine = key::NewMachine(), server_key = key::NewMachine();
  const auto upload = Pattern(10000), download = Pattern(25000);
  int finished = 0;

  auto client = [&]() -> asio::awaitable<void> {
    // ClientDeferred only builds the initiation bytes, so the test writes them to the wire itself
    // before waiting for the answer.
    auto hs = ClientDeferred(machine, server_key.Public(), 148);
    EXPECT_TRUE(hs.ok());
    co_await asio::async_write(*a, asio::buffer(hs->initiation), util::kAwaitTuple);
    auto conn = co_await ContinueClientHandshake(std::move(hs->continuation), ctx, std::move(a));
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) co_return;
    EXPECT_EQ((*conn)->Peer(), server_key.Public());
    EXPECT_EQ((*conn)->ProtocolVersion(), 148);
    auto wrote = co_await (*conn)->Write(upload);
    EXPECT_EQ(wrote.n, upload.size());
    EXPECT_FALSE(wrote.err);
    // Through the generic stream interface, as an HTTP/2 client over it would.
    std::vector<uint8_t> got(download.size());
    // Conn is a util::Conn, so the generic async_read works on it through StartRead and keeps
    // reading until `got` is full.
    auto [ec, n] = co_await asio::async_read(**conn, asio::buffer(got), util::kAwaitTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, download);
    ++finished;
  };
  auto server = [&]() -> asio::awaitable<void> {
    // With no initiation passed, Server reads it from `b`. Minimum version 148 with the default
    // maximum accepts the client's 148.
    auto conn = co_await Server(ctx, std::move(b), server_key, {}, 148);
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) co_return;
    EXPECT_EQ((*conn)->Peer(), machine.Public());
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(1500);
    // Read returns whatever plaintext is ready, possibly less than asked. A 1500-byte buffer is
    // smaller than a 4077-byte frame, so each frame comes out over several reads.
    while (got.size() < upload.size()) {
      auto r = co_await (*conn)->Read(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      if (r.err) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    }
    EXPECT_EQ(got, upload);
    auto [ec, n] = co_await asio::async_write(**conn, asio::buffer(download), util::kAwaitTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, download.size());
    ++finished;
  };
  Run(client, server);
  // Both counters must have moved. A coroutine that returned early after a failed expectation
  // leaves this below 2.
  EXPECT_EQ(finished, 2);
}

TEST_F(ControlConn, LargeWriteIsCutIntoNumberedFrames) {
  auto conn = FixedChannel();
  const auto data = Pattern(10000);
  // The first Run writes and then half-closes, so the raw reader in the second Run sees the end of
  // the stream and stops.
  Run([&]() -> asio::awaitable<void> {
    auto wrote = co_await conn->Write(data);
    EXPECT_EQ(wrote.n, 10000u);
    EXPECT_FALSE(wrote.err);
    conn->CloseWrite().IgnoreError();
  });
  std::vector<uint8_t> wire;
  Run([&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), util::kAwaitTuple);
      // Bytes are kept before `ec` is checked, so a read that returns data together with an error
      // loses nothing.
      wire.insert(wire.end(), buf.begin(), buf.begin() + n);
      if (ec) co_return;
    }
  });
  std::vector<size_t> sizes;
  std::vector<uint8_t> plaintext;
  size_t at = 0;
  // Each frame is a type byte and a 16-bit length, then that many sealed bytes. The nonce starts
  // at 0 and rises by one per frame.
  for (uint64_t nonce = 0; at + 3 <= wire.size(); ++nonce) {
    ASSERT_EQ(wire[at], kMsgTypeRecord);
    const size_t len = GetUint16(&wire[at + 1]);
    ASSERT_LE(at + 3 + len, wire.size());
    // Key 1 is the channel's send key and the associated data is empty, matching what Write seals
    // with.
    auto opened = ref::Open(TestKey(1), nonce, {}, std::span(wire).subspan(at + 3, len));
    ASSERT_TRUE(opened.has_value()) << "frame with nonce " << nonce;
    sizes.push_back(opened->size());
    plaintext.insert(plaintext.end(), opened->begin(), opened->end());
    at += 3 + len;
  }
  EXPECT_EQ(at, wire.size());
  // 10000 bytes split at 4077: 4077 + 4077 = 8154, leaving 1846 for the last frame. The wire
  // length of each frame is its plaintext size plus the 16-byte tag.
  EXPECT_EQ(sizes, (std::vector<size_t>{4077, 4077, 1846}));
  EXPECT_EQ(plaintext, data);
}

TEST_F(ControlConn, ServerRefusalReachesTheClient) {
  const key::MachinePrivate machine = key::NewMachine(), server_key = key::NewMachine();
  std::string client_error, server_error;
  Run(
      [&]() -> asio::awaitable<void> {
        auto hs = ClientDeferred(machine, server_key.Public(), 148);
        co_await asio::async_write(*a, asio::buffer(hs->initiation), util::kAwaitTuple);
        auto conn = co_await ContinueClientHandshake(std::move(hs->continuation), ctx, std::move(a));
        client_error = conn.ok() ? "ok" : conn.error().Message();
      },
      [&]() -> asio::awaitable<void> {
        // Minimum 149 is above the client's 148, so RespondToInitiation refuses. Server then sends
        // the refusal to the client as an error message.
        auto conn = co_await Server(ctx, std::move(b), server_key, {}, 149);
        server_error = conn.ok() ? "ok" : conn.error().Message();
      });
  EXPECT_EQ(server_error, "unsupported client version 148");
  // The client's Finish quotes the error body with %q, hence the escaped quotes around the
  // server's text.
  EXPECT_EQ(client_error, "server error: \"unsupported client version 148\"");
}

TEST_F(ControlConn, HandshakeEndsWithTheContext) {
  const key::MachinePrivate machine = key::NewMachine(), server_key = key::NewMachine();
  std::string error;
  Run([&]() -> asio::awaitable<void> {
    auto hs = ClientDeferred(machine, server_key.Public(), 148);
    // No initiation is written and `b` never answers, so the header read can end only when the 20
    // ms deadline passes.
    auto conn = co_await ContinueClientHandshake(std::move(hs->continuation),
                                                 ctx.WithTimeout(std::chrono::milliseconds(20)), std::move(a));
    error = conn.ok() ? "ok" : conn.error().Message();
  });
  EXPECT_EQ(error, "reading response header: context deadline exceeded");
}

TEST_F(ControlConn, EndOfStreamDuringHandshake) {
  const key::MachinePrivate machine = key::NewMachine(), server_key = key::NewMachine();
  std::string error;
  // `b` is closed before the client starts, so the client's header read hits end of stream at
  // once.
  b->Close().IgnoreError();
  Run([&]() -> asio::awaitable<void> {
    auto hs = ClientDeferred(machine, server_key.Public(), 148);
    auto conn = co_await ContinueClientHandshake(std::move(hs->continuation), ctx, std::move(a));
    error = conn.ok() ? "ok" : conn.error().Message();
  });
  EXPECT_EQ(error, "reading response header: EOF");
}

#ifndef _WIN32  // needs a write that fails at once
TEST_F(ControlConn, FailedWriteIsSticky) {
  auto conn = FixedChannel();
  b->Close().IgnoreError();
  Run([&]() -> asio::awaitable<void> {
    const auto data = Pattern(100);
    auto first = co_await conn->Write(data);
    EXPECT_EQ(first.n, 0u);
    EXPECT_TRUE(first.err);
    // With `b` closed, the socket pair's first write fails with broken_pipe and no bytes counted.
    EXPECT_EQ(first.err.Code(), asio::error::broken_pipe) << first.err.Message();
    for (int i = 0; i < 2; ++i) {
      auto later = co_await conn->Write(data);
      EXPECT_EQ(later.n, 0u);
      // Each later Write reports the first failure wrapped in the desynchronization message,
      // without touching the socket.
      EXPECT_EQ(later.err.Message(), "cipher state desynchronized due to partial write (" + first.err.Message() + ")");
    }
  });
}
#endif

TEST_F(ControlConn, TamperedFrameEndsReading) {
  auto conn = FixedChannel();
  const std::vector<uint8_t> msg = {'h', 'i'};
  // Key 2 is the channel's receive key, and nonce 0 is the first frame the Conn expects.
  auto sealed = ref::Seal(TestKey(2), 0, {}, msg);
  std::vector<uint8_t> good(3 + sealed.size());
  good[0] = kMsgTypeRecord;
  PutUint16(&good[1], static_cast<uint16_t>(sealed.size()));
  std::copy(sealed.begin(), sealed.end(), good.begin() + 3);
  auto bad = good;
  // The 3-byte header puts the sealed bytes at index 3, so this flips one bit in the second
  // ciphertext byte.
  bad[4] ^= 1;
  Run([&]() -> asio::awaitable<void> {
    co_await asio::async_write(*b, asio::buffer(bad), util::kAwaitTuple);
    // The valid frame follows the bad one with the same nonce 0. The second Read still returns
    // ErrClosed, so the reading side stays shut after an authentication failure.
    co_await asio::async_write(*b, asio::buffer(good), util::kAwaitTuple);
    std::vector<uint8_t> buf(100);
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(r.err.Message(), "chacha20poly1305: message authentication failed");
    r = co_await conn->Read(buf);
    EXPECT_TRUE(r.err.Is(util::ErrClosed()));
    // Writing still works: only the reading side is dead.
    auto w = co_await conn->Write(msg);
    EXPECT_FALSE(w.err);
  });
}

TEST_F(ControlConn, ClosedChannelRefusesReadsAndWrites) {
  auto conn = FixedChannel();
  // An error converts to false when there is none, so this expects Close to succeed.
  EXPECT_FALSE(conn->Close());
  Run([&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(10);
    EXPECT_TRUE((co_await conn->Read(buf)).err.Is(util::ErrClosed()));
    EXPECT_TRUE((co_await conn->Write(buf)).err.Is(util::ErrClosed()));
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), util::kAwaitTuple);
    // After Close the stream interface maps the channel's closed error to bad_descriptor through
    // ErrorCode.
    EXPECT_EQ(ec, asio::error::bad_descriptor);
  });
}

}  // namespace
}  // namespace controlbase
