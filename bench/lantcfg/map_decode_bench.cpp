// Decoding and encoding a full map response with 100 peers, as a node gets
// one at start-up from the long poll.
#include <benchmark/benchmark.h>

#include "lantcfg/lantcfg.h"
#include "lantcfg/testdata.h"
#include "util/json.h"

namespace {

const std::string& MapResponseText() {
  static const std::string text = util::jsoncodec::Marshal(lantcfg::testdata::FullMapResponse(100));
  return text;
}

void BM_MapResponseParseAndDecode(benchmark::State& state) {
  const std::string& text = MapResponseText();
  for (auto _ : state) {
    auto r = util::jsoncodec::Unmarshal<lantcfg::MapResponse>(text);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MapResponseParseAndDecode);

// The decode alone, from an already parsed JSON value.
void BM_MapResponseDecode(benchmark::State& state) {
  const boost::json::value parsed = *util::json::Parse(MapResponseText());
  for (auto _ : state) {
    auto r = util::jsoncodec::Decode<lantcfg::MapResponse>(parsed);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MapResponseDecode);

void BM_MapResponseEncode(benchmark::State& state) {
  const lantcfg::MapResponse r = lantcfg::testdata::FullMapResponse(100);
  for (auto _ : state) benchmark::DoNotOptimize(util::jsoncodec::Marshal(r));
}
BENCHMARK(BM_MapResponseEncode);

}  // namespace
