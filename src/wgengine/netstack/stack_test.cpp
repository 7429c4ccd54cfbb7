/*
 * Exercises the netstack Stack end to end by joining two stacks, A and B, in one io_context, so
 * that each packet one emits is injected straight into the other. The Link fixture wires the
 * outbound callbacks and records every flow that B's TCP flow handler is asked about. It also
 * queues the connections that handler accepts, and tests take them with NextAccepted; Connect
 * pairs a dial from A with B's accepted end. Test bodies run as coroutines through Run, and some
 * tests drive the loop by hand with restart and poll to see what happens while one side is
 * stalled. The cases cover both address families, bulk transfer, half-close, refusal, malformed
 * input, flow control, segment exhaustion, UDP and closing the stack.
 */
#include "wgengine/netstack/stack.h"

#include <array>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "wgengine/netstack/testing/link.h"

namespace netstack {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using brimtest::ReadToEnd;
using brimtest::RunLoop;
using brimtest::WriteAll;
using testing::ExchangeBothWays;
using testing::Pattern;
using util::netip::Addr;
using util::netip::AddrPort;
using util::netip::Prefix;

// Both helpers dereference the parse result without checking it, so they suit only literal,
// well-formed test addresses.
Addr IP(std::string_view text) { return *Addr::Parse(text); }
AddrPort AP(std::string_view text) { return *AddrPort::Parse(text); }

// Two stacks joined back to back: every packet one emits, the other receives.
struct Link {
  asio::io_context io;
  std::shared_ptr<Stack> a, b;
  std::deque<std::unique_ptr<util::Conn>> accepted;  // connections B's flows handed over
  std::vector<std::pair<AddrPort, AddrPort>> flows;  // what B's flow handler was asked
  // Set each time a connection is queued. NextAccepted checks the queue again after every wake and
  // does not trust a single wake.
  util::Event accept_event{io.get_executor()};
  std::function<void(std::span<const uint8_t>)> tap;  // sees A's packets first; may drop them
  // When false, A's packets still reach the tap but are not injected into B, so everything A sends
  // is lost.
  bool pass_a = true;

  Link() {
    a = *Stack::Create(io.get_executor());
    b = *Stack::Create(io.get_executor());
    a->SetAddresses({*Prefix::Parse("100.64.0.1/32"), *Prefix::Parse("fd7a:115c:a1e0::1/128")});
    b->SetAddresses({*Prefix::Parse("100.64.0.2/32"), *Prefix::Parse("fd7a:115c:a1e0::2/128")});
    // The tap runs before the pass_a check, so a test can capture A's packets even while they are
    // being dropped.
    a->SetOutbound([this](std::span<const uint8_t> p) {
      if (tap) tap(p);
      if (pass_a) b->InjectInbound(p);
    });
    // B's packets always reach A; only the A-to-B direction can be tapped or cut.
    b->SetOutbound([this](std::span<const uint8_t> p) { a->InjectInbound(p); });
    // The fixture starts out accepting, so a test that wants refusals calls AcceptOnB(false)
    // afterwards, which replaces this handler.
    AcceptOnB(true);
  }

  // B accepts every flow (or none) and queues the connections.
  void AcceptOnB(bool accept) {
    // The flow is recorded before the decision, so flows also counts declined flows. Returning a
    // null TCPHandler declines the flow, and the dial is then refused.
    b->SetTCPFlowHandler([this, accept](AddrPort src, AddrPort dst) -> TCPHandler {
      flows.emplace_back(src, dst);
      if (!accept) return nullptr;
      return [this](std::unique_ptr<util::Conn> c) {
        accepted.push_back(std::move(c));
        accept_event.Set();
      };
    });
  }

  asio::awaitable<std::unique_ptr<util::Conn>> NextAccepted() {
    while (accepted.empty()) co_await accept_event.Wait();
    auto c = std::move(accepted.front());
    accepted.pop_front();
    co_return c;
  }

  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(std::string_view local, std::string_view remote) {
    // Every dial leaves from A, bound to `local`, with a Background context.
    util::Context ctx = util::Context::Background(io.get_executor());
    co_return co_await a->DialContextTCPWithBind(ctx, IP(local), AP(remote));
  }

