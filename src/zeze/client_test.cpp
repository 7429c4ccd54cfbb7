/*
 * Drives Client against FakeServer, which holds the other end of an in-memory pipe, writes raw
 * frames built with AppendFrame and reads the client's frames back. Each test runs its own loop.
 * The server writes a greeting or other bytes first, Connect runs the handshake, and the test
 * checks two things: what the client decodes from server frames, and what its sends put on the
 * wire. NextFrame shows each frame as its type byte followed by the payload.
 */
#include "zeze/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/memnet/memnet.h"
#include "testing/co_assert.h"
#include "testing/loop.h"

namespace zeze {
namespace {

using namespace std::chrono_literals;
using brimtest::RunLoop;

// Wraps one payload in a frame: one type byte, a four-byte big-endian length, then the payload.
std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  AppendFrame(out, static_cast<FrameType>(type), {payload});
  return out;
}

std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The server's end of a pipe, driven by the test byte by byte.
struct FakeServer {
  explicit FakeServer(std::shared_ptr<util::Conn> c) : conn(std::move(c)), reader(conn) {}
  key::NodePrivate key = key::NewNode();
  std::shared_ptr<util::Conn> conn;
  FrameReader reader;

  // as_tuple turns a write error into a returned value that is ignored, so writing into a closed
  // pipe does not throw.
  asio::awaitable<void> Write(const std::vector<uint8_t>& bytes) {
    co_await asio::async_write(*conn, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> SendGreeting(size_t extra = 0) {
    auto payload = ServerKeyPayload(key.Public());
    // The padding goes after the key, which checks that the client accepts a greeting longer than
    // the magic and key.
    payload.resize(payload.size() + extra, 0xEE);
    const auto frame = Frame(0x01, payload);
    co_await Write(frame);
  }
  asio::awaitable<util::Result<OpenedClientInfo>> ReadHello() {
    // The 1 << 20 limit is the test's own. The hello must be type 0x02 and is opened with the
    // server's private key.
    auto f = co_await reader.ReadFrame(1 << 20, [](uint32_t, size_t) { return util::Error::New("large"); });
    if (!f) co_return f.error();
    EXPECT_EQ(f->type, 0x02);
    co_return OpenClientInfo(key, f->payload);
  }
  asio::awaitable<std::vector<uint8_t>> NextFrame() {
    auto f = co_await reader.ReadFrame(1 << 20, [](uint32_t, size_t) { return util::Error::New("large"); });
    EXPECT_TRUE(f.ok());
    if (!f) co_return std::vector<uint8_t>{};
    // The type byte is put in front of the payload, so tests compare whole frames without the
    // length field.
    auto out = Bytes(f->payload);
    out.insert(out.begin(), f->type);
    co_return out;
  }
};

struct Pair {
  std::unique_ptr<FakeServer> server;
  std::shared_ptr<util::Conn> client_conn;
};

Pair MakePair(asio::io_context& io) {
  // The client gets end a, which is why LocalAddr reports "memnet-a".
  auto [a, b] = memnet::Pipe(io.get_executor());
  return Pair{std::make_unique<FakeServer>(std::shared_ptr<util::Conn>(std::move(b))), std::move(a)};
}

asio::awaitable<util::Result<std::unique_ptr<Client>>> Connect(Pair& p, key::NodePrivate k,
                                                               std::vector<ClientOpt> opts = {}) {
  co_return co_await Client::New(k, p.client_conn, util::Logf(), std::move(opts));
}

TEST(ClientTest, HandshakeThenMessagesInOrder) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = MakePair(io);
    const auto me = key::NewNode();
    auto opts = std::vector<ClientOpt>{CanAckPings(true), AppName("test-app")};
    // The greeting is written before Connect so the client's first read finds it; its 60 trailing
    // bytes must be tolerated.
    co_await p.server->SendGreeting(60);
    auto client = co_await Connect(p, me, std::move(opts));
    CO_ASSERT_TRUE(client.ok()) << client.error().Message();
    auto hello = co_await p.server->ReadHello();
    CO_ASSERT_TRUE(hello.ok()) << hello.error().Message();
    EXPECT_EQ(hello->key, me.Public());
    EXPECT_TRUE(hello->info.CanAckPings);
    EXPECT_EQ(hello->info.AppName, "test-app");
    EXPECT_EQ((*client)->ServerKey(), p.server->key.Public());

    const auto src = key::NewNode().Public();
    std::vector<uint8_t> big(5000, 0x5A);
    std::vector<uint8_t> stream;
    auto add = [&](const std::vector<uint8_t>& f) { stream.insert(stream.end(), f.begin(), f.end()); };
    // The stream mixes frames the client must surface with ones it must drop: a server info with
    // zero rates, an unknown type 0x42, and a 0x05 packet of 31 bytes, one short of a key, which
    // is logged and skipped. Recv must therefore return the info, the two packets and the
    // keep-alive, in that order.
    add(Frame(0x03, ServerInfoPayload(p.server->key, me.Public(), ServerInfoMessage{})));
    add(Frame(0x42, {1, 2, 3}));
    add(Frame(0x05, std::vector<uint8_t>(31, 0)));
    auto pkt = Bytes(src.Raw());
    pkt.insert(pkt.end(), {9, 8, 7});
    add(Frame(0x05, pkt));
    auto large = Bytes(src.Raw());
    large.insert(large.end(), big.begin(), big.end());
    // A 5000-byte packet after the key checks that a larger payload arrives whole.
    add(Frame(0x05, large));
    add(Frame(0x06, {}));
    co_await p.server->Write(stream);

    auto c = std::move(*client);
    auto m = co_await c->Recv(5s);
    CO_ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_TRUE(std::holds_alternative<ServerInfoMessage>(*m));
    m = co_await c->Recv(5s);
    CO_ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::get<ReceivedPacket>(*m).Source, src);
    EXPECT_EQ(Bytes(std::get<ReceivedPacket>(*m).Data), (std::vector<uint8_t>{9, 8, 7}));
    m = co_await c->Recv(5s);
    CO_ASSERT_TRUE(m.ok());
    EXPECT_EQ(Bytes(std::get<ReceivedPacket>(*m).Data), big);
    m = co_await c->Recv(5s);
    CO_ASSERT_TRUE(m.ok());
    EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(*m));
    EXPECT_EQ(*c->LocalAddr(), "memnet-a");
  });
}

