// Route manager commits: one peer changed in tables of different sizes (the
// cost should not grow with the table), a full rebuild of all peers, and the
// packet path's lookup in the outbound table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "net/routemanager/routemanager.h"

namespace {

using routemanager::Prefix;

Prefix P(const std::string& s) { return *util::netip::Prefix::Parse(s); }

lantcfg::Node Peer(int64_t id) {
  lantcfg::Node n;
  n.ID = id;
  std::array<uint8_t, 32> raw{};
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(id >> (8 * i));
  raw[31] = 1;
  n.Key = key::NodePublicFromRaw32(raw);
  n.DiscoKey = key::DiscoPublicFromRaw32(raw);
  const std::string v4 = "100." + std::to_string(64 + id / 65536) + "." + std::to_string(id / 256 % 256) + "." +
                         std::to_string(id % 256);
  n.Addresses = {P(v4 + "/32"), P("fd7a:115c:a1e0::" + std::to_string(id) + "/128")};
  n.AllowedIPs = n.Addresses;
  return n;
}

void Fill(routemanager::RouteManager& rm, int64_t peers) {
  routemanager::Mutation m = rm.Begin();
  routemanager::Prefs prefs;
  prefs.RouteAll = true;
  m.SetPrefs(prefs);
  for (int64_t id = 1; id <= peers; ++id) m.UpsertPeer(Peer(id));
  m.Commit();
}

// One peer gains or loses a subnet route in each commit; the outbound table
// and the OS routes are republished every time.
void BM_UpsertOnePeer(benchmark::State& state) {
  routemanager::RouteManager rm;
  Fill(rm, state.range(0));
  lantcfg::Node plain = Peer(state.range(0) / 2);
  lantcfg::Node routed = plain;
  routed.AllowedIPs.push_back(P("10.1.0.0/16"));
  bool flip = false;
  for (auto _ : state) {
    routemanager::Mutation m = rm.Begin();
    m.UpsertPeer((flip = !flip) ? routed : plain);
    benchmark::DoNotOptimize(m.Commit());
  }
}
BENCHMARK(BM_UpsertOnePeer)->Arg(100)->Arg(10000);

// A preference change recomputes every prefix of every peer.
void BM_FullRebuild(benchmark::State& state) {
  routemanager::RouteManager rm;
  Fill(rm, state.range(0));
  bool flip = false;
  for (auto _ : state) {
    routemanager::Mutation m = rm.Begin();
    routemanager::Prefs prefs;
    prefs.RouteAll = true;
    prefs.ExitNodeSelected = (flip = !flip);
    m.SetPrefs(prefs);
    benchmark::DoNotOptimize(m.Commit());
  }
}
BENCHMARK(BM_FullRebuild)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OutboundLookup(benchmark::State& state) {
  routemanager::RouteManager rm;
  Fill(rm, state.range(0));
  std::vector<util::netip::Addr> dsts;
  for (int64_t id = 1; id <= state.range(0); id += 97) {
    dsts.push_back(Peer(id).Addresses[0].addr());
    dsts.push_back(Peer(id).Addresses[1].addr());
  }
  size_t i = 0;
  for (auto _ : state) {
    auto table = rm.Outbound();
    benchmark::DoNotOptimize(table->Lookup(dsts[i++ % dsts.size()]));
  }
}
BENCHMARK(BM_OutboundLookup)->Arg(10000);

}  // namespace
