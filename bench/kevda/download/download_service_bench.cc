// A 100 MB file fetched from the updater peer over HTTPS on 127.0.0.1
// through the download service (a handle, its request, the base library's
// downloader on the file looper, the messages back to kevda's main looper)
// beside `curl` of the same file from the same peer into the same folder, in
// alternated rounds, and beside curl followed by a flush of the file to disk
// ("curl_synced"), which is what the downloader does before it renames its
// part file into place. The file is made in the benchmark's temporary folder
// and goes with it.
//
//   download_service_bench --benchmark_repetitions=7

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/log/log.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/services/downloader/download_service.h"
#include "tests/peers/updater/updater_peer_for_test.h"

namespace {

constexpr size_t kFileSize = 100'000'000;
constexpr char kFileName[] = "package.bin";

struct Env {
  kevda::test::LogCaptureForTest log{/*start=*/false};
  std::unique_ptr<updater_peer::UpdaterPeer> peer;
  std::string out;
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

class Waiter : public kevda::DownloadResponseDelegate {
 public:
  void OnDownloadStart(kevda::DownloadRequest*) override {}
  void OnDownloadProgress(kevda::DownloadRequest*, int64_t, int64_t) override {}
  void OnDownloadFinish(kevda::DownloadRequest*,
                        int32_t result,
                        const char*) override {
    std::lock_guard lock(mutex_);
    result_ = result;
    done_ = true;
    changed_.notify_all();
  }
  // The result, or -1 after two minutes.
  int32_t Wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(2),
                           [&] { return done_; }))
      return -1;
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  int32_t result_ = -1;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

void Rate(benchmark::State& state) {
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(kFileSize) / 1e6 * state.iterations(),
      benchmark::Counter::kIsRate);
}

void BM_DownloadService(benchmark::State& state) {
  for (auto _ : state) {
    std::filesystem::remove(env->out);
    Waiter waiter;
    std::unique_ptr<kevda::DownloadServiceRequest> request;
    const auto start = std::chrono::steady_clock::now();
    bool queued = false;
    OnMain([&] {
      request.reset(kevda::DownloadServiceRequestImpl::Create());
      request->SetUrl(env->peer->FileUrl(kFileName).c_str());
      request->SetFilePath(env->out.c_str());
      request->SetFileSize(kFileSize);
      queued = request->Download(&waiter);
    });
    const int32_t result = queued ? waiter.Wait() : -1;
    state.SetIterationTime(Seconds(start));
    OnMain([&] { request.reset(); });
    if (result != 0 || std::filesystem::file_size(env->out) != kFileSize) {
      state.SkipWithError("the download service failed");
      break;
    }
  }
  Rate(state);
}

void RunCurl(benchmark::State& state, bool synced) {
  std::string command = "curl -sS -f -o " + env->out + " --cacert " +
                        env->peer->CaFile() + " " +
                        env->peer->FileUrl(kFileName);
  if (synced)
    command += " && sync --data " + env->out;
  for (auto _ : state) {
    std::filesystem::remove(env->out);
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    state.SetIterationTime(Seconds(start));
    if (status != 0 || std::filesystem::file_size(env->out) != kFileSize) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  Rate(state);
}

void BM_Curl(benchmark::State& state) {
  RunCurl(state, false);
}

// The downloader flushes the file to disk before it renames it into place
// and reports success; curl does not, so this side adds that flush.
void BM_CurlSynced(benchmark::State& state) {
  RunCurl(state, true);
}

}  // namespace

int main(int argc, char** argv) {
  env = new Env;
  env->peer = std::make_unique<updater_peer::UpdaterPeer>(
      env->log.temp().Path("served"));
  if (env->peer->port() == 0 || !env->peer->trusted()) {
    std::fprintf(stderr, "updater_peer.py did not start\n");
    return 1;
  }
  {
    std::string data(kFileSize, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    env->peer->Serve(kFileName, data);
    if (std::filesystem::file_size(env->peer->root() + "/" + kFileName) !=
        kFileSize) {
      std::fprintf(stderr, "cannot write the 100 MB file\n");
      return 1;
    }
  }
  env->out = env->log.temp().Path("fetched.bin");
  kevda::test::StartRuntimeForTest(env->log);
  // Warnings only: the benchmark times the transfer, not the logger.
  base::log::SetLogLevel(4);
  alternated_runs::Add(
      {"Download100MB",
       [](benchmark::internal::Benchmark* b) {
         b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
       },
       {{"ours", BM_DownloadService},
        {"curl", BM_Curl},
        {"curl_synced", BM_CurlSynced}}});
  return alternated_runs::Main(argc, argv, [] {
    kevda::Runtime::ShutdownRuntime();
    // Removes the served file, the fetched one and the logs.
    delete env;
    env = nullptr;
  });
}