TEST(ClientTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> greeting;  // written whole, then the server's end closes
    std::string error;
  };
  const auto server = key::NewNode().Public();
  auto good = ServerKeyPayload(server);
  // Each case fails at a different point. Type 0x02 and a payload one byte short fail parsing, and
  // a 1025-byte payload fails the reader's 1024-byte limit. Three of the five header bytes give an
  // unexpected EOF, and an empty stream gives a plain EOF.
  std::vector<Case> cases = {
      {"wrong type", Frame(0x02, good), "zeze.Client: failed to receive server key: invalid server greeting"},
      {"too short", Frame(0x01, std::vector<uint8_t>(good.begin(), good.end() - 1)),
       "zeze.Client: failed to receive server key: invalid server greeting"},
      {"too long", Frame(0x01, std::vector<uint8_t>(1025, 0)),
       "zeze.Client: failed to receive server key: frame header size 1025 exceeds reader limit of 1024"},
      {"eof in header", {0x01, 0, 0}, "zeze.Client: failed to receive server key: unexpected EOF"},
      {"nothing", {}, "zeze.Client: failed to receive server key: EOF"},
  };
  for (const auto& c : cases) {
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      auto p = MakePair(io);
      co_await p.server->Write(c.greeting);
      // Closing the server's write side turns the end of each greeting into EOF instead of a wait.
      p.server->conn->CloseWrite().IgnoreError();
      const auto k = key::NewNode();
      auto client = co_await Connect(p, k);
      CO_ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.error().Message(), c.error) << c.name;
    });
  }
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto p = MakePair(io);
    const auto k = key::NewNode();
    // New refuses a null option before touching the connection, so the same pair can serve the
    // second call.
    std::vector<ClientOpt> nil{nullptr};
    auto r = co_await Connect(p, k, std::move(nil));
    EXPECT_EQ(r.error().Message(), "nil ClientOpt");
    std::vector<ClientOpt> bad{AppName("bad\x01name")};
    r = co_await Connect(p, k, std::move(bad));
    // The \x01 byte is outside printable ASCII, so ValidAppName refuses the name, and the message
    // shows it escaped.
    EXPECT_EQ(r.error().Message(), "invalid AppName \"bad\\x01name\"");
  });
}

TEST(ClientTest, KnownServerKeySkipsGreeting) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = MakePair(io);
    const auto k = key::NewNode();
    // No greeting is written: with the key given, the client's first act is to send its client
    // info, type 0x02.
    std::vector<ClientOpt> opts{ServerPublicKey(p.server->key.Public())};
    auto client = co_await Connect(p, k, std::move(opts));
    CO_ASSERT_TRUE(client.ok()) << client.error().Message();
    auto f = co_await p.server->NextFrame();
    EXPECT_EQ(f.at(0), 0x02);
  });
}

TEST(ClientTest, OversizeFrameEndsConnectionForGood) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = MakePair(io);
    co_await p.server->SendGreeting();
    const auto k = key::NewNode();
    auto client = co_await Connect(p, k);
    CO_ASSERT_TRUE(client.ok());
    co_await p.server->ReadHello();
    // Type 0x05 with length bytes 00 10 00 01, read as 1048577, which is more than the receive
    // limit. Only the header is written, so the error comes from the length alone.
    const std::vector<uint8_t> oversize{0x05, 0x00, 0x10, 0x00, 0x01};
    co_await p.server->Write(oversize);
    auto m = co_await (*client)->Recv(5s);
    CO_ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "zeze.Recv: unexpectedly large frame of 1048577 bytes returned");
    // This valid keep-alive is never read; the next Recv and LocalAddr return the latched error.
    const auto keep_alive = Frame(0x06, {});
    co_await p.server->Write(keep_alive);
    auto again = co_await (*client)->Recv(5s);
    EXPECT_EQ(again.error(), m.error());
    EXPECT_EQ((*client)->LocalAddr().error(), m.error());
  });
}

