// One answer of the chat list: the shown content's entities, the answer's
// progress and whether its tool bar shows, following kChat after Bind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/models/chat/chat_item_vm_helpers.h"

namespace tv::Chat {

class ChatAItemViewModelImpl : public ChatAItemViewModelStub {
 public:
  ChatAItemViewModelImpl();
  ~ChatAItemViewModelImpl() override;

 protected:
  void HandleBind(BindArgs&& args) override;
  void HandleUnBind(UnBindArgs&& args) override;
  void HandleSetChecked(SetCheckedArgs&& args) override;

 private:
  void InitChatAItem();
  void LoadMessageInfo();
  void UpdateMessageContentInfo(uint32_t current, uint32_t total);
  void UpdateEntities();
  void ApplyMessageState(int64_t state);
  void UpdateContentEndFlag(bool is_eof);
  bool IsBound(const std::string& conversation_id,
               const std::string& msg_id) const;
  uint32_t current_content_index() const;

  void OnChatMessageEntityInsertEvent(
      const ChatBizModelStub::ChatMessageEntityInsertEvent& event);
  void OnChatMessageEntityRemoveEvent(
      const ChatBizModelStub::ChatMessageEntityRemoveEvent& event);
  void OnChatMessageContentInsertEvent(
      const ChatBizModelStub::ChatMessageContentInsertEvent& event);
  void OnChatMessageStateUpdateEvent(
      const ChatBizModelStub::ChatMessageStateUpdateEvent& event);
  void OnChatMessageFullMessageUpdateEvent(
      const ChatBizModelStub::ChatMessageFullMessageUpdateEvent& event);
  void OnChatMessageContentFlagsUpdateEvent(
      const ChatBizModelStub::ChatMessageContentFlagsUpdateEvent& event);

  std::string conversation_id_;
  std::string msg_id_;
  int32_t item_index_ = -1;
  bool content_ended_ = false;
  std::unique_ptr<kevda::AsyncScope> scope_;
  std::unique_ptr<SelectItemVmHelper> select_helper_;
};

}  // namespace tv::Chat
