/*
 * Removes files from one directory until their sizes fit a limit, either in a blocking call or as
 * a posted job. CleanDir does the work: it lists, sums, sorts and unlinks. DirCleanerImpl posts a
 * job that runs it and then calls the delegate; the two share a CleanerCore, whose flags carry a
 * stop into the job and keep a second run from starting.
 */
#include "base/file/dir_cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file/job_thread.h"

namespace base::file {
namespace fs = std::filesystem;
namespace {

using Entity = DirCleaner::CompareEntity;

bool OlderFirst(const Entity& a, const Entity& b) {
  if (a.mtime_ms != b.mtime_ms)
    return a.mtime_ms < b.mtime_ms;
  // Equal times fall back to the path, which keeps the order independent of how the directory is
  // listed.
  return a.path < b.path;
}

// Owned jointly by the cleaner and its job, so the job can still read `stopped` after the cleaner
// is destroyed.
struct CleanerCore {
  DirCleaner* owner = nullptr;
  DirCleaner::Delegate* delegate = nullptr;
  DirCleaner::Request request;
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};
};

class DirCleanerImpl : public DirCleaner {
 public:
  DirCleanerImpl(Request request, Delegate* delegate)
      : core_(std::make_shared<CleanerCore>()) {
    core_->owner = this;
    core_->delegate = delegate;
    core_->request = std::move(request);
  }
  ~DirCleanerImpl() override {
    core_->stopped = true;
    runner_.Close();
  }

  bool Start() override {
    // The exchange tests and sets in one step, so of two concurrent calls only one gets past.
    if (core_->stopped || core_->running.exchange(true))
      return false;
    // Captures the core and not `this`, since the cleaner may be gone while the job exists.
    const bool posted = runner_.Post([core = core_] {
      std::vector<Entity> removed;
      std::vector<Entity> failed;
      CleanDir(core->request, removed, failed, &core->stopped);
      if (core->stopped)
        return;
      // Cleared first, so that the delegate may start the next cleaning.
      core->running = false;
      // The last step of the job, because the delegate may destroy the cleaner during this call.
      core->delegate->OnDirCleanComplete(core->owner, std::move(removed),
                                         std::move(failed));
    });
    if (!posted)
      core_->running = false;
    return posted;
  }

  void Stop() override { core_->stopped = true; }

 private:
  std::shared_ptr<CleanerCore> core_;
  internal::JobRunner runner_;
};

}  // namespace

std::unique_ptr<DirCleaner> CreateDirCleaner(
    std::unique_ptr<DirCleaner::Request> request,
    DirCleaner::Delegate* delegate) {
  if (!request || !delegate)
    return nullptr;
  return std::make_unique<DirCleanerImpl>(std::move(*request), delegate);
}

int CleanDir(const DirCleaner::Request& request,
             std::vector<Entity>& removed,
             std::vector<Entity>& failed,
             const std::atomic<bool>* cancel) {
  if (request.dir.empty())
    return ENOENT;
  std::error_code ec;
  fs::directory_iterator it(request.dir, ec);
  if (ec)
    return ec.value();

  std::vector<Entity> entities;
  uint64_t total = 0;
  // A failed increment sets `ec` and ends the loop; the check after it then returns before
  // anything is removed from a partial list.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    // lstat looks at a link itself and not at its target, so links fail the regular-file test. A
    // file that vanished since the listing is skipped too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    Entity entity;
    entity.path = path;
    entity.size = static_cast<uint64_t>(st.st_size);
    entity.mtime_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    total += entity.size;
    entities.push_back(std::move(entity));
  }
  if (ec)
    return ec.value();
  if (total <= request.max_size)
    return 0;

  // Not std::sort: its partitioning can run past the ends when the caller's
  // order is not a strict weak order.
  std::stable_sort(
      entities.begin(), entities.end(),
      request.compare ? request.compare : DirCleaner::Compare(&OlderFirst));
  for (Entity& entity : entities) {
    if (total <= request.max_size)
      break;
    if (cancel && cancel->load())
      return ECANCELED;
    if (::unlink(entity.path.c_str()) == 0) {
      // Only a real removal lowers the total; a file that failed still counts, so further files
      // are tried in its place.
      total -= entity.size;
      removed.push_back(std::move(entity));
    } else {
      failed.push_back(std::move(entity));
    }
  }
  return 0;
}

}  // namespace base::file
