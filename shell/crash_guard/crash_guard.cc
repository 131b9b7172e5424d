/*
 * Counts starts in a small file and repairs the local data when too many of them follow each other
 * without the count being reset. Run does the work in order under the mutex: it reads the count,
 * repairs at the threshold, writes the raised count and only then posts the delayed tasks. One
 * task sets the count back to 0, the other starts a Cleanup chain that thins out the backups
 * Repair made by renaming. The steps of Run are logged to a file, and a log write that fails ends
 * the guard early. run_crash_guard does this once per process and keeps the guard for
 * is_crash_repaired.
 */
#include "crash_guard/crash_guard.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "base/location.h"
#include "bridge/kevda_functions.h"
#include "log/shell_log.h"
#include "path/path.h"
#include "util/task_runtime.h"

namespace tavelin::crash_guard {
namespace {

namespace fs = std::filesystem;
constexpr char kLogFile[] = "crash_guard";

void ShellLog(uint16_t level, const std::string& text) {
  log::shell_log(level, kLogFile, text);
}

// Wall clock time, because the stamp written to the count file is compared by later processes,
// where a steady clock need not share the same origin.
uint64_t SystemNowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Falls back to UTC when the local conversion fails, so that a time stamp can still be formed.
std::tm SystemLocalTime(std::time_t seconds) {
  std::tm out{};
  if (!localtime_r(&seconds, &out))
    gmtime_r(&seconds, &out);
  return out;
}

// A whole decimal text, with an optional sign where allowed.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text, bool allow_minus) {
  // std::from_chars takes no leading plus, so the sign is handled here: "+5" gives 5, while "+"
  // and "+-5" give nothing. A minus that is not allowed is left in place for the check further
  // down to reject.
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    const bool negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty() || text[0] == '+' || text[0] == '-')
      return std::nullopt;
    if (negative) {
      // Parse with the sign so that the minimum value fits.
      std::string with_sign = "-" + std::string(text);
      T value{};
      auto [end, ec] = std::from_chars(
          with_sign.data(), with_sign.data() + with_sign.size(), value);
      if (ec != std::errc() || end != with_sign.data() + with_sign.size())
        return std::nullopt;
      return value;
    }
  }
  if (text.empty() || text[0] == '-' || text[0] == '+')
    return std::nullopt;
  T value{};
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left after the digits fails the whole parse, so "12x" is not read as 12. A value too
  // large for T fails through ec.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::string WriteCountText(int32_t count, uint64_t now_ms) {
  return std::to_string(count) + "#" + std::to_string(now_ms);
}

// Truncates the file in place and writes the new text. The flush comes before the state is tested
// so that a write error held back by buffering shows in the result.
bool ReplaceFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The backup clean-up: for each (dir, prefixes) in turn, wait, look, then
// delete the stale backups one by one with a pause before each. Runs as a
// chain of delayed tasks so that no worker sleeps.
struct Cleanup : std::enable_shared_from_this<Cleanup> {
  // At most one task of the chain is pending at a time, and each one holds a shared pointer to
  // this object. That keeps the state alive between steps, and it is why the object must be
  // created through a shared_ptr.
  util::TaskRuntime* runtime = nullptr;
  std::chrono::milliseconds check_delay{};
  std::chrono::milliseconds remove_delay{};
  std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
  size_t next_job = 0;
  std::vector<std::string> removals;
  size_t next_removal = 0;

  void NextJob() {
    if (next_job >= jobs.size())
      return;
    // With the default delays and one stale backup in each of two jobs, the first check comes
    // 60,008 ms after StartTasks, its removal at 65,008 ms and the second check at 125,008 ms.
    runtime->PostDelayed(
        FROM_HERE, [self = shared_from_this()] { self->Check(); }, check_delay);
  }

  void Check() {
    const auto& [dir, prefixes] = jobs[next_job++];
    ShellLog(log::kInfo, "CrashGuard: check_backup_file dir path: " + dir);
    const auto groups = scan_backup_dirs(dir, prefixes);
    removals.clear();
    next_removal = 0;
    for (const std::string& prefix : prefixes) {
      auto it = groups.find(prefix);
      if (it == groups.end())
        continue;
      // A single backup is kept as it is, since it is the newest. A prefix with no backup has no
      // group and was skipped above without a log line.
      if (it->second.size() >= 2) {
        for (std::string& stale : select_stale_backups(it->second))
          removals.push_back(std::move(stale));
      } else {
        ShellLog(log::kInfo, "CrashGuard: remove prefix: " + prefix + ", <= 1");
      }
    }
    ShellLog(log::kInfo, "CrashGuard: start remove folder");
    NextRemoval();
  }

