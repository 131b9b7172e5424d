// Writes zip archives on the file looper.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace base::file {

// Archives a list of files into one zip. Entries are named by each file's
// path relative to the deepest directory that holds all of them (a single
// file: its bare name); a file listed twice is stored once. The archive is
// written to a temporary file beside `zip_path` and renamed into place at the
// end, so a failed or stopped zip leaves no partial archive and keeps a file
// that was at `zip_path`. Zip64 is used where sizes need it.
class FileZipper {
 public:
  struct Request {
    bool store_only = false;  // store entries as they are instead of deflating
    bool overwrite = false;   // replace a file at `zip_path`; else that fails
    std::string zip_path;
    std::vector<std::string> files;  // regular files; at least one
  };
  struct Response {
    int result = 0;  // 0 success, 1 failure
    std::string zip_path;
  };
  using Callback =
      std::function<void(FileZipper* zipper, const Response* response)>;

  virtual ~FileZipper() = default;
  // Starts the zip; the callback then runs once, on the file looper,
  // unless the zipper is stopped or destroyed first (it may be destroyed from
  // inside the callback). false when started before or when there is no
  // file looper.
  virtual bool Start() = 0;
  // No callback after Stop (unless it was already running). With `wait`,
  // Stop also waits until the zip has let go of its files.
  virtual void Stop(bool wait) = 0;
};

// Null without a request.
std::unique_ptr<FileZipper> CreateFileZipper(
    std::unique_ptr<FileZipper::Request> request,
    FileZipper::Callback callback);

// The blocking core of the zipper. 0 on success; else errno: EINVAL for an
// empty list or destination, EEXIST when the destination exists and may not be
// replaced, the error of a source that is not a readable regular file,
// ECANCELED once `*cancel` turns true, EIO when writing the archive fails.
int ZipFiles(const FileZipper::Request& request,
             const std::atomic<bool>* cancel = nullptr);

}  // namespace base::file
