#include "wgengine/netstack/impl.h"

#include <deque>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>

#include "net/memnet/memnet.h"
#include "util/event.h"
#include "wgengine/netstack/testing/link.h"

namespace netstack {
namespace {

using namespace netstack::testing;
using brimtest::ReadToEnd;
using brimtest::WriteAll;
using boost::system::error_code;
using util::netip::AddrPort;

// Connections B's flow lookup hands over, in order.
struct Accepted {
  explicit Accepted(asio::io_context& io) : event(io.get_executor()) {}
  std::deque<std::unique_ptr<util::Conn>> conns;
  util::Event event;
  std::vector<AddrPort> asked;  // destinations the lookup was asked about

  TCPFlowLookup Lookup() {
    return [this](AddrPort, AddrPort dst) {
      asked.push_back(dst);
      FlowClaim<TCPHandler> claim;
      claim.intercept = true;
      claim.handler = [this](std::unique_ptr<util::Conn> c) {
        conns.push_back(std::move(c));
        event.Set();
      };
      return claim;
    };
  }
  asio::awaitable<std::unique_ptr<util::Conn>> Next() {
    while (conns.empty()) co_await event.Wait();
    auto c = std::move(conns.front());
    conns.pop_front();
    co_return c;
  }
};

TEST(ImplTest, CreateAndStartErrors) {
  asio::io_context io;
  auto missing = Impl::Create(io.get_executor(), Config());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "nil logger");

  ImplLink link;
  // Before Start every inbound packet is swallowed without reaching the stack.
  std::vector<uint8_t> junk = {0x45, 0, 0, 20};
  EXPECT_TRUE(link.b->InjectInbound(junk));
  EXPECT_EQ(link.b->stack().stats().inbound_dropped, 0u);
  link.Start();
  EXPECT_EQ(link.a->Start({}).Message(), "already started");
  EXPECT_TRUE(link.b->InjectInbound(junk));
  EXPECT_EQ(link.b->stack().stats().inbound_dropped, 1u);
}

// 64 MiB each way at once through two glues, then each side half-closes;
// every byte arrives in order and the in-flight records are gone.
TEST(ImplTest, CarriesSixtyFourMegabytesEachWay) {
  ImplLink link;
  Accepted accepted(link.io);
  link.b->SetTCPHandlerForFlow(accepted.Lookup());
  link.Start();
  const std::string up = Pattern(64 << 20, 1), down = Pattern(64 << 20, 2);
  std::string got_up, got_down;
  link.Run(
      [&]() -> asio::awaitable<void> {
        auto dialed = co_await link.a->DialContextTCPWithBind(link.Background(), IP("100.64.0.1"),
                                                              AP("100.64.0.2:5000"));
        EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
        if (!dialed) co_return;
        std::unique_ptr<util::Conn> client = std::move(*dialed);
        std::unique_ptr<util::Conn> server = co_await accepted.Next();
        EXPECT_EQ(link.b->packets_in_flight(), 0u);

        auto got = co_await ExchangeBothWays(*client, *server, up, down);
        got_up = std::move(got.first);
        got_down = std::move(got.second);
      },
      std::chrono::seconds(240));
  EXPECT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up);
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(link.a->stack().stats().outbound_dropped + link.b->stack().stats().outbound_dropped, 0u);
}

