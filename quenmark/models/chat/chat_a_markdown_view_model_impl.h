// The whole text of one text entity of an answer, kept current edit by edit
// from kChat's entity text updates after Bind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

// Follows one text entity, picked by the conversation, message, content index and entity index
// given to Bind. Edits of a neighbouring entity, or of the same index in another content, leave
// the text alone.
class ChatAMarkdownViewModelImpl : public ChatAMarkdownViewModelStub {
 public:
  ChatAMarkdownViewModelImpl();
  ~ChatAMarkdownViewModelImpl() override;

 protected:
  void HandleBind(BindArgs&& args) override;
  void HandleUnBind(UnBindArgs&& args) override;

 private:
  void InitReplaceData(const std::optional<ChatBizModelProxy>& chat);
  void InitMarkdown(const std::optional<ChatBizModelProxy>& chat);
  void InitStreamState(const std::optional<ChatBizModelProxy>& chat);
  // An edit is a byte offset, a count to delete and a text to insert: offset 6, count 5 and
  // "there" turn "Hello world" into "Hello there".
  void OnChatMessageEntityTextUpdateEvent(
      const ChatBizModelStub::ChatMessageEntityTextUpdateEvent& event);
  void OnChatMessageStateUpdateEvent(
      const ChatBizModelStub::ChatMessageStateUpdateEvent& event);
  void OnChatMessageReplaceEntityInsertEvent(
      const ChatBizModelStub::ChatMessageReplaceEntityInsertEvent& event);
  void UpdateMarkdown(
      const ChatBizModelStub::ChatMessageEntityTextUpdateEvent& event);

  std::string conversation_id_;
  std::string msg_id_;
  uint32_t content_index_ = 0;
  uint32_t entity_id_ = 0;
  // Owned by this object alone, so the scope goes away with the view model at the latest.
  std::unique_ptr<kevda::AsyncScope> scope_;
};

}  // namespace tv::Chat