  // A connection from A's 100.64.0.1 to `remote` and B's end of it (both
  // null, with a test failure, when the dial fails).
  struct Ends {
    std::unique_ptr<util::Conn> client, server;
  };
  asio::awaitable<Ends> Connect(std::string_view remote) {
    auto dialed = co_await Dial("100.64.0.1", remote);
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros contain a plain return,
    // which a coroutine cannot use. Callers check client for null instead.
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
    if (!dialed) co_return Ends{};
    std::unique_ptr<util::Conn> client = std::move(*dialed);
    auto server = co_await NextAccepted();
    co_return Ends{std::move(client), std::move(server)};
  }

  // Runs `body` on the loop; the stacks' timers never let the loop run dry.
  void Run(std::function<asio::awaitable<void>()> body) { RunLoop(io, std::move(body), std::chrono::seconds(60)); }
};


// Each case builds a fresh Link, so flows and stats start empty for each address family.
TEST(StackTest, DialsAListenerOnThePeerInBothFamilies) {
  struct Case {
    const char* local;
    const char* remote;
    const char* accepted_local;
  };
  for (const Case& tc : {Case{"100.64.0.1", "100.64.0.2:80", "100.64.0.2:80"},
                         Case{"fd7a:115c:a1e0::1", "[fd7a:115c:a1e0::2]:8080", "[fd7a:115c:a1e0::2]:8080"}}) {
    SCOPED_TRACE(tc.remote);
    Link link;
    link.Run([&]() -> asio::awaitable<void> {
      auto dialed = co_await link.Dial(tc.local, tc.remote);
      EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
      if (!dialed) co_return;
      auto server = co_await link.NextAccepted();
      util::Conn& client = **dialed;
      // B's end reports the dialed address as its own local address, and its remote address is A's
      // bound local address and port.
      EXPECT_EQ(server->LocalAddr(), tc.accepted_local);
      EXPECT_EQ(server->RemoteAddr(), client.LocalAddr());
      EXPECT_EQ(client.RemoteAddr(), tc.accepted_local);

      std::string ping = "ping", pong = "pong!";
      co_await WriteAll(client, ping);
      std::string got(ping.size(), '\0');
      // async_read waits for the whole buffer, so a short stream shows up as an error code, not as
      // a read of fewer bytes.
      auto [ec1, n1] = co_await asio::async_read(*server, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec1);
      EXPECT_EQ(got, ping);
      co_await WriteAll(*server, pong);
      got.assign(pong.size(), '\0');
      auto [ec2, n2] = co_await asio::async_read(client, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec2);
      EXPECT_EQ(got, pong);
    });
    // Checked after Run returns: one dial made B's flow handler see exactly one flow, with the
    // dialed address as its destination.
    ASSERT_EQ(link.flows.size(), 1u);
    EXPECT_EQ(link.flows[0].second, AP(tc.remote));
    // Neither stack dropped a packet on its way out.
    EXPECT_EQ(link.a->stats().outbound_dropped + link.b->stats().outbound_dropped, 0u);
  }
}

// 10 MB each way at once, then both sides half-close; every byte arrives in order.
TEST(StackTest, CarriesTenMegabytesBothWays) {
  Link link;
  const std::string up = Pattern(10'000'000, 1), down = Pattern(10'000'000, 2);
  link.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await link.Connect("100.64.0.2:5000");
    if (!client) co_return;

    auto [got_up, got_down] = co_await ExchangeBothWays(*client, *server, up, down);
    EXPECT_EQ(got_up.size(), up.size());
    // EXPECT_TRUE on == keeps gtest from printing two 10 MB strings when they differ.
    EXPECT_TRUE(got_up == up);
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_TRUE(got_down == down);
  });
}

