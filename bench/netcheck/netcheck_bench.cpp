// How long a new magic socket takes, from the relay map's arrival, to its
// first full network check (the NetInfo for the control server) and to its
// home region, against three relay regions whose STUN servers on loopback
// answer after 5, 15 and 25 ms. Each run is one start; the median of 10 is
// what to read. home:0 is the first report, home:1 the nearest region as
// home after it.
//
//   build/bench/netcheck/bench_netcheck
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "health/tracker.h"
#include "testing/loop.h"
#include "wgengine/magicsock/testing/loopback.h"
#include "wgengine/magicsock/testing/stun.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void BM_StartToFirstReportAndHome(benchmark::State& state) {
  const bool toHome = state.range(0) == 1;
  for (auto _ : state) {
    asio::io_context io;
    magicsock::testing::LoopbackSTUN near(io, {}, 5ms), mid(io, {}, 15ms), far(io, {}, 25ms);
    lantcfg::ZEZEMap m;
    int id = 1;
    for (auto* s : {&far, &mid, &near}) {  // the nearest has the highest number
      m.Regions[id] = magicsock::testing::LoopbackRegion(id, "r" + std::to_string(id), 9);
      m.Regions[id]->Nodes[0].STUNPort = s->Port();
      id++;
    }
    const int nearest = 3;

    magicsock::testing::LogLines log;
    auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
    auto o = magicsock::testing::TestOptions(bus, log);
    o.HealthTracker = health::Tracker::New(bus);
    o.HealthTracker.GotStreamedMapResponse();
    bool reported = false;
    const auto start = std::chrono::steady_clock::now();
    auto c = magicsock::Conn::New(io.get_executor(), std::move(o));
    if (!c) {
      state.SkipWithError("no socket");
      return;
    }
    auto conn = *c;
    conn->SetPrivateKey(key::NewNode());
    (void)conn->SetNetInfoCallback([&](const lantcfg::NetInfo&) { reported = true; });
    conn->SetZEZEMap(m);
    // The home region as the check chose it (a region picked from the map
    // alone at start may happen to be the nearest already).
    const bool done =
        brimtest::RunUntil(io, [&] { return reported && (!toHome || conn->HomeZEZE() == nearest); }, 10s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!done) {
      state.SkipWithError("no report");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    conn->Close().IgnoreError();
    brimtest::RunUntil(io, [] { return false; }, 10ms);
  }
}
BENCHMARK(BM_StartToFirstReportAndHome)
    ->ArgName("home")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
