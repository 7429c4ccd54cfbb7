// The relay server against clients that break the protocol: each such
// client is dropped, and the well-behaved ones go on being served.
#include "cmd/brimfolio-control/relay/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/memnet/memnet.h"
#include "zeze/client.h"
#include "testing/co_assert.h"
#include "testing/loop.h"

namespace controlserver::relay {
namespace {

using namespace std::chrono_literals;
using zeze::FrameType;
using brimtest::RunLoop;

// A whole frame built by the protocol's own encoder, so these bytes are ones a proper client could
// send.
std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  zeze::AppendFrame(out, static_cast<FrameType>(type), {payload});
  return out;
}

// Only a frame header, a type byte and a four-byte big-endian length with no payload, so a test
// can announce a size without sending it.
std::vector<uint8_t> Header(uint8_t type, uint32_t length) {
  return {type, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// A relay server whose connections are in-memory pipes.
struct TestRelay {
  // ctx is cancelled in the destructor, which ends every Accept still running when a test
  // finishes.
  TestRelay(asio::io_context& io, Options o)
      : io(io), ctx(util::Context::Background(io.get_executor()).WithCancel()),
        server(std::make_shared<Server>(std::move(o))) {}
  ~TestRelay() { ctx.Cancel(); }
  asio::io_context& io;
  util::Context ctx;
  std::shared_ptr<Server> server;

  // Takes the Server by shared_ptr, so it stays alive as long as this coroutine runs.
  static asio::awaitable<void> Serve(std::shared_ptr<Server> s, util::Context ctx, std::shared_ptr<util::Conn> c,
                                     bool fast) {
    co_await s->Accept(ctx, std::move(c), fast);
  }
  // Returns the client end of an in-memory pipe whose other end is already being served.
  std::shared_ptr<util::Conn> Connect(bool fast_start = false) {
    auto [a, b] = memnet::Pipe(io.get_executor());
    asio::co_spawn(io, Serve(server, ctx, std::shared_ptr<util::Conn>(std::move(b)), fast_start), asio::detached);
    return std::shared_ptr<util::Conn>(std::move(a));
  }
  // A client speaking the protocol properly, past its server information.
  asio::awaitable<std::unique_ptr<zeze::Client>> Good(key::NodePrivate k) {
    // Waits for the server information first, so that later Recv calls see only what follows it.
    auto c = co_await zeze::Client::New(k, Connect(), util::Logf(), {});
    EXPECT_TRUE(c.ok());
    if (!c) co_return nullptr;
    auto info = co_await (*c)->Recv(2s);
    EXPECT_TRUE(info && std::holds_alternative<zeze::ServerInfoMessage>(*info));
    co_return std::move(*c);
  }
};

// A client driven byte by byte.
struct RawClient {
  explicit RawClient(std::shared_ptr<util::Conn> c) : conn(std::move(c)), reader(conn) {}
  key::NodePrivate key = key::NewNode();
  std::shared_ptr<util::Conn> conn;
  zeze::FrameReader reader;

  asio::awaitable<void> Write(const std::vector<uint8_t>& bytes) {
    co_await asio::async_write(*conn, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<util::Result<zeze::FrameReader::Frame>> Next(std::chrono::milliseconds timeout = 2s) {
    // The frame limit is generous because this client reads whatever the server sends; each read
    // gives up after the timeout.
    co_return co_await reader.ReadFrame(1 << 20, [](uint32_t, size_t) { return util::Error::New("large"); }, timeout);
  }
  // Greeting in, client information out, server information in.
  asio::awaitable<bool> Handshake(const key::NodePublic& server) {
    auto greeting = co_await Next();
    if (!greeting || !zeze::ParseServerKey(greeting->type, greeting->payload)) co_return false;
    // Client information with default contents, sealed to the server key read from the greeting.
    const auto hello = Frame(0x02, zeze::ClientInfoPayload(key, server, zeze::ClientInfo{}));
    co_await Write(hello);
    auto info = co_await Next();
    co_return info && info->type == 0x03;
  }
  // Whether the server ends the connection (rather than staying silent).
  asio::awaitable<bool> Dropped() {
    for (;;) {
      auto f = co_await Next();
      // A timeout means the server stayed silent; any other error, including the end of the
      // stream, means it closed the connection. Frames that arrive before the error are skipped.
      if (!f) co_return f.error().Message() != "i/o timeout";
    }
  }
  // Whether a ping is still answered.
  asio::awaitable<bool> Answers() {
    const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8};
    const auto ping = Frame(0x12, data);
    co_await Write(ping);
    for (;;) {
      auto f = co_await Next();
      if (!f) co_return false;
      // Other frames in between are skipped, and the reply must echo the eight bytes exactly.
      if (f->type == 0x13) co_return std::vector<uint8_t>(f->payload.begin(), f->payload.end()) == data;
    }
  }
};

// Sends a packet from `a` to `b` and checks that it arrives.
asio::awaitable<bool> Exchange(zeze::Client& a, zeze::Client& b) {
  const std::vector<uint8_t> packet{'p', 'k', 't'};
  // Send returns an error value, so a true result means the send failed.
  if (co_await a.Send(b.PublicKey(), packet)) co_return false;
  for (;;) {
    auto m = co_await b.Recv(2s);
    if (!m) co_return false;
    // Other messages are skipped until a packet arrives or two seconds pass without one.
    if (auto* p = std::get_if<zeze::ReceivedPacket>(&*m))
      co_return p->Source == a.PublicKey() && std::vector<uint8_t>(p->Data.begin(), p->Data.end()) == packet;
  }
}

// Each case runs on a fresh raw connection beside two proper clients, which must still exchange a
// packet after every case. An HTTP request is read as a frame header whose length, taken from the
// bytes "ET /", is far over the limit. A second client information, an unknown type and an unasked
// pong reach the loop's default branch and are ignored.
TEST(RelayServer, BadFramesAfterTheHandshakeDropOnlyTheirSender) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Whether the server must close the connection; when false, it must still answer a ping.
    bool dropped;
  } cases[] = {
      {"oversized frame", Header(0x04, 32 + 65536 + 1), true},
      {"send packet shorter than a key", Frame(0x04, std::vector<uint8_t>(31)), true},
      {"short ping", Frame(0x12, std::vector<uint8_t>(7)), true},
      {"empty note preferred", Frame(0x07, {}), true},
      {"an HTTP request after the upgrade", Text("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), true},
      {"truncated frame, then the end", Header(0x04, 100), true},
      {"unknown frame type", Frame(0x42, {1, 2, 3}), false},
      {"pong nobody asked for", Frame(0x13, std::vector<uint8_t>(8)), false},
      {"a second client information", Frame(0x02, std::vector<uint8_t>(40)), false},
      {"send packet of exactly a key", Frame(0x04, std::vector<uint8_t>(32)), false},
  };
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Options o;
    o.PrivateKey = key::NewNode();
    TestRelay relay(io, o);
    auto a = co_await relay.Good(key::NewNode());
    auto b = co_await relay.Good(key::NewNode());
    CO_ASSERT_TRUE(a && b);
    uint64_t want_dropped = 0;
    for (const auto& c : cases) {
      RawClient raw(relay.Connect());
      CO_ASSERT_TRUE(co_await raw.Handshake(relay.server->PublicKey())) << c.name;
      co_await raw.Write(c.bytes);
      // Only the truncated case is a five-byte header that ends in 100; the oversized header also
      // has five bytes, but its last byte is 0x21, from 65569. Closing the write side ends the
      // stream inside a frame whose payload never arrives.
      if (c.bytes.size() == 5 && c.bytes[4] == 100) raw.conn->CloseWrite().IgnoreError();
      if (c.dropped) {
        const bool dropped = co_await raw.Dropped();
        EXPECT_TRUE(dropped) << c.name;
        // Counts the cases expected to be dropped, six here, for comparison with the server's
        // clients_dropped at the end.
        want_dropped++;
      } else {
        const bool answers = co_await raw.Answers();
        EXPECT_TRUE(answers) << c.name;
      }
      const bool served = co_await Exchange(*a, *b);
      EXPECT_TRUE(served) << "after " << c.name;
      // Closed by the test rather than by the server, which is a clean end and adds nothing to
      // clients_dropped.
      raw.conn->Close().IgnoreError();
    }
    // Gives the last connections' Accept calls time to finish their cleanup before the counters
    // are read.
    co_await brimtest::Sleep(20ms);
    EXPECT_EQ(relay.server->GetStats().clients_dropped, want_dropped);
  });
}

// Each case writes one bad opening after the greeting. Every case must end the connection with
// exactly one log line and one handshakes_failed, and no client may be left registered.
TEST(RelayServer, HandshakesThatFailOrNeverEnd) {
  const auto relay_key = key::NewNode();
  const auto someone = key::NewNode();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Text expected in the log line; an empty string matches any line.
    const char* logged = "";  // in the server's log line
  } cases[] = {
      {"nothing at all (deadline)", {}, "handshake: i/o timeout"},
      {"garbage", Text("\x16\x03\x01 not a frame at all")},
      {"packet before the information", Frame(0x04, std::vector<uint8_t>(40))},
      {"information shorter than a key", Frame(0x02, std::vector<uint8_t>(31))},
      {"information sealed to another key",
       Frame(0x02, zeze::ClientInfoPayload(someone, key::NewNode().Public(), zeze::ClientInfo{}))},
      {"information that is no JSON", [&] {
         // Built by hand as a valid key followed by a box sealed to the relay, so that only the
         // sealed contents are wrong.
         std::vector<uint8_t> p;
         someone.Public().AppendTo(p);
         const auto sealed = someone.SealTo(relay_key.Public(), Text("{not json"));
         p.insert(p.end(), sealed.begin(), sealed.end());
         return Frame(0x02, p);
       }()},
      {"oversized information", Header(0x02, 32 + (1 << 20) + 1), "exceeds the limit of 4096"},
      // Refused from its header, before the relay would hold its payload.
      {"information larger than any client sends", Header(0x02, 32 + (64 << 10)),
       "handshake: frame of 65568 bytes exceeds the limit of 4096"},
  };
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    std::vector<std::string> log;
    Options o;
    o.PrivateKey = relay_key;
    // Short enough that the case with no bytes fails well inside the two-second window of
    // RawClient::Next.
    o.HandshakeTimeout = 300ms;
    o.Logf = util::Logf([&log](std::string_view line) { log.emplace_back(line); });
    TestRelay relay(io, o);
    for (const auto& c : cases) {
      log.clear();
      RawClient raw(relay.Connect());
      // The greeting is read first, and the bad bytes take the place of the client information.
      auto greeting = co_await raw.Next();
      CO_ASSERT_TRUE(greeting.ok()) << c.name;
      if (!c.bytes.empty()) co_await raw.Write(c.bytes);
      const bool dropped = co_await raw.Dropped();
      EXPECT_TRUE(dropped) << c.name;
      CO_ASSERT_TRUE(log.size() == 1u) << c.name;
      EXPECT_NE(log[0].find(c.logged), std::string::npos) << c.name << ": " << log[0];
    }
    // Every case, including the silent one, counts as a failed handshake.
    EXPECT_EQ(relay.server->GetStats().handshakes_failed, std::size(cases));
    EXPECT_EQ(relay.server->ClientCount(), 0u);
  });
}

