/*
 * Declares a service that is itself a delegate for raw server pushes and keeps the set of
 * listeners for conversation updates.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "kevda/services/biz/conversation/conversation_push_biz_service.h"
#include "kevda/services/core/server_push/server_push_service.h"

namespace kevda {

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
  // Raw pointers that are not owned, so a listener has to be removed before it is destroyed.
  // Adding the same one twice keeps a single entry.
  std::set<ConversationPushBizListener*> listeners_;
};

}  // namespace kevda
