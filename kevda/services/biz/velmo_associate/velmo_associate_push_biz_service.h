// The velmo-association push service (business service 43): hands the
// "action" of every partner-binding push (directed push type 7) to its
// listeners. The service itself is registered by its own subsystem; until it
// is, VelmoAssociatePushBizServiceInstance answers null.
#pragma once

#include <string>

#include "kevda/framework/src/runtime/service.h"
#include "kevda/framework/src/runtime/service_accessors.h"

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

  // The names are those of the other push services' listener calls.
  virtual void AddConversationPushBizListener(
      VelmoAssociateBizListener* listener) = 0;
  virtual void RemoveConversationPushBizListener(
      VelmoAssociateBizListener* listener) = 0;
};

}  // namespace kevda