// The flooding client never reads, so its pongs and not-here notices back up until the relay drops
// it, either because a notice no longer fits or because a write stalls past WriteTimeout.
TEST(RelayServer, AClientThatStopsReadingIsDropped) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Options o;
    o.PrivateKey = key::NewNode();
    o.WriteTimeout = 300ms;
    TestRelay relay(io, o);
    auto a = co_await relay.Good(key::NewNode());
    auto b = co_await relay.Good(key::NewNode());
    CO_ASSERT_TRUE(a && b);

    // Pings whose pongs it never reads, and packets to peers that are not
    // there, whose answers it never reads either.
    RawClient flood(relay.Connect());
    CO_ASSERT_TRUE(co_await flood.Handshake(relay.server->PublicKey()));
    std::vector<uint8_t> burst;
    const auto ping = Frame(0x12, std::vector<uint8_t>(8, 7));
    // Packets of 1000 bytes to a destination that no connected client holds, each answered with a
    // notice that the flooding client never reads.
    const auto nowhere = Frame(0x04, std::vector<uint8_t>(32 + 1000, 9));
    // One burst holds 200 such pairs, and it is written up to 400 times.
    for (int i = 0; i < 200; i++) {
      burst.insert(burst.end(), ping.begin(), ping.end());
      burst.insert(burst.end(), nowhere.begin(), nowhere.end());
    }
    bool write_failed = false;
    // The loop ends at the first failed write, which comes after the relay closes the connection.
    for (int i = 0; i < 400 && !write_failed; i++) {
      auto [ec, n] = co_await asio::async_write(*flood.conn, asio::buffer(burst), asio::as_tuple(asio::use_awaitable));
      write_failed = ec.failed();
      // Every eighth burst checks that the proper clients are still being served meanwhile.
      if (i % 8 == 0) {
        const bool served = co_await Exchange(*a, *b);
        EXPECT_TRUE(served) << "during the flood";
      }
    }
    EXPECT_TRUE(write_failed) << "the flooding client was never dropped";
    // The server's reader sees the closed connection on its next turn.
    co_await brimtest::WaitUntil([&] { return relay.server->ClientCount() <= 2; }, 2s);
    EXPECT_EQ(relay.server->GetStats().clients_dropped, 1u);
    EXPECT_EQ(relay.server->ClientCount(), 2u);
    const bool served = co_await Exchange(*a, *b);
    EXPECT_TRUE(served) << "after the flood";
  });
}

