// The audio/video library's own log file, kept beside the application's logs
// and cut by the hour: "vomrex_" + the hour's log file name + ".dwelp" in the
// application's log directory, the hour being the one of UTC+8 whatever the
// local time zone (the application's own log files are cut the same way).
//
// The media service makes one manager at the first successful sign-in and
// calls Start at every one. Start runs on kevda's main looper; the library's
// path is set on the file looper, so that the main looper never waits for the
// library to open a file. One timer, made by the first Start, switches the
// file at each full hour for as long as the manager lives; there is no stop.
// The manager must be held by a shared_ptr: its tasks hold it weakly, and a
// task that finds it gone does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace kevda {

class MediaEngineLogManager
    : public std::enable_shared_from_this<MediaEngineLogManager> {
 public:
  // Seconds since 1970-01-01 UTC.
  using WallClock = std::function<int64_t()>;

  // `wall_clock` stands for the system's wall clock (null: the base
  // library's), for tests that choose the hour. Called on the file looper.
  explicit MediaEngineLogManager(WallClock wall_clock = nullptr);
  ~MediaEngineLogManager();
  MediaEngineLogManager(const MediaEngineLogManager&) = delete;
  MediaEngineLogManager& operator=(const MediaEngineLogManager&) = delete;

  // Main looper. Makes the timer at the first call, then points the library
  // at the current hour's file at once (on the file looper) and arms the
  // timer for the next full hour; a later call does the same with the timer
  // it has.
  void Start();

  // File looper. Points the library at the current hour's file and returns
  // the milliseconds to the next full hour of UTC+8 (a full hour when called
  // exactly on one, never 0).
  int32_t UpdateLogPath();

 private:
  // The timer's task: posts the update to the file looper, holding the
  // manager weakly.
  static void PostUpdate(const std::weak_ptr<MediaEngineLogManager>& weak);

  const base::threading::LooperChecker checker_{"MediaEngineLogManager"};
  const base::threading::LooperChecker file_checker_{
      "MediaEngineLogManager", base::threading::kFileLooperId};
  const WallClock wall_clock_;
  // Made by the first Start on the main looper before any update is posted,
  // then only read (started by the file looper); the timer locks itself.
  std::shared_ptr<base::threading::Timer> timer_;
  // Written on the main looper, read on the file looper.
  std::atomic<bool> started_{false};
};

}  // namespace kevda