// Either side ends its direction first; the other keeps sending until it is
// done, and each sees the end of the other's data.
TEST(StackTest, HalfCloseInEitherDirection) {
  // Each order runs on its own Link, so the first order leaves no state behind for the second.
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client closes first" : "server closes first");
    Link link;
    link.Run([&]() -> asio::awaitable<void> {
      auto [client, server] = co_await link.Connect("100.64.0.2:7");
      if (!client) co_return;
      util::Conn& first = client_first ? *client : *server;
      util::Conn& second = client_first ? *server : *client;

      co_await WriteAll(first, "request");
      // CloseWrite returns a nil util::Error on success, which tests as false.
      EXPECT_FALSE(first.CloseWrite());
      // ReadToEnd returns only at EOF, that is, once the FIN queued by first's CloseWrite has
      // arrived.
      auto [request, ec1] = co_await ReadToEnd(second);
      EXPECT_EQ(request, "request");
      EXPECT_EQ(ec1, asio::error::eof);
      // The closed direction stays closed; the other still works.
      auto [wec, wn] = co_await first.async_write_some(asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(wec, asio::error::broken_pipe);
      std::string reply = Pattern(300'000, 3);
      co_await WriteAll(second, reply);
      EXPECT_FALSE(second.CloseWrite());
      // The reply is still delivered in full over the direction that first's CloseWrite left open.
      auto [got, ec2] = co_await ReadToEnd(first);
      EXPECT_TRUE(got == reply);
      EXPECT_EQ(ec2, asio::error::eof);
    });
  }
}

TEST(StackTest, RefusedFlowsAreReset) {
  struct Case {
    const char* name;
    bool install_handler;
  };
  for (const Case& tc : {Case{"handler declines", true}, Case{"no flow handler", false}}) {
    SCOPED_TRACE(tc.name);
    Link link;
    // The constructor installed an accepting handler, so it is replaced here; the second case then
    // removes the handler entirely.
    link.AcceptOnB(false);
    if (!tc.install_handler) link.b->SetTCPFlowHandler(nullptr);
    link.Run([&]() -> asio::awaitable<void> {
      auto dialed = co_await link.Dial("100.64.0.1", "100.64.0.2:81");
      EXPECT_FALSE(dialed.ok());
      if (dialed) co_return;
      // The text has the form "dial tcp <target>: connect: <reason>", with the reason's first
      // letter lowered.
      EXPECT_EQ(dialed.error().Message(), "dial tcp 100.64.0.2:81: connect: connection refused");
      EXPECT_EQ(dialed.error().Code(), asio::error::connection_refused);
    });
    // With no handler installed, B records no flow, yet the dial is refused just the same.
    EXPECT_EQ(link.flows.size(), tc.install_handler ? 1u : 0u);
  }
}

// With no listener at all, a SYN for an address that is not the node's own
// reaches the flow handler, and the connection works from that address.
TEST(StackTest, AcceptsFlowsForAddressesNotItsOwn) {
  Link link;
  link.Run([&]() -> asio::awaitable<void> {
    auto dialed = co_await link.Dial("100.64.0.1", "10.1.2.3:443");
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
    if (!dialed) co_return;
    auto server = co_await link.NextAccepted();
    // B's end takes the dialed destination as its local address, although B does not own that
    // address.
    EXPECT_EQ(server->LocalAddr(), "10.1.2.3:443");
    co_await WriteAll(*server, "from a subnet host");
    EXPECT_FALSE(server->CloseWrite());
    auto [got, ec] = co_await ReadToEnd(**dialed);
    EXPECT_EQ(got, "from a subnet host");
  });
  ASSERT_EQ(link.flows.size(), 1u);
  EXPECT_EQ(link.flows[0].second, AP("10.1.2.3:443"));
  // Accepting the flow did not add the address to B's local set.
  EXPECT_FALSE(link.b->IsLocalIP(IP("10.1.2.3")));
}

// The flow handler decides once per flow: a SYN seen again while the
// handshake is under way is left to lwIP.
TEST(StackTest, RetransmittedSynAsksTheFlowHandlerOnce) {
  Link link;
  std::vector<uint8_t> syn;
  // Only the first packet A emits is copied, and that packet is the SYN of the dial below. It
  // still reaches B, because pass_a stays true.
  link.tap = [&](std::span<const uint8_t> p) {
    if (syn.empty()) syn.assign(p.begin(), p.end());
  };
  link.Run([&]() -> asio::awaitable<void> {
    // An empty packet injected before any dial must not disturb what follows.
    link.b->InjectInbound(std::span<const uint8_t>());  // nothing: dropped
    auto dialed = co_await link.Dial("100.64.0.1", "100.64.0.2:22");
    EXPECT_TRUE(dialed.ok());
    // The SYN is replayed while B already tracks this flow, so it must not reach the flow handler
    // a second time.
    link.b->InjectInbound(syn);
    auto server = co_await link.NextAccepted();
    EXPECT_NE(server, nullptr);
  });
  // One flow was asked about, and its single connection was already taken by NextAccepted, which
  // leaves the queue empty.
  EXPECT_EQ(link.flows.size(), 1u);
  EXPECT_TRUE(link.accepted.empty());
}

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Reads two hex digits at a time; a trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(StackTest, DropsMalformedPacketsAndKeepsWorking) {
  // A valid IPv4/TCP SYN header from 100.64.0.1:1000 to 100.64.0.2:80 ...
  const std::string ip4 = "450000280000400040060000644000016440000203e8005000000001000000005002ffff00000000";
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"version 5", "55" + ip4.substr(2)},
      {"short IPv4 header", ip4.substr(0, 30)},
      {"header length below 20", "44" + ip4.substr(2)},
      {"total length beyond the packet", ip4.substr(0, 4) + "0100" + ip4.substr(8)},
      {"total length below the header", ip4.substr(0, 4) + "0010" + ip4.substr(8)},
      {"TCP data offset beyond the segment", ip4.substr(0, 64) + "f0" + ip4.substr(66)},
      {"truncated TCP header", ip4.substr(0, 4) + "0020" + ip4.substr(8, 56)},
      {"short IPv6 header", "6000000000000640"},
      {"IPv6 payload beyond the packet", "6000000000ff0640" + std::string(64, '0')},
      {"UDP length beyond the datagram", "450000200000400040110000644000016440000203e80035" + std::string("00ff0000")},
  };
  Link link;
  uint64_t dropped = 0;
  for (const Case& tc : cases) {
    link.b->InjectInbound(Hex(tc.hex));
    // Each malformed packet must raise inbound_dropped by exactly one, so a case that is missed or
    // counted twice fails under its own name.
    EXPECT_EQ(link.b->stats().inbound_dropped, ++dropped) << tc.name;
  }
  // Random bytes behind valid-looking first bytes: no crash, whatever lwIP makes of them.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    // Lengths run from 0 to 119 bytes, so empty packets and packets too short for any header are
    // included.
    std::vector<uint8_t> p(rng() % 120);
    for (auto& byte : p) byte = static_cast<uint8_t>(rng());
    // The first byte alternates between two fixed values, while the rest stay random.
    if (!p.empty()) p[0] = (i % 2) ? 0x45 : 0x60;
    link.b->InjectInbound(p);
  }
  // After all that input, the stack must still complete a handshake.
  link.Run([&]() -> asio::awaitable<void> {
    auto dialed = co_await link.Dial("100.64.0.1", "100.64.0.2:80");
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
  });
}