TEST(RelayServer, SendLimitAdvertisedAndEnforced) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Options o;
    o.PrivateKey = key::NewNode();
    // 1000 bytes a second with a burst of 1500: one 1400-byte packet plus its key and header fits
    // the burst, but a second packet sent at once does not.
    o.RateBytesPerSecond = 1000;
    o.RateBurst = 1500;
    TestRelay relay(io, o);
    const auto kb = key::NewNode();
    auto b = co_await relay.Good(kb);
    CO_ASSERT_TRUE(b);

    // A proper client learns the limit and holds the second packet back.
    auto a = co_await zeze::Client::New(key::NewNode(), relay.Connect(), util::Logf(), {});
    CO_ASSERT_TRUE(a.ok());
    auto info = co_await (*a)->Recv(2s);
    CO_ASSERT_TRUE(info && std::holds_alternative<zeze::ServerInfoMessage>(*info));
    EXPECT_EQ(std::get<zeze::ServerInfoMessage>(*info).TokenBucketBytesPerSecond, 1000u);
    EXPECT_EQ(std::get<zeze::ServerInfoMessage>(*info).TokenBucketBytesBurst, 1500u);
    const std::vector<uint8_t> packet(1400, 1);
    EXPECT_FALSE(co_await (*a)->Send(kb.Public(), packet));
    EXPECT_FALSE(co_await (*a)->Send(kb.Public(), packet));

    // A client that ignores the limit has its second packet dropped here.
    RawClient raw(relay.Connect());
    CO_ASSERT_TRUE(co_await raw.Handshake(relay.server->PublicKey()));
    std::vector<uint8_t> payload;
    kb.Public().AppendTo(payload);
    payload.insert(payload.end(), packet.begin(), packet.end());
    const auto frame = Frame(0x04, payload);
    co_await raw.Write(frame);
    // The two frames are written back to back, so the second finds the bucket short and the relay
    // drops it.
    co_await raw.Write(frame);

    int received = 0;
    for (;;) {
      // The loop ends after 500ms with nothing new. The proper client's held-back packet needs
      // more than a second of refill at 1000 bytes a second, so it does not arrive in this window.
      auto m = co_await b->Recv(500ms);
      if (!m) break;
      if (std::holds_alternative<zeze::ReceivedPacket>(*m)) received++;
    }
    EXPECT_EQ(received, 2);  // one from each sender
    const Stats stats = relay.server->GetStats();
    EXPECT_EQ(stats.packets_forwarded, 2u);
    // Only the raw client's second packet is dropped.
    EXPECT_EQ(stats.packets_dropped_rate, 1u);
    // Dropping packets over the limit does not disconnect the sender.
    EXPECT_EQ(stats.clients_dropped, 0u);
  });
}

