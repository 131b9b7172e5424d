// The shell bridge against the bare exports it wraps, with the stand-in
// models of tests/shell bound in a private folder tree:
//   - write_shell_log from four threads (through the log sink into the
//     library's log) against WriteLog called directly;
//   - biz_model_call_json against KEVDABizModelCall.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "bridge/mod.h"
#include "log/shell_log.h"

namespace {

using tavelin::bridge::kevda_functions;

// Times calls through the shell bridge beside the same calls made on the function table from
// kevda_functions(). The log pair shares this message and runs on four threads; the model pair
// asks kWindowState for method 1 with the same window name. main binds the library before the
// benchmarks run, because they use its functions, and shuts it down afterwards.
const std::string kMessage =
    "window main shown after 412 ms, page chat ready, 3 view models alive";

void BM_WriteShellLog(benchmark::State& state) {
  for (auto _ : state) {
    tavelin::log::write_shell_log(tavelin::log::kInfo, "bridge/bridge_bench",
                                  __LINE__, kMessage);
  }
  state.SetItemsProcessed(state.iterations());
}
// Four threads log at once, so the figures go by wall clock rather than processor time.
BENCHMARK(BM_WriteShellLog)->Threads(4)->UseRealTime();

void BM_BareWriteLog(benchmark::State& state) {
  // Fetched before the loop, so looking up the table is not part of the time per call.
  auto write_log = kevda_functions()->WriteLog;
  for (auto _ : state)
    write_log(3, "bridge_bench", __LINE__, kMessage.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteLog)->Threads(4)->UseRealTime();

void BM_BizModelCallJson(benchmark::State& state) {
  // Built once outside the loop; only the bridge call and the release of its answer are timed.
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("window_name", base::json::JsonValue("main"));
  for (auto _ : state) {
    auto answer = tavelin::bridge::biz_model_call_json("kWindowState", 1, args);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_BizModelCallJson);

void BM_BareBizModelCall(benchmark::State& state) {
  auto call = kevda_functions()->KEVDABizModelCall;
  for (auto _ : state) {
    const char* answer = nullptr;
    // The arguments are ready-made text and the answer stays a raw pointer, so this side does no
    // JSON work of its own.
    benchmark::DoNotOptimize(
        call("kWindowState", 1, R"({"window_name":"main"})", &answer));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_BareBizModelCall);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A writable array, since mkdtemp replaces the X's in place with the name it picked.
  char pattern[] = "/tmp/shell_bridge_bench_XXXXXX";
  const std::string root = mkdtemp(pattern);
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const std::string folder = root + "/" + name;
    std::filesystem::create_directories(folder);
    // Owner-only access, which the XDG rules demand of the runtime folder.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    setenv(name, folder.c_str(), 1);
  }
  setenv("SHELL_MODELS_FOR_TEST_ROWS", "kCommon,kBlurWindow,kWindowState", 1);
  // Keeps a value inherited from the calling environment from reaching the models.
  unsetenv("SHELL_MODELS_FOR_TEST_RECORD");
  tavelin::bridge::KevdaBindInputs inputs;
  inputs.library_path = SHELL_MODELS_LIBRARY_FILE;
  inputs.root_data_dir = root + "/data";
  inputs.temp_dir = root + "/tmp";
  inputs.second_instance_callback = [](const char*, uint32_t) {};
  // Comes after the environment is set, so whatever the library reads from it while binding
  // already points into the private tree.
  auto bound = tavelin::bridge::bind_kevda(inputs);
  if (!bound.ok()) {
    std::fprintf(stderr, "binding failed: %s\n",
                 bound.error().Display().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Shut down before the tree is deleted, so the library's folders exist for as long as it runs.
  tavelin::bridge::shutdown_kevda();
  std::filesystem::remove_all(root);
  return 0;
}
