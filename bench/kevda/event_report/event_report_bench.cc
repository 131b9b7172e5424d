// What a caller on kevda's main looper pays to report a quality event with
// eight parameters, against posting as many empty tasks to the file looper,
// in alternated rounds. The reporter's work (merging, key check, the client)
// runs later on the file looper and is not the caller's: each round drains
// the file looper outside the timed part.
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

#include "alternated_runs.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/util/report_util.h"

namespace {

constexpr int kReports = 10000;

using Params = std::unordered_map<std::string, std::string>;

void OnLooper(const std::shared_ptr<base::threading::Looper>& looper,
              std::function<void()> work) {
  std::promise<void> done;
  looper->PostTask(FROM_HERE, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void Drain() {
  OnLooper(base::threading::LooperThread::FileLooper(), [] {});
}

void BM_ReportQualityEvent(benchmark::State& state) {
  auto main = base::threading::LooperThread::MainLooper();
  // Made and freed outside the timed part: the bench's own parameters
  // (10,000 maps, moved from) are no part of what a caller pays. Freed in
  // the timed part, the one large block sent the allocator through every
  // small block the file looper had freed meanwhile.
  std::vector<Params> params;
  for (auto _ : state) {
    state.PauseTiming();
    params.clear();
    params.resize(kReports);
    for (int i = 0; i < kReports; ++i) {
      for (int k = 0; k < 8; ++k)
        params[i]["MV" + std::to_string(500 + k)] =
            "value " + std::to_string(i);
    }
    state.ResumeTiming();
    OnLooper(main, [&] {
      for (int i = 0; i < kReports; ++i)
        kevda::utils::ReportQualityEvent("kevda_bench_event",
                                         std::move(params[i]));
    });
    state.PauseTiming();
    Drain();
    state.ResumeTiming();
  }
}

void BM_EmptyFilePosts(benchmark::State& state) {
  auto main = base::threading::LooperThread::MainLooper();
  auto file = base::threading::LooperThread::FileLooper();
  for (auto _ : state) {
    OnLooper(main, [&] {
      for (int i = 0; i < kReports; ++i)
        file->PostTask(FROM_HERE, [] {});
    });
    state.PauseTiming();
    Drain();
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  kevda::RuntimePrepareConfig prepare;
  prepare.log_level = 1;
  kevda::Runtime::PrepareRuntime(prepare);
  kevda::RuntimeStartupConfig startup;
  kevda::Runtime::StartupRuntime(startup);
  alternated_runs::Comparison report;
  report.name = "ReportQualityEvent10k";
  report.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(5);
  };
  report.sides = {{"ours", BM_ReportQualityEvent},
                  {"empty_file_posts", BM_EmptyFilePosts}};
  alternated_runs::Add(report);
  const int status = alternated_runs::Main(argc, argv, [] {});
  kevda::Runtime::ShutdownRuntime();
  return status;
}
