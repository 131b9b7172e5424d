#include "webshell/content_provider.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "util/file/file_util.h"

namespace webshell {

namespace {

// Entries larger than this are refused rather than read into memory whole.
constexpr zip_uint64_t kMaxEntrySize = 512ull * 1024 * 1024;

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer))
    return std::nullopt;
  return std::string(buffer);
}

class FolderContent final : public ContentProvider {
 public:
  explicit FolderContent(std::string root) : root_(std::move(root)) {}

  ContentStatus Read(std::string_view path, std::string* out) const override {
    if (!IsSafeContentPath(path))
      return ContentStatus::kForbidden;
    std::optional<std::string> real =
        RealPath(root_ + "/" + std::string(path));
    if (!real)
      return ContentStatus::kNotFound;
    // A symbolic link inside the package may point anywhere; only what
    // resolves below the root is served.
    if (real->size() <= root_.size() ||
        real->compare(0, root_.size(), root_) != 0 ||
        (*real)[root_.size()] != '/')
      return ContentStatus::kForbidden;
    struct stat st;
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return ContentStatus::kNotFound;
    std::vector<uint8_t> bytes;
    if (st.st_size > 0 && util::file::ReadFileContent(*real, 0, bytes) != 0)
      return ContentStatus::kError;
    out->assign(bytes.begin(), bytes.end());
    return ContentStatus::kOk;
  }

 private:
  const std::string root_;
};

class ZipContent final : public ContentProvider {
 public:
  explicit ZipContent(zip_t* archive) : archive_(archive) {}
  ~ZipContent() override { zip_discard(archive_); }

  ContentStatus Read(std::string_view path, std::string* out) const override {
    if (!IsSafeContentPath(path))
      return ContentStatus::kForbidden;
    std::string name(path);
    // libzip keeps per-archive state while reading: one reader at a time.
    std::lock_guard<std::mutex> lock(mutex_);
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
    if (index < 0)
      return ContentStatus::kNotFound;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE))
      return ContentStatus::kError;
    if (st.size > kMaxEntrySize)
      return ContentStatus::kError;
    // Encrypted entries and unknown methods do not open: as good as absent.
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (!file)
      return ContentStatus::kNotFound;
    out->resize(st.size);
    zip_int64_t total = 0;
    while (total < static_cast<zip_int64_t>(st.size)) {
      zip_int64_t n = zip_fread(file, out->data() + total, st.size - total);
      if (n <= 0)
        break;
      total += n;
    }
    zip_fclose(file);
    if (total != static_cast<zip_int64_t>(st.size))
      return ContentStatus::kError;
    return ContentStatus::kOk;
  }

 private:
  zip_t* const archive_;
  mutable std::mutex mutex_;
};

struct MimeEntry {
  const char* suffix;
  const char* type;
};

// The usual web server table, cut down to what a web application ships.
constexpr MimeEntry kMimeTypes[] = {
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"mjs", "application/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
};

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URI path. nullopt for a broken escape, or an escape of
// "/", "\" or NUL, which would change how the path splits.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size())
      return std::nullopt;
    int hi = HexValue(path[i + 1]);
    int lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\\' || c == '\0')
      return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

SchemeResponse StatusResponse(int status) {
  return SchemeResponse::Status(status);
}

}  // namespace

std::unique_ptr<ContentProvider> OpenFolderContent(const std::string& dir,
                                                   std::string* error) {
  std::optional<std::string> real = RealPath(dir);
  if (!real || !util::file::IsDirectory(*real)) {
    if (error)
      *error = "not a directory: " + dir;
    return nullptr;
  }
  if (*real == "/") {
    // The whole file system is not a package.
    if (error)
      *error = "refusing the root directory as content";
    return nullptr;
  }
  return std::make_unique<FolderContent>(std::move(*real));
}

std::unique_ptr<ContentProvider> OpenZipContent(const std::string& zip_path,
                                                std::string* error) {
  int code = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    if (error) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, code);
      *error = "cannot open zip " + zip_path + ": " + zip_error_strerror(&ze);
      zip_error_fini(&ze);
    }
    return nullptr;
  }
  return std::make_unique<ZipContent>(archive);
}

bool IsSafeContentPath(std::string_view path) {
  if (path.empty() || path.front() == '/')
    return false;
  if (path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..")
      return false;
    start = end + 1;
  }
  return true;
}

std::string MimeTypeForPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return "application/octet-stream";
  std::string suffix(name.substr(dot + 1));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const MimeEntry& e : kMimeTypes) {
    if (suffix == e.suffix)
      return e.type;
  }
  return "application/octet-stream";
}

SchemeResponse ServeContent(const ContentProvider& provider,
                            std::string_view uri,
                            const ContentSchemeOptions& options) {
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos)
    return StatusResponse(404);
  std::string_view rest = uri.substr(scheme_end + 3);
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos)
    rest = rest.substr(0, cut);
  size_t slash = rest.find('/');
  std::string_view host =
      slash == std::string_view::npos ? rest : rest.substr(0, slash);
  std::string_view raw_path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (!options.host.empty() && host != options.host)
    return StatusResponse(404);

  std::optional<std::string> path = DecodePath(raw_path);
  if (!path)
    return StatusResponse(403);
  if (path->empty() || path->back() == '/')
    *path += "index.html";
  if (!IsSafeContentPath(*path)) {
    KLOG(4) << "content request refused: " << std::string(uri);
    return StatusResponse(403);
  }

  SchemeResponse response;
  switch (provider.Read(*path, &response.body)) {
    case ContentStatus::kOk:
      break;
    case ContentStatus::kNotFound:
      return StatusResponse(404);
    case ContentStatus::kForbidden:
      KLOG(4) << "content request refused: " << std::string(uri);
      return StatusResponse(403);
    case ContentStatus::kError:
      KLOG(3) << "content read failed: " << std::string(uri);
      return StatusResponse(500);
  }
  response.status = 200;
  response.content_type = MimeTypeForPath(*path);
  if (!options.content_security_policy.empty()) {
    response.headers.emplace_back("Content-Security-Policy",
                                  options.content_security_policy);
  }
  return response;
}

UriSchemeHandler MakeContentSchemeHandler(
    std::shared_ptr<const ContentProvider> provider,
    ContentSchemeOptions options) {
  struct Shared {
    std::shared_ptr<const ContentProvider> provider;
    ContentSchemeOptions options;
    std::shared_ptr<base::threading::Looper> reader;
  };
  auto shared = std::make_shared<Shared>();
  shared->provider = std::move(provider);
  shared->options = std::move(options);
  shared->reader = base::threading::LooperThread::Create("webshell-content");
  return [shared](const SchemeRequest& request, SchemeResponder responder) {
    shared->reader->PostTask(
        FROM_HERE, [shared_weak = std::weak_ptr<Shared>(shared),
                    uri = request.uri,
                    responder = std::move(responder)]() mutable {
          std::shared_ptr<Shared> s = shared_weak.lock();
          if (!s)
            return;  // the responder answers 500 as it goes
          responder.Respond(ServeContent(*s->provider, uri, s->options));
        });
  };
}

}  // namespace webshell
