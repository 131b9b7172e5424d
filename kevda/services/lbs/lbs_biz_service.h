// The location service (business service 23): the device's position and the
// state of the location permission, each answered once on the main looper.
#pragma once

#include <cstdint>
#include <functional>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class LbsBizService : public BizService {
 public:
  ~LbsBizService() override = default;

  // GCJ-02 degrees, or (0, 0) when no position came within the time-out.
  virtual void GetLocation(std::function<void(double, double)> callback) = 0;
  // 0 unspecified, 1 allowed, 2 denied.
  virtual void QueryLocationAccess(std::function<void(int32_t)> callback) = 0;
};

void RegisterLbsServices();

}  // namespace kevda
