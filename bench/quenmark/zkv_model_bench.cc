// Reading a string through the "kZkv" business model (method 3) from the
// host, as the shell does: JSON arguments, the hop to kevda's main looper,
// the service's handle table and the store. The peer reads the same key of
// the same file straight from the base library's store, so the difference
// is what the model path adds.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json_convert.h"
#include "base/zkv/zkv.h"
#include "bench/quenmark/private_stack_for_bench.h"
#include "quenmark/include/quenmark_exports.h"

namespace {

// One started stack for the whole run, in a private folder tree.
class Stack {
 public:
  Stack() {
    store_path_ = stack_.Path("data") + "/Global/Database/bench_store";
    const std::string open = R"({"path":")" + store_path_ + R"("})";
    const char* answer = nullptr;
    if (!KEVDABizModelCall("kZkv", 1, open.c_str(), &answer))
      std::abort();
    handle_ = base::json::JsonStrToVariant(answer).GetUint64("value");
    const std::string set = R"({"key":"theme","value":"dark","zkv":)" +
                            std::to_string(handle_) + "}";
    if (!KEVDABizModelCall("kZkv", 2, set.c_str(), nullptr))
      std::abort();
  }

  uint64_t handle() const { return handle_; }
  const std::string& store_path() const { return store_path_; }

 private:
  bench::PrivateStack stack_;
  std::string store_path_;
  uint64_t handle_ = 0;
};

Stack& TheStack() {
  static Stack* stack = new Stack();
  return *stack;
}

void BM_ZkvModelGetString(benchmark::State& state) {
  const std::string args = R"({"key":"theme","default":"","zkv":)" +
                           std::to_string(TheStack().handle()) + "}";
  for (auto _ : state) {
    const char* answer = nullptr;
    bool ok = KEVDABizModelCall("kZkv", 3, args.c_str(), &answer);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ZkvModelGetString)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ZkvStoreGetString(benchmark::State& state) {
  auto store =
      base::zkv::ZKV::Create(TheStack().store_path(),
                             base::zkv::ZKVVersionConfig::
                                 KeepOldVersionAndUseLatestVersionForNewFile());
  for (auto _ : state) {
    std::string value = store->GetString("theme", "");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ZkvStoreGetString)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
