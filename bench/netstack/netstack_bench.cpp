// Throughput of one TCP stream between two stacks joined back to back in
// one process: lwIP on both ends, packets copied through the outbound
// queues, no encryption.
#include <array>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "wgengine/netstack/stack.h"

namespace {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

void BM_TCPStream(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  asio::io_context io;
  auto a = *netstack::Stack::Create(io.get_executor());
  auto b = *netstack::Stack::Create(io.get_executor());
  a->SetOutbound([&](std::span<const uint8_t> p) { b->InjectInbound(p); });
  b->SetOutbound([&](std::span<const uint8_t> p) { a->InjectInbound(p); });
  std::unique_ptr<util::Conn> server;
  b->SetTCPFlowHandler([&](AddrPort, AddrPort) -> netstack::TCPHandler {
    return [&](std::unique_ptr<util::Conn> c) { server = std::move(c); };
  });

  std::unique_ptr<util::Conn> client;
  auto dial = [&]() -> asio::awaitable<void> {
    util::Context ctx = util::Context::Background(io.get_executor());
    auto r = co_await a->DialContextTCPWithBind(ctx, *Addr::Parse("100.64.0.1"), *AddrPort::Parse("100.64.0.2:5001"));
    if (r) client = std::move(*r);
  };
  asio::co_spawn(io, dial(), asio::detached);
  while (!(client && server)) io.run_one();

  const std::string data(chunk, 'x');
  std::array<char, 256 << 10> sink;
  for (auto _ : state) {
    size_t received = 0;
    bool written = false;
    auto writer = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*client, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      written = true;
    };
    auto reader = [&]() -> asio::awaitable<void> {
      while (received < chunk) {
        auto [ec, n] = co_await server->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        received += n;
      }
    };
    asio::co_spawn(io, writer(), asio::detached);
    asio::co_spawn(io, reader(), asio::detached);
    while (!(written && received >= chunk)) io.run_one();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
  client->Close();
  server->Close();
}
BENCHMARK(BM_TCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