TEST(StackTest, ListenTCPAcceptsAndRejectsBadAddresses) {
  Link link;
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  for (const Case& tc : {Case{"udp", "0.0.0.0:80", "netstack: unsupported network \"udp\""},
                         Case{"tcp4", "[::]:80", "netstack: tcp4 requires an IPv4 address"},
                         Case{"tcp6", "100.64.0.2:80", "netstack: tcp6 requires an IPv6 address"}}) {
    // Each bad network name, and each address of the wrong family for the network, fails with an
    // exact message.
    auto l = link.b->ListenTCP(tc.network, tc.address);
    EXPECT_FALSE(l.ok());
    if (!l) {
      EXPECT_EQ(l.error().Message(), tc.error);
    }
  }
  auto bad = link.b->ListenTCP("tcp4", "nonsense");
  ASSERT_FALSE(bad.ok());
  // rfind at position 0 checks that the message starts with this prefix; the rest comes from the
  // address parser.
  EXPECT_EQ(bad.error().Message().rfind("netstack: ParseAddrPort(\"nonsense\"): ", 0), 0u) << bad.error().Message();

  // The listener is bound to the unspecified IPv4 address, yet the connection it accepts reports
  // B's own address and port as local.
  auto listener = link.b->ListenTCP("tcp4", "0.0.0.0:9000");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  link.Run([&]() -> asio::awaitable<void> {
    auto dialed = co_await link.Dial("100.64.0.1", "100.64.0.2:9000");
    EXPECT_TRUE(dialed.ok());
    // The listener takes this flow ahead of B's flow handler, which is why flows stays empty until
    // the listener is closed.
    auto accepted = co_await (*listener)->Accept();
    EXPECT_TRUE(accepted.ok());
    if (accepted) {
      EXPECT_EQ((*accepted)->LocalAddr(), "100.64.0.2:9000");
    }
    EXPECT_FALSE((*listener)->Close());
    auto after = co_await (*listener)->Accept();
    // Accept after Close fails with an error that matches ErrClosed.
    EXPECT_TRUE(!after.ok() && after.error().Is(util::ErrClosed()));
    // Closed: the port is refused again (B's flow handler takes it).
    link.AcceptOnB(false);
    auto again = co_await link.Dial("100.64.0.1", "100.64.0.2:9000");
    EXPECT_FALSE(again.ok());
  });
  EXPECT_EQ(link.flows.size(), 1u);  // only the dial after Close asked it
}

