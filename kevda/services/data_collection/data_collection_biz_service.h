// The data-collection service (business service 27): how long a signed-in
// user actually works with the application, reported to analytics as the
// business event "AppOut". The application counts as in use while an
// account is signed in, one of its windows has the focus, the screen is not
// locked and the application is not paused.
//
// All operations, notifications and the period timer run on the main looper.
#pragma once

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class DataCollectionBizService : public BizService {
 public:
  DataCollectionBizService() = default;
  DataCollectionBizService(const DataCollectionBizService&) = default;
  DataCollectionBizService& operator=(const DataCollectionBizService&) =
      default;
  ~DataCollectionBizService() override = default;

  // Starts watching the four conditions, from their current values.
  virtual void InitDataCollector() = 0;
  // Stops watching and ends an open period with its final report.
  virtual void UnInitDataCollector() = 0;
};

void RegisterDataCollectionServices();

}  // namespace kevda
