/*
 * Tests the dial path over a linked pair of userspace stacks. A scripted backend drives
 * AwaitRunning through its states, and node A's dialer reaches a listener table on node B both by
 * mesh name and by an outside name. A failing start-up comes back as it is, and a dial to the
 * service address is answered by an own-service handler.
 */
#include "lxnet/dial.h"

#include <boost/asio/detached.hpp>

#include "ipn/ipnlocal/peer_index.h"
#include "wgengine/netstack/testing/link.h"

namespace lxnet {
namespace {

using namespace netstack::testing;
using brimtest::ReadToEnd;
using brimtest::RunLoop;
using brimtest::WriteAll;
using ipn::State;
using util::netip::Addr;
using util::netip::AddrPort;
using util::netip::Prefix;

// Node A's map: itself and peer B.
netmap::NetworkMap MapOfA() {
  netmap::NetworkMap nm = MapWithSelf({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  nm.SelfNode.Name = "a.mesh.example.";
  auto b = std::make_shared<lantcfg::Node>();
  b->Name = "b.mesh.example.";
  b->Addresses = {*Prefix::Parse("100.64.0.2/32"), *Prefix::Parse("fd7a:115c:a1e0::2/128")};
  nm.Peers = {b};
  return nm;
}

// The backend as a script of states: each NextState gives the next one.
struct ScriptedBackend {
  std::vector<State> states;
  // `at` indexes the current state and only moves forward on a NextState that has a state to give.
  // `waits` counts every NextState call, including one that ends with the context.
  size_t at = 0;
  int waits = 0;
  BackendState Functions() {
    BackendState b;
    b.State = [this] { return states[at]; };
    b.NextState = [this](util::Context ctx, State) -> asio::awaitable<util::Result<State>> {
      ++waits;
      // At the last scripted state there is nothing to move to, so the wait lasts until the
      // context ends and returns its error; a script ending in NeedsLogin thus times out.
      if (at + 1 >= states.size()) {
        co_await ctx.Wait();
        co_return ctx.Err();
      }
      co_return states[++at];
    };
    return b;
  }
};

// A dial waits while the node logs in or starts; in any other state but
// running it fails at once.
TEST(DialTest, AwaitRunning) {
  struct Case {
    std::vector<State> states;
    const char* error;
    int waits;
  };
  // The waits column counts the NextState calls made. NeedsLogin, Starting, Running waits twice;
  // Stopped after NeedsLogin waits once before failing; a lone NeedsLogin waits once, until the 50
  // ms deadline gives "context deadline exceeded".
  const Case cases[] = {
      {{State::Running}, "", 0},
      {{State::NeedsLogin, State::Starting, State::Running}, "", 2},
      {{State::Starting, State::Running}, "", 1},
      {{State::Stopped}, "lxnet: backend in state Stopped", 0},
      {{State::NeedsMachineAuth}, "lxnet: backend in state NeedsMachineAuth", 0},
      {{State::NoState}, "lxnet: backend in state NoState", 0},
      {{State::NeedsLogin, State::Stopped}, "lxnet: backend in state Stopped", 1},
      {{State::NeedsLogin}, "context deadline exceeded", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    asio::io_context io;
    ScriptedBackend backend{tc.states};
    BackendState functions = backend.Functions();
    RunLoop(io, [&]() -> asio::awaitable<void> {
      util::Context ctx = util::Context::Background(io.get_executor()).WithTimeout(std::chrono::milliseconds(50));
      util::Error err = co_await AwaitRunning(ctx, functions);
      EXPECT_EQ(err ? err.Message() : "", tc.error);
    });
    // Checked after RunLoop returns, when the coroutine has finished.
    EXPECT_EQ(backend.waits, tc.waits);
  }
}

// The whole Dial: node A's dialer with the mesh hooks over its stack dials
// node B by short name once the node runs; names beyond the mesh go to the
// host's DNS; a start error comes back unchanged.
TEST(DialTest, DialsPeersByNameThroughTheStack) {
  ImplLink link;
  link.Start();
  const ipnlocal::PeerIndex peers(MapOfA());
  // B's table treats B's two addresses as its own, so the host-less ":80" listener takes flows to
  // either of them.
  auto table = ListenerTable::Create(link.io.get_executor(), [] {
    return std::make_pair(IP("100.64.0.2"), IP("fd7a:115c:a1e0::2"));
  });
  table->InstallIn(*link.b);
  auto listener = std::move(*table->Listen("tcp", ":80"));

  auto dialer = lxdial::Dialer::Create(link.io.get_executor(), util::Logf());
  InstallMeshHooks(
      *dialer, link.a, [&](Addr a) { return peers.ForIP(a) != nullptr; },
      [] { return std::make_pair(IP("100.64.0.1"), IP("fd7a:115c:a1e0::1")); });
  dialer->SetMeshNameLookup([&](std::string_view name, std::string_view network) {
    return peers.LookupName(name, network);
  });
  std::vector<std::string> resolved;
  dialer->SetHostResolver([&](util::Context, std::string host, std::string)
                              -> asio::awaitable<util::Result<std::vector<Addr>>> {
    resolved.push_back(host);
    // The outside name resolves to B's IPv6 address, which the peer test counts as a mesh address,
    // so this dial also goes through A's stack and ends at B's listener.
    co_return std::vector<Addr>{IP("fd7a:115c:a1e0::2")};  // an outside name that points at B
  });

  ScriptedBackend backend{{State::Starting, State::Running}};
  DialDeps deps;
  deps.Start = [] { return util::Error(); };
  deps.Backend = backend.Functions();
  deps.Dialer = dialer;
  link.Run([&]() -> asio::awaitable<void> {
    util::Context ctx = link.Background();
    // Each dial writes its own address text and half-closes, so ReadToEnd on the accepted side
    // ends and must give back exactly that text.
    for (const char* address : {"B:80", "b.mesh.example.:80", "www.example.com:80"}) {
      auto conn = co_await Dial(ctx, "tcp", address, deps);
      EXPECT_TRUE(conn.ok()) << address << ": " << conn.error().Message();
      if (!conn) continue;
      auto accepted = co_await listener->Accept();
      EXPECT_TRUE(accepted.ok());
      if (!accepted) continue;
      co_await WriteAll(**conn, address);
      (*conn)->CloseWrite().IgnoreError();
      auto [got, ec] = co_await ReadToEnd(**accepted);
      EXPECT_EQ(got, address);
    }
    // The copy keeps the same backend and dialer; only Start changes, and its error must come back
    // as the same value.
    DialDeps failing = deps;
    util::Error start_error = util::Error::New("lxnet: is not a directory");
    failing.Start = [&] { return start_error; };
    auto failed = co_await Dial(ctx, "tcp", "b:80", failing);
    EXPECT_FALSE(failed.ok());
    if (!failed) {
      EXPECT_EQ(failed.error(), start_error);
    }
  });
  // Only the outside name reached the host resolver, because B and b.mesh.example. were answered
  // by the peer index. The backend waited once, on the first dial only, since it then stays at
  // Running. No dial left a host-network connection open.
  EXPECT_EQ(resolved, std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(backend.waits, 1);
  EXPECT_EQ(dialer->SystemConnCount(), 0u);
}

asio::awaitable<void> AnswerAndClose(std::unique_ptr<util::Conn> c, std::string answer) {
  co_await WriteAll(*c, answer);
  c->Close().IgnoreError();
}

// A dial to the service address is joined to the node's own service in
// memory: its packets would have no way back into the stack.
TEST(DialTest, ServiceAddressReachesTheNodesOwnServices) {
  ImplLink link;
  link.Start();
  auto dialer = lxdial::Dialer::Create(link.io.get_executor(), util::Logf());
  std::vector<std::pair<AddrPort, AddrPort>> asked;
  InstallMeshHooks(
      *dialer, link.a, [](Addr a) { return netstack::IsServiceIP(a); },
      [] { return std::make_pair(IP("100.64.0.1"), IP("fd7a:115c:a1e0::1")); },
      [&](AddrPort src, AddrPort dst) -> netstack::TCPHandler {
        asked.emplace_back(src, dst);
        // The handler replies with a fixed greeting and closes, so the dialling side can read it
        // to the end.
        return [ex = link.io.get_executor()](std::unique_ptr<util::Conn> c) {
          asio::co_spawn(ex, AnswerAndClose(std::move(c), "greeting"), asio::detached);
        };
      });
  link.Run([&]() -> asio::awaitable<void> {
    auto conn = co_await dialer->UserDial(link.Background(), "tcp", "100.100.100.100:80");
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn) co_return;
    auto [got, ec] = co_await ReadToEnd(**conn);
    EXPECT_EQ(got, "greeting");
  });
  // The own-service function must be asked exactly once. The source must be A's own IPv4 address,
  // and the destination the service address with port 80.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first.addr(), IP("100.64.0.1"));
  EXPECT_EQ(asked[0].second, AddrPort(IP("100.100.100.100"), 80));
}

}  // namespace
}  // namespace lxnet
