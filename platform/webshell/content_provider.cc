#include "webshell/content_provider.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "util/crypto/url_encoding.h"
#include "util/file/file_util.h"
#include "webshell/media_type_table.h"

namespace webshell {

namespace {

// Entries larger than this are refused.
constexpr zip_uint64_t kMaxEntrySize = 512ull * 1024 * 1024;

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer))
    return std::nullopt;
  return std::string(buffer);
}

// A file of a folder package, read through its descriptor.
class FileReader final : public SchemeBodyReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }

  int64_t Read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0)
        return n;
      if (errno != EINTR)
        return -1;
    }
  }

 private:
  const int fd_;
};

class FolderContent final : public ContentProvider {
 public:
  explicit FolderContent(std::string root) : root_(std::move(root)) {}

  ContentStatus Open(std::string_view path,
                     std::unique_ptr<SchemeBodyReader>* reader,
                     uint64_t* size) const override {
    if (!IsSafeContentPath(path))
      return ContentStatus::kForbidden;
    std::optional<std::string> real = RealPath(root_ + "/" + std::string(path));
    if (!real)
      return ContentStatus::kNotFound;
    // A symbolic link inside the package may point anywhere; only what
    // resolves below the root is served.
    if (real->size() <= root_.size() ||
        real->compare(0, root_.size(), root_) != 0 ||
        (*real)[root_.size()] != '/')
      return ContentStatus::kForbidden;
    // Opened without waiting, so that a FIFO put in the package cannot stall
    // the reader; only a regular file is served.
    int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return ContentStatus::kNotFound;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return ContentStatus::kNotFound;
    }
    *size = static_cast<uint64_t>(st.st_size);
    *reader = std::make_unique<FileReader>(fd);
    return ContentStatus::kOk;
  }

 private:
  const std::string root_;
};

// libzip keeps per-archive state while reading: the readers of one archive
// take turns.
struct ZipArchive {
  explicit ZipArchive(zip_t* zip) : zip(zip) {}
  ~ZipArchive() { zip_discard(zip); }
  zip_t* const zip;
  std::mutex mutex;
};

// One entry, inflated as it is read.
class ZipEntryReader final : public SchemeBodyReader {
 public:
  ZipEntryReader(std::shared_ptr<ZipArchive> archive,
                 zip_file_t* file,
                 uint64_t size)
      : archive_(std::move(archive)), file_(file), remaining_(size) {}
  ~ZipEntryReader() override {
    std::lock_guard<std::mutex> lock(archive_->mutex);
    zip_fclose(file_);
  }

  int64_t Read(char* buffer, size_t size) override {
    std::lock_guard<std::mutex> lock(archive_->mutex);
    if (failed_)
      return -1;
    if (remaining_ == 0) {
      // Reading on to the end is what checks the entry's checksum: a
      // damaged entry fails here rather than pass as complete.
      char extra;
      if (zip_fread(file_, &extra, 1) != 0)
        failed_ = true;
      return failed_ ? -1 : 0;
    }
    zip_uint64_t want = std::min<zip_uint64_t>(size, remaining_);
    zip_int64_t n = zip_fread(file_, buffer, want);
    if (n <= 0) {
      // Shorter than its directory says, or damaged.
      failed_ = true;
      return -1;
    }
    remaining_ -= static_cast<uint64_t>(n);
    return n;
  }

 private:
  const std::shared_ptr<ZipArchive> archive_;
  zip_file_t* const file_;
  uint64_t remaining_;
  bool failed_ = false;
};

class ZipContent final : public ContentProvider {
 public:
  explicit ZipContent(zip_t* archive)
      : archive_(std::make_shared<ZipArchive>(archive)) {}

