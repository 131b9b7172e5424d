// Replays saved fuzz inputs through a target without libFuzzer:
//   <program> TARGET INPUT...
// TARGET names one of the fuzz targets the program holds (replay_targets.h);
// every file of the folders (and every file) named after it is replayed
// through that target alone, in name order.
// A broken contract or a sanitizer report ends the process with an error, so
// the test that runs this fails and names the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "replay_targets.h"

namespace {

bool ReadWhole(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out->assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  return !in.bad();
}

const FuzzReplayTarget* FindTarget(std::string_view name) {
  for (size_t i = 0; i < kFuzzReplayTargetCount; ++i) {
    if (name == kFuzzReplayTargets[i].name)
      return &kFuzzReplayTargets[i];
  }
  return nullptr;
}

void PrintTargets() {
  std::fprintf(stderr, "targets:");
  for (size_t i = 0; i < kFuzzReplayTargetCount; ++i)
    std::fprintf(stderr, " %s", kFuzzReplayTargets[i].name);
  std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TARGET INPUT...\n", argv[0]);
    PrintTargets();
    return 2;
  }
  const FuzzReplayTarget* target = FindTarget(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "unknown fuzz target: %s\n", argv[1]);
    PrintTargets();
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file(ec))
          inputs.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", argv[i],
                     ec.message().c_str());
        return 2;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  // An empty corpus would pass without checking anything.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, &bytes)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(),
                 bytes.size());
    // A null pointer for no bytes, as libFuzzer may pass.
    target->test_one_input(bytes.empty() ? nullptr : bytes.data(),
                           bytes.size());
  }
  std::fprintf(stderr, "%zu inputs replayed through %s\n", inputs.size(),
               target->name);
  return 0;
}
