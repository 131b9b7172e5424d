/*
 * Measures how much disk the folder above the global directory takes and reports it when it is
 * large. A one-shot timer leads to a check of the stored time of the last count, then to a
 * coroutine that gets the total size. From 1024 MiB up, a file finder walks the tree and feeds a
 * shared Walk; its finishing call adds up the directories, sends the reports and stores the new
 * time. Callbacks of the coroutine and the finder hold weak references, so the monitor must be
 * owned by a shared_ptr.
 */
#include "kevda/services/performance/disk_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "base/file/file_finder.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/report_util.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr uint64_t kStartDelayMs = 6000;
constexpr uint64_t kReportLimitMb = 1024;
constexpr uint64_t kLargeFileBytes = 10485760;
constexpr uint64_t kDaySeconds = 86400;
constexpr size_t kOtherNamesLimit = 512;

// Removes one slash and leaves "/" whole. ParentDir needs this, since the parent of "/a/b/" would
// otherwise come out as "/a/b".
std::string WithoutTrailingSlash(std::string path) {
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string, which
// callers take as no parent.
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The three paths of one start-up: root of the count, global directory and
// global database directory (the last with its trailing '/').
struct DataPaths {
  std::string root;
  std::string global_dir;
  std::string database_dir;
};

DataPaths CurrentPaths() {
  DataPaths paths;
  paths.global_dir = WithoutTrailingSlash(GetGlobalDirPath());
  paths.root = ParentDir(paths.global_dir);
  paths.database_dir = GetGlobalDatabaseDirPath();
  return paths;
}

// `path` below `root`, so that no report carries the home folder (and with it
// the user's login name); "" for the root itself.
std::string RelativeToRoot(const std::string& path, const std::string& root) {
  if (path == root)
    return std::string();
  // The character after the prefix must be a slash: with root "/h/k", "/h/k/a/f" becomes "a/f",
  // while "/h/k2/f" is not below the root and is returned unchanged.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

// With this order the standard heap functions keep the smallest file at the front, where it can be
// replaced cheaply.
bool BySizeGreater(const DiskMonitor::TopFileInfo& a,
                   const DiskMonitor::TopFileInfo& b) {
  return a.size > b.size;
}

// Maps finished report names to report fields. Names are compared exactly and must be written in
// the lower-case form that BuildReportItems makes: with global directory "/r/g", "/r/g/Logs"
// becomes "disk_f_g_logs" and goes to MV513.
const std::vector<std::pair<std::string, std::string>>& ReportNameTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"disk_f_caches", "MV504"},
      {"disk_f_temp", "MV505"},
      {"disk_f_xxx_tmp", "MV506"},
      {"disk_f_raw", "MV507"},
      {"disk_f_global", "MV508"},
      {"disk_f_g_caches", "MV509"},
      {"disk_f_g_database", "MV510"},
      {"disk_f_g_dynamicconfig", "MV511"},
      {"disk_f_g_dynamicresource", "MV512"},
      {"disk_f_g_logs", "MV513"},
      {"disk_f_g_perfdata", "MV514"},
      {"disk_f_g_preferences", "MV515"},
  };
  return table;
}

const std::string* KeyOfReportName(const std::string& name) {
  for (const auto& [report_name, key] : ReportNameTable()) {
    if (report_name == name)
      return &key;
  }
  return nullptr;
}

}  // namespace

// The data of one detailed walk, shared with the finder's callback.
struct DiskMonitor::Walk {
  std::string root;
  util::deviceinfo::DiskSpaceInfo disk_space;
  // During the walk this holds the bytes of files lying directly in each directory; subdirectories
  // are added in when the walk has finished.
  DirSizes dir_sizes;
  uint64_t total = 0;
  std::unordered_map<std::string, uint64_t> large_files;
};

DiskMonitor::DiskMonitor() = default;

DiskMonitor::~DiskMonitor() {
  file_finder_.reset();
  top_files_.clear();
  // The timer's callback holds a bare pointer to this monitor, so the timer is stopped before the
  // object goes away.
  if (timer_)
    timer_->Stop();
  timer_.reset();
}

bool DiskMonitor::CountDirSizeInfo() {
  KLOG(6) << "call start";
  // The timer is kept after it has fired, so further calls do not start another: one check per
  // monitor.
  if (!timer_) {
    timer_ = base::threading::CreateTimer(
        base::threading::LooperThread::MainLooper(),
        [this] {
          KLOG(6) << "start timer count ";
          DoCount();
        },
        FROM_HERE);
    timer_->Start(kStartDelayMs, /*repeat=*/false);
  }
  return true;
}