// A reader that does not read holds the writer back: lwIP's receive window
// and send buffer are all that is buffered.
TEST(StackTest, SlowReaderHoldsBackTheWriter) {
  Link link;
  // 8 MiB is much more than the bound checked below, so the writer cannot finish before the reader
  // starts.
  const std::string data = Pattern(8 << 20, 4);
  size_t written = 0;
  bool write_done = false;
  std::unique_ptr<util::Conn> client, server;
  link.Run([&]() -> asio::awaitable<void> {
    auto ends = co_await link.Connect("100.64.0.2:6000");
    client = std::move(ends.client);
    server = std::move(ends.server);
  });
  ASSERT_TRUE(client && server);
  auto writer = [&]() -> asio::awaitable<void> {
    while (written < data.size()) {
      auto [ec, n] = co_await client->async_write_some(asio::buffer(data.data() + written, data.size() - written),
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      written += n;
    }
    write_done = true;
  };
  // Spawned outside Run, so that the loop can be polled by hand with no reader waiting.
  asio::co_spawn(link.io, writer(), asio::detached);
  // Let everything that can happen without the reader happen.
  link.io.restart();
  for (int i = 0; i < 100 && link.io.poll() > 0; i++) {
  }
  EXPECT_FALSE(write_done);
  EXPECT_GT(written, 0u);
  // While nobody reads, at most 1 MiB + 256 KiB + 64 KiB = 1,376,256 bytes may be accepted from
  // the writer.
  EXPECT_LE(written, size_t(1 << 20) + (256 << 10) + (64 << 10));

  std::string got;
  link.Run([&]() -> asio::awaitable<void> {
    // A single async_read for the whole size drains the data, which reopens the window, so the
    // blocked writer finishes inside this same Run.
    std::string buf(data.size(), '\0');
    auto [ec, n] = co_await asio::async_read(*server, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    got = std::move(buf);
  });
  // write_done is true only if the writer's loop ran to its end, whether it completed or met an
  // error; the comparison of got with data then shows that every byte arrived.
  EXPECT_TRUE(write_done);
  EXPECT_TRUE(got == data);
}

// Segments are shared by every connection, and a SYN needs one. Connections
// whose send queues hold every segment (nothing they send is acknowledged)
// make a new dial wait for a free one, not fail with "no buffer space".
TEST(StackTest, DialWaitsForASegmentWhenBusyConnectionsHoldThemAll) {
  constexpr size_t kBusy = 340;  // their full send buffers need more segments than the pool has
  Link link;
  std::vector<std::unique_ptr<util::Conn>> clients, servers;
  link.Run([&]() -> asio::awaitable<void> {
    // Every connection uses the same destination port; each dial binds local port 0, so each gets
    // its own source port.
    while (clients.size() < kBusy) {
      auto ends = co_await link.Connect("100.64.0.2:7000");
      if (!ends.client) co_return;
      clients.push_back(std::move(ends.client));
      servers.push_back(std::move(ends.server));
    }
  });
  ASSERT_EQ(clients.size(), kBusy);

  link.pass_a = false;  // nothing A sends arrives, so its send queues only grow
  const std::string chunk(60000, 'x');
  size_t written = 0;
  for (auto& c : clients) {
    // Each writer loops until a write fails. Once lwIP has no room for its connection, the write
    // stays pending, so the writers block rather than spin.
    asio::co_spawn(link.io, [&chunk, &written, conn = c.get()]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await conn->async_write_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        written += n;
      }
    }, asio::detached);
  }
  link.io.restart();
  // Poll until no handler is ready, or for at most 1000 rounds, while everything A sends is lost.
  for (int i = 0; i < 1000 && link.io.poll() > 0; i++) {
  }
  // More than 64 MiB in total across 340 connections is required before the dial below proves
  // anything.
  EXPECT_GT(written, size_t(64) << 20) << "the send queues should hold every segment";

  link.pass_a = true;  // retransmissions get through, and acknowledgements free segments
  link.Run([&]() -> asio::awaitable<void> {
    auto dialed = co_await link.Dial("100.64.0.1", "100.64.0.2:7001");
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
    // The busy clients' Close errors are ignored; only the dial's outcome is under test.
    for (auto& c : clients) c->Close().IgnoreError();
  });
}

