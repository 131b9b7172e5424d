// kChatMsgItemContent: which content of each message the chat page shows,
// per conversation, so that a selection takes the pair's shown content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "quenmark/generated/chat/chat_type_models.h"

namespace tv::Chat {

class ChatMsgItemContentBizModelImpl : public ChatMsgItemContentBizModelStub {
 public:
  ChatMsgItemContentBizModelImpl();
  ~ChatMsgItemContentBizModelImpl() override;

 protected:
  void OnInitialize() override {}
  void OnUnInitialize() override {}
  SetSelectedContentIndexResult OnInvokeCallSetSelectedContentIndex(
      SetSelectedContentIndexArgs&& args) override;
  GetSelectedContentIndexResult OnInvokeCallGetSelectedContentIndex(
      GetSelectedContentIndexArgs&& args) override;
  ClearSelectedContentIndexResult OnInvokeCallClearSelectedContentIndex(
      ClearSelectedContentIndexArgs&& args) override;

 private:
  // Conversation id -> message id -> shown content index. The index is an
  // unsigned 32-bit number widened without sign, so that no index reads
  // back as the "none" of -1.
  std::unordered_map<std::string,
                     std::unique_ptr<std::unordered_map<std::string, uint64_t>>>
      selected_content_indexes_;
};

}  // namespace tv::Chat
