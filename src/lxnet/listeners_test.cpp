/*
 * Tests the listener table in two ways. Some tests link two userspace stacks, install the table's
 * flow lookups in stack B, and dial from A, so flows pass through the real stack. The others use a
 * bare io_context, call GetTCPHandlerForFlow themselves and hand the handler one end of an
 * in-memory pipe. Each test checks what the peer sees: accepted, refused or closed connections,
 * and the exact error texts Listen returns.
 */
#include "lxnet/listeners.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>

#include "net/memnet/memnet.h"
#include "wgengine/netstack/testing/link.h"

namespace lxnet {
namespace {

using namespace netstack::testing;
using brimtest::RunLoop;
using brimtest::WriteAll;
using util::netip::Addr;
using util::netip::AddrPort;

// Node B of a linked pair with a listener table on its stack.
struct MeshFixture {
  ImplLink link;
  std::shared_ptr<ListenerTable> table;

  // The own-address function returns B's fixed mesh addresses, the ones the tests dial. The
  // lookups are installed before the link starts, so even the first flows meet them.
  MeshFixture() {
    table = ListenerTable::Create(link.io.get_executor(), [] {
      return std::make_pair(IP("100.64.0.2"), IP("fd7a:115c:a1e0::2"));
    });
    table->InstallIn(*link.b);
    link.Start();
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; on failure the caller gets null.
  std::unique_ptr<util::Listener> MustListen(std::string_view network, std::string_view address) {
    auto l = table->Listen(network, address);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }

  // Binds the dial to A's mesh address of the target's family: a "[fd7a:…::2]:port" target gets
  // source fd7a:115c:a1e0::1, so the flow is a valid mesh flow of that family.
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialB(std::string target) {
    AddrPort to = AP(target);
    auto local = IP(to.addr().Is4() ? "100.64.0.1" : "fd7a:115c:a1e0::1");
    co_return co_await link.a->DialContextTCPWithBind(link.Background(), local, to);
  }
};

TEST(ListenerTableTest, ListenChecksItsArguments) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  // Each case fails a different check of network or address, and the error text must match
  // exactly, wrapping prefixes included.
  const Case cases[] = {
      {"sctp", ":80", "unsupported network type"},
      {"tcp", "80", "lxnet: address 80: missing port in address"},
      {"tcp", ":99999", "invalid port: address 99999: invalid port"},
      {"tcp", ":no-such-service", "invalid port: lookup tcp/no-such-service: unknown port"},
      {"tcp", "peer.example:80", "invalid Listen addr \"peer.example\"; host part must be empty or IP literal"},
      {"tcp6", "100.64.0.2:80", "invalid non-IPv6 addr 100.64.0.2 for network \"tcp6\""},
      {"udp4", "[fd7a:115c:a1e0::2]:53", "invalid non-IPv4 addr fd7a:115c:a1e0::2 for network \"udp4\""},
  };
  asio::io_context io;
  // No own-address function: only Listen's checks and bookkeeping run here, and no flow is looked
  // up.
  auto table = ListenerTable::Create(io.get_executor(), nullptr);
  int starts = 0;
  auto start = [&] {
    ++starts;
    return util::Error();
  };
  for (const Case& tc : cases) {
    auto l = table->Listen(tc.network, tc.address, start);
    ASSERT_FALSE(l.ok()) << tc.address;
    EXPECT_EQ(l.error().Message(), tc.error);
  }
  EXPECT_EQ(starts, 0);  // checked before the node starts

  // The start error comes back unchanged; a listener is not registered.
  util::Error failed = util::Error::New("lxnet: mkdir /state: permission denied");
  // The error is compared as a value, not by message, which shows Listen returns the start error
  // itself.
  auto l = table->Listen("tcp", ":80", [&] { return failed; });
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), failed);
  EXPECT_EQ(table->size(), 0u);

  struct Good {
    const char* network;
    const char* address;
    const char* addr;
  };
  for (const Good& g : {Good{"tcp", ":http", ":80"}, Good{"", "0.0.0.0:81", ":81"}, Good{"tcp6", "[::]:82", ":82"},
                        Good{"tcp4", "100.64.0.2:83", "100.64.0.2:83"},
                        Good{"udp", "[fd7a:115c:a1e0::2]:84", "[fd7a:115c:a1e0::2]:84"}}) {
    auto ok = table->Listen(g.network, g.address, start);
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ((*ok)->Addr(), g.addr);
    EXPECT_FALSE((*ok)->Close());
  }
  // Five, one per successful Listen: start runs on every call once the address passes, not just
  // the first.
  EXPECT_EQ(starts, 5);
}

