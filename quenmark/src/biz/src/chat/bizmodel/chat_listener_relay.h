// The conversation service keeps a plain pointer to its one listener and is
// never told when that listener goes. The type-model provider releases kChat
// at shut-down without UnInit, and an answer that streams meanwhile would
// then report to freed memory. So the service is given this relay, which
// lives as long as the process and passes each report on to the kChat that
// set itself as target; kChat's destructor clears the target, but only while
// it is still its own (a later kChat may have taken the place).
//
// Used on kevda's main looper only, like the service and the model; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kevda/services/biz/conversation/conversation_service.h"

namespace tv::Chat {

class ChatListenerRelay final : public kevda::IChatConversationListener {
 public:
  // Made on first use; never destroyed.
  static ChatListenerRelay* Get();

  void SetListener(kevda::IChatConversationListener* listener);
  // Clears the target only when it is `listener`; true when it was.
  bool RemoveListener(kevda::IChatConversationListener* listener);
  kevda::IChatConversationListener* listener() const { return listener_; }

  void OnChatConversationStateChanged(
      kevda::IChatConversation* conversation,
      kevda::ChatConversationState state) override;
  void OnChatConversationMetaDataUpdate(
      kevda::IChatConversation* conversation) override;
  void OnChatMessagesInsert(kevda::IChatConversation* conversation,
                            int64_t position,
                            const std::vector<std::string>& ids) override;
  void OnChatMessageRemove(kevda::IChatConversation* conversation,
                           int64_t position,
                           const std::string& id) override;
  void OnChatMessagesRemove(kevda::IChatConversation* conversation,
                            const std::vector<std::string>& ids) override;
  void OnChatMessageReplace(kevda::IChatConversation* conversation,
                            int64_t position,
                            kevda::IChatMessage* message) override;
  void OnChatMessageUpdate(kevda::IChatConversation* conversation,
                           int64_t position,
                           kevda::IChatMessage* message,
                           int32_t kind) override;
  void OnChatMessageContentInsert(kevda::IChatConversation* conversation,
                                  int64_t position,
                                  kevda::IChatMessage* message,
                                  int64_t content_idx,
                                  kevda::IChatMessageContent* content) override;
  void OnChatMessageContentUpdate(kevda::IChatConversation* conversation,
                                  int64_t position,
                                  kevda::IChatMessage* message,
                                  int64_t content_idx,
                                  kevda::IChatMessageContent* content,
                                  int32_t update_type) override;
  void OnChatMessageEntityInsert(kevda::IChatConversation* conversation,
                                 int64_t position,
                                 kevda::IChatMessage* message,
                                 int64_t content_idx,
                                 kevda::IChatMessageContent* content,
                                 int64_t entity_idx,
                                 kevda::IChatMessageEntity* entity) override;
  void OnChatMessageEntityUpdate(kevda::IChatConversation* conversation,
                                 int64_t position,
                                 kevda::IChatMessage* message,
                                 int64_t content_idx,
                                 kevda::IChatMessageContent* content,
                                 int64_t entity_idx,
                                 kevda::IChatMessageEntity* entity,
                                 bool flag) override;
  void OnChatMessageEntityTextUpdate(
      kevda::IChatConversation* conversation,
      int64_t position,
      kevda::IChatMessage* message,
      int64_t content_idx,
      kevda::IChatMessageContent* content,
      int64_t entity_idx,
      int64_t start,
      int64_t delete_count,
      const std::string& text,
      int64_t version,
      kevda::IChatMessageEntity* entity) override;
  void OnChatMessageEntityRemove(kevda::IChatConversation* conversation,
                                 int64_t position,
                                 kevda::IChatMessage* message,
                                 int64_t content_idx,
                                 kevda::IChatMessageContent* content,
                                 int64_t start,
                                 int64_t end) override;
  void OnChatMessageReplaceEntityInsert(
      kevda::IChatConversation* conversation,
      int64_t position,
      kevda::IChatMessage* message,
      int64_t content_idx,
      kevda::IChatMessageContent* content,
      int64_t entity_idx,
      kevda::IChatMessageEntity* entity) override;

 private:
  ChatListenerRelay() = default;

  kevda::IChatConversationListener* listener_ = nullptr;
};

}  // namespace tv::Chat
