// Reads and writes per second of a key-value store file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/zkv/zkv.h"
#include "util/crypto/crypto.h"

namespace {

namespace fs = std::filesystem;
using base::zkv::ZKV;
using base::zkv::ZKVVersionConfig;

constexpr int kKeys = 1000;

// A store in a fresh folder with kKeys keys of each kind, removed at the end.
class StoreFixture {
 public:
  StoreFixture() {
    dir_ = fs::temp_directory_path() / ("zkv_bench_" + util::crypto::Random());
    fs::create_directories(dir_);
    store_ = ZKV::Concurrent(
        (dir_ / "store").string(),
        ZKVVersionConfig::KeepOldVersionAndUseLatestVersionForNewFile());
    for (int i = 0; i < kKeys; ++i) {
      keys_.push_back("settings.key." + std::to_string(i));
      store_->SetInt64(keys_.back(), i);
      store_->SetString("s." + keys_.back(), std::string(100, 'v'));
    }
  }
  ~StoreFixture() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ZKV& store() { return *store_; }
  const std::string& key(size_t i) const { return keys_[i % keys_.size()]; }

 private:
  fs::path dir_;
  std::unique_ptr<ZKV> store_;
  std::vector<std::string> keys_;
};

void BM_ZkvGetInt64(benchmark::State& state) {
  static StoreFixture* fixture = nullptr;
  if (state.thread_index() == 0)
    fixture = new StoreFixture;
  size_t i = state.thread_index() * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture->store().GetInt64(fixture->key(i++), -1));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete fixture;
    fixture = nullptr;
  }
}
BENCHMARK(BM_ZkvGetInt64)->Threads(1)->Threads(4)->UseRealTime();

void BM_ZkvGetString(benchmark::State& state) {
  StoreFixture fixture;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fixture.store().GetString("s." + fixture.key(i++)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZkvGetString);

void BM_ZkvGetMissing(benchmark::State& state) {
  StoreFixture fixture;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.store().GetInt64("absent", -1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZkvGetMissing);

void BM_ZkvSetInt64(benchmark::State& state) {
  StoreFixture fixture;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.store().SetInt64(fixture.key(i), i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZkvSetInt64);

void BM_ZkvSetString(benchmark::State& state) {
  StoreFixture fixture;
  const std::string value(state.range(0), 'x');
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fixture.store().SetString(fixture.key(i++), value));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZkvSetString)->Arg(100)->Arg(10000);

}  // namespace
