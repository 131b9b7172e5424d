// Business service 40: relays the server's conversation updates (push type
// 9) to the application side's listeners.
#pragma once

#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct ConversationPushMsgInfo {
  std::string url;
  std::string template_key;
};

class ConversationPushBizListener {
 public:
  virtual ~ConversationPushBizListener() = default;
  virtual void ReceiveConversationPushMsg(
      const ConversationPushMsgInfo& info) = 0;
};

class ConversationPushBizService : public BizService {
 public:
  ~ConversationPushBizService() override = default;

  // Not owned; a listener is held once however often it is added, and is
  // removed before it is destroyed. Main looper only.
  virtual void AddConversationPushBizListener(
      ConversationPushBizListener* listener) = 0;
  virtual void RemoveConversationPushBizListener(
      ConversationPushBizListener* listener) = 0;
};

// Registers service 40.
void RegisterConversationPushServices();

}  // namespace kevda