TEST(StackTest, CloseWithUnreadDataResetsThePeer) {
  Link link;
  link.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await link.Connect("100.64.0.2:80");
    if (!client) co_return;
    co_await WriteAll(*client, "never read");
    // Let the data arrive before the server closes.
    asio::steady_timer t(link.io, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(server->Close());
    // A second Close reports ErrClosed; it does not succeed again.
    EXPECT_TRUE(server->Close().Is(util::ErrClosed()));
    auto [got, ec] = co_await ReadToEnd(*client);
    // Closing with unread data aborts the pcb, so A sees a reset rather than EOF.
    EXPECT_EQ(ec, asio::error::connection_reset);
  });
}

TEST(StackTest, UDPDatagramsBothWays) {
  Link link;
  // Binding port 0 asks for a port to be picked, and the check below requires that one was. B's
  // socket is given no default peer.
  auto a = link.a->DialContextUDPWithBind(AP("100.64.0.1:0"), AP("100.64.0.2:5353"));
  auto b = link.b->DialContextUDPWithBind(AP("100.64.0.2:5353"), AddrPort());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE((*a)->LocalAddr().port(), 0);
  link.Run([&]() -> asio::awaitable<void> {
    util::Context ctx = util::Context::Background(link.io.get_executor());
    const std::string query = "query";
    // WriteTo without an address sends to the remote given at dial time.
    EXPECT_FALSE((*a)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(query.data()), query.size())));
    std::array<uint8_t, 64> buf;
    auto got = co_await (*b)->ReadFrom(buf, ctx);
    EXPECT_TRUE(got.ok());
    if (!got) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->first), query);
    // The sender address B sees is A's bound local address, and B replies to it.
    EXPECT_EQ(got->second, (*a)->LocalAddr());
    EXPECT_FALSE((*b)->WriteTo(std::span(buf.data(), 2), got->second));
    auto reply = co_await (*a)->ReadFrom(buf, ctx);
    EXPECT_TRUE(reply.ok());
    if (reply) {
      EXPECT_EQ(reply->first, 2u);
    }
  });
  EXPECT_FALSE((*b)->WriteTo(std::span<const uint8_t>()).IsNil());  // no default destination
}

TEST(StackTest, ClosingTheStackEndsItsConnections) {
  Link link;
  link.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await link.Connect("100.64.0.2:80");
    if (!client) co_return;
    // Closing B ends its connections on B's side with connection_aborted and sends a reset, which
    // A reports as connection_reset.
    link.b->Close();
    auto [got, ec] = co_await ReadToEnd(*server);
    EXPECT_EQ(ec, asio::error::connection_aborted);
    auto [got2, ec2] = co_await ReadToEnd(*client);  // B's reset reaches A
    EXPECT_EQ(ec2, asio::error::connection_reset);
    // A closed stack refuses new dials.
    auto again = co_await link.b->DialContextTCPWithBind(util::Context::Background(link.io.get_executor()),
                                                          IP("100.64.0.2"), AP("100.64.0.1:80"));
    EXPECT_FALSE(again.ok());
  });
}

}  // namespace
}  // namespace netstack
