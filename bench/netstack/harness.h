// What the stream benchmarks share: one TCP stream moved through a pair of
// endpoints, with bytes per second and the process's CPU seconds per GB
// ("cpu_s_per_GB"), and the pairs themselves.
#pragma once

#include <time.h>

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

#include "types/netmap/netmap.h"
#include "util/hostnet.h"
#include "wgengine/netstack/impl.h"

namespace benchnet {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

inline double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Moves `chunk` bytes from client to server per iteration.
inline void Stream(benchmark::State& state, asio::io_context& io, util::Conn& client, util::Conn& server) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const std::string data(chunk, 'x');
  std::array<char, 256 << 10> sink;
  double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    size_t received = 0;
    bool written = false, failed = false;
    auto writer = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      failed |= bool(ec);
      written = true;
    };
    auto reader = [&]() -> asio::awaitable<void> {
      while (received < chunk) {
        auto [ec, n] = co_await server.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        received += n;
        if (ec) {
          failed = true;
          break;
        }
      }
    };
    // A loop that ran out of work stops; host sockets leave none behind.
    io.restart();
    asio::co_spawn(io, writer(), asio::detached);
    asio::co_spawn(io, reader(), asio::detached);
    while (!(written && received >= chunk) && !failed) io.run_one();
    if (failed) {
      state.SkipWithError("the stream broke");
      break;
    }
  }
  double cpu = ProcessCPUSeconds() - cpu_start;
  double bytes = double(state.iterations()) * double(chunk);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

// Dials until both ends exist, streams, and closes both ends.
template <class DialFn>
inline void ConnectAndStream(benchmark::State& state, asio::io_context& io, DialFn dial, std::unique_ptr<util::Conn>& client,
                      const std::unique_ptr<util::Conn>& server) {
  auto body = [&]() -> asio::awaitable<void> {
    auto r = co_await dial();
    if (r) client = std::move(*r);
  };
  asio::co_spawn(io, body(), asio::detached);
  while (!(client && server)) io.run_one();
  Stream(state, io, *client, *server);
  client->Close().IgnoreError();
  server->Close().IgnoreError();
}

// A stack dial from 100.64.0.1 to 100.64.0.2:5001.
template <class Dialler>
inline auto MeshDial(asio::io_context& io, Dialler& a) {
  return [&io, &a]() {
    util::Context ctx = util::Context::Background(io.get_executor());
    return a->DialContextTCPWithBind(ctx, *Addr::Parse("100.64.0.1"), *AddrPort::Parse("100.64.0.2:5001"));
  };
}

// A stack glue that owns `address` (a /32) and whose log goes nowhere.
inline std::shared_ptr<netstack::Impl> NewGlue(asio::io_context& io, const char* address) {
  netstack::Config config;
  config.Logf = util::Logf([](std::string_view) {});
  auto glue = *netstack::Impl::Create(io.get_executor(), config);
  netmap::NetworkMap map;
  map.SelfNode.Addresses = {*util::netip::Prefix::Parse(address)};
  glue->UpdateNetstackIPs(map);
  return glue;
}

// Hands every TCP flow to `glue` to `handler`.
inline void ClaimEveryTCPFlow(netstack::Impl& glue, netstack::TCPHandler handler) {
  glue.SetTCPHandlerForFlow([handler = std::move(handler)](AddrPort, AddrPort) {
    netstack::FlowClaim<netstack::TCPHandler> claim;
    claim.intercept = true;
    claim.handler = handler;
    return claim;
  });
}

// Two stack glues, 100.64.0.1 (a) and 100.64.0.2 (b), that know their own
// addresses; b hands every TCP flow to `server`. Their outbound packets go
// wherever the benchmark sends them.
struct GluePair {
  explicit GluePair(asio::io_context& io) {
    a = NewGlue(io, "100.64.0.1/32");
    b = NewGlue(io, "100.64.0.2/32");
    ClaimEveryTCPFlow(*b, [this](std::unique_ptr<util::Conn> c) { server = std::move(c); });
  }
  void StartAndStream(benchmark::State& state, asio::io_context& io) {
    (void)a->Start({});
    (void)b->Start({});
    ConnectAndStream(state, io, MeshDial(io, a), client, server);
  }

  std::shared_ptr<netstack::Impl> a, b;
  std::unique_ptr<util::Conn> client, server;
};

// Plain kernel TCP over loopback, for comparison in the same run.
inline void BM_KernelLoopbackTCPStream(benchmark::State& state) {
  asio::io_context io;
  std::unique_ptr<util::Listener> listener;
  std::unique_ptr<util::Conn> client, server;
  auto setup = [&]() -> asio::awaitable<void> {
    auto l = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
    if (!l) co_return;
    listener = std::move(*l);
    auto accepted = co_await listener->Accept();
    if (accepted) server = std::move(*accepted);
  };
  asio::co_spawn(io, setup(), asio::detached);
  while (!listener) io.run_one();
  auto dial = [&]() -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
    util::Context ctx = util::Context::Background(io.get_executor());
    std::string address = listener->Addr();
    co_return co_await util::DialTCP(ctx, address);
  };
  ConnectAndStream(state, io, dial, client, server);
}

}  // namespace benchnet