  void NextRemoval() {
    // The end of one list of removals leads to the next job, so folders are handled strictly one
    // after the other.
    if (next_removal >= removals.size()) {
      ShellLog(log::kInfo, "CrashGuard: remove folder finish");
      NextJob();
      return;
    }
    ShellLog(log::kInfo,
             "CrashGuard: remove folder: " + removals[next_removal]);
    runtime->PostDelayed(
        FROM_HERE, [self = shared_from_this()] { self->Remove(); },
        remove_delay);
  }

  void Remove() {
    const std::string& path = removals[next_removal++];
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory is removed as a link and its
    // target's contents stay.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      fs::remove_all(path, ec);
      if (ec) {
        ShellLog(log::kError, "CrashGuard: Failed to remove directory " + path +
                                  ": " + ec.message());
      }
    } else if (!fs::remove(path, ec) || ec) {
      ShellLog(log::kError, "CrashGuard: Failed to remove file " + path + ": " +
                                (ec ? ec.message() : "not found"));
    }
    // Goes on after a failed removal too; the index has already moved, so the same path is not
    // tried again in this chain.
    NextRemoval();
  }
};

}  // namespace

// With a window of 300000 ms, "3#1000" gives 3 at time 301000 and 0 at 301001. At time 1000 it
// also gives 0, because the stamp must be earlier than now.
int32_t parse_crash_count(const std::string& text,
                          uint64_t now_ms,
                          bool* malformed) {
  bool bad = false;
  int32_t result = 0;
  const size_t hash = text.find('#');
  if (!bridge::is_utf8(text) || hash == std::string::npos) {
    bad = true;
  } else {
    const std::string_view whole(text);
    const std::string_view count_text = whole.substr(0, hash);
    std::string_view stamp_text = whole.substr(hash + 1);
    // Anything from a second '#' on is ignored, so "3#1000#x" reads like "3#1000".
    stamp_text = stamp_text.substr(0, stamp_text.find('#'));
    const auto count = ParseDecimal<int32_t>(count_text, true);
    // An unreadable stamp becomes 0, which a present-day clock puts far outside the window, so the
    // count then reads 0 without being marked malformed.
    const uint64_t stamp =
        ParseDecimal<uint64_t>(stamp_text, false).value_or(0);
    if (!count)
      bad = true;
    else if (stamp < now_ms && now_ms - stamp <= kCountWindowMs)
      result = *count;
  }
  if (malformed)
    *malformed = bad;
  return result;
}

std::string format_log_time(const std::tm& local, uint32_t millis) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03u",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, millis % 1000);
  return buffer;
}

// Fixed width with the largest unit first, so comparing two stamps as text also orders them by
// time. scan_backup_dirs relies on the 14 digits, so the two must change together.
std::string format_backup_stamp(const std::tm& local) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d%02d%02d%02d%02d%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

std::map<std::string, std::vector<std::string>> scan_backup_dirs(
    const std::string& dir,
    const std::vector<std::string>& prefixes) {
  std::map<std::string, std::vector<std::string>> groups;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened gives no groups, which the clean-up treats as nothing to
  // remove.
  if (ec)
    return groups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    const std::string name = it->path().filename().string();
    if (!bridge::is_utf8(name))
      continue;
    for (const std::string& prefix : prefixes) {
      // "Users" has 5 characters, so only names of exactly 19 can match. The live folder, which
      // carries no stamp, is therefore not taken for a backup.
      if (name.size() != prefix.size() + 14 || name.rfind(prefix, 0) != 0)
        continue;
      bool digits = true;
      for (size_t i = prefix.size(); i < name.size(); ++i)
        digits = digits && name[i] >= '0' && name[i] <= '9';
      if (!digits)
        continue;
      const std::string path = it->path().string();
      ShellLog(log::kInfo,
               "CrashGuard: hit prefix:" + prefix + ", dir_name: " + name);
      ShellLog(log::kInfo,
               "CrashGuard: matched prefix: " + prefix + ", path: " + path);
      groups[prefix].push_back(path);
      // An entry joins one group at most: the first prefix in the caller's order that fits it.
      break;
    }
  }
  return groups;
}

