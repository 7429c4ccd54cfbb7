// The built-in resolver on one core (one loop, one thread): queries per
// second answered from mesh names, forwarded to an upstream on loopback
// (a small UDP responder on the same loop), and the same exchange sent
// straight to that upstream, so that the difference is the latency the
// node adds to a forwarded query.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/testupstream.h"
#include "net/lxdial/dialer.h"

namespace {

namespace asio = boost::asio;
namespace dm = dnsmessage;
using resolver::testing::AnswerA;
using resolver::testing::Bytes;
using resolver::testing::MakeQuery;
using util::netip::Addr;

struct Node {
  asio::io_context io;
  std::shared_ptr<lxdial::Dialer> dialer = lxdial::Dialer::Create(io.get_executor(), {});
  std::shared_ptr<resolver::testing::Upstream> upstream =
      resolver::testing::Upstream::Start(io, [](const Bytes& q, bool) { return std::vector<Bytes>{AnswerA(q, 1)}; });
  std::shared_ptr<dns::Manager> manager;

  Node() {
    dns::ManagerOptions o;
    o.OS = dns::NewNoopConfigurator({});
    o.Dial = resolver::HostDial(dialer);
    manager = dns::Manager::NewManager(io.get_executor(), std::move(o));
    dns::Config cfg;
    cfg.Routes["mesh.test."] = {};
    for (int i = 0; i < 100; i++)
      cfg.Hosts["node" + std::to_string(i) + ".mesh.test."] = {Addr::V4({100, 64, 0, static_cast<uint8_t>(i + 1)})};
    dnstype::Resolver r;
    r.Addr = upstream->Addr().String();
    cfg.DefaultResolvers = {r};
    cfg.MeshDNSHostsUnrouted = true;  // the defaults go through the built-in resolver
    if (manager->Set(cfg)) std::abort();
  }
  ~Node() {
    manager->Close();
    upstream->Close();
    dialer->Close().IgnoreError();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  // Runs `body` on the loop until it returns.
  void Run(std::function<asio::awaitable<void>()> body) {
    // The upstream's tasks never end: the loop stops with the body.
    asio::co_spawn(io, std::move(body), [this](std::exception_ptr) { io.stop(); });
    io.restart();
    io.run();
  }
};

void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("unexpected answer");
}

void BM_MeshName(benchmark::State& state) {
  Node node;
  const Bytes q = MakeQuery("node42.mesh.test.", dm::TypeA);
  node.Run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto got = co_await node.manager->Query(q, "udp", {});
      Check(got && dm::RCodeOf(*got) == 0 && got->size() > q.size(), state);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeshName);

void BM_Forwarded(benchmark::State& state) {
  Node node;
  const Bytes q = MakeQuery("www.example.", dm::TypeA);
  node.Run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto got = co_await node.manager->Query(q, "udp", {});
      Check(got && dm::Parse(*got) && dm::Parse(*got)->Answers.size() == 1, state);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Forwarded)->UseRealTime();

// The same exchange with the upstream, without the node: one socket per
// query, as the forwarder opens.
void BM_DirectUDP(benchmark::State& state) {
  Node node;
  const Bytes q = MakeQuery("www.example.", dm::TypeA);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), node.upstream->Addr().port());
  node.Run([&]() -> asio::awaitable<void> {
    Bytes buf(4096);
    for (auto _ : state) {
      asio::ip::udp::socket sock(node.io, asio::ip::udp::v4());
      sock.connect(to);
      co_await sock.async_send(asio::buffer(q), util::kAwaitTuple);
      auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), util::kAwaitTuple);
      Check(!ec && n > q.size(), state);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectUDP)->UseRealTime();

}  // namespace