void DiskMonitor::DoCount() {
  KLOG(6) << "count dir size switch = "
          << "1"
          << ";report limit = " << kReportLimitMb;
  const bool need = IsNeedCount();
  KLOG(6) << "is_need_count = " << need;
  if (need)
    CountUserDirSize();
}

// Without a store or a stored time, last is 0 and a count is due. Exactly 86400 seconds is not yet
// enough. A stored time ahead of the clock makes the unsigned difference wrap to a huge value, so
// a count is due then too.
bool DiskMonitor::IsNeedCount() {
  std::shared_ptr<base::zkv::ZKV> zkv = utils::GetSharedZkv();
  const uint64_t last = zkv ? zkv->GetUInt64(kLastCountKey, 0) : 0;
  const uint64_t now = static_cast<uint64_t>(util::time::GetTimestamp());
  return now - last > kDaySeconds;
}

void DiskMonitor::CountUserDirSize() {
  std::weak_ptr<DiskMonitor> weak = weak_from_this();
  base::coroutine::ExecuteLazyFun(
      [weak]() -> base::coroutine::Lazy<void> {
        // The strong reference lives in the coroutine's frame and keeps the monitor alive while
        // the folder size is awaited. If the monitor has already gone, nothing is counted.
        std::shared_ptr<DiskMonitor> self = weak.lock();
        if (!self)
          co_return;
        co_await self->LooperThreadCountUserDirSize();
      },
      FROM_HERE);
}

base::coroutine::Lazy<void> DiskMonitor::LooperThreadCountUserDirSize() {
  KLOG(6) << "start CountUserDirSize";
  const std::string global = GetGlobalDirPath();
  util::deviceinfo::DiskSpaceInfo disk_space;
  util::deviceinfo::GetDiskSpace(global, &disk_space);
  const std::string root = ParentDir(WithoutTrailingSlash(global));
  // Without a parent directory there is nothing to measure.
  if (root.empty())
    co_return;
  uint64_t size = 0;
  co_await base::coroutine::GetFolderSize(root, &size, 8);
  const uint64_t megabytes = size >> 20;
  KLOG(6) << "get_root_dir_path = " << root << "; file_size = " << megabytes;
  // The shift has dropped the fraction, so this holds from 1024 MiB up: 1023.9 MiB becomes 1023
  // and ends here, without the more detailed walk.
  if (megabytes > kReportLimitMb - 1) {
    KLOG(6) << "need report start to count detail info";
    GetDirDetailSizeInfo(root, disk_space);
  }
}

void DiskMonitor::GetDirDetailSizeInfo(
    const std::string& root,
    util::deviceinfo::DiskSpaceInfo disk_space) {
  // Each walk gets fresh totals. The callback shares ownership of them, so they last as long as
  // the finder may call.
  auto walk = std::make_shared<Walk>();
  walk->root = root;
  walk->disk_space = disk_space;
  // A strong reference in the callback would form a cycle, because the monitor owns the finder and
  // the finder owns the callback.
  std::weak_ptr<DiskMonitor> weak = weak_from_this();
  file_finder_.reset();
  file_finder_ = base::file::CreateFileFinder(
      [weak, walk](base::file::FileFinder*,
                   const base::file::FindElementInfo& element, bool finished) {
        std::shared_ptr<DiskMonitor> self = weak.lock();
        if (!self)
          return;
        self->OnFindElement(walk, element.name, element.type, element.size,
                            finished);
      });
  file_finder_->Find(root, std::string(), /*recursive=*/true);
}

// Called by the finder for what it meets, with names relative to the root. The finishing call may
// carry an element or an empty name, so the element is handled before finished is looked at.
void DiskMonitor::OnFindElement(const std::shared_ptr<Walk>& walk,
                                const std::string& name,
                                int type,
                                uint64_t size,
                                bool finished) {
  if (!name.empty()) {
    const std::string path = walk->root + "/" + name;
    if (type == base::file::kFindTypeDirectory) {
      // Lists directories that hold no files of their own. emplace leaves an existing sum alone,
      // so it does not matter whether a directory or its files come first.
      walk->dir_sizes.emplace(path, 0);
    } else if (type == base::file::kFindTypeFile) {
      walk->total += size;
      walk->dir_sizes[ParentDir(path)] += size;
      // Clears the low 20 bits, so sizes are compared in whole MiB: a file of 5.1 MiB passes a
      // threshold of 5.9 MiB, as both count as 5.
      constexpr uint64_t kWholeMib = ~((uint64_t{1} << 20) - 1);
      if ((size & kWholeMib) >= (top_file_threshold_ & kWholeMib))
        RecordTopFileIfNeeded(path, size, walk->root);
      if (size >= kLargeFileBytes)
        walk->large_files[path] = size;
    }
  }
  if (!finished)
    return;
  std::string large;
  for (const auto& [path, bytes] : walk->large_files) {
    large += "file is over 10MB = " + RelativeToRoot(path, walk->root) +
             "; file_dir_size= " + std::to_string(bytes >> 20) + " MB" + "\r\n";
  }
  if (!large.empty()) {
    KLOG(6) << large;
  }
  KLOG(6) << "dir_path = " << walk->root
          << "; all_size=" << (walk->total >> 20);
  // Must run before DoReportLogic, which expects directory sizes that include their
  // subdirectories.
  AggregateDirSizes(walk->dir_sizes, walk->root);
  DoReportLogic(walk->dir_sizes, walk->total, walk->disk_space, walk->root);
}

