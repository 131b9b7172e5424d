// Business service 12: checks the server's notification pushes (directed
// push type 3), reads each into a PushNotificationMsgInfo and hands it to the
// application side's listeners. Every message type is passed through.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct PushNotificationMsgInfo {
  int64_t msg_type = 0;
  std::string notification_id;
  std::string agent_id;
  std::string title;
  std::string content;
  std::string url_scheme;
  std::string intent;
  std::string audience_type;
  std::string task_id;
  std::string trace_id;
  std::string event_from;
  std::string conversation_id;
  std::string button_text;
  std::string display_time;
  std::string project_id;
  std::string icon;
  int64_t remind_type = 0;
  int64_t scene_id = 0;
};

class PushNotificationBizListener {
 public:
  virtual void ReceivePushNotificationMsg(
      const PushNotificationMsgInfo& info) = 0;

 protected:
  ~PushNotificationBizListener() = default;
};

class PushNotificationBizService : public BizService {
 public:
  ~PushNotificationBizService() override = default;

  // Not owned; held once however often it is added; a null one is refused.
  // Main looper only.
  virtual void AddPushNotificationBizListener(
      PushNotificationBizListener* listener) = 0;
  virtual void RemovePushNotificationBizListener(
      PushNotificationBizListener* listener) = 0;
};

// Reads one push's content. False (logged "data is error") unless it is
// JSON with an integer "msgType" and a string "notificationId"; an optional
// key of another type leaves its field at the default.
bool ReadPushNotificationMsg(const std::string& data,
                             PushNotificationMsgInfo& info);

// Registers service 12.
void RegisterPushNotificationServices();

}  // namespace kevda
