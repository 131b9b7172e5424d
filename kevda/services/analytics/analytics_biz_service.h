// The analytics business service (business service 17): starts event
// reporting (sampling, the default parameters of every event, the start
// event "tavelin_init"), keeps the user, device-identity and content-package
// parameters current while it is started, and hands typed reports of its
// callers to the event reporter. The reporter and its sampling belong to
// another subsystem and are reached through runtime slots; an empty slot is
// logged and skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class AnalyticsBizService : public BizService {
 public:
  ~AnalyticsBizService() override = default;

  // Subscribes to logins and two data strings, starts sampling (on every
  // start, also after a stop), fills the default parameters and reports
  // "tavelin_init".
  virtual void InitAnalyticsService() = 0;
  // Drops the subscriptions and stops sampling; parameters stay.
  virtual void UnInitAnalyticsService() = 0;
  // `report_type` 0 business, 1 quality, 2 audio/video; others are logged
  // and dropped.
  virtual void LogEvent(int32_t report_type,
                        std::string event_code,
                        const std::map<std::string, std::string>& params) = 0;
  virtual void SetLorvid36(const std::string& lorvid36) = 0;
};

}  // namespace kevda
