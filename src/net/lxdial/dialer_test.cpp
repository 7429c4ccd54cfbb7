/*
 * Tests the dialer against a faked mesh, with real sockets for the host's network. Fixture
 * installs hooks that record each mesh name lookup, each host DNS query and each stack dial with
 * its target and start time. Each stack dial connects, fails, hangs or connects late, as
 * `behaviour` sets for its target. Table-driven tests check bad input, the order of resolution and
 * the race between TCP candidates. A loopback listener and a UDP socket cover system dials, link
 * changes and Close.
 */
#include "net/lxdial/dialer.h"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/memnet/memnet.h"
#include "testing/loop.h"
#include "util/hostnet.h"

namespace lxdial {
namespace {

using brimtest::RunLoop;
using brimtest::RunUntilIdle;
using brimtest::Sleep;
using util::netip::Addr;
using util::netip::AddrPort;
using Clock = std::chrono::steady_clock;

// The parse result is dereferenced unchecked, so only literals known to parse may be passed.
Addr IP(std::string_view text) { return *Addr::Parse(text); }

// A dialer whose mesh is faked: the peers are `peers`, names resolve
// through `mesh_names` and `host_names`, and stack dials answer after
// `behaviour` of their target (default: at once, with a connection).
struct Fixture {
  // ConnectLate waits 400 ms, longer than the 300 ms stagger, so the next candidate starts and can
  // win first. Hang returns only when the attempt's context is done.
  enum class Outcome { Connect, Fail, Hang, ConnectLate };
  asio::io_context io;
  std::vector<std::string> log;
  // Every log line is kept so LinkChangesCloseSystemConnections can match the first one against
  // the close message.
  std::shared_ptr<Dialer> dialer = Dialer::Create(io.get_executor(), util::Logf([this](std::string_view l) {
                                                    log.emplace_back(l);
                                                  }));
  std::vector<Addr> peers;
  std::map<std::string, Addr> mesh_names;
  std::map<std::string, std::vector<Addr>> host_names;
  std::vector<std::string> lookups, resolves;
  std::map<AddrPort, Outcome> behaviour;
  std::vector<std::pair<AddrPort, Clock::time_point>> attempts;
  // Kept so a test can read from the far end and see whether the dialer closed its side; the order
  // follows the order the pipes were made.
  std::vector<std::unique_ptr<util::Conn>> far_ends;  // the other end of each stack connection

  Fixture() {
    dialer->SetPeerTest([this](Addr a) { return std::find(peers.begin(), peers.end(), a) != peers.end(); });
    dialer->SetMeshNameLookup([this](std::string_view name, std::string_view network) -> std::optional<Addr> {
      // Recorded as "network name", so tests see the normalized name and the network the dialer
      // passed.
      lookups.push_back(std::string(network) + " " + std::string(name));
      auto it = mesh_names.find(std::string(name));
      if (it == mesh_names.end()) return std::nullopt;
      return it->second;
    });
    dialer->SetHostResolver([this](util::Context, std::string host, std::string family)
                                -> asio::awaitable<util::Result<std::vector<Addr>>> {
      // Recorded as "family host". An unknown host gives the error that RejectsBadAddresses
      // expects word for word.
      resolves.push_back(family + " " + host);
      auto it = host_names.find(host);
      if (it == host_names.end()) co_return util::Errorf("lookup %s: no such host", host);
      co_return it->second;
    });
    dialer->SetNetstackDialTCP(
        [this](util::Context ctx, AddrPort target) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
          attempts.emplace_back(target, Clock::now());
          // A target missing from `behaviour` connects at once. `contains` is checked first so
          // `operator[]` never inserts a default.
          Outcome outcome = behaviour.contains(target) ? behaviour[target] : Outcome::Connect;
          if (outcome == Outcome::Fail) co_return util::Errorf("dial tcp %v: connect: connection refused", target);
          if (outcome == Outcome::Hang) {
            // Only the dialer's cancellation of losing attempts ends this wait; otherwise the loop
            // stays busy and RacesCandidates' idle check fails.
            co_await ctx.Wait();
            co_return util::Errorf("dial tcp %v: %w", target, ctx.Err());
          }
          if (outcome == Outcome::ConnectLate) co_await Sleep(std::chrono::milliseconds(400));
          // The near end is named after the target. RacesCandidates reads that name back through
          // LocalAddr to tell which candidate won.
          auto [mine, theirs] = memnet::Pipe(io.get_executor(), target.String(), "far");
          far_ends.push_back(std::move(theirs));
          co_return std::move(mine);
        });
  }

