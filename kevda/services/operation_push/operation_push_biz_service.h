// Business service 41: the operation banners. Receives the server's banner
// pushes (directed push type 8), fetches the banner list and reports a
// banner's state changes to the server.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct OperationPushMsg {
  // The push's "type"; 0 when it has no integer "type".
  int32_t type = 0;
  // Where to fetch the banner list from, as pushed (checked before use).
  std::string url;
  // The body of that fetch; null when absent.
  base::variant::Variant req_param;

  // Reads a parsed push: "type", and "url" and "req_param" of the JSON text
  // held in "content". Has no failing case.
  static bool FromJson(const base::json::JsonValue& push,
                       OperationPushMsg& msg);
};

class OperationPushBizListener {
 public:
  virtual void ReceiveOperationPushMsg(const OperationPushMsg& msg) = 0;
  // The data of a successful list fetch, as the server sent it.
  virtual void ReceiveOperationNotifications(
      const base::variant::Variant& list) = 0;

 protected:
  ~OperationPushBizListener() = default;
};

class OperationPushBizService : public BizService {
 public:
  ~OperationPushBizService() override = default;

  // Not owned; held once however often it is added; a null one is refused.
  // Main looper only, as every call here.
  virtual void AddOperationPushBizListener(
      OperationPushBizListener* listener) = 0;
  virtual void RemoveOperationPushBizListener(
      OperationPushBizListener* listener) = 0;
  // Fetches with {"message_type": "11"} and "task_id" when not empty.
  virtual void FetchOperationNotifications(const std::string& path,
                                           const std::string& task_id) = 0;
  // An empty path is the default list path; a path that is not a safe API
  // path of the current environment is logged and replaced by it.
  virtual void FetchOperationNotificationsWithParams(
      const std::string& path,
      const base::variant::Variant& params) = 0;
  // 1 shown, 2 button clicked, 3 closed; the answer is only logged.
  virtual void UpdateOperationNotificationState(
      int32_t action,
      const std::string& task_id,
      const std::string& banner_id) = 0;
};

// Registers service 41.
void RegisterOperationPushServices();

}  // namespace kevda
