// RunIn per packet against a map of 1,000 rules: bare SYNs that the first or
// the last rule admits, SYNs no rule admits (every rule walked), segments of
// established connections and UDP replies found in the flow cache.
#include <benchmark/benchmark.h>

#include "net/packet/testpacket.h"
#include "util/format.h"
#include "wgengine/filter/filter.h"

namespace {

using namespace packet::testpacket;

std::shared_ptr<filter::Filter> ThousandRules() {
  std::vector<lantcfg::FilterRule> rules;
  for (int i = 0; i < 1000; i++) {
    lantcfg::FilterRule r;
    r.SrcIPs = {util::Sprintf("100.64.%d.%d", 1 + i / 250, 1 + i % 250), util::Sprintf("fd7a:115c:a1e0::%x", 0x1000 + i)};
    lantcfg::NetPortRange d;
    d.IP = "100.64.0.2";
    d.Ports = {static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(1000 + i)};
    r.DstPorts = {d};
    rules.push_back(r);
  }
  auto [ms, err] = filter::MatchesFromFilterRules(rules);
  if (err) std::abort();
  auto local = {util::netip::Prefix::Parse("100.64.0.2/32").value()};
  return filter::Filter::New(ms, nullptr, local, {}, nullptr, {});
}

void Run(benchmark::State& state, const std::vector<uint8_t>& b, filter::Response want) {
  auto f = ThousandRules();
  f->RunOut(Decoded(UDPPacket("100.64.0.2:5000", "100.64.1.1:53")), 0);
  packet::Parsed p;
  for (auto _ : state) {
    // One Parsed is reused and decoded again each iteration, so decoding is part of the measured
    // cost.
    p.Decode(b);
    auto r = f->RunIn(p, filter::LogDrops | filter::LogAccepts);
    if (r != want) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RunIn_SynFirstRule(benchmark::State& s) {
  Run(s, TCPPacket("100.64.1.1:40000", "100.64.0.2:1000", packet::TCPSyn), filter::Response::Accept);
}
void BM_RunIn_SynLastRule(benchmark::State& s) {
  Run(s, TCPPacket("100.64.4.250:40000", "100.64.0.2:1999", packet::TCPSyn), filter::Response::Accept);
}
// Port 3000 lies outside 1000–1999, so every rule is walked and none admits the SYN.
void BM_RunIn_SynDropped(benchmark::State& s) {
  Run(s, TCPPacket("100.64.1.1:40000", "100.64.0.2:3000", packet::TCPSyn), filter::Response::Drop);
}
// Same addresses as the dropped SYN, but a bare ACK, which is expected to be accepted even though
// no rule names port 3000.
void BM_RunIn_TCPEstablished(benchmark::State& s) {
  Run(s, TCPPacket("100.64.1.1:40000", "100.64.0.2:3000", packet::TCPAck), filter::Response::Accept);
}
void BM_RunIn_UDPCached(benchmark::State& s) {
  Run(s, UDPPacket("100.64.1.1:53", "100.64.0.2:5000"), filter::Response::Accept);
}
void BM_RunIn_UDPDropped(benchmark::State& s) {
  Run(s, UDPPacket("100.64.1.1:53", "100.64.0.2:5001"), filter::Response::Drop);
}

BENCHMARK(BM_RunIn_SynFirstRule);
BENCHMARK(BM_RunIn_SynLastRule);
BENCHMARK(BM_RunIn_SynDropped);
BENCHMARK(BM_RunIn_TCPEstablished);
BENCHMARK(BM_RunIn_UDPCached);
BENCHMARK(BM_RunIn_UDPDropped);

}  // namespace
