// A resource package's whole road after its description: the hub's
// download (the desktop downloader over HTTPS from the test peer), digest
// check, unpacking and install of a 20 MiB package of 500 files, against
// `curl` + `md5sum` + `unzip -q` of the same package from the same peer.
// Each round starts with no package and no unpacked folder on either side;
// clearing them is timed by neither.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "kevda/services/dynamic_resource/quarne_download_impl.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_file_impl.h"
#include "pallox/core/pallox_logger_impl.h"
#include "pallox/core/processor/core/pallox_processor_param.h"
#include "pallox/core/processor/pallox_download_processors.h"
#include "pallox/core/processor/pallox_package_values.h"
#include "pallox/core/processor/pallox_res_update_processor.h"
#include "pallox/core/util/pallox_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 500;
constexpr size_t kArchiveBytes = 20u << 20;

const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern =
        (fs::temp_directory_path() / "pallox_load_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    return pattern;
  }();
  return folder;
}

int Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Half random bytes, half text, as resource packages mix pictures and
// scripts.
void MakePackage() {
  const std::string source = Folder() + "/src";
  std::mt19937_64 random(7);
  const size_t per_file = kArchiveBytes / kFiles;
  std::string block(per_file, '\0');
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = source + "/d" + std::to_string(i % 20);
    fs::create_directories(dir);
    for (size_t j = 0; j < per_file; j += 8) {
      const uint64_t v = random();
      for (size_t k = 0; k < 8 && j + k < per_file; ++k) {
        block[j + k] = (j / 4096) % 2 == 0
                           ? static_cast<char>(v >> (8 * k))
                           : static_cast<char>('a' + (v >> (8 * k)) % 16);
      }
    }
    std::ofstream(dir + "/f" + std::to_string(i) + ".bin", std::ios::binary)
        << block;
  }
  const std::string here = fs::current_path().string();
  fs::create_directories(Folder() + "/served");
  fs::current_path(source);
  if (Spawn({"zip", "-q", "-r", Folder() + "/served/package.zip", "."}) != 0) {
    std::abort();
  }
  fs::current_path(here);
  fs::remove_all(source);
}

struct Peer {
  Peer()
      : certs_ok(base::net::test::MakeTestCertificates(Folder(),
                                                       "hubbench",
                                                       "127.0.0.1") &&
                 base::net::AddTrustedCaFile(Folder() + "/hubbench_ca.pem")),
        server({"--cert", Folder() + "/hubbench_cert.pem", "--key",
                Folder() + "/hubbench_key.pem", "--files",
                Folder() + "/served"}) {}
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(server.port()) +
           "/files/package.zip";
  }
  bool certs_ok;
  base::net::test::TestPeer server;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

std::string& PackageMd5() {
  static std::string md5;
  return md5;
}

// One hub record per round, so that nothing of the last round is reused.
struct Round {
  std::shared_ptr<PalloxParam> hub;
  std::shared_ptr<PalloxAppInfo> app = std::make_shared<PalloxAppInfo>();
  std::shared_ptr<PalloxLocalResManager> local;
  std::shared_ptr<PalloxProcessorParam> param =
      std::make_shared<PalloxProcessorParam>();
};

Round MakeRound(const std::string& root) {
  Round round;
  round.hub = std::make_shared<PalloxParam>();
  round.hub->appVersion = "1.0.0";
  round.hub->lorvid = "bench";
  round.hub->deviceType = "linux";
  round.hub->systemVersion = "1";
  round.hub->downloadDir = root + "/DynamicResource";
  round.hub->storageDir = root + "/DynamicConfig";
  fs::create_directories(round.hub->storageDir);
  round.hub->protocols.kvStorageFactory =
      std::make_shared<kevda::dynamic_resource::QuarneZKVStorageFactoryImpl>();
  round.hub->protocols.file = PalloxFileImpl::GetInstance();
  round.hub->protocols.download =
      kevda::dynamic_resource::QuarneDownloadImpl::GetInstance();
  PalloxCenter::GetInstance()->initWithParam(round.hub);
  round.app->appId = "bench";
  round.app->env = "online";
  round.local = std::make_shared<PalloxLocalResManager>(round.hub, round.app);
  auto item = std::make_shared<PalloxConfigItem>();
  item->id = "package";
  item->version = 1;
  item->md5 = PackageMd5();
  item->downloadUrl = ThePeer().Url();
  round.param->hubParam = round.hub;
  round.param->appInfo = round.app;
  round.param->localResManager = round.local;
  round.param->resId = item->id;
  round.param->configItem = item;
  return round;
}

// Runs one step and waits for its end.
bool RunStep(PalloxProcessorProtocol& step,
             std::shared_ptr<PalloxProcessorParam> param) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool ok = false;
  step.processWithParam(
      param, 0, nullptr,
      [&](bool success, PalloxErrorPtr, std::shared_ptr<PalloxProcessorParam>) {
        std::lock_guard<std::mutex> lock(mutex);
        ok = success;
        done = true;
        changed.notify_all();
      });
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return done; });
  return ok;
}

void BM_OursLoad(benchmark::State& state) {
  int round_number = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = Folder() + "/ours";
    fs::remove_all(root);
    Round round = MakeRound(root + "/" + std::to_string(round_number++));
    state.ResumeTiming();
    auto download = std::make_shared<PalloxTryResDownloadProcessor>();
    auto install = std::make_shared<PalloxResUpdateProcessor>();
    if (!RunStep(*download, round.param) || !RunStep(*install, round.param) ||
        !fs::exists(round.param->unzipPath + "/d0/f0.bin")) {
      state.SkipWithError("the hub's load failed");
    }
    state.PauseTiming();
    round = Round();
    PalloxCenter::GetInstance()->initWithParam(nullptr);
    state.ResumeTiming();
  }
}

void BM_CurlMd5sumUnzip(benchmark::State& state) {
  const std::string out = Folder() + "/peer";
  const std::string script =
      "curl -sf --cacert \"$1\" -o \"$2/package.zip\" \"$3\" && "
      "test \"$(md5sum \"$2/package.zip\" | cut -c1-32)\" = \"$4\" && "
      "unzip -q \"$2/package.zip\" -d \"$2/unpacked\"";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (Spawn({"sh", "-c", script, "sh", Folder() + "/hubbench_ca.pem", out,
               ThePeer().Url(), PackageMd5()}) != 0) {
      state.SkipWithError("curl, md5sum or unzip failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::threading::LooperOptions options;
  options.create_main = false;
  options.create_worker = false;
  options.create_compute = false;
  base::threading::LooperThread::InitializeLoopers("pallox_load_bench",
                                                   options);
  MakePackage();
  PackageMd5() = PalloxUtil::fileMD5(Folder() + "/served/package.zip");
  if (!ThePeer().certs_ok || ThePeer().server.port() == 0) {
    std::fprintf(stderr, "the HTTPS peer did not start\n");
    return 1;
  }
  alternated_runs::Comparison load;
  load.name = "PalloxPackageLoad";
  load.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(3);
  };
  load.sides = {{"ours", BM_OursLoad},
                {"curl+md5sum+unzip", BM_CurlMd5sumUnzip}};
  alternated_runs::Add(load);
  const int rc = alternated_runs::Main(argc, argv, [] {
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
  });
  base::threading::LooperThread::UnInitializeLoopers();
  return rc;
}
