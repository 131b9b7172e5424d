// How much disk the application's data tree takes, counted once per start
// (6 s after CountDirSizeInfo) and at most once a day in detail: from 1024
// MiB on, a walk finds every directory's size, the files of 10 MiB or more
// and the ten largest files of 512 MiB or more, and reports them as
// "e#disk_memory_count" and "e#disk_top_file_size". Neither the count nor
// the walk follows symbolic links. The counting runs on base coroutines and
// the file finder's looper; only the stored count time hops to the main
// looper.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/coroutine/coroutine.h"
#include "util/deviceinfo/device_info.h"

namespace base::file {
class FileFinder;
}  // namespace base::file
namespace base::threading {
class Timer;
}  // namespace base::threading

namespace kevda {

class DiskMonitor : public std::enable_shared_from_this<DiskMonitor> {
 public:
  struct TopFileInfo {
    std::string path;
    uint64_t size = 0;
    std::string dir;
  };
  using DirSizes = std::map<std::string, uint64_t>;

  static constexpr char kLastCountKey[] = "disk.monitor.last.count.timestamp";
  static constexpr char kUseDaysKey[] = "disk.monitor.app.use.days";

  DiskMonitor();
  virtual ~DiskMonitor();

  // Arms the one-shot start timer; true.
  bool CountDirSizeInfo();

  // Steps of the report, open for their tests. Paths use '/'.
  static void AggregateDirSizes(DirSizes& sizes, const std::string& root);
  static std::string GetReportPath(const std::string& dir,
                                   const std::string& root,
                                   const std::string& global_dir,
                                   const std::string& database_dir);
  static std::vector<std::pair<std::string, uint64_t>> BuildReportItems(
      const DirSizes& sizes,
      const std::string& root,
      const std::string& global_dir,
      const std::string& database_dir);
  // Adds `name` to the "MV520" list when it still fits.
  static void AppendOtherName(std::string& list, const std::string& name);

 private:
  friend class PerformanceTestPeer;
  struct Walk;

  void DoCount();
  bool IsNeedCount();
  void CountUserDirSize();
  base::coroutine::Lazy<void> LooperThreadCountUserDirSize();
  void GetDirDetailSizeInfo(const std::string& root,
                            util::deviceinfo::DiskSpaceInfo disk_space);
  void OnFindElement(const std::shared_ptr<Walk>& walk,
                     const std::string& name,
                     int type,
                     uint64_t size,
                     bool finished);
  void RecordTopFileIfNeeded(const std::string& path,
                             uint64_t size,
                             const std::string& root);
  void DoReportLogic(DirSizes& sizes,
                     uint64_t total,
                     util::deviceinfo::DiskSpaceInfo disk_space,
                     const std::string& root);
  void ReportTopFileData();
  static uint64_t GetAppUseDays();

  std::shared_ptr<base::threading::Timer> timer_;
  std::vector<TopFileInfo> top_files_;  // a min-heap by size
  uint64_t top_file_limit_ = 10;
  uint64_t top_file_threshold_ = 536870912;
  std::unique_ptr<base::file::FileFinder> file_finder_;
};

}  // namespace kevda
