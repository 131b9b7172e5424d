// Update packages as they arrive from a download (the zip archive, after its
// signature).
//
// Input: the archive bytes. Contract: reading never crashes; a package the
// reader accepts obeys its rules (one top folder, relative names without
// "." or ".." segments, modes 0755 or 0644, no name twice, within the entry
// and size limits), and unpacking any accepted file gives at most the bytes
// it declared.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "desktop/app_update/package_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto reader = app_update::PackageReader::Open(bytes, &error);
  if (!reader) {
    FUZZ_CHECK(!error.empty(), "a refusal names its reason");
    return 0;
  }
  FUZZ_CHECK(!reader->top_folder().empty(), "one top folder");
  FUZZ_CHECK(reader->entries().size() <= app_update::kMaxPackageEntries,
             "entry limit");
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const auto& entry : reader->entries()) {
    FUZZ_CHECK(seen.insert(entry.path).second, "no name twice");
    FUZZ_CHECK(entry.mode == 0755 || entry.mode == 0644, "modes");
    const std::string_view path = entry.path;
    FUZZ_CHECK(path.empty() || (path.front() != '/' && path.back() != '/'),
               "relative names");
    const std::string framed = "/" + entry.path + "/";
    FUZZ_CHECK(path.empty() || (framed.find("/../") == std::string::npos &&
                                framed.find("/./") == std::string::npos &&
                                framed.find("//") == std::string::npos),
               "no . or .. or empty segments");
    FUZZ_CHECK(path.find('\\') == std::string_view::npos, "no backslashes");
    total += entry.size;
    FUZZ_CHECK(total <= app_update::kMaxUnpackedBytes, "size limit");
    uint64_t got = 0;
    std::string extract_error;
    reader->Extract(
        entry,
        [&](const char*, size_t n) {
          got += n;
          return true;
        },
        &extract_error);
    FUZZ_CHECK(got <= entry.size, "no more bytes than declared");
  }
  return 0;
}
