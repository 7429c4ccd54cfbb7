// The cost of one state-store write: encoding the whole store and replacing
// the file atomically (temporary file, flush to disk, rename), for stores of
// the size a node keeps (a machine key, a profile list, a few profiles).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "ipn/store/file_store.h"

namespace {

namespace fs = std::filesystem;

// A store in a fresh directory that is removed again with the store.
struct BenchStore {
  fs::path dir = fs::temp_directory_path() / ("statestore-bench-" + std::to_string(::getpid()));
  std::shared_ptr<store::FileStore> store;
  explicit BenchStore(benchmark::State& state) {
    auto opened = store::NewFileStore(util::Logf::Discard(), dir / "lanternixd.state");
    if (opened) store = *opened;
    else state.SkipWithError(opened.error().Message().c_str());
  }
  ~BenchStore() { fs::remove_all(dir); }
};

void BM_FileStoreWrite(benchmark::State& state) {
  BenchStore bench(state);
  if (!bench.store) return;
  auto& store = bench.store;
  const std::string prefs(2048, 'p');
  for (int64_t i = 0; i < state.range(0); i++)
    (void)store->WriteState("profile-" + std::to_string(1000 + i), ipn::TextBytes(prefs));

  int64_t n = 0;
  for (auto _ : state) {
    // A changing value, so every iteration really writes.
    if (auto err = store->WriteState("_current-profile", ipn::TextBytes(std::to_string(n++)))) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileStoreWrite)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_FileStoreUnchangedWrite(benchmark::State& state) {
  BenchStore bench(state);
  if (!bench.store) return;
  auto& store = bench.store;
  const std::string prefs(2048, 'p');
  (void)store->WriteState("profile-1000", ipn::TextBytes(prefs));
  for (auto _ : state) benchmark::DoNotOptimize(store->WriteState("profile-1000", ipn::TextBytes(prefs)));
}
BENCHMARK(BM_FileStoreUnchangedWrite);

}  // namespace