TEST(ClientTest, ReceiveTimeoutClosesConnection) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = MakePair(io);
    co_await p.server->SendGreeting();
    const auto k = key::NewNode();
    auto client = co_await Connect(p, k);
    co_await p.server->ReadHello();
    // A long deadline met first does not postpone a shorter one after it.
    const auto keep_alive = Frame(0x06, {});
    co_await p.server->Write(keep_alive);
    auto first = co_await (*client)->Recv(30s);
    CO_ASSERT_TRUE(first.ok() && std::holds_alternative<KeepAliveMessage>(*first));
    // Nothing more is written, so only the 50 ms deadline can end this receive.
    auto m = co_await (*client)->Recv(50ms);
    CO_ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "zeze.Recv: i/o timeout");
  }, 10s);
}

TEST(ClientTest, SendingRespectsLimits) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = MakePair(io);
    const auto me = key::NewNode();
    // now is captured by reference, so changing it moves the client's clock; it moves only when
    // the test advances it.
    auto now = TokenBucket::Clock::now();
    ClientOpt clock = [&now](ClientOptions& o) { o.Clock = [&now] { return now; }; };
    co_await p.server->SendGreeting();
    std::vector<ClientOpt> opts{clock};
    auto client = co_await Connect(p, me, std::move(opts));
    CO_ASSERT_TRUE(client.ok());
    co_await p.server->ReadHello();
    auto& c = **client;
    const auto dst = key::NewNode().Public();

    auto huge = std::vector<uint8_t>(65537, 0);
    auto err = co_await c.Send(dst, huge);
    EXPECT_EQ(err.Message(), "packet too big: 65537");

    // A server info of 1000 bytes per second with a burst of 1500 makes the client build its token
    // bucket.
    const auto info = Frame(0x03, ServerInfoPayload(p.server->key, me.Public(), ServerInfoMessage{1000, 1500}));
    co_await p.server->Write(info);
    auto m = co_await c.Recv(5s);
    CO_ASSERT_TRUE(std::holds_alternative<ServerInfoMessage>(*m));
    auto pkt = std::vector<uint8_t>(1400, 1);
    // Each 1400-byte packet costs 1400 + 5 + 32 = 1437 tokens. The first fits in the 1500 burst.
    // The second, with the clock frozen, finds too few left and is dropped without an error.
    EXPECT_FALSE(co_await c.Send(dst, pkt));
    EXPECT_FALSE(co_await c.Send(dst, pkt));  // dropped, not an error
    auto over = std::vector<uint8_t>(1464, 2);
    // An hour refills the bucket, yet 1464 + 5 + 32 = 1501 tokens still exceeds the 1500 burst, so
    // this packet is dropped too.
    now += std::chrono::hours(1);
    EXPECT_FALSE(co_await c.Send(dst, over));  // 1501 tokens: never fits
    EXPECT_FALSE(co_await c.NotePreferred(true));

    // Only the first packet, then the note: nothing of the huge, the
    // dropped and the never-fitting packets reached the wire.
    auto f = co_await p.server->NextFrame();
    // The first frame on the wire is type 0x04: the 32-byte destination key, then the 1400 data
    // bytes.
    EXPECT_EQ(f.size(), 1 + 32 + 1400u);
    EXPECT_EQ(f[0], 0x04);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1, f.begin() + 33), Bytes(dst.Raw()));
    f = co_await p.server->NextFrame();
    EXPECT_EQ(f, (std::vector<uint8_t>{0x07, 1}));

    // A ping frame carries exactly the eight ping bytes; a watch-connections frame carries none.
    PingData ping{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(co_await c.SendPing(ping));
    EXPECT_FALSE(co_await c.WatchConnectionChanges());
    f = co_await p.server->NextFrame();
    EXPECT_EQ(f, (std::vector<uint8_t>{0x12, 1, 2, 3, 4, 5, 6, 7, 8}));
    f = co_await p.server->NextFrame();
    EXPECT_EQ(f, (std::vector<uint8_t>{0x10}));

    // Both ends are closed and the first Send's result is discarded. The clock moves on before the
    // second Send so the bucket can pay for it; its write then reaches the closed connection
    // instead of being dropped without an error.
    p.server->conn->Close().IgnoreError();
    p.client_conn->Close().IgnoreError();
    err = co_await c.Send(dst, pkt);
    now += std::chrono::hours(1);
    err = co_await c.Send(dst, pkt);
    EXPECT_TRUE(err.Message().starts_with("zeze.Send: ")) << err.Message();
  });
}

}  // namespace
}  // namespace zeze
