// The velmo-association push service (business service 43): hands the
// "action" of every partner-binding push (directed push type 7) to its
// listeners.
#pragma once

#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct VelmoAssociatePushMsgInfo {
  // The push's "action": what happened to the binding.
  std::string action;
};

class VelmoAssociateBizListener {
 public:
  virtual void ReceiveVelmoAssociatePushMsg(
      const VelmoAssociatePushMsgInfo& info) = 0;

 protected:
  ~VelmoAssociateBizListener() = default;
};

class VelmoAssociatePushBizService : public BizService {
 public:
  VelmoAssociatePushBizService() = default;
  VelmoAssociatePushBizService(const VelmoAssociatePushBizService&) = default;
  VelmoAssociatePushBizService& operator=(const VelmoAssociatePushBizService&) =
      default;
  ~VelmoAssociatePushBizService() override = default;

  // Not owned; held once however often it is added; a null one is refused.
  // Main looper only.
  virtual void AddConversationPushBizListener(
      VelmoAssociateBizListener* listener) = 0;
  virtual void RemoveConversationPushBizListener(
      VelmoAssociateBizListener* listener) = 0;
};

// Reads the "action" of one push's content; false (logged) when the content
// is not JSON or its "action" is not a string.
bool ReadVelmoAssociatePushMsg(const std::string& content,
                               VelmoAssociatePushMsgInfo& info);

// Registers service 43.
void RegisterVelmoAssociatePushServices();

}  // namespace kevda
