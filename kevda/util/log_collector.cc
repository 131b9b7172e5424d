/*
 * Turns a time span into the paths of log files that exist on disk. Registrations pile up in one
 * process-wide list behind a mutex. CollectLogFile, on the main looper, asks the runtime hook for
 * the log directory, copies the list and posts Collect, which probes the disk without touching
 * shared state. The reply hands the paths to the callback, and the scope holds the task's id so
 * that its owner can drop that reply.
 */
#include "kevda/util/log_collector.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/async/async.h"
#include "base/async/async_task_scope.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/util/log_collector_registrations.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda::utils::log_collection {

namespace internal {

// Function-local, like the registrations below, so each is built on first use and a registration
// made during static initialization still finds it ready.
std::mutex& RegistrationsMutex() {
  static std::mutex mutex;
  return mutex;
}

Registrations& TheRegistrations() {
  static Registrations registrations;
  return registrations;
}

}  // namespace internal

namespace {

constexpr uint64_t kMaxSpanSeconds = 12 * 3600;
constexpr uint64_t kHourSeconds = 3600;

using internal::FileRule;
using internal::FixedFile;
using internal::Registrations;
using internal::RegistrationsMutex;
using internal::TheRegistrations;

std::string TimeText(const util::time::TimeStruct& time, int32_t kind) {
  if (kind == kDateOnly) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04d%02d%02d", time.year, time.month,
                  time.day);
    return text;
  }
  return base::log::FormatLogFileName(time);
}

// Rounds down to the hour: 09:30:20 is 1820 seconds into its hour, giving 09:00:00. The comparison
// keeps the unsigned subtraction from wrapping.
uint64_t StartOfBeijingHour(uint64_t t) {
  const util::time::TimeStruct time =
      util::time::MakeBeijingTime(static_cast<int64_t>(t));
  const uint64_t into_hour =
      static_cast<uint64_t>(time.minute) * 60 + time.second;
  return t >= into_hour ? t - into_hour : 0;
}

// With no known directory a path would be relative to the working directory,
// which holds no logs of ours: such entries are skipped.
std::optional<std::string> PathIn(const std::string& dir,
                                  const std::string& log_dir,
                                  const std::string& name) {
  const std::string& base = dir.empty() ? log_dir : dir;
  if (base.empty())
    return std::nullopt;
  return util::file::MakeFilePath(base, name);
}

std::vector<std::string> Collect(const Registrations& registrations,
                                 const std::string& log_dir,
                                 uint64_t begin,
                                 uint64_t end) {
  std::vector<std::string> paths;
  if (end < begin) {
    KLOG(1) << "invalid time: begin = " << begin << ", end = " << end;
    return paths;
  }
  if (end - begin > kMaxSpanSeconds) {
    KLOG(1) << "log duration exceeds 12 hours: begin = " << begin
            << ", end = " << end;
    // Only the begin moves, so the newest logs survive. Rounding to hours comes later, so a cut
    // span can touch 13 hourly files: an end of 11:10 gives a begin of 23:10, and hours 23 to 11
    // are tried.
    begin = end - kMaxSpanSeconds;
  }

  for (const FixedFile& file : registrations.files) {
    std::optional<std::string> path = PathIn(file.dir, log_dir, file.name);
    if (path && util::file::IsFileExist(*path))
      paths.push_back(std::move(*path));
  }

  // Needed because a date-only rule yields the same path for every hour of a day, and two rules
  // may name one file. Fixed files are not entered here, so a path that is also registered as
  // fixed is listed twice.
  std::unordered_set<std::string> hourly_seen;
  const uint64_t last = StartOfBeijingHour(end);
  for (uint64_t hour = StartOfBeijingHour(begin); hour <= last;) {
    const util::time::TimeStruct time =
        util::time::MakeBeijingTime(static_cast<int64_t>(hour));
    for (const FileRule& rule : registrations.rules) {
      std::optional<std::string> path =
          PathIn(rule.dir, log_dir,
                 rule.prefix + "_" + TimeText(time, rule.kind) + rule.suffix);
      if (!path || !util::file::IsFileExist(*path))
        continue;
      if (hourly_seen.insert(*path).second)
        paths.push_back(std::move(*path));
    }
    // With an end near the top of the range the addition would wrap to a small hour, still below
    // `last`, and the loop would start over.
    if (hour > std::numeric_limits<uint64_t>::max() - kHourSeconds)
      break;
    hour += kHourSeconds;
  }
  return paths;
}

}  // namespace

void AddCollectFile(const std::string& name, const std::string& dir) {
  std::lock_guard lock(RegistrationsMutex());
  TheRegistrations().files.push_back({name, dir});
}

void AddCollectFileRule(const std::string& prefix,
                        const std::string& suffix,
                        const std::string& dir,
                        int32_t kind) {
  std::lock_guard lock(RegistrationsMutex());
  TheRegistrations().rules.push_back({prefix, suffix, dir, kind});
}

void CollectLogFile(
    base::AsyncTaskScope& scope,
    uint64_t begin,
    uint64_t end,
    const std::function<void(std::vector<std::string>&)>& callback) {
  if (!base::IsInMainThread()) {
    KLOG(1) << "should collect in main thread";
    return;
  }

  std::string log_dir;
  const auto query_log_dir = GetRuntimeHooks().common_log_dir_path;
  // An unset hook and one without an answer are treated alike: the log directory stays empty, and
  // only entries with their own directory can be found.
  std::optional<std::string> reported =
      query_log_dir ? query_log_dir() : std::nullopt;
  if (reported) {
    log_dir = std::move(*reported);
  } else {
    KLOG(1) << "common biz service is null, need check!!!";
  }

  // The task works on a copy of the registrations, so a registration made
  // while it runs cannot race with it.
  Registrations snapshot;
  {
    std::lock_guard lock(RegistrationsMutex());
    snapshot = TheRegistrations();
  }

  // The callback is captured by copy, since the caller's reference may be gone when the reply
  // runs.
  const uint64_t id = base::async::Async::PostTask(
      [snapshot = std::move(snapshot), log_dir = std::move(log_dir), begin,
       end] { return Collect(snapshot, log_dir, begin, end); },
      [callback](std::vector<std::string> paths) {
        if (callback)
          callback(paths);
      },
      FROM_HERE);
  if (id == 0) {
    KLOG(3) << "cannot post log collection";
    return;
  }
  // Adding the id after posting is early enough: the reply needs this same looper, which is busy
  // until this function returns.
  scope.Add(id);
}

}  // namespace kevda::utils::log_collection
