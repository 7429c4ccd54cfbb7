// Cost of the text form of a key: parsing and formatting, as done for every
// key of every peer when a network map or the state store is read or written.
#include <benchmark/benchmark.h>

#include "types/key/node.h"

namespace {

void BM_NodePublicTextRoundTrip(benchmark::State& state) {
  const std::string text = key::NewNode().Public().MarshalText();
  for (auto _ : state) {
    auto k = key::NodePublic::Parse(text);
    std::string back = k->MarshalText();
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_NodePublicTextRoundTrip);

}  // namespace
