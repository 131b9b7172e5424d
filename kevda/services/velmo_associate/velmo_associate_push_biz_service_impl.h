#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/server_push/server_push_service.h"
#include "kevda/services/velmo_associate/velmo_associate_push_biz_service.h"

namespace kevda {

// Relays the server's account-association push to its listeners.
//
// Main looper only: the sign-in model adds and removes its listener there
// and the server push answers there; the entry points check it.
class VelmoAssociateBizServiceImpl
    : public std::enable_shared_from_this<VelmoAssociateBizServiceImpl>,
      public VelmoAssociatePushBizService,
      public server_push::RawDataPushDelegate {
 public:
  static constexpr uint32_t kPushType = 7;

  void OnInit() override;
  void OnUnInit() override;

  void AddConversationPushBizListener(
      VelmoAssociateBizListener* listener) override;
  void RemoveConversationPushBizListener(
      VelmoAssociateBizListener* listener) override;

  void OnPushResult(uint32_t type, const std::string& content) override;

 private:
  std::set<VelmoAssociateBizListener*> listeners_;
  const base::threading::LooperChecker checker_{"VelmoAssociatePushBizService"};
};

}  // namespace kevda
