// Protection against a crash loop at start: every start adds one to a count
// kept in a file under the application root, and a task puts it back to 0
// once the process has lived a few seconds. A start that finds the count at
// the threshold assumes its local data kills it, moves the user and database
// folders aside as time-stamped backups and deletes the cache-like folders;
// a later task keeps only the newest backup of each.
//
// Nothing here stops the start: every failure ends the guard quietly.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavelin::util {
class TaskRuntime;
}

namespace tavelin::crash_guard {

// The clock, the delays and the runtime of one guard; production uses the
// defaults, tests shrink the delays and fix the clock.
struct GuardOptions {
  // The application root ("Global" and "Users" below it).
  std::string home;
  // Unix time in milliseconds.
  std::function<uint64_t()> now_ms;
  // The local time of a Unix time in seconds.
  std::function<std::tm(std::time_t)> local_time;
  // Before the count goes back to 0.
  std::chrono::milliseconds reset_delay{8000};
  // Before the backup clean-up starts (the reset delay's number, taken as
  // milliseconds).
  std::chrono::milliseconds cleanup_delay{8};
  // Before each folder's backups are looked at.
  std::chrono::milliseconds check_delay{60000};
  // Before each stale backup is deleted.
  std::chrono::milliseconds remove_delay{5000};
  // Null: the shell's runtime.
  util::TaskRuntime* runtime = nullptr;
};

inline constexpr uint64_t kCountWindowMs = 300000;
inline constexpr int32_t kRepairThreshold = 5;

// One start's guard: its state lives as long as the object.
class CrashGuard {
 public:
  explicit CrashGuard(GuardOptions options);
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;

  // The whole guard step; false when it ended early (the state then says
  // not repaired).
  bool Run();
  bool repaired() const;

  const std::string& count_file() const { return count_file_; }
  const std::string& count_log() const { return count_log_; }

 private:
  bool AppendLog(const std::string& text);
  bool ReadCount(int32_t* count);
  bool WriteCount(int32_t count);
  bool Repair();
  void StartTasks();

  GuardOptions options_;
  std::string count_file_;
  std::string count_log_;
  std::vector<std::pair<std::string, std::string>> rename_list_;
  std::vector<std::pair<std::string, std::string>> remove_list_;
  mutable std::mutex mutex_;
  bool repaired_ = false;
};

// The guard of this process, once, under the application root; the start
// goes on whatever happens.
void run_crash_guard();
// Whether this process's guard repaired; false when it never ran or ended
// before it made its state.
bool is_crash_repaired();

// --- Parts of the guard, for its tests.

// The count a file's text stands for at `now_ms`: 0 for anything that is
// not "<int32>#<uint64>" with a stamp at most the window old and earlier
// than now. `malformed` (optional) says whether the text was not of that
// form at all.
int32_t parse_crash_count(const std::string& text,
                          uint64_t now_ms,
                          bool* malformed);
// "YYYY-MM-DD hh:mm:ss.mmm".
std::string format_log_time(const std::tm& local, uint32_t millis);
// "YYYYMMDDhhmmss".
std::string format_backup_stamp(const std::tm& local);
// The entries of `dir` whose names are a prefix followed by exactly 14
// digits, by the first such prefix.
std::map<std::string, std::vector<std::string>> scan_backup_dirs(
    const std::string& dir,
    const std::vector<std::string>& prefixes);
// Every path but the greatest (compared component by component).
std::vector<std::string> select_stale_backups(
    const std::vector<std::string>& paths);

}  // namespace tavelin::crash_guard
