// A map session with a large mesh: decoding and applying the first, full map
// of a poll, and then one-peer deltas, which must cost the same whatever the
// number of peers. Peak memory (max RSS) is reported as a counter in MiB.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "control/controlclient/map_session.h"
#include "lantcfg/testdata.h"
#include "wgengine/filter/filter.h"
#include "util/jsoncodec/jsoncodec.h"

namespace {

using controlclient::MapSession;

class CountingUpdater : public controlclient::NetmapUpdater {
 public:
  size_t full = 0;
  size_t deltas = 0;
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override {
    benchmark::DoNotOptimize(nm);
    full++;
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& m) override {
    benchmark::DoNotOptimize(m);
    deltas++;
    return true;
  }
};

// A session as the node sets one up: its packet filter compiled by the filter.
class NodeSession : public MapSession {
 public:
  explicit NodeSession(controlclient::NetmapUpdater* updater) : MapSession(updater, nullptr, key::NewNode()) {
    CompilePacketFilter = [](const std::vector<lantcfg::FilterRule>& rules) {
      auto [compiled, err] = filter::CompileForNetworkMap(rules);
      return controlclient::CompiledPacketFilter{std::move(compiled), err};
    };
  }
};

double MaxRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The first message of a poll with `peers` fully populated peers.
const std::string& FullMapText(int peers) {
  static std::map<int, std::string> texts;
  auto& text = texts[peers];
  if (text.empty()) {
    lantcfg::MapResponse r = lantcfg::testdata::FullMapResponse(peers);
    r.Debug.reset();  // the poller carries out Debug before the session applies a message
    text = util::jsoncodec::Marshal(r);
  }
  return text;
}

lantcfg::MapResponse Decode(const std::string& text, benchmark::State& state) {
  auto r = util::jsoncodec::Unmarshal<lantcfg::MapResponse>(text);
  if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  return std::move(*r);
}

void BM_FullMapDecodeAndApply(benchmark::State& state) {
  const std::string& text = FullMapText(static_cast<int>(state.range(0)));
  CountingUpdater updater;
  for (auto _ : state) {
    auto session = std::make_unique<NodeSession>(&updater);
    session->ApplyMapResponse(Decode(text, state));
    // Tearing the session down again is not part of taking the map.
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  state.counters["json_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["maxrss_MiB"] = MaxRSSMiB();
}
BENCHMARK(BM_FullMapDecodeAndApply)->Arg(10000)->Unit(benchmark::kMillisecond);

// The apply step alone, from a decoded message.
void BM_FullMapApply(benchmark::State& state) {
  const lantcfg::MapResponse decoded = Decode(FullMapText(static_cast<int>(state.range(0))), state);
  CountingUpdater updater;
  for (auto _ : state) {
    state.PauseTiming();
    lantcfg::MapResponse r = decoded;
    auto session = std::make_unique<NodeSession>(&updater);
    state.ResumeTiming();
    session->ApplyMapResponse(std::move(r));
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullMapApply)->Arg(10000)->Unit(benchmark::kMillisecond);

// A session holding the full map, then a stream of one-peer messages, each
// decoded and applied; the peer's endpoints alternate so every one is news.
void RunOnePeerDeltas(benchmark::State& state, bool as_replacement) {
  const int peers = static_cast<int>(state.range(0));
  CountingUpdater updater;
  NodeSession session(&updater);
  session.ApplyMapResponse(Decode(FullMapText(peers), state));

  const lantcfg::NodeID id = 100 + peers / 2;
  std::string texts[2];
  for (int i = 0; i < 2; i++) {
    lantcfg::MapResponse delta;
    auto endpoint = *util::netip::AddrPort::Parse("198.51.100." + std::to_string(i + 1) + ":41641");
    if (as_replacement) {
      lantcfg::Node n = *session.Peer(id);
      n.Endpoints = {endpoint};
      delta.PeersChanged = {n};
    } else {
      lantcfg::PeerChange pc;
      pc.NodeID = id;
      pc.Endpoints = {endpoint};
      delta.PeersChangedPatch = {pc};
    }
    texts[i] = util::jsoncodec::Marshal(delta);
  }
  size_t i = 0;
  for (auto _ : state) session.ApplyMapResponse(Decode(texts[i++ % 2], state));
  if (updater.full != 1 || updater.deltas != static_cast<size_t>(state.iterations())) state.SkipWithError("delta path not taken");
  state.counters["maxrss_MiB"] = MaxRSSMiB();
}

void BM_OnePeerEndpointPatch(benchmark::State& state) { RunOnePeerDeltas(state, false); }
BENCHMARK(BM_OnePeerEndpointPatch)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same change sent as the whole peer record, turned into a patch.
void BM_OnePeerReplacement(benchmark::State& state) { RunOnePeerDeltas(state, true); }
BENCHMARK(BM_OnePeerReplacement)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
