// Walks a directory on the file looper and reports the entries whose name
// matches a regular expression.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base::file {

constexpr int kFindTypeFile = 1;
constexpr int kFindTypeDirectory = 2;

struct FindElementInfo {
  std::string name;   // path relative to the searched directory; "" on the end
  int type = 0;       // kFindTypeFile or kFindTypeDirectory; 0 on the end
  uint64_t size = 0;  // bytes of a file
  int error = 0;      // on the end: 0, or the errno that cut the walk short
};

// After a successful Find the callback runs once per matching entry and then
// once more with an element of empty name and `finished` set, all on the
// file looper, unless the finder is stopped or destroyed first (it may be
// destroyed from inside the callback). A finder can search again once the end
// element has been delivered.
class FileFinder {
 public:
  using Callback = std::function<
      void(FileFinder* finder, const FindElementInfo& element, bool finished)>;

  virtual ~FileFinder() = default;
  // Searches `dir`. `pattern` is an ECMAScript regular expression searched
  // for in each entry's own name (anchor it with ^...$ to match whole names);
  // an empty pattern matches everything. With `recursive` the walk goes down
  // into sub-directories whether or not their names match. Only regular files
  // and directories are reported; symbolic links are neither reported nor
  // followed, and unreadable sub-directories are skipped.
  // 0 when the walk started. Otherwise no callback follows: EINVAL for a
  // pattern that is not a valid regular expression, EBUSY while a walk runs,
  // ECANCELED after Stop or when there is no file looper.
  virtual int Find(const std::string& dir,
                   const std::string& pattern,
                   bool recursive) = 0;
  // Ends the walk; no callback after Stop (unless one was already running).
  // The finder does not search again.
  virtual void Stop() = 0;
};

std::unique_ptr<FileFinder> CreateFileFinder(FileFinder::Callback callback);

// The blocking core of the finder: calls `visit` for every matching entry,
// in no particular order, and returns 0, EINVAL for a bad pattern, ECANCELED
// once `*cancel` turns true, or the errno that cut the walk short (e.g.
// ENOENT for a missing directory).
int FindFiles(const std::string& dir,
              const std::string& pattern,
              bool recursive,
              const std::function<void(const FindElementInfo& element)>& visit,
              const std::atomic<bool>* cancel = nullptr);

}  // namespace base::file