// Keeps the largest files in a heap of at most top_file_limit_ entries, with the smallest in
// front.
void DiskMonitor::RecordTopFileIfNeeded(const std::string& path,
                                        uint64_t size,
                                        const std::string& root) {
  constexpr uint64_t kWholeMib = ~((uint64_t{1} << 20) - 1);
  if ((size & kWholeMib) < (top_file_threshold_ & kWholeMib))
    return;
  const uint64_t count = top_files_.size();
  if (count > top_file_limit_) {
    KLOG(1) << "invalid top file count = " << count;
    return;
  }
  if (count == top_file_limit_) {
    // When the heap is full, a file must be larger than the smallest one kept; an equal one is
    // turned away.
    if (top_files_.front().size >= size)
      return;
    // pop_heap moves the smallest entry to the back, where pop_back can remove it without breaking
    // the heap.
    std::pop_heap(top_files_.begin(), top_files_.end(), BySizeGreater);
    top_files_.pop_back();
  }
  top_files_.push_back({RelativeToRoot(path, root), size,
                        RelativeToRoot(ParentDir(path), root)});
  std::push_heap(top_files_.begin(), top_files_.end(), BySizeGreater);
}

// Adds each directory's own bytes to itself and to the directories above it. With root "/h/k", the
// bytes of "/h/k/a/b" go to "/h/k/a/b", "/h/k/a", "/h/k" and last "/h", where the climb stops.
void DiskMonitor::AggregateDirSizes(DirSizes& sizes, const std::string& root) {
  const std::string bound = ParentDir(root);
  // A separate map is needed: raising the sums in the map being read would pass bytes already
  // added to a parent upwards a second time.
  DirSizes aggregated;
  for (const auto& [dir, bytes] : sizes) {
    std::string s = dir;
    while (true) {
      aggregated[s] += bytes;
      const size_t slash = s.rfind('/');
      if (slash == std::string::npos)
        break;
      if (s.compare(0, bound.size(), bound) != 0 || s.size() <= bound.size())
        break;
      s = s.substr(0, slash);
    }
  }
  sizes = std::move(aggregated);
}

std::string DiskMonitor::GetReportPath(const std::string& dir,
                                       const std::string& root,
                                       const std::string& global_dir,
                                       const std::string& database_dir) {
  auto starts = [&](const std::string& prefix) {
    return dir.compare(0, prefix.size(), prefix) == 0;
  };
  std::string name;
  // The narrower prefixes are tested first, since a directory below the global one also starts
  // with the root. The database prefix ends in a slash, so the database directory itself, which
  // comes without one, falls through to the later tests.
  if (starts(database_dir)) {
    name = "f_g_db_" + dir.substr(database_dir.size());
  } else if (dir == global_dir) {
    name = "f_global";
  } else if (starts(global_dir)) {
    name = "f_g_" + dir.substr(std::min(dir.size(), global_dir.size() + 1));
  } else if (starts(root)) {
    // For the root itself, size plus one lies past the end and substr would throw; min makes it
    // the empty rest. "root_" then loses its underscore below.
    name = "root_" + dir.substr(std::min(dir.size(), root.size() + 1));
  } else {
    KLOG(3) << "invalid path : " << dir;
  }
  if (!name.empty() && name.back() == '_')
    name.pop_back();
  return name;
}

