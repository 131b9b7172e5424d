// Business service 42: hands the server's common notifications (directed
// push types 10, 11 and 12) unchanged to the application side's listeners.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class CommonNotificationBizListener {
 public:
  // `content` lives only for the call.
  virtual void OnCommonNotification(int32_t type,
                                    const std::string& content) = 0;

 protected:
  ~CommonNotificationBizListener() = default;
};

class CommonNotificationBizService : public BizService {
 public:
  ~CommonNotificationBizService() override = default;

  // Not owned; held once however often it is added; a null one is refused.
  // Main looper only.
  virtual void AddCommonNotificationBizListener(
      CommonNotificationBizListener* listener) = 0;
  virtual void RemoveCommonNotificationBizListener(
      CommonNotificationBizListener* listener) = 0;
};

// Registers service 42.
void RegisterCommonNotificationServices();

}  // namespace kevda
