/*
 * Checks the listed files, opens the archive, adds one entry per distinct file and lets zip_close
 * do the reading, compressing and writing. The blocking function reports errno values; the job
 * class runs it on the looper through a small adapter that reduces them to 0 or 1. Cancelling is
 * polled between entries and, through a libzip callback, during the long write at the end.
 */
#include "base/file/file_zipper.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/file/job_thread.h"

namespace base::file {
namespace fs = std::filesystem;
namespace {

class ZipperJob final : public internal::OneShotJob<FileZipper,
                                                    FileZipper::Request,
                                                    FileZipper::Response> {
 public:
  using OneShotJob::OneShotJob;
  bool Start() override { return StartJob(); }
  void Stop(bool wait) override { StopJob(wait); }
};

FileZipper::Response RunZip(const FileZipper::Request& request,
                            const std::atomic<bool>* cancel) {
  FileZipper::Response response;
  response.result = ZipFiles(request, cancel) == 0 ? 0 : 1;
  response.zip_path = request.zip_path;
  return response;
}

// The deepest directory that holds every path (all absolute and normal).
fs::path CommonParent(const std::vector<fs::path>& paths) {
  // Needs at least one path. Whole components are compared, so /t/logs and /t/logs/sub share
  // /t/logs, while /t/log and /t/logs share just /t.
  fs::path common = paths.front().parent_path();
  for (const fs::path& path : paths) {
    const fs::path parent = path.parent_path();
    fs::path shared;
    auto a = common.begin();
    auto b = parent.begin();
    for (; a != common.end() && b != parent.end() && *a == *b; ++a, ++b) {
      shared /= *a;
    }
    common = shared;
  }
  return common;
}

// A non-zero return makes libzip abandon the write; a null flag never cancels.
int CancelRequested(zip_t*, void* ud) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(ud);
  return cancel && cancel->load() ? 1 : 0;
}

}  // namespace

int ZipFiles(const FileZipper::Request& request,
             const std::atomic<bool>* cancel) {
  if (request.zip_path.empty() || request.files.empty())
    return EINVAL;

  std::vector<fs::path> sources;
  std::set<fs::path> seen;
  // All sources are checked before the archive is opened, so a bad one fails with its own errno.
  for (const std::string& file : request.files) {
    struct stat st;
    if (file.empty())
      return ENOENT;
    if (::stat(file.c_str(), &st) != 0)
      return errno;
    if (S_ISDIR(st.st_mode))
      return EISDIR;
    if (!S_ISREG(st.st_mode))
      return EINVAL;
    if (::access(file.c_str(), R_OK) != 0)
      return errno;
    std::error_code ec;
    fs::path path = fs::absolute(file, ec).lexically_normal();
    if (ec)
      return ec.value();
    // Paths are compared after making them absolute and normal, so a/../b and b count as one.
    // Adding the same entry name twice would fail in libzip.
    if (seen.insert(path).second)
      sources.push_back(std::move(path));
  }
  const fs::path base = CommonParent(sources);

  int error = 0;
  // An existing file's content is ignored with ZIP_TRUNCATE, and ZIP_EXCL refuses to open over it.
  // Without an archive handle the reason comes back through `error`.
  zip_t* archive = zip_open(
      request.zip_path.c_str(),
      ZIP_CREATE | (request.overwrite ? ZIP_TRUNCATE : ZIP_EXCL), &error);
  if (!archive)
    return error == ZIP_ER_EXISTS ? EEXIST : EIO;
  zip_register_cancel_callback_with_state(
      archive, &CancelRequested, nullptr,
      const_cast<void*>(static_cast<const void*>(cancel)));

  int result = 0;
  for (const fs::path& source : sources) {
    if (cancel && cancel->load()) {
      result = ECANCELED;
      break;
    }
    // libzip reads the file only when the archive is written, in zip_close.
    zip_source_t* data = zip_source_file(archive, source.c_str(), 0, -1);
    if (!data) {
      result = EIO;
      break;
    }
    const std::string name = source.lexically_relative(base).generic_string();
    const zip_int64_t index =
        zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive owns the source only once zip_file_add succeeds, so a refused one is freed
      // here.
      zip_source_free(data);
      result = EIO;
      break;
    }
    // Level 6, zlib's own default and that of the zip tool: the library's
    // default is 9, which takes about twice as long on log text for a few
    // per cent of size.
    if (zip_set_file_compression(
            archive, static_cast<zip_uint64_t>(index),
            request.store_only ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
            request.store_only ? 0 : 6) != 0) {
      result = EIO;
      break;
    }
  }
  // A successful zip_close frees the archive. After a failed one the handle stays valid, so its
  // error can be read and it must still be discarded; an earlier error skips the close, and
  // nothing is written.
  if (result == 0 && zip_close(archive) == 0)
    return 0;
  if (result == 0) {
    result = zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_CANCELLED
                 ? ECANCELED
                 : EIO;
  }
  zip_discard(archive);
  return result;
}

std::unique_ptr<FileZipper> CreateFileZipper(
    std::unique_ptr<FileZipper::Request> request,
    FileZipper::Callback callback) {
  if (!request)
    return nullptr;
  return std::make_unique<ZipperJob>(std::move(request), std::move(callback),
                                     &RunZip);
}

}  // namespace base::file