std::vector<std::pair<std::string, uint64_t>> DiskMonitor::BuildReportItems(
    const DirSizes& sizes,
    const std::string& root,
    const std::string& global_dir,
    const std::string& database_dir) {
  std::map<std::string, uint64_t> by_name;
  for (const auto& [dir, bytes] : sizes) {
    std::string name = GetReportPath(dir, root, global_dir, database_dir);
    for (char& c : name) {
      // tolower is undefined for negative values, which a plain char can have in names outside
      // ASCII.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c == '/' || c == '\\' || c == '.')
        c = '_';
    }
    // Different directories can end up with one name, as "a.b" and "a_b" do; their bytes are then
    // added together.
    by_name["disk_" + name] += bytes;
  }
  std::vector<std::pair<std::string, uint64_t>> items(by_name.begin(),
                                                      by_name.end());
  // Largest first, so that big directories get into the length-limited MV520 list before small
  // ones. Equal sizes keep the map's alphabetical order.
  std::stable_sort(
      items.begin(), items.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  return items;
}

void DiskMonitor::AppendOtherName(std::string& list, const std::string& name) {
  // The separator is not in the sum, but the strict comparison leaves room for it: 500 characters
  // and a name of 11 make exactly 512. A name that does not fit is left out, while a shorter one
  // after it may still be added.
  if (name.size() + list.size() < kOtherNamesLimit)
    list += ";" + name;
}

// Sizes are sent in whole MiB, rounded down. Directories with an entry in the name table get a
// field of their own; of the others only the name is sent, in MV520.
void DiskMonitor::DoReportLogic(DirSizes& sizes,
                                uint64_t total,
                                util::deviceinfo::DiskSpaceInfo disk_space,
                                const std::string& root) {
  const DataPaths paths = CurrentPaths();
  const auto items =
      BuildReportItems(sizes, root, paths.global_dir, paths.database_dir);
  utils::ReportParams params;
  params["MV501"] = std::to_string(total >> 20);
  params["MV502"] = std::to_string(disk_space.total_bytes >> 20);
  params["MV503"] = std::to_string(disk_space.free_bytes >> 20);
  for (const auto& [name, bytes] : items) {
    if (const std::string* key = KeyOfReportName(name))
      params[*key] = std::to_string(bytes >> 20);
    else
      AppendOtherName(params["MV520"], name);
  }
  params["MV521"] = std::to_string(GetAppUseDays());
  for (const auto& [key, value] : params) {
    KLOG(6) << key << "; value=" << value;
  }
  utils::ReportQualityEvent("e#disk_memory_count", std::move(params));
  ReportTopFileData();

  std::weak_ptr<DiskMonitor> weak = weak_from_this();
  if (auto main = base::threading::LooperThread::MainLooper()) {
    main->PostTask(FROM_HERE, [weak] {
      if (!weak.lock())
        return;
      // Stored after the reports, with the time at which this task runs; IsNeedCount measures the
      // next day from it. Nothing is stored if the monitor has gone by then.
      if (std::shared_ptr<base::zkv::ZKV> zkv = utils::GetSharedZkv())
        zkv->SetUInt64(kLastCountKey,
                       static_cast<uint64_t>(util::time::GetTimestamp()));
    });
  }
}

void DiskMonitor::ReportTopFileData() {
  if (top_files_.empty()) {
    KLOG(5) << "no large files";
    return;
  }
  // Sends one event per file, smallest first, and leaves the heap empty for the next walk.
  while (!top_files_.empty()) {
    const TopFileInfo& top = top_files_.front();
    KLOG(6) << "top file: " << top.path << ", size: " << (top.size >> 20)
            << " MB."
            << ", dir = " << top.dir;
    utils::ReportQualityEvent("e#disk_top_file_size",
                              {{"MV501", top.path},
                               {"MV502", std::to_string(top.size >> 20)},
                               {"MV503", top.dir}});
    // The reference top points at the front entry, so it must not be used after this line.
    std::pop_heap(top_files_.begin(), top_files_.end(), BySizeGreater);
    top_files_.pop_back();
  }
}

uint64_t DiskMonitor::GetAppUseDays() {
  std::shared_ptr<base::zkv::ZKV> zkv = utils::GetSharedZkv();
  if (!zkv)
    return 0;
  // Computed values are at least 1, so 0 can stand for nothing stored. A stored value is returned
  // as it is.
  if (uint64_t days = zkv->GetUInt64(kUseDaysKey, 0))
    return days;
  const std::string dir = GetGlobalDirPath();
  struct statx info {};
  if (dir.empty() ||
      statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) {
    KLOG(3) << "file is not exist";
    return 0;
  }
  // Not every file system records a creation time; stx_mask tells whether it was filled in, and
  // otherwise the modification time is used.
  const int64_t creation = (info.stx_mask & STATX_BTIME)
                               ? info.stx_btime.tv_sec
                               : info.stx_mtime.tv_sec;
  KLOG(6) << "first_use_create_file = " << dir << ";create_time = " << creation;
  const uint64_t d =
      static_cast<uint64_t>(util::time::GetTimestamp() - creation);
  // The first day counts as 1, later ones are rounded down: 3600 seconds give 1, 200000 give 2.
  const uint64_t days = d <= kDaySeconds ? 1 : d / kDaySeconds;
  zkv->SetUInt64(kUseDaysKey, days);
  KLOG(6) << "use_days = " << days;
  return days;
}

}  // namespace kevda
