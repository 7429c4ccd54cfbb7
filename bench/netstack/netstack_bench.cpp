// Throughput of one TCP stream in one process, three ways in one run:
// between two bare stacks, between two stack glues (the node's path without
// WireGuard: outbound queues, routing, flow lookups), and over the kernel's
// loopback TCP for comparison.
#include "harness.h"
#include "wgengine/netstack/stack.h"

namespace {

using namespace benchnet;

void BM_StackTCPStream(benchmark::State& state) {
  asio::io_context io;
  auto a = *netstack::Stack::Create(io.get_executor());
  auto b = *netstack::Stack::Create(io.get_executor());
  a->SetOutbound([&](std::span<const uint8_t> p) { b->InjectInbound(p); });
  b->SetOutbound([&](std::span<const uint8_t> p) { a->InjectInbound(p); });
  std::unique_ptr<util::Conn> client, server;
  b->SetTCPFlowHandler([&](AddrPort, AddrPort) -> netstack::TCPHandler {
    return [&](std::unique_ptr<util::Conn> c) { server = std::move(c); };
  });
  ConnectAndStream(state, io, MeshDial(io, a), client, server);
}
BENCHMARK(BM_StackTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImplTCPStream(benchmark::State& state) {
  asio::io_context io;
  GluePair glues(io);
  glues.a->SetWriteToWireGuard([&](std::span<const uint8_t> p) { glues.b->InjectInbound(p); });
  glues.b->SetWriteToWireGuard([&](std::span<const uint8_t> p) { glues.a->InjectInbound(p); });
  glues.StartAndStream(state, io);
}
BENCHMARK(BM_ImplTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_KernelLoopbackTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
