// Tests only: the app duration manager of the data collection service, its
// periods and the clock it reads. Main looper, as the manager itself.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "kevda/services/data_collection/app_duration_manager.h"
#include "kevda/services/data_collection/data_collection_biz_service_impl.h"

namespace kevda {

class AppDurationManagerTestPeer {
 public:
  // The period and the delay of the first run.
  static void SetPeriods(AppDurationManager& manager,
                         uint64_t period_ms,
                         uint64_t first_run_ms) {
    manager.period_ms_ = period_ms;
    manager.first_run_ms_ = first_run_ms;
  }
  // The clock (ms) a period's length is read from instead of the tick
  // clock, so that a case can keep it with the timers' manual clock; null
  // gives the tick clock back.
  static void SetClock(AppDurationManager& manager,
                       std::function<uint64_t()> now_ms) {
    manager.now_ms_ =
        now_ms ? std::move(now_ms)
               : std::function<uint64_t()>(&AppDurationManager::TickClockMs);
  }
};

class DataCollectionBizServiceTestPeer {
 public:
  static AppDurationManager& manager(DataCollectionBizServiceImpl& service) {
    return service.app_duration_manager_;
  }
};

}  // namespace kevda
