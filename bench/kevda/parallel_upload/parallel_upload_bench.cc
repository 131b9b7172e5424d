// A file uploaded to the object-store peer by kevda's uploaders beside
// `curl -T` of the same file as one PUT, in alternated rounds; two builds of
// this source:
//   parallel_upload_bench: 256 MiB by the parallel uploader (8 MiB parts, 4
//     in flight), by the sequential uploader (8 MiB parts, one after the
//     other) and by curl;
//   kelvo_upload_bench: 64 MiB by the sequential uploader (its own 1 MiB
//     parts) and by curl.
// Credentials come from the peer's credential route for the uploaders
// (inside the timed part) and for curl (outside it). Each uploader round
// also gives the growth of the peak resident size during the upload
// ("peak_growth_MiB"): about one part for the sequential uploader, at most
// parts in flight x part size + 16 MiB for the parallel one.
//
//   parallel_upload_bench --benchmark_repetitions=5
//   kelvo_upload_bench --benchmark_repetitions=5

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/kelvo/kelvo_uploader.h"
#include "kevda/kelvo/parallel/parallel_kelvo_uploader.h"
#include "kevda/kelvo/upload_kelvo_auth_provider.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/util/kevda_utils.h"
#include "object_store/object_store_peer_for_test.h"

namespace {

using kevda::kelvo::KelvoUploader;
// Set by the build (bench/CMakeLists.txt); a part size of 0 leaves the
// uploader's own.
constexpr size_t kFileSize = size_t{UPLOAD_BENCH_FILE_MIB} << 20;
constexpr uint64_t kPartSize = uint64_t{UPLOAD_BENCH_PART_MIB} << 20;
constexpr bool kWithParallel = UPLOAD_BENCH_PARALLEL != 0;
constexpr int32_t kInFlight = 4;

struct Env {
  kevda::test::LogCaptureForTest log{/*start=*/false};
  std::string dir;
  std::unique_ptr<kevda::test::ObjectStorePeer> peer;
  std::string file;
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

struct Waiter : kevda::KelvoAuthProvider::Delegate {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  kevda::KelvoAuthProvider::AuthResponse auth;
  KelvoUploader::Response response;
  void OnRequestAuthResponse(
      const kevda::KelvoAuthProvider::AuthResponse& r) override {
    std::lock_guard lock(mutex);
    auth = r;
    done = true;
    changed.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120),
                            [&] { return done; });
  }
};

std::shared_ptr<kevda::kelvo::UploadKelvoAuthProviderImpl> Provider(
    std::shared_ptr<kevda::cgi::HttpRequestScope> scope) {
  return std::make_shared<kevda::kelvo::UploadKelvoAuthProviderImpl>(
      std::make_unique<kevda::KelvoAuthConfig>(), std::move(scope), env->file,
      env->peer->CredentialUrl(), "{}", std::map<std::string, std::string>{});
}

// The peer keeps what it stores; a 64 MiB object a round would fill the disk.
void DropStoredObjects() {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(env->dir + "/objects", ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

// A file the peer has not stored yet: it would answer "already uploaded"
// for the same content and nothing would be sent.
void MakeFileNew() {
  static uint64_t round = 0;
  ++round;
  std::fstream file(env->file, std::ios::in | std::ios::out | std::ios::binary);
  file.write(reinterpret_cast<const char*>(&round), sizeof(round));
}

int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0)
      return std::atoll(line.c_str() + std::strlen(field));
  }
  return 0;
}

