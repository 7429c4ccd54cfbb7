// IP packets of 1,200 bytes from one WireGuard device to another, each on its
// own magic socket, through the control server's relay on loopback over plain
// HTTP: WireGuard sealing and opening, the relay write queue, the writer and
// reader tasks and the relay itself, all in one process on one loop. Packets
// go in windows of 24 (below the queue's 32) and each window is waited for,
// so the figure is delivered packets per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wgengine/magicsock/testing/relay.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using magicsock::testing::MeshNode;
constexpr size_t kPayload = 1200 - 20;
constexpr int kWindow = 24;
constexpr int kRegion = 900;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Run(asio::io_context& io, benchmark::State& state) {
  magicsock::testing::LoopbackRelay relay(io);
  if (util::Error err = co_await relay.Start(io)) {
    state.SkipWithError(err.Message().c_str());
    co_return;
  }
  auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
  MeshNode a, b;
  a.ip = {100, 64, 0, 1};
  b.ip = {100, 64, 0, 2};
  for (MeshNode* n : {&a, &b}) {
    n->keepPayloads = false;
    if (util::Error err = n->Create(io, bus)) {
      state.SkipWithError(err.Message().c_str());
      co_return;
    }
    relay.registered->insert(n->key.Public());
    n->conn->SetPrivateKey(n->key);
    n->conn->SetZEZEMap(relay.Map(kRegion, "bench"));
  }
  a.Peer(1, 2, b, kRegion);
  b.Peer(2, 1, a, kRegion);
  for (int i = 0; i < 500 && !(a.relayUp && b.relayUp); i++) co_await Sleep(10ms);

  const auto packet = magicsock::testing::IPv4Packet(a.ip, b.ip, std::string(kPayload, 'x'));
  // The handshake first, outside the timed loop.
  a.dev->SendPacket(packet);
  for (int i = 0; i < 500 && b.received == 0; i++) co_await Sleep(10ms);
  if (b.received == 0) {
    state.SkipWithError("no packet crossed the relay");
  } else {
    int64_t sent = 0;
    const int64_t start = b.received;
    for (auto _ : state) {
      const int64_t target = b.received + kWindow;
      for (int i = 0; i < kWindow; i++) a.dev->SendPacket(packet);
      sent += kWindow;
      for (int spins = 0; b.received < target && spins < 100000; spins++) co_await Sleep(0ms);
    }
    const int64_t delivered = b.received - start;
    state.SetItemsProcessed(delivered);
    state.SetBytesProcessed(delivered * static_cast<int64_t>(packet.size()));
    state.counters["loss"] = sent ? 1.0 - static_cast<double>(delivered) / static_cast<double>(sent) : 0;
  }
  a.Close();
  b.Close();
  relay.Stop();
  co_await Sleep(20ms);
  co_await bus->Close();
}

void BM_RelayPath(benchmark::State& state) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, Run(io, state), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  while (!done) io.run_one();
}
BENCHMARK(BM_RelayPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