  ContentStatus Open(std::string_view path,
                     std::unique_ptr<SchemeBodyReader>* reader,
                     uint64_t* size) const override {
    if (!IsSafeContentPath(path))
      return ContentStatus::kForbidden;
    std::string name(path);
    std::lock_guard<std::mutex> lock(archive_->mutex);
    zip_int64_t index = zip_name_locate(archive_->zip, name.c_str(), 0);
    if (index < 0)
      return ContentStatus::kNotFound;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_->zip, index, 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE))
      return ContentStatus::kError;
    if (st.size > kMaxEntrySize)
      return ContentStatus::kError;
    // Encrypted entries and unknown methods do not open: as good as absent.
    zip_file_t* file = zip_fopen_index(archive_->zip, index, 0);
    if (!file)
      return ContentStatus::kNotFound;
    *size = st.size;
    *reader = std::make_unique<ZipEntryReader>(archive_, file, st.size);
    return ContentStatus::kOk;
  }

 private:
  const std::shared_ptr<ZipArchive> archive_;
};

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
    int hi = util::crypto::HexDigitValue(path[i + 1]);
    int lo = util::crypto::HexDigitValue(path[i + 2]);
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

// Reads all of `reader`, which says it holds `size` bytes, into `out`;
// false when it fails or holds another amount.
bool ReadWhole(SchemeBodyReader& reader, uint64_t size, std::string* out) {
  out->resize(size);
  uint64_t total = 0;
  while (total < size) {
    int64_t n = reader.Read(out->data() + total, size - total);
    if (n <= 0)
      return false;
    total += static_cast<uint64_t>(n);
  }
  // The end, read as such, is where damage shows.
  char extra;
  return reader.Read(&extra, 1) == 0;
}

SchemeResponse StatusResponse(int status) {
  return SchemeResponse::Status(status);
}

}  // namespace

ContentStatus ContentProvider::Read(std::string_view path,
                                    std::string* out) const {
  std::unique_ptr<SchemeBodyReader> reader;
  uint64_t size = 0;
  ContentStatus status = Open(path, &reader, &size);
  if (status != ContentStatus::kOk)
    return status;
  return ReadWhole(*reader, size, out) ? ContentStatus::kOk
                                       : ContentStatus::kError;
}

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
  // A symbolic link stored by zip --symlinks is an entry whose data is its
  // target's name: served, it would pass that name off as the file. Such an
  // entry (and a device or a pipe) makes the package refused by name, as
  // the update package reader refuses it, rather than some of its paths
  // answering with something else than what was packed.
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i),
                                         0, &opsys, &attributes) != 0 ||
        opsys != ZIP_OPSYS_UNIX) {
      continue;  // without Unix modes, entries are files or folders
    }
    const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
      if (error) {
        const char* name =
            zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        *error = "the package " + zip_path +
                 " has an entry that is neither a file nor a folder: \"" +
                 std::string(name ? name : "") + "\"";
      }
      zip_discard(archive);
      return nullptr;
    }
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
  const MediaTypeRow* end = kMediaTypeRows + kMediaTypeRowCount;
  const MediaTypeRow* row = std::lower_bound(
      kMediaTypeRows, end, suffix,
      [](const MediaTypeRow& r, const std::string& s) { return r.suffix < s; });
  if (row != end && suffix == row->suffix)
    return row->type;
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
  std::string_view raw_path = slash == std::string_view::npos
                                  ? std::string_view()
                                  : rest.substr(slash + 1);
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
  std::unique_ptr<SchemeBodyReader> reader;
  uint64_t size = 0;
  ContentStatus status = provider.Open(*path, &reader, &size);
  if (status == ContentStatus::kOk && size <= kWholeBodyLimit &&
      !ReadWhole(*reader, size, &response.body))
    status = ContentStatus::kError;
  switch (status) {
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
  if (size > kWholeBodyLimit) {
    // Inflated or read as the engine takes it, never held whole.
    response.body_reader = std::move(reader);
    response.body_length = static_cast<int64_t>(size);
  }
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
        FROM_HERE,
        [shared_weak = std::weak_ptr<Shared>(shared), uri = request.uri,
         responder = std::move(responder)]() mutable {
          std::shared_ptr<Shared> s = shared_weak.lock();
          if (!s)
            return;  // the responder answers 500 as it goes
          responder.Respond(ServeContent(*s->provider, uri, s->options));
        });
  };
}

}  // namespace webshell
