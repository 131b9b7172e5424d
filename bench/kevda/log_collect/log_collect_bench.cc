// 50 MB of hourly log files gathered and zipped by a log collect task (the
// span's files found by the collection rules, then the task's zip up to its
// "zip done" progress; the upload that would follow is cancelled, outside
// the timed part) beside `zip -q` of the same files, in alternated rounds.
//
//   log_collect_bench --benchmark_repetitions=7

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/async/async_task_scope.h"
#include "base/log/log.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/upload_log/log_collector.h"
#include "kevda/util/log_collector.h"
#include "util/time/time_util.h"

namespace {

constexpr int kFiles = 10;
constexpr size_t kFileSize = 5'000'000;  // 10 files: 50 MB

struct Env {
  kevda::test::LogCaptureForTest log{/*start=*/false};
  std::string log_dir;
  std::vector<std::string> files;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string bundle;
};
Env* env = nullptr;

void OnMain(const std::function<void()>& task) {
  std::promise<void> done;
  base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// Log-like lines: repeated structure with changing numbers, as a logger
// writes them.
std::string LogText(size_t size, uint32_t seed) {
  std::string text;
  text.reserve(size + 200);
  uint32_t x = 2463534242u + seed;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    text += "[6][2026-12-20 08:";
    text += std::to_string(x % 60) + ":" + std::to_string((x >> 8) % 60);
    text +=
        "][kevda][upload_log_biz_service_impl.cc:" + std::to_string(x % 500) +
        "] request " + std::to_string(x) + " done in " +
        std::to_string((x >> 4) % 1000) + " ms\n";
  }
  text.resize(size);
  return text;
}

void BM_Ours(benchmark::State& state) {
  for (auto _ : state) {
    std::filesystem::remove(env->bundle);
    std::promise<void> zipped;
    bool set = false;
    std::unique_ptr<kevda::LogCollector> collector;
    base::AsyncTaskScope scope;
    int task_id = 0;
    const auto start = std::chrono::steady_clock::now();
    OnMain([&] {
      collector = std::make_unique<kevda::LogCollectorWrapper>(nullptr);
      kevda::utils::log_collection::CollectLogFile(
          scope, env->begin, env->end, [&](std::vector<std::string>& files) {
            auto request = std::make_unique<kevda::LogCollector::Request>();
            request->local_path = env->bundle;
            request->object_key = "/TavelinApp/bench.zip";
            request->file_paths = files;
            request->remove_local_file = false;
            task_id = collector->Execute(
                std::move(request), nullptr,
                [&](int, kevda::LogCollector::ProgressType type, int64_t,
                    int64_t done) {
                  if (type == kevda::LogCollector::kProgressZip &&
                      done == 100 && !set) {
                    set = true;
                    zipped.set_value();
                  }
                });
          });
    });
    zipped.get_future().wait();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    OnMain([&] {
      collector->Cancel(task_id);
      collector.reset();
    });
  }
}

void BM_Zip(benchmark::State& state) {
  std::string command =
      "cd '" + env->log_dir + "' && zip -q '" + env->bundle + "'";
  for (const std::string& file : env->files)
    command += " '" + std::filesystem::path(file).filename().string() + "'";
  for (auto _ : state) {
    std::filesystem::remove(env->bundle);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
      state.SkipWithError("zip failed");
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  env = new Env;
  kevda::test::ScopedNetworkAdapters adapters;
  kevda::test::StartRuntimeForTest(env->log);
  base::log::SetLogLevel(4);
  OnMain([] {
    kevda::CommonBizService* common = kevda::QueryCommonBizService();
    common->SetDataString("dkey_root_data_dir", env->log.temp().Path("root"));
    // The upload after the zip is cancelled; its token request stays on the
    // machine.
    common->SetDataString("dkey_ow_env", "https://127.0.0.1:9");
    env->log_dir = common->GetLogDir();
  });
  // The last ten hours' files, named as the logger names them.
  const int64_t now = util::time::GetTimestamp();
  env->end = static_cast<uint64_t>(now);
  env->begin = env->end - (kFiles - 1) * 3600;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = env->log_dir + "/benchlog_" +
                             base::log::FormatLogFileName(
                                 util::time::MakeBeijingTime(now - i * 3600)) +
                             ".log";
    std::ofstream(path, std::ios::binary) << LogText(kFileSize, i);
    env->files.push_back(path);
  }
  env->bundle = env->log.temp().Path("bundle.zip");
  OnMain([] {
    kevda::utils::log_collection::AddCollectPrefixFiles("benchlog", ".log", "",
                                                        0);
  });

  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  alternated_runs::Add(
      {"CollectZip50MB", configure, {{"ours", BM_Ours}, {"zip", BM_Zip}}});
  return alternated_runs::Main(argc, argv, [] {
    kevda::Runtime::ShutdownRuntime();
    delete env;
    env = nullptr;
  });
}