// The peer keeps the parts of an upload until it completes, and stores the
// object then: both go after each round.
void DropStoredParts() {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(env->dir + "/parts", ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

void RunUploader(benchmark::State& state, bool parallel) {
  double growth_mib = 0;
  for (auto _ : state) {
    MakeFileNew();
    auto scope = std::make_shared<kevda::cgi::HttpRequestScope>();
    auto provider = Provider(scope);
    Waiter waiter;
    // Peak resident size from now on.
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before_kib = StatusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    {
      auto done = [&](KelvoUploader*, const KelvoUploader::Response* response) {
        std::lock_guard lock(waiter.mutex);
        waiter.response = *response;
        waiter.done = true;
        waiter.changed.notify_all();
      };
      std::unique_ptr<KelvoUploader> uploader;
      if (parallel) {
        uploader = std::make_unique<kevda::kelvo::ParallelKelvoUploaderWrapper>(
            provider, done, nullptr, kInFlight);
      } else {
        uploader = std::make_unique<kevda::kelvo::KelvoUploaderWrapper>(
            base::threading::LooperThread::FileLooper(),
            base::threading::LooperThread::MainLooper(), provider, done,
            nullptr);
      }
      auto request = std::make_unique<KelvoUploader::Request>();
      request->file_path = env->file;
      if (kPartSize != 0) {
        request->part_file_size = kPartSize;
        request->single_file_limit_size = kPartSize;
      }
      OnMain([&] { uploader->Execute(std::move(request)); });
      if (!waiter.Wait() || waiter.response.result != KelvoUploader::kSuccess) {
        state.SkipWithError("upload failed");
        OnMain([&] { uploader.reset(); });
        break;
      }
      OnMain([&] { uploader.reset(); });
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    state.SetIterationTime(seconds);
    growth_mib = static_cast<double>(StatusKiB("VmHWM:") - before_kib) / 1024;
    DropStoredObjects();
    DropStoredParts();
    OnMain([&] {
      provider.reset();
      scope.reset();
    });
  }
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(kFileSize >> 20) * state.iterations(),
      benchmark::Counter::kIsRate);
  state.counters["peak_growth_MiB"] = growth_mib;
}

void BM_Parallel(benchmark::State& state) {
  RunUploader(state, true);
}

void BM_Sequential(benchmark::State& state) {
  RunUploader(state, false);
}

void BM_Curl(benchmark::State& state) {
  for (auto _ : state) {
    MakeFileNew();
    // The credentials are fetched outside the timed part: curl only sends.
    auto scope = std::make_shared<kevda::cgi::HttpRequestScope>();
    auto provider = Provider(scope);
    Waiter waiter;
    provider->SetDelegate(base::threading::LooperThread::FileLooper(), &waiter);
    provider->RequestAuth(kevda::kAuthPutObject);
    if (!waiter.Wait() || waiter.auth.code != 200) {
      state.SkipWithError("no credentials");
      break;
    }
    provider->ClearDelegate();
    const std::string header = env->dir + "/curl_headers";
    std::ofstream(header, std::ios::trunc)
        << "Authorization: " << waiter.auth.put_authorization << "\n";
    const std::string command =
        "curl -sS -f -o /dev/null --cacert " + env->dir +
        "/object_store_ca.pem -H @" + header + " -T " + env->file + " " +
        waiter.auth.bucket_uri + waiter.auth.object_path;
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    state.SetIterationTime(seconds);
    DropStoredObjects();
    if (status != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    OnMain([&] {
      provider.reset();
      scope.reset();
    });
  }
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(kFileSize >> 20) * state.iterations(),
      benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  env = new Env;
  env->dir = env->log.temp().Path("peer");
  std::filesystem::create_directories(env->dir);
  env->peer = std::make_unique<kevda::test::ObjectStorePeer>(env->dir);
  if (env->peer->port() == 0 || !env->peer->trusted()) {
    std::fprintf(stderr, "object_store_peer.py did not start\n");
    return 1;
  }
  env->file = env->log.temp().Path("upload.bin");
  {
    std::string data(kFileSize, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream out(env->file, std::ios::binary);
    out << data;
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write the %zu MiB file\n", kFileSize >> 20);
      return 1;
    }
  }
  kevda::test::ScopedNetworkAdapters adapters;
  kevda::test::StartRuntimeForTest(env->log);
  // Progress lines only: the benchmark times the upload, not the logger.
  base::log::SetLogLevel(4);
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = "bench-user";
  info["token"] = "bench-login-token";
  kevda::PlatformLoginSucceeded(info);
  base::threading::test::WaitUntil(
      [] {
        return kevda::utils::GetCurrentAccountToken() == "bench-login-token";
      },
      10000);

  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  if (kWithParallel) {
    alternated_runs::Add({"Upload" + std::to_string(kFileSize >> 20) + "MiB",
                          configure,
                          {{"parallel", BM_Parallel},
                           {"sequential", BM_Sequential},
                           {"curl", BM_Curl}}});
  } else {
    alternated_runs::Add({"Upload" + std::to_string(kFileSize >> 20) + "MiB",
                          configure,
                          {{"ours", BM_Sequential}, {"curl", BM_Curl}}});
  }
  return alternated_runs::Main(argc, argv, [] {
    kevda::PlatformLogout();
    kevda::Runtime::ShutdownRuntime();
    // Removes the file, the peer's folder and the logs.
    delete env;
    env = nullptr;
  });
}
