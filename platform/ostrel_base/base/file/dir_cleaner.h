// Keeps a directory under a size limit by removing files in a given order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace base::file {

// A cleaner looks at the regular files directly inside one directory (not in
// sub-directories; symbolic links are left alone). When their sizes add up to
// more than the limit, it removes files in the request's order, first ones
// first, until the total is within the limit; a file that cannot be removed
// is skipped and the next one tried. It then reports once to its delegate.
class DirCleaner {
 public:
  struct CompareEntity {
    std::string path;
    uint64_t size = 0;      // bytes
    uint64_t mtime_ms = 0;  // last modification, milliseconds since the epoch
  };
  // true when `a` is to be removed before `b`; a strict weak order.
  using Compare =
      std::function<bool(const CompareEntity& a, const CompareEntity& b)>;

  struct Request {
    std::string dir;
    // The default removes nothing.
    uint64_t max_size = std::numeric_limits<uint64_t>::max();
    // Empty: oldest modification first.
    Compare compare;
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // On the file looper; `removed` and `failed` in the order tried. A
    // directory that cannot be read gives two empty lists.
    virtual void OnDirCleanComplete(DirCleaner* cleaner,
                                    std::vector<CompareEntity> removed,
                                    std::vector<CompareEntity> failed) = 0;
  };

  virtual ~DirCleaner() = default;
  // Starts one cleaning; the delegate hears of it once, unless the cleaner is
  // stopped or destroyed first (it may be destroyed from inside the delegate
  // call). A cleaner can be started again after its report. false while a
  // cleaning runs, after Stop, and when there is no file looper.
  virtual bool Start() = 0;
  // Ends the cleaning between two files; no report after Stop (unless it was
  // already running). The cleaner does not start again.
  virtual void Stop() = 0;
};

// Null without a request or a delegate. The delegate must outlive the
// cleaner or Stop it first.
std::unique_ptr<DirCleaner> CreateDirCleaner(
    std::unique_ptr<DirCleaner::Request> request,
    DirCleaner::Delegate* delegate);

// The blocking core of the cleaner. 0; or the errno of a directory that cannot
// be read; or ECANCELED once `*cancel` turns true (the lists then hold what
// was done so far).
int CleanDir(const DirCleaner::Request& request,
             std::vector<DirCleaner::CompareEntity>& removed,
             std::vector<DirCleaner::CompareEntity>& failed,
             const std::atomic<bool>* cancel = nullptr);

}  // namespace base::file