// A "tcp" listener with an empty host takes connections to either mesh
// address; a second one on the port is refused until the first closes. A
// "tcp4" listener on the same port coexists and takes the IPv4 flows.
TEST(ListenerTableTest, ListenKeysAndFlows) {
  MeshFixture f;
  auto any = f.MustListen("tcp", ":8080");
  // The same ListenKey (network "tcp", zero host, 8080) is already in the table, so Listen fails
  // without replacing it.
  auto again = f.table->Listen("tcp", ":8080");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "lxnet: listener already open for tcp, :8080");

  f.link.Run([&]() -> asio::awaitable<void> {
    // One zero-host "tcp" listener takes both families. LocalAddr is the address the peer dialed,
    // not the zero host.
    for (const char* target : {"100.64.0.2:8080", "[fd7a:115c:a1e0::2]:8080"}) {
      auto dialed = co_await f.DialB(target);
      EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
      auto accepted = co_await any->Accept();
      EXPECT_TRUE(accepted.ok());
      if (accepted) {
        EXPECT_EQ((*accepted)->LocalAddr(), target);
      }
    }
    // Network is part of ListenKey, so "tcp4" on 8080 is a second key. The next IPv4 dial is
    // accepted by this listener, ahead of the "tcp" one.
    auto v4only = f.MustListen("tcp4", ":8080");
    auto dialed = co_await f.DialB("100.64.0.2:8080");
    EXPECT_TRUE(dialed.ok());
    auto accepted = co_await v4only->Accept();
    EXPECT_TRUE(accepted.ok());
  });

  // Only the first Close succeeds; each later one returns ErrClosed with the standard
  // closed-connection text.
  EXPECT_FALSE(any->Close());
  EXPECT_TRUE(any->Close().Is(util::ErrClosed()));
  EXPECT_EQ(any->Close().Message(), "lxnet: use of closed network connection");
  // Closing removed the key, so the same network and port can be taken again.
  auto reopened = f.table->Listen("tcp", ":8080");
  EXPECT_TRUE(reopened.ok());
}

// A connection to a mesh port without listener, or to another node's
// address, is reset and never forwarded to the host.
TEST(ListenerTableTest, NoListenerMeansReset) {
  MeshFixture f;
  auto other = f.MustListen("tcp", "100.64.0.2:9000");
  f.link.Run([&]() -> asio::awaitable<void> {
    // Three refusals: a port nobody listens on, the listener's port but on the IPv6 address while
    // the listener is bound to the IPv4 one, and an address that is not this node's.
    for (const char* target : {"100.64.0.2:9001", "[fd7a:115c:a1e0::2]:9000", "10.1.2.3:9000"}) {
      auto dialed = co_await f.DialB(target);
      EXPECT_FALSE(dialed.ok()) << target;
      if (!dialed) {
        EXPECT_EQ(dialed.error().Code(), asio::error::connection_refused) << target;
      }
    }
  });
  // No attempt to reach a host backend was logged, so the refused flows were reset inside the
  // stack.
  EXPECT_FALSE(f.link.Logged("netstack: could not connect to local backend server"));
}

