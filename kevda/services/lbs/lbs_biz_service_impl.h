// The location service forwards to the process-wide geolocation object and
// keeps no state of its own.
//
// Any thread: it holds nothing, and the geolocation object guards its
// requests and answers each on the main looper; so it has no looper check.
#pragma once

#include <memory>

#include "kevda/services/lbs/lbs_biz_service.h"

namespace kevda {

class LbsBizServiceImpl
    : public std::enable_shared_from_this<LbsBizServiceImpl>,
      public LbsBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void GetLocation(std::function<void(double, double)> callback) override;
  void QueryLocationAccess(std::function<void(int32_t)> callback) override;
};

}  // namespace kevda
