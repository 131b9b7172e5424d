// The logger's crash cache as a start finds it: whatever a dead run, a full
// disk or another program left in the file.
//
// Input: the bytes of the file. Contract: taking the ring over gives exactly
// what reading it back gives; records appended then follow those, in order,
// for whoever reads the file next; releasing what was taken leaves only the
// new ones. A ring that cannot be read is started anew and empty.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log/line_cache.h"
#include "fuzz_check.h"

using base::log::LineCache;

namespace {

const std::string& CachePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/line_cache_fuzz_" +
           std::to_string(getpid()) + ".mmap3";
  }();
  return path;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file)
    return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = CachePath();
  if (!WriteFile(path, data, size))
    return 0;
  const std::vector<std::string> left = LineCache::Recover(path);
  {
    LineCache cache;
    std::vector<std::string> taken;
    FUZZ_CHECK(cache.Adopt(path, 4096, &taken), "a plain file is taken over");
    FUZZ_CHECK(taken == left, "the same records as reading back");
    const uint64_t end = cache.tail();
    std::vector<std::string> want = taken;
    for (const char* record : {"new one", "new two"}) {
      if (cache.Append(record))
        want.push_back(record);
    }
    FUZZ_CHECK(LineCache::Recover(path) == want,
               "new records follow the taken ones");
    cache.ReleaseUpTo(end);
    want.erase(want.begin(), want.begin() + static_cast<long>(taken.size()));
    FUZZ_CHECK(LineCache::Recover(path) == want,
               "releasing the taken ones leaves the new");
    if (taken.empty())
      FUZZ_CHECK(!want.empty(), "an empty ring takes a record");
  }
  unlink(path.c_str());
  return 0;
}