  // The background context is never cancelled, so each dial ends only by its own success or
  // failure.
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(std::string network, std::string address) {
    co_return co_await dialer->UserDial(util::Context::Background(io.get_executor()), std::move(network),
                                        std::move(address));
  }
};

TEST(DialerTest, RejectsBadAddresses) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  // A port above 65535, a named port, a negative port, an empty port, an unknown network, and a
  // host the fake DNS does not know.
  const Case cases[] = {
      {"tcp", "100.64.0.2:99999", "invalid port in address \"100.64.0.2:99999\""},
      {"tcp", "100.64.0.2:http", "invalid port in address \"100.64.0.2:http\""},
      {"tcp", "100.64.0.2:-1", "invalid port in address \"100.64.0.2:-1\""},
      {"udp4", "peer:", "invalid port in address \"peer:\""},
      {"sctp", "100.64.0.2:80", "lxdial: unsupported network \"sctp\""},
      {"tcp", "unknown.example:80", "lookup unknown.example: no such host"},
  };
  Fixture f;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    RunLoop(f.io, [&]() -> asio::awaitable<void> {
      auto r = co_await f.Dial(tc.network, tc.address);
      EXPECT_FALSE(r.ok());
      if (!r) {
        EXPECT_EQ(r.error().Message(), tc.error);
      }
    });
  }
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    // Without a colon there is no port at all; only the failure is checked, not its message.
    auto r = co_await f.Dial("tcp", "noport");
    EXPECT_FALSE(r.ok());
  });
  // Every case fails before any stack dial starts.
  EXPECT_TRUE(f.attempts.empty());
}

// Mesh names first (lower case, without the trailing dot), then the host's
// DNS with the network's family; mesh addresses go into the stack.
TEST(DialerTest, ResolvesThroughTheMeshThenTheHost) {
  struct Case {
    const char* network;
    const char* address;
    const char* lookup;   // what the mesh lookup was asked ("" = not asked)
    const char* resolve;  // what the host's DNS was asked ("" = not asked)
    const char* target;   // the stack dial's target ("" = none)
    const char* error;
  };
  const Case cases[] = {
      {"tcp", "100.64.0.2:22", "", "", "100.64.0.2:22", ""},
      {"tcp", "Peer.Mesh.Example.:80", "tcp peer.mesh.example", "", "100.64.0.2:80", ""},
      {"tcp6", "peer:80", "tcp6 peer", "", "[fd7a:115c:a1e0::2]:80", ""},
      {"tcp4", "gateway.example:443", "tcp4 gateway.example", "ip4 gateway.example", "100.64.0.9:443", ""},
      {"tcp6", "v4only.example:443", "tcp6 v4only.example", "ip6 v4only.example", "",
       "DNS lookup returned no results for \"v4only.example\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    Fixture f;
    f.peers = {IP("100.64.0.2"), IP("fd7a:115c:a1e0::2"), IP("100.64.0.9")};
    f.mesh_names["peer.mesh.example"] = IP("100.64.0.2");
    f.mesh_names["peer"] = IP("fd7a:115c:a1e0::2");
    // A route through a peer: the host's DNS names an address behind it.
    f.host_names["gateway.example"] = {IP("::ffff:100.64.0.9")};
    f.host_names["v4only.example"] = {IP("192.0.2.1")};
    RunLoop(f.io, [&]() -> asio::awaitable<void> {
      auto r = co_await f.Dial(tc.network, tc.address);
      // An empty error string marks a case that must succeed.
      EXPECT_EQ(r.ok(), *tc.error == 0);
      if (!r) {
        EXPECT_EQ(r.error().Message(), tc.error);
      }
    });
    EXPECT_EQ(f.lookups, *tc.lookup ? std::vector<std::string>{tc.lookup} : std::vector<std::string>{});
    EXPECT_EQ(f.resolves, *tc.resolve ? std::vector<std::string>{tc.resolve} : std::vector<std::string>{});
    ASSERT_EQ(f.attempts.size(), *tc.target ? 1u : 0u);
    if (*tc.target) {
      EXPECT_EQ(f.attempts[0].first.String(), tc.target);
    }
    // Stack connections never enter the system table.
    EXPECT_EQ(f.dialer->SystemConnCount(), 0u);  // stack connections are not the host's
  }
}

TEST(DialerTest, MissingStackHooks) {
  Fixture f;
  f.peers = {IP("100.64.0.2")};
  // The UDP stack hook is never set by Fixture, so both networks fail with the same message once
  // the TCP hook is also gone.
  f.dialer->SetNetstackDialTCP(nullptr);
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    for (const char* network : {"tcp", "udp"}) {
      auto r = co_await f.Dial(network, "100.64.0.2:53");
      EXPECT_FALSE(r.ok());
      if (!r) {
        EXPECT_EQ(r.error().Message(), "Dialer not initialized correctly");
      }
    }
  });
}

