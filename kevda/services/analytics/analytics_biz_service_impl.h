// The implementation of the analytics business service.
//
// Any thread: it keeps no state of its own, and what it reaches (the common
// configuration's subscriptions and values, the event hand-over) is safe
// from every thread. LogEvent is called from wherever an event happens (the
// key-value stores, the log controller), so it has no looper check.
#pragma once

#include <memory>
#include <string>

#include "kevda/services/analytics/analytics_biz_service.h"

namespace kevda {

class AnalyticsBizServiceImpl
    : public AnalyticsBizService,
      public std::enable_shared_from_this<AnalyticsBizServiceImpl> {
 public:
  void OnInit() override;
  void OnUnInit() override;

  void InitAnalyticsService() override;
  void UnInitAnalyticsService() override;
  void LogEvent(int32_t report_type,
                std::string event_code,
                const std::map<std::string, std::string>& params) override;
  void SetLorvid36(const std::string& lorvid36) override;

 private:
  void SubscribeEvents();
  void UnSubscribeEvents();
  void InitDefaultParams();
  // "prod", "dev", "pre" or "other", by the start-up's server environment.
  std::string GetEnvName();
};

}  // namespace kevda