std::vector<std::string> select_stale_backups(
    const std::vector<std::string>& paths) {
  if (paths.empty())
    return {};
  // Paths in one group differ only in their stamp, so the greatest path is the latest backup.
  // Paths equal to it are kept as well.
  size_t newest = 0;
  for (size_t i = 1; i < paths.size(); ++i) {
    if (fs::path(paths[i]).compare(fs::path(paths[newest])) >= 0)
      newest = i;
  }
  std::vector<std::string> stale;
  for (const std::string& path : paths) {
    if (fs::path(path).compare(fs::path(paths[newest])) != 0)
      stale.push_back(path);
  }
  return stale;
}

CrashGuard::CrashGuard(GuardOptions options) : options_(std::move(options)) {
  if (!options_.now_ms)
    options_.now_ms = SystemNowMs;
  if (!options_.local_time)
    options_.local_time = SystemLocalTime;
  const fs::path logs = fs::path(options_.home) / "Global" / "Logs";
  count_file_ = (logs / "crash_count_down").string();
  count_log_ = (logs / "crash_count_log").string();
  // A home path that is not UTF-8 is stored as an empty base, which Repair and StartTasks both
  // read as options_.home itself.
  const std::string home_text =
      bridge::is_utf8(options_.home) ? options_.home : std::string();
  // The stores live in "Global" (the user folders beside it): that is
  // where a crash loop's data is, and where it is moved aside.
  const std::string global = (fs::path(options_.home) / "Global").string();
  rename_list_ = {{"Database", global}, {"Users", home_text}};
  for (const char* name : {"Caches", "Assets", "Packages", "Preferences",
                           "DynamicConfig", "DynamicResource"}) {
    remove_list_.emplace_back(name, global);
  }
}

bool CrashGuard::repaired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return repaired_;
}

bool CrashGuard::AppendLog(const std::string& text) {
  const uint64_t now = options_.now_ms();
  // The clock value is split into whole seconds and a rest: 61234 gives second 61 and 234 ms.
  const std::tm local =
      options_.local_time(static_cast<std::time_t>(now / 1000));
  std::ofstream out(count_log_, std::ios::binary | std::ios::app);
  if (!out)
    return false;
  out << format_log_time(local, static_cast<uint32_t>(now % 1000)) << " ["
      << getpid() << "] " << text << '\n';
  out.flush();
  return static_cast<bool>(out);
}

bool CrashGuard::ReadCount(int32_t* count) {
  std::error_code ec;
  const fs::file_status status = fs::status(count_file_, ec);
  // A missing file is the normal first start and counts as 0. Any other error in reading its
  // status ends the guard instead.
  if (!fs::exists(status)) {
    *count = 0;
    return !ec || ec == std::errc::no_such_file_or_directory;
  }
  std::ifstream in(count_file_, std::ios::binary);
  std::string text;
  if (!in || fs::is_directory(status))
    return false;
  text.assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  if (in.bad())
    return false;
  bool malformed = false;
  *count = parse_crash_count(text, options_.now_ms(), &malformed);
  if (malformed) {
    // A torn or foreign file must not keep the guard from counting: it
    // counts as 0 and the write that follows replaces it.
    return AppendLog("unreadable crash count, counted as 0");
  }
  return true;
}

bool CrashGuard::WriteCount(int32_t count) {
  return ReplaceFile(count_file_, WriteCountText(count, options_.now_ms()));
}

bool CrashGuard::Repair() {
  if (!AppendLog("RepairCrash start"))
    return false;
  // Taken once, so the folders moved aside by one repair share the same stamp.
  const std::string stamp = format_backup_stamp(
      options_.local_time(static_cast<std::time_t>(options_.now_ms() / 1000)));
  for (const auto& [name, base] : rename_list_) {
    if (!AppendLog("rename:" + name))
      return false;
    const fs::path dir =
        base.empty() ? fs::path(options_.home) : fs::path(base);
    const fs::path source = dir / name;
    const fs::path target = dir / (name + stamp);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(source, ec))) {
      fs::rename(source, target, ec);
      // A failed rename is only logged and the repair goes on, unlike a failed removal below,
      // which ends it.
      if (ec && !AppendLog("Failed to rename " + source.string() + " to " +
                           target.string() + ": " + ec.message())) {
        return false;
      }
    }
    if (!AppendLog("rename to:" + target.string()))
      return false;
  }
  for (const auto& [name, base] : remove_list_) {
    if (!AppendLog("remove:" + name))
      return false;
    const fs::path dir =
        base.empty() ? fs::path(options_.home) : fs::path(base);
    const fs::path path = dir / name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
      continue;
    if (fs::is_directory(status)) {
      fs::remove_all(path, ec);
      if (ec || !AppendLog("remove folder:" + path.string()))
        return false;
    } else {
      if (!fs::remove(path, ec) || ec ||
          !AppendLog("remove file:" + path.string())) {
        return false;
      }
    }
  }
  // Reached only when the removals succeeded. If the repair ends earlier the old count stays in
  // the file, so another start within the window tries again.
  if (!WriteCount(0))
    return false;
  // Set directly because Run already holds mutex_; calling repaired() from here would lock it a
  // second time. It comes before the last log line, so the guard can be repaired even when Run
  // returns false.
  repaired_ = true;
  return AppendLog("RepairCrash end");
}