// Who gets a new connection, in order: the DNS service at the service
// address, the backend's own services, the node's flow lookup; a claim
// without handler is a reset.
TEST(ImplTest, AcceptTCPOrder) {
  struct Case {
    const char* name;
    const char* target;
    bool dns, backend_claims, lookup_intercepts, lookup_handler;
    const char* served_by;  // empty: refused
  };
  const Case cases[] = {
      {"DNS port without a DNS manager", "100.100.100.100:53", false, false, true, true, ""},
      {"DNS port with a DNS manager", "100.100.100.100:53", true, true, true, true, "dns"},
      {"backend before the node", "100.64.0.2:80", false, true, true, true, "backend"},
      {"the node's listener", "100.64.0.2:80", false, false, true, true, "node"},
      {"claimed without handler", "100.64.0.2:81", false, false, true, false, ""},
      {"IPv6", "[fd7a:115c:a1e0::2]:80", false, false, true, true, "node"},
      {"another service-address port, unclaimed", "100.100.100.100:80", false, false, false, false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ImplLink link;
    std::string served_by;
    auto taker = [&](std::string who) {
      return TCPHandler([&served_by, who](std::unique_ptr<util::Conn> c) {
        served_by = who;
        c->Close().IgnoreError();
      });
    };
    // The service address is the dialling node's own: it answers there.
    Impl* server = IsServiceIP(AP(tc.target).addr()) ? link.a.get() : link.b.get();
    Impl* client = server == link.a.get() ? link.b.get() : link.a.get();
    if (tc.dns) {
      DNSService dns;
      dns.ServeTCP = taker("dns");
      server->SetDNS(dns);
    }
    server->SetTCPHandlerForFlow([&](AddrPort, AddrPort) {
      FlowClaim<TCPHandler> claim;
      claim.intercept = tc.lookup_intercepts;
      if (tc.lookup_handler) claim.handler = taker("node");
      return claim;
    });
    Backend backend;
    backend.TCPHandlerForDst = [&](AddrPort, AddrPort) -> TCPHandler {
      return tc.backend_claims ? taker("backend") : nullptr;
    };
    EXPECT_FALSE(client->Start({}));
    EXPECT_FALSE(server->Start(backend));
    link.Run([&]() -> asio::awaitable<void> {
      AddrPort target = AP(tc.target);
      auto local = IP(target.addr().Is4() ? "100.64.0.1" : "fd7a:115c:a1e0::1");
      auto dialed = co_await link.a->DialContextTCPWithBind(link.Background(), local, target);
      if (*tc.served_by) {
        EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
        auto [data, ec] = co_await ReadToEnd(**dialed);  // the taker closes
        EXPECT_TRUE(ec);
      } else {
        EXPECT_FALSE(dialed.ok());
        if (!dialed) {
          EXPECT_EQ(dialed.error().Code(), asio::error::connection_refused);
        }
      }
    });
    EXPECT_EQ(served_by, tc.served_by);
    EXPECT_EQ(server->packets_in_flight(), 0u);
  }
}

// Without a flow lookup, connections are forwarded to the host: mesh
// destinations to 127.0.0.1 on the same port, others to themselves. The
// host side is dialled before the handshake completes; a SYN retransmitted
// meanwhile is dropped, and a failed dial is a reset.
TEST(ImplTest, ForwardsUnclaimedConnectionsToTheHost) {
  struct Case {
    const char* target;
    const char* host_target;
    bool dial_fails;
  };
  for (const Case& tc : {Case{"100.64.0.2:8080", "127.0.0.1:8080", false}, Case{"10.9.8.7:443", "10.9.8.7:443", false},
                         Case{"100.64.0.2:8081", "127.0.0.1:8081", true}}) {
    SCOPED_TRACE(tc.target);
    std::vector<std::string> dialed_targets;
    std::unique_ptr<util::Conn> host_end;
    asio::io_context* io_ptr = nullptr;
    std::unique_ptr<util::Event> release;
    Config config;
    config.ForwardDial = [&](util::Context, std::string address)
        -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      dialed_targets.push_back(address);
      co_await release->Wait();
      if (tc.dial_fails) co_return util::Error::New("dial tcp " + address + ": connect: connection refused");
      auto [mine, theirs] = memnet::Pipe(io_ptr->get_executor());
      host_end = std::move(theirs);
      co_return std::move(mine);
    };
    ImplLink link(config);
    io_ptr = &link.io;
    release = std::make_unique<util::Event>(link.io.get_executor());
    std::vector<uint8_t> syn;
    link.a_to_b = [&](std::span<const uint8_t> p) {
      if (syn.empty()) syn.assign(p.begin(), p.end());
      return true;
    };
    link.Start();
    link.Run([&]() -> asio::awaitable<void> {
      util::Event dial_done(link.io.get_executor());
      util::Result<std::unique_ptr<util::Conn>> dialed = util::Error::New("not yet");
      auto dial = [&]() -> asio::awaitable<void> {
        dialed = co_await link.a->DialContextTCPWithBind(link.Background(), IP("100.64.0.1"), AP(tc.target));
        dial_done.Set();
      };
      asio::co_spawn(link.io, dial(), asio::detached);
      asio::steady_timer t(link.io, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(syn.empty());
      EXPECT_EQ(link.b->packets_in_flight(), 1u);
      link.b->InjectInbound(syn);  // the same SYN again
      EXPECT_EQ(dialed_targets.size(), 1u);
      release->Set();
      co_await dial_done.Wait();
      if (tc.dial_fails) {
        EXPECT_FALSE(dialed.ok());
        EXPECT_TRUE(link.Logged("netstack: could not connect to local backend server at 127.0.0.1:8081: "));
        co_return;
      }
      EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
      if (!dialed || !host_end) co_return;
      co_await WriteAll(**dialed, "to the host");
      EXPECT_FALSE((*dialed)->CloseWrite());
      auto [got, ec] = co_await ReadToEnd(*host_end);
      EXPECT_EQ(got, "to the host");
      co_await WriteAll(*host_end, "from the host");
      EXPECT_FALSE(host_end->CloseWrite());
      auto [back, ec2] = co_await ReadToEnd(**dialed);
      EXPECT_EQ(back, "from the host");
      EXPECT_EQ(ec2, asio::error::eof);
    });
    ASSERT_EQ(dialed_targets.size(), 1u);
    EXPECT_EQ(dialed_targets[0], tc.host_target);
    EXPECT_EQ(link.b->packets_in_flight(), 0u);
    // They belong to the link's loop, which goes first.
    host_end.reset();
    release.reset();
  }
}

asio::awaitable<void> DialOnce(ImplLink* link) {
  util::Context ctx = link->Background();
  auto r = co_await link->a->DialContextTCPWithBind(ctx, IP("100.64.0.1"), AP("100.64.0.2:80"));
}

// The 1366th simultaneous connection attempt of one client is ignored;
// another client still gets through.
TEST(ImplTest, PerClientInFlightLimit) {
  ImplLink link;
  Accepted accepted(link.io);
  link.b->SetTCPHandlerForFlow(accepted.Lookup());
  size_t syn_acks = 0;
  link.b_to_a = [&](std::span<const uint8_t>) {
    ++syn_acks;
    return false;  // handshakes never complete
  };
  link.Start();
  link.Run([&]() -> asio::awaitable<void> {
    // In batches that fit A's outbound queue.
    for (size_t i = 0; i < Impl::kMaxInFlightPerClient + 1; i++) {
      asio::co_spawn(link.io, DialOnce(&link), asio::detached);
      if (i % 256 == 255) {
        asio::steady_timer t(link.io, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    asio::steady_timer t(link.io, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  EXPECT_EQ(link.b->packets_in_flight(), Impl::kMaxInFlightPerClient);
  EXPECT_EQ(syn_acks, Impl::kMaxInFlightPerClient);
  EXPECT_EQ(link.b->forward_in_flight_per_client_dropped(), 1u);
  EXPECT_TRUE(link.Logged("netstack: ignoring a new TCP connection from 100.64.0.1:"));
  EXPECT_TRUE(link.Logged("netstack: ignoring a new TCP connection from") &&
              link.log.back().find("because the client already has 1365 in-flight connections") != std::string::npos);

  // Another client of B (its IPv6 address) is judged on its own.
  link.b_to_a = nullptr;
  link.Run([&]() -> asio::awaitable<void> {
    auto dialed = co_await link.a->DialContextTCPWithBind(link.Background(), IP("fd7a:115c:a1e0::1"),
                                                          AP("[fd7a:115c:a1e0::2]:22"));
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
  });
}

// Answers two datagrams of a flow.
asio::awaitable<void> Echo(std::unique_ptr<UDPConn> c, util::Context ctx) {
  std::array<uint8_t, 1500> buf;
  for (int i = 0; i < 2; i++) {
    auto got = co_await c->ReadFrom(buf, ctx);
    if (!got) co_return;
    std::string reply = "echo:" + std::string(reinterpret_cast<char*>(buf.data()), got->first);
    EXPECT_FALSE(c->WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
  }
}

// UDP flows both ways: a claimed flow reaches its handler with the first
// datagram and can answer; the service address answers DNS on port 53
// through the DNS manager and drops other ports.
TEST(ImplTest, UDPFlows) {
  ImplLink link;
  std::vector<std::pair<AddrPort, AddrPort>> flows;
  link.b->SetUDPHandlerForFlow([&](AddrPort src, AddrPort dst) {
    flows.emplace_back(src, dst);
    FlowClaim<UDPHandler> claim;
    claim.intercept = true;
    if (dst.port() == 7000) {
      claim.handler = [&link](std::unique_ptr<UDPConn> conn) {
        util::Context ctx = link.Background();
        asio::co_spawn(link.io, Echo(std::move(conn), ctx), asio::detached);
      };
    }
    return claim;
  });
  DNSService dns;
  std::vector<std::string> queries;
  dns.Query = [&](std::vector<uint8_t> q, std::string network, AddrPort from)
      -> asio::awaitable<util::Result<std::vector<uint8_t>>> {
    queries.push_back(network + " " + from.String() + " " + std::string(q.begin(), q.end()));
    std::string answer = "answer";
    co_return std::vector<uint8_t>(answer.begin(), answer.end());
  };
  // The service address is answered by the node that sends to it.
  link.a->SetDNS(dns);
  link.Start();

  auto exchange = [&](util::Conn& c, const char* text, util::Context ctx) -> asio::awaitable<std::string> {
    std::string out = text;
    co_await WriteAll(c, out);
    std::array<char, 1500> buf;
    util::CancelScope scope(ctx);
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), scope.token());
    co_return ec ? "<" + ec.message() + ">" : std::string(buf.data(), n);
  };
  link.Run([&]() -> asio::awaitable<void> {
    auto conn = link.a->DialContextUDPWithBind(IP("100.64.0.1"), AP("100.64.0.2:7000"));
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn) co_return;
    util::Context ctx = link.Background().WithTimeout(std::chrono::seconds(5));
    EXPECT_EQ(co_await exchange(**conn, "one", ctx), "echo:one");
    EXPECT_EQ(co_await exchange(**conn, "two", ctx), "echo:two");

    auto dns53 = link.a->DialContextUDPWithBind(IP("100.64.0.1"), AP("100.100.100.100:53"));
    EXPECT_TRUE(dns53.ok());
    if (!dns53) co_return;
    EXPECT_EQ(co_await exchange(**dns53, "query", ctx), "answer");

    auto dns54 = link.a->DialContextUDPWithBind(IP("100.64.0.1"), AP("100.100.100.100:54"));
    EXPECT_TRUE(dns54.ok());
    if (!dns54) co_return;
    util::Context short_ctx = link.Background().WithTimeout(std::chrono::milliseconds(300));
    EXPECT_EQ(co_await exchange(**dns54, "query", short_ctx), "<" + boost::system::error_code(asio::error::operation_aborted).message() + ">");
  });
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].starts_with("udp 100.64.0.1:")) << queries[0];
  EXPECT_TRUE(queries[0].ends_with(" query")) << queries[0];
  // One flow for the echo port (its second datagram went to the same
  // socket); the service address never asks the node.
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].second, AP("100.64.0.2:7000"));
}

// Packets to the node's own address never leave it; packets from the
// service address go to the host side.
TEST(ImplTest, OutboundQueues) {
  ImplLink link;
  Accepted accepted(link.io);
  link.a->SetTCPHandlerForFlow(accepted.Lookup());
  std::vector<std::vector<uint8_t>> to_host;
  link.b->SetWriteToHost([&](std::span<const uint8_t> p) { to_host.emplace_back(p.begin(), p.end()); });
  link.Start();
  link.Run([&]() -> asio::awaitable<void> {
    auto dialed = co_await link.a->DialContextTCPWithBind(link.Background(), IP("100.64.0.1"), AP("100.64.0.1:80"));
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
    if (!dialed) co_return;
    auto server = co_await accepted.Next();
    co_await WriteAll(*server, "self");
    server->CloseWrite().IgnoreError();
    auto [got, ec] = co_await ReadToEnd(**dialed);
    EXPECT_EQ(got, "self");
  });
  EXPECT_EQ(link.crossed, 0u);

  // A host-side SYN to the service address: B's reset comes from
  // 100.100.100.100 and goes back to the host.
  std::vector<uint8_t> syn;
  link.a->stack().SetQueueRouter([](std::span<const uint8_t>) -> size_t { return Impl::kQueueToWireGuard; });
  link.a_to_b = [&](std::span<const uint8_t> p) {
    syn.assign(p.begin(), p.end());
    return false;
  };
  link.Run([&]() -> asio::awaitable<void> {
    util::Context ctx = link.Background().WithTimeout(std::chrono::milliseconds(100));
    auto r = co_await link.a->DialContextTCPWithBind(ctx, IP("100.64.0.1"), AP("100.100.100.100:8080"));
  });
  ASSERT_FALSE(syn.empty());
  EXPECT_TRUE(link.b->HandleLocalPacket(syn));
  link.io.restart();
  link.io.poll();
  ASSERT_EQ(to_host.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(to_host[0].begin() + 12, to_host[0].begin() + 16),
            std::vector<uint8_t>({100, 100, 100, 100}));
  std::vector<uint8_t> other = syn;
  other[19] = 9;  // to 100.100.100.9: not the stack's business
  EXPECT_FALSE(link.b->HandleLocalPacket(other));
}

}  // namespace
}  // namespace netstack