// Port 0 asks for an ephemeral port from one counter, starting at 10002 and shared by every
// network; a port already held by a listener of the same kind is skipped.
TEST(ListenerTableTest, EphemeralPorts) {
  asio::io_context io;
  auto table = ListenerTable::Create(io.get_executor(), nullptr);
  std::vector<std::unique_ptr<util::Listener>> held;
  auto listen = [&](const char* network) -> std::string {
    auto l = table->Listen(network, ":0");
    if (!l) return l.error().Message();
    std::string addr = (*l)->Addr();
    held.push_back(std::move(*l));
    return addr;
  };
  EXPECT_EQ(listen("tcp"), ":10002");
  EXPECT_EQ(listen("tcp"), ":10003");
  EXPECT_EQ(listen("udp"), ":10004");  // one counter for all kinds
  auto fixed = table->Listen("tcp", ":10006");
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(listen("tcp"), ":10005");
  // The counter stood at 10006, which the fixed "tcp" listener holds, so it moves on to 10007.
  EXPECT_EQ(listen("tcp"), ":10007");  // 10006 is taken by the same kind
  table->set_next_ephemeral_port(19999);
  EXPECT_EQ(listen("tcp"), ":19999");
  // 19999 is the range's last port, so the counter wraps to 10002. 10002 and 10003 are TCP, while
  // 10004 is only UDP, so TCP gets 10004.
  EXPECT_EQ(listen("tcp"), ":10004");  // wrapped, skipping what TCP listeners use
  table->set_next_ephemeral_port(9);    // outside the range: starts over
  // A counter outside 10002–19999 restarts at 10002. That port is TCP-held but free for this UDP
  // listener.
  EXPECT_EQ(listen("udp"), ":10002");

  // Every port of the range in use.
  for (int i = 0; i < 19999 - 10002 + 1; i++) {
    auto l = table->Listen("tcp4", ":0");
    ASSERT_TRUE(l.ok()) << i;
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(listen("tcp4"), "lxnet: no available port in ephemeral range");
}

// A connection waits a second for Accept and is closed after that; one
// taken in time works; closing the listener closes what waits.
TEST(ListenerTableTest, HandOffWaitsOneSecond) {
  asio::io_context io;
  // Only an IPv4 mesh address; the flows below all go to 100.64.0.2.
  auto table = ListenerTable::Create(io.get_executor(), [] { return std::make_pair(IP("100.64.0.2"), Addr()); });
  auto listener = std::move(*table->Listen("tcp", ":7000"));
  // Does what the stack would do for a new flow: claim it for port 7000, then pass the connection
  // to the returned handler.
  auto offer = [&](std::unique_ptr<util::Conn> conn) {
    auto claim = table->GetTCPHandlerForFlow(AP("100.64.0.1:5555"), AP("100.64.0.2:7000"));
    ASSERT_TRUE(claim.intercept);
    ASSERT_TRUE(claim.handler);
    claim.handler(std::move(conn));
  };
  RunLoop(io, [&]() -> asio::awaitable<void> {
    auto [ours, theirs] = memnet::Pipe(io.get_executor());
    auto start = std::chrono::steady_clock::now();
    offer(std::move(ours));
    // Nobody accepts: the peer's read ends when the hand-off gives up.
    std::array<char, 4> buf;
    auto [ec, n] = co_await theirs->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);
    // The peer's read fails no sooner than kHandOffTimeout after the offer, so the unaccepted
    // connection was held the whole second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, ListenerTable::kHandOffTimeout);

    // The pipe's name becomes the accepted connection's LocalAddr, which identifies it below.
    auto [ours2, theirs2] = memnet::Pipe(io.get_executor(), "second");
    offer(std::move(ours2));
    auto accepted = co_await listener->Accept();
    EXPECT_TRUE(accepted.ok());
    if (accepted) {
      EXPECT_EQ((*accepted)->LocalAddr(), "second");
    }
    // 1.2 s is past the one-second hand-off limit. Data still flows, so the timer no longer
    // applies once Accept has taken the connection.
    asio::steady_timer t(io, std::chrono::milliseconds(1200));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await WriteAll(*theirs2, "still open");
    std::string got(10, '\0');
    auto [rec, rn] = co_await asio::async_read(**accepted, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(rec);
    EXPECT_EQ(got, "still open");

    auto [ours3, theirs3] = memnet::Pipe(io.get_executor());
    offer(std::move(ours3));
    // The listener closes with a connection waiting for hand-off; the peer's read then fails right
    // away and Accept reports the closed listener.
    EXPECT_FALSE(listener->Close());
    auto [ec3, n3] = co_await theirs3->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec3);
    auto after = co_await listener->Accept();
    EXPECT_FALSE(after.ok());
    if (!after) {
      EXPECT_EQ(after.error().Message(), "lxnet: use of closed network connection");
    }
  });
  // A flow for the closed port is claimed without handler.
  auto claim = table->GetTCPHandlerForFlow(AP("100.64.0.1:5555"), AP("100.64.0.2:7000"));
  EXPECT_TRUE(claim.intercept);
  EXPECT_FALSE(claim.handler);
}

// Accept calls that wait when the node shuts down all return.
TEST(ListenerTableTest, CloseAllEndsEveryAccept) {
  asio::io_context io;
  auto table = ListenerTable::Create(io.get_executor(), nullptr);
  auto a = std::move(*table->Listen("tcp", ":1"));
  // "tcp" and "udp" on port 1 are different keys, so both open.
  auto b = std::move(*table->Listen("udp", ":1"));
  int ended = 0;
  auto wait = [&](util::Listener& l) -> asio::awaitable<void> {
    auto r = co_await l.Accept();
    EXPECT_FALSE(r.ok());
    ++ended;
  };
  RunLoop(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, wait(*a), asio::detached);
    asio::co_spawn(io, wait(*a), asio::detached);
    asio::co_spawn(io, wait(*b), asio::detached);
    // The 10 ms pause lets all three coroutines reach Accept before CloseAll runs.
    asio::steady_timer t(io, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    table->CloseAll();
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  // Two waits on one listener and one on another all returned, and the table is empty afterwards.
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(table->size(), 0u);
  // A listener closed by CloseAll reports ErrClosed to its owner's own Close.
  EXPECT_TRUE(a->Close().Is(util::ErrClosed()));
}

// A UDP flow reaches a "udp" listener as a connection of datagrams.
TEST(ListenerTableTest, UDPListener) {
  MeshFixture f;
  auto listener = f.MustListen("udp", ":5353");
  f.link.Run([&]() -> asio::awaitable<void> {
    // A UDP dial is connectionless, so the datagram is written before Accept: the flow, and its
    // listener connection, start with the first datagram.
    auto conn = f.link.a->DialContextUDPWithBind(IP("100.64.0.1"), AP("100.64.0.2:5353"));
    EXPECT_TRUE(conn.ok());
    if (!conn) co_return;
    co_await WriteAll(**conn, "question");
    auto accepted = co_await listener->Accept();
    EXPECT_TRUE(accepted.ok());
    if (!accepted) co_return;
    std::array<char, 64> buf;
    auto [ec, n] = co_await (*accepted)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::string(buf.data(), n), "question");
    co_await WriteAll(**accepted, "answer");
    auto [ec2, n2] = co_await (*conn)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::string(buf.data(), n2), "answer");
  });
}

}  // namespace
}  // namespace lxnet
