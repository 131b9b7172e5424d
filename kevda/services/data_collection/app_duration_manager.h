// Times the working periods of the data-collection service: a timer whose
// first run opens the period and whose later runs each report one full
// chunk, and one final report of the rest when the period ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/timer.h"

namespace kevda {

inline constexpr uint64_t kAppDurationPeriodMs = 300000;
inline constexpr uint64_t kAppDurationFirstRunMs = 1000;
inline constexpr uint64_t kAppDurationMinReportMs = 1000;

class AppDurationManager {
 public:
  AppDurationManager();
  ~AppDurationManager();
  AppDurationManager(const AppDurationManager&) = delete;
  AppDurationManager& operator=(const AppDurationManager&) = delete;

  void Start();
  void Stop();
  void SetUid(const std::string& uid);
  bool IsStarted() const { return is_started_; }

 private:
  friend class AppDurationManagerTestPeer;
  static uint64_t TickClockMs();
  uint64_t NowMs() const;
  void OnReportTimerFirePeriodically();
  void ReportEndDuration();
  void ReportFixDuration();
  void ReportDuration(const std::string& unique_id,
                      uint64_t seq,
                      uint64_t duration,
                      bool is_end);

  bool is_started_ = false;
  bool is_working_ = false;
  std::string uid_;
  std::string unique_id_;
  uint64_t seq_ = 0;
  uint64_t begin_time_ = 0;
  std::shared_ptr<base::threading::Timer> report_timer_;
  // The repeating timer once the first run has come.
  bool repeating_ = false;
  uint64_t period_ms_ = kAppDurationPeriodMs;
  uint64_t first_run_ms_ = kAppDurationFirstRunMs;
  // The clock (ms) a period's length is read from: the tick clock.
  std::function<uint64_t()> now_ms_ = &AppDurationManager::TickClockMs;
  // Lets a timer task that outlives its manager do nothing.
  std::shared_ptr<AppDurationManager*> self_;
};

}  // namespace kevda