// Several TCP candidates race: IPv6 and IPv4 alternately, IPv6 first, the
// next 300 ms after the previous start or at once after a failure.
TEST(DialerTest, RacesCandidates) {
  using O = Fixture::Outcome;
  // All three are peers, so every attempt goes through the fake stack hook and is recorded with
  // its time.
  const AddrPort v6(IP("fd00::1"), 80), v4a(IP("10.0.0.1"), 80), v4b(IP("10.0.0.2"), 80);
  struct Case {
    const char* name;
    O v6, v4a, v4b;
    size_t attempts;
    std::string winner_or_error;
  };
  // Hang: v4a starts after the stagger, connects, and v4b is never tried. Fail: v4a starts at
  // once. All fail: three attempts and IPv6's error. ConnectLate: v4a wins at about 300 ms, and
  // IPv6's connection arrives at 400 ms.
  const Case cases[] = {
      {"first IPv6 hangs, IPv4 wins after the stagger", O::Hang, O::Connect, O::Connect, 2, "10.0.0.1:80"},
      {"IPv6 fails at once", O::Fail, O::Connect, O::Connect, 2, "10.0.0.1:80"},
      {"all fail: the first error", O::Fail, O::Fail, O::Fail, 3,
       "dial tcp [fd00::1]:80: connect: connection refused"},
      {"a late success is closed", O::ConnectLate, O::Connect, O::Connect, 2, "10.0.0.1:80"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.peers = {v6.addr(), v4a.addr(), v4b.addr()};
    // The DNS lists IPv4 first and IPv6 last. Attempts 0 and 1 must still be v6 then v4a, so the
    // dialer reorders.
    f.host_names["multi.example"] = {v4a.addr(), v4b.addr(), v6.addr()};
    f.behaviour = {{v6, tc.v6}, {v4a, tc.v4a}, {v4b, tc.v4b}};
    RunLoop(f.io, [&]() -> asio::awaitable<void> {
      auto r = co_await f.Dial("tcp", "multi.example:80");
      if (r) {
        EXPECT_EQ((*r)->LocalAddr(), tc.winner_or_error);
      } else {
        EXPECT_EQ(r.error().Message(), tc.winner_or_error);
      }
    });
    // Hanging or late attempts must end after the winner returns, or the loop never goes idle.
    EXPECT_TRUE(RunUntilIdle(f.io)) << "the losing attempts did not end";
    ASSERT_EQ(f.attempts.size(), tc.attempts);
    EXPECT_EQ(f.attempts[0].first, v6);
    EXPECT_EQ(f.attempts[1].first, v4a);
    // The stagger runs from the race's start, a moment before the first
    // attempt takes its time: the gap may fall short of it by that moment.
    auto gap = f.attempts[1].second - f.attempts[0].second;
    if (tc.v6 == O::Fail) {
      // After an immediate failure the next attempt must not wait for the stagger: under 150 ms.
      EXPECT_LT(gap, Dialer::kRaceStagger / 2);
    } else {
      // 50 ms of slack allows for the moment between the race's start and the first attempt's
      // recorded time.
      EXPECT_GT(gap, Dialer::kRaceStagger - std::chrono::milliseconds(50));
    }
    if (tc.v6 == O::ConnectLate) {
      // far_ends[0] is v4a's pipe from about 300 ms; far_ends[1] is IPv6's from 400 ms.
      ASSERT_EQ(f.far_ends.size(), 2u);
      // The IPv6 connection came second and was closed at once.
      RunLoop(f.io, [&]() -> asio::awaitable<void> {
        std::array<char, 8> buf;
        auto [ec, n] = co_await f.far_ends[1]->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // A read error on the far end shows the dialer closed the connection that lost the race.
        EXPECT_TRUE(ec);
      });
    }
  }
}

// System connections whose interface, route or local address went away are
// closed on a link change; the initial report and unrelated changes leave
// them alone. After Close no system dial works.
TEST(DialerTest, LinkChangesCloseSystemConnections) {
  Fixture f;
  std::unique_ptr<util::Listener> listener;
  std::string addr;
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    auto l = co_await util::ListenTCP(f.io.get_executor(), "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l) co_return;
    listener = std::move(*l);
    addr = listener->Addr();
  });
  ASSERT_TRUE(listener);

  struct Case {
    const char* name;
    LinkChange change;
    bool closes;
  };
  LinkChange initial;
  initial.initial = true;
  LinkChange same;
  same.addresses = {IP("127.0.0.1"), IP("192.0.2.7")};
  LinkChange address_gone;
  address_gone.addresses = {IP("192.0.2.7")};
  LinkChange new_default = same;
  new_default.default_interface_changed = true;
  LinkChange no_route = same;
  no_route.has_default_route = false;
  LinkChange proxy = same;
  proxy.proxy_changed = true;
  const Case cases[] = {
      {"initial report", initial, false}, {"nothing relevant", same, false}, {"address gone", address_gone, true},
      {"default interface", new_default, true}, {"no default route", no_route, true}, {"proxy", proxy, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    f.log.clear();
    RunLoop(f.io, [&]() -> asio::awaitable<void> {
      util::Context ctx = util::Context::Background(f.io.get_executor());
      auto conn = co_await f.dialer->SystemDial(ctx, "tcp", addr);
      EXPECT_TRUE(conn.ok()) << conn.error().Message();
      if (!conn) co_return;
      auto accepted = co_await listener->Accept();
      EXPECT_EQ(f.dialer->SystemConnCount(), 1u);
      f.dialer->OnLinkChange(tc.change);
      // The test waits before counting, giving a close triggered by the link change time to take
      // effect.
      co_await Sleep(std::chrono::milliseconds(10));
      EXPECT_EQ(f.dialer->SystemConnCount(), tc.closes ? 0u : 1u);
      // The peer sees the end of a closed connection.
      if (tc.closes && accepted) {
        std::array<char, 8> buf;
        auto [ec, n] = co_await (*accepted)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
      }
      (*conn)->Close().IgnoreError();
      EXPECT_EQ(f.dialer->SystemConnCount(), 0u);
    });
    // The first log line names the connection as local->remote; it must appear exactly in the
    // cases that close.
    EXPECT_EQ(!f.log.empty() && f.log[0].starts_with("lxdial: closing system connection 127.0.0.1:") &&
                  f.log[0].ends_with("->" + addr + " due to link change"),
              tc.closes)
        << (f.log.empty() ? "" : f.log[0]);
  }

  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    util::Context ctx = util::Context::Background(f.io.get_executor());
    auto open = co_await f.dialer->SystemDial(ctx, "tcp", addr);
    EXPECT_TRUE(open.ok());
    // A falsy Error means Close succeeded; it also closed the connection still open from this
    // dial.
    EXPECT_FALSE(f.dialer->Close());
    EXPECT_EQ(f.dialer->SystemConnCount(), 0u);
    auto after = co_await f.dialer->SystemDial(ctx, "tcp", addr);
    EXPECT_FALSE(after.ok());
    if (!after) {
      EXPECT_TRUE(after.error().Is(util::ErrClosed()));
    }
  });
}

TEST(DialerTest, SystemDialUDP) {
  Fixture f;
  // Port 0 lets the system pick a free port, read back for the dial address.
  asio::ip::udp::socket server(f.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await f.dialer->UserDial(util::Context::Background(f.io.get_executor()), "udp", addr);
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn) co_return;
    auto [wec, wn] = co_await (*conn)->async_write_some(asio::buffer("ping", 4), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(wec);
    std::array<char, 16> buf;
    asio::ip::udp::endpoint from;
    auto [rec, rn] = co_await server.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::string(buf.data(), rn), "ping");
    // The reply goes to the address the ping came from, which must be the connection's bound local
    // endpoint for the read below to get it.
    auto [sec, sn] = co_await server.async_send_to(asio::buffer("pong!", 5), from, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(sec);
    auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::string(buf.data(), n), "pong!");
    EXPECT_EQ(f.dialer->SystemConnCount(), 1u);
  });
}

}  // namespace
}  // namespace lxdial
