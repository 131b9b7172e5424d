// The resource hub's two file-heavy steps against the tools that do the
// same work: unpacking a 50 MiB package of 2,000 files (unzipFile against
// Info-ZIP's `unzip -q`, into an empty folder each time) and the MD5 of a
// 200 MiB file (fileMD5 against coreutils' `md5sum`). The tools' process
// start is part of their time, as our call is part of ours; removing the
// output is timed by neither.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "pallox/core/pallox_file_impl.h"
#include "pallox/core/util/pallox_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr size_t kArchiveBytes = 50u << 20;
constexpr size_t kDigestBytes = 200u << 20;

const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern =
        (fs::temp_directory_path() / "pallox_files_bench_XXXXXX").string();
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

// Files of mixed content: half random bytes (stored almost as they are),
// half text (deflated well), so inflating and copying both count.
void MakeInputs() {
  const std::string source = Folder() + "/src";
  std::mt19937_64 random(42);
  const size_t per_file = kArchiveBytes / kFiles;
  std::string block(per_file, '\0');
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = source + "/pkg/d" + std::to_string(i % 40) + "/s" +
                            std::to_string(i % 7);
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
  const std::string archive = Folder() + "/package.zip";
  const std::string here = fs::current_path().string();
  fs::current_path(source);
  if (Spawn({"zip", "-q", "-r", archive, "pkg"}) != 0) {
    std::abort();
  }
  fs::current_path(here);
  fs::remove_all(source);

  std::ofstream big(Folder() + "/big.bin", std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (size_t done = 0; done < kDigestBytes; done += chunk.size()) {
    for (auto& c : chunk) {
      c = static_cast<char>(random());
    }
    big << chunk;
  }
}

void Unzip(benchmark::State& state, bool ours) {
  const std::string archive = Folder() + "/package.zip";
  const std::string out = Folder() + "/out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    bool ok;
    if (ours) {
      ok = PalloxFileImpl::GetInstance()->unzipFile(archive, out, true, "") ==
           nullptr;
    } else {
      ok = Spawn({"unzip", "-q", archive, "-d", out}) == 0;
    }
    if (!ok) {
      state.SkipWithError("unpacking failed");
    }
  }
  fs::remove_all(out);
}

void BM_OursUnzip(benchmark::State& state) {
  Unzip(state, true);
}
void BM_UnzipTool(benchmark::State& state) {
  Unzip(state, false);
}

void BM_OursMD5(benchmark::State& state) {
  const std::string path = Folder() + "/big.bin";
  for (auto _ : state) {
    if (PalloxUtil::fileMD5(path).size() != 32) {
      state.SkipWithError("no digest");
    }
  }
}

void BM_Md5sum(benchmark::State& state) {
  const std::string path = Folder() + "/big.bin";
  for (auto _ : state) {
    // Its output goes with the process: the digest is what both compute.
    if (Spawn({"sh", "-c", "md5sum \"$0\" >/dev/null", path}) != 0) {
      state.SkipWithError("md5sum failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  MakeInputs();
  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(3);
  };
  alternated_runs::Comparison unzip;
  unzip.name = "PalloxUnzip";
  unzip.configure = configure;
  unzip.sides = {{"ours", BM_OursUnzip}, {"unzip", BM_UnzipTool}};
  alternated_runs::Add(unzip);
  alternated_runs::Comparison md5;
  md5.name = "PalloxFileMD5";
  md5.configure = configure;
  md5.sides = {{"ours", BM_OursMD5}, {"md5sum", BM_Md5sum}};
  alternated_runs::Add(md5);
  return alternated_runs::Main(argc, argv, [] {
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
  });
}
