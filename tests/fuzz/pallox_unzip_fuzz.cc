// A resource package as it comes from the network, unpacked into a fresh
// folder.
//
// Contract: unpacking never crashes; whatever it answers, nothing appears
// outside the destination, and no link is made anywhere. What one unpacking
// writes stays within the package's bounds (the default limits: at most
// the ratio times the archive, or the ratio-free bytes), and one refused for
// its bounds (code 8) leaves no file of its own.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "pallox/core/pallox_file_impl.h"

namespace {

namespace fs = std::filesystem;

// One scratch folder per process, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern =
        (fs::temp_directory_path() / "pallox_unzip_fuzz_XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "a scratch folder");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

uint64_t BytesBelow(const std::string& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const uint64_t size = it->file_size(size_ec);
      total += size_ec ? 0 : size;
    }
  }
  return total;
}

const std::string& Root() {
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = Root();
  const std::string zip = root + "/in.zip";
  const std::string out = root + "/box/out";
  {
    std::ofstream file(zip, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data),
               static_cast<std::streamsize>(size));
  }
  fs::create_directories(root + "/box");
  const PalloxUnzipLimits limits;
  const uint64_t bound = std::min<uint64_t>(
      limits.maxTotalBytes,
      std::max<uint64_t>(limits.ratioFreeBytes, limits.maxRatio * size));
  uint64_t before = 0;
  for (bool keep : {true, false}) {
    const PalloxErrorPtr error =
        PalloxFileImpl::GetInstance()->unzipFile(zip, out, keep, "");
    const uint64_t after = BytesBelow(out);
    FUZZ_CHECK(after <= before + bound, "unpacking stays within its bounds");
    if (error && error->code == 8) {
      FUZZ_CHECK(after == before, "a refused package leaves nothing");
    }
    before = after;
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    FUZZ_CHECK(!it->is_symlink(), "no link is made");
    const bool inside = path == zip || path == root + "/box" || path == out ||
                        path.rfind(out + "/", 0) == 0;
    FUZZ_CHECK(inside, "nothing is written outside the destination");
  }
  fs::remove_all(root + "/box", ec);
  return 0;
}
