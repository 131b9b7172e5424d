#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/conversation/conversation_push_biz_service.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

// Relays the server's conversation-update push to its listeners.
//
// Main looper only: the push model adds and removes its listener there and
// the server push answers there; the entry points check it.
class ConversationPushBizServiceImpl
    : public ConversationPushBizService,
      public server_push::RawDataPushDelegate,
      public std::enable_shared_from_this<ConversationPushBizServiceImpl> {
 public:
  // The push type of a conversation update.
  static constexpr uint32_t kPushType = 9;

  ConversationPushBizServiceImpl();
  ~ConversationPushBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void AddConversationPushBizListener(
      ConversationPushBizListener* listener) override;
  void RemoveConversationPushBizListener(
      ConversationPushBizListener* listener) override;

  void OnPushResult(uint32_t type, const std::string& content) override;

 private:
  std::set<ConversationPushBizListener*> listeners_;
  const base::threading::LooperChecker checker_{"ConversationPushBizService"};
};

}  // namespace kevda