TEST(RelayServer, FastStartSkipsTheGreeting) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Options o;
    o.PrivateKey = key::NewNode();
    TestRelay relay(io, o);
    auto b = co_await relay.Good(key::NewNode());
    CO_ASSERT_TRUE(b);
    // The relay's key is given up front, as a TLS handshake would supply it, so the client expects
    // no greeting.
    std::vector<zeze::ClientOpt> opts{zeze::ServerPublicKey(relay.server->PublicKey())};
    auto a = co_await zeze::Client::New(key::NewNode(), relay.Connect(true), util::Logf(), std::move(opts));
    CO_ASSERT_TRUE(a.ok());
    // The first frame is the server information: a greeting would fail here.
    auto info = co_await (*a)->Recv(2s);
    CO_ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_TRUE(std::holds_alternative<zeze::ServerInfoMessage>(*info));
    const bool served = co_await Exchange(**a, *b);
    EXPECT_TRUE(served);
  });
}

// Reads what the server sends until it stops (closes or stays silent).
asio::awaitable<std::string> ReadAll(util::Conn& conn) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    // Each read gets 300ms: if nothing arrives, the timer closes the connection, which ends the
    // read with an error and returns what was collected.
    asio::steady_timer t(conn.get_executor(), 300ms);
    t.async_wait([&conn](boost::system::error_code ec) {
      // ec is set when the timer is cancelled after a read, so only a real expiry closes the
      // connection.
      if (!ec) conn.Close().IgnoreError();
    });
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    t.cancel();
    // Bytes that arrive together with an error are kept too.
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

