// Zip content packages, which an update may have replaced with anything.
//
// Input: the bytes of a zip file. Every entry the archive names is asked for
// through the content scheme, with each byte of its name percent-encoded so
// that the path the scheme decodes is the name itself. Contract: opening and
// reading never crash; an entry is served only under a name that stays
// inside the package, and then whole.

#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "webshell/content_provider.h"

namespace fs = std::filesystem;

namespace {

const std::string& ScratchFile() {
  static const std::string* const path = [] {
    std::string p = (fs::temp_directory_path() / "zip_fuzz.XXXXXX").string();
    int fd = mkstemp(p.data());
    FUZZ_CHECK(fd >= 0, "no temporary file");
    close(fd);
    static std::string remove_at_exit = p;
    std::atexit([] { unlink(remove_at_exit.c_str()); });
    return new std::string(p);
  }();
  return *path;
}

std::string EncodeForUri(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
        (u >= '0' && u <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

struct Entry {
  std::string name;
  bool has_size = false;
  uint64_t size = 0;
};

// The entries as libzip itself lists them.
std::vector<Entry> ListEntries(const std::string& path) {
  std::vector<Entry> entries;
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive)
    return entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && i < 64; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      continue;
    Entry e;
    e.name = st.name;
    e.has_size = st.valid & ZIP_STAT_SIZE;
    e.size = st.size;
    entries.push_back(std::move(e));
  }
  zip_discard(archive);
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
  }
  std::string error;
  std::unique_ptr<webshell::ContentProvider> provider =
      webshell::OpenZipContent(path, &error);
  if (!provider) {
    FUZZ_CHECK(!error.empty(), "a zip refused without a reason");
    return 0;
  }

  webshell::ContentSchemeOptions options;
  options.host = "tavelin";
  for (const Entry& entry : ListEntries(path)) {
    const std::string uri = "halvenor://tavelin/" + EncodeForUri(entry.name);
    webshell::SchemeResponse response =
        webshell::ServeContent(*provider, uri, options);
    if (response.status != 200)
      continue;
    std::string served = entry.name;
    if (served.empty() || served.back() == '/')
      served += "index.html";
    FUZZ_CHECK(webshell::IsSafeContentPath(served),
               "an entry was served under a name that leaves the package");
    std::string body = std::move(response.body);
    bool damaged = false;
    if (response.body_reader) {
      // Large entries come as a reader: read to the end as the engine would,
      // where a damaged entry must fail rather than end early.
      char buffer[16384];
      for (;;) {
        const int64_t n = response.body_reader->Read(buffer, sizeof buffer);
        if (n < 0) {
          damaged = true;
          break;
        }
        if (n == 0)
          break;
        body.append(buffer, static_cast<size_t>(n));
      }
      FUZZ_CHECK(damaged || response.body_length < 0 ||
                     body.size() == static_cast<uint64_t>(response.body_length),
                 "a streamed entry ended before its announced length");
    }
    if (served == entry.name && entry.has_size && !damaged)
      FUZZ_CHECK(body.size() == entry.size, "an entry was served in part");
  }
  for (std::string_view uri :
       {"halvenor://tavelin/", "halvenor://tavelin/../index.html",
        "halvenor://tavelin/%2e%2e/index.html"}) {
    (void)webshell::ServeContent(*provider, uri, options);
  }
  return 0;
}