void CrashGuard::StartTasks() {
  util::TaskRuntime* runtime =
      options_.runtime ? options_.runtime : util::shell_runtime();
  if (!runtime)
    return;
  // The task gets copies of the path and the clock, so it does not depend on the guard object
  // still existing when it runs.
  const std::string count_file = count_file_;
  const std::function<uint64_t()> now_ms = options_.now_ms;
  runtime->PostDelayed(
      FROM_HERE,
      [count_file, now_ms] {
        ShellLog(log::kInfo, "CrashGuard: crash count down file timeout");
        if (!ReplaceFile(count_file, WriteCountText(0, now_ms()))) {
          ShellLog(
              log::kError,
              "CrashGuard: Failed to reset crash count: " +
                  std::error_code(errno, std::generic_category()).message());
        }
      },
      options_.reset_delay);

  auto cleanup = std::make_shared<Cleanup>();
  cleanup->runtime = runtime;
  cleanup->check_delay = options_.check_delay;
  cleanup->remove_delay = options_.remove_delay;
  // Folders with an empty base share one job on the home directory; the others get a job each.
  std::vector<std::string> in_home;
  for (const auto& [name, base] : rename_list_) {
    if (base.empty())
      in_home.push_back(name);
    else
      cleanup->jobs.push_back({base, {name}});
  }
  if (!in_home.empty())
    cleanup->jobs.push_back({options_.home, in_home});
  runtime->PostDelayed(
      FROM_HERE, [cleanup] { cleanup->NextJob(); }, options_.cleanup_delay);
}

bool CrashGuard::Run() {
  ShellLog(log::kInfo, "CrashGuard: home dir: " + options_.home);
  std::error_code ec;
  fs::create_directories(fs::path(options_.home) / "Global" / "Logs", ec);
  if (ec)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!AppendLog("start check crash count"))
    return false;
  // Starts whose count is not reset and that follow within the window write 1, 2, 3, 4 and 5. The
  // next one reads 5, repairs, reads 0 and writes 1.
  int32_t count = 0;
  if (!ReadCount(&count))
    return false;
  // After a repair the count is read again (it then reads 0).
  if (count >= kRepairThreshold && (!Repair() || !ReadCount(&count)))
    return false;
  const int32_t next = count + 1;
  if (!AppendLog("current crash count:" + std::to_string(next)) ||
      !WriteCount(next)) {
    return false;
  }
  StartTasks();
  return true;
}

namespace {
// The process's guard, made once by run_crash_guard.
struct GuardSlot {
  std::once_flag once;
  std::unique_ptr<CrashGuard> guard;
};
GuardSlot& Slot() {
  static GuardSlot slot;
  return slot;
}
}  // namespace

void run_crash_guard() {
  GuardSlot& slot = Slot();
  // The early return below also uses up the once flag, so a failure to find the home directory is
  // not tried again in this process.
  std::call_once(slot.once, [&slot] {
    ShellResult<std::string> home =
        path::resolve_app_dir(path::AppDirKind::kAppRoot);
    if (!home.ok())
      return;
    GuardOptions options;
    options.home = home.value();
    auto guard = std::make_unique<CrashGuard>(std::move(options));
    const bool ran = guard->Run();
    // A guard that ended before it made its state says "not repaired".
    if (ran || guard->repaired())
      slot.guard = std::move(guard);
  });
}

bool is_crash_repaired() {
  GuardSlot& slot = Slot();
  // An empty slot means no guard was kept, and the answer is then false.
  return slot.guard && slot.guard->repaired();
}

}  // namespace tavelin::crash_guard