// Requests reach the relay through the front door. Only a proper upgrade gets the 101 and the
// greeting, a fast start gets neither, and anything else gets 426 or nothing.
TEST(RelayUpgrade, RequestsBeforeTheRelayProtocol) {
  const auto relay_key = key::NewNode();
  const auto node = key::NewNode();
  // The headers lack the blank line that ends them, so each case can add its own.
  const std::string upgrade = "GET /zeze HTTP/1.1\r\nHost: r\r\nUpgrade: ZEZE\r\nConnection: Upgrade\r\n";
  // Sent in the same write as the fast-start request, since no 101 comes back to wait for.
  auto hello = Frame(0x02, zeze::ClientInfoPayload(node, relay_key.Public(), zeze::ClientInfo{}));
  struct Case {
    const char* name;
    std::string request;
    std::string want_prefix;  // of everything the server sends
  } cases[] = {
      {"upgrade", upgrade + "\r\n", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ZEZE\r\nConnection: Upgrade\r\n\r\n\x01"},
      {"fast start: the server information comes first",
       upgrade + "Zeze-Fast-Start: 1\r\n\r\n" + std::string(hello.begin(), hello.end()), "\x03"},
      {"not an upgrade", "POST /zeze HTTP/1.1\r\nHost: r\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 426 "},
      {"upgrade to something else",
       "GET /zeze HTTP/1.1\r\nHost: r\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "HTTP/1.1 426 "},
      {"a TLS hello on the plain listener", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
      {"binary garbage", std::string("\x00\xff\r\n\r\n", 6), ""},
      {"a head that never ends", "GET /zeze HTTP/1.1\r\nHost: r\r\n", ""},
      {"nothing at all", "", ""},
  };
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Options o;
    o.PrivateKey = relay_key;
    // Only this node may connect, and the final check below uses it.
    o.AllowClient = [&](const key::NodePublic& k) { return k == node.Public(); };
    TestRelay relay(io, o);
    controlserver::Options door_opts;
    door_opts.MachineKey = key::NewMachine();
    // The door passes requests it does not handle itself to the relay's handler.
    door_opts.OtherUpgrade = MakeUpgradeHandler(relay.server, relay.ctx);
    // Short, so that the head that never ends and the empty request are given up on quickly.
    door_opts.RequestReadTimeout = 200ms;
    auto door = std::make_shared<controlserver::FrontDoor>(door_opts);
    for (const auto& c : cases) {
      auto [client, server_end] = memnet::Pipe(io.get_executor());
      asio::co_spawn(io, door->ServeConn(relay.ctx, std::move(server_end)), asio::detached);
      co_await asio::async_write(*client, asio::buffer(c.request), asio::as_tuple(asio::use_awaitable));
      const std::string got = co_await ReadAll(*client);
      // The upgrade case expects the HTTP head followed at once by the first byte of the relay's
      // greeting. The fast-start case expects the first byte of the server information, with no
      // HTTP head at all.
      EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.name;
      if (c.want_prefix.empty()) {
        // For refused inputs, nothing the server sends may contain a 101.
        EXPECT_EQ(got.find("101"), std::string::npos) << c.name;
      }
    }
    // None of them disturbed a client that speaks properly.
    auto good = co_await zeze::Client::New(node, relay.Connect(), util::Logf(), {});
    CO_ASSERT_TRUE(good.ok());
    auto info = co_await (*good)->Recv(2s);
    EXPECT_TRUE(info && std::holds_alternative<zeze::ServerInfoMessage>(*info));
  });
}

}  // namespace
}  // namespace controlserver::relay
