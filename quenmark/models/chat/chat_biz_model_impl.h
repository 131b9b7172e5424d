// kChat, the chat page's typed model of conversations and messages. Its
// asynchronous methods start, repeat and stop answers, load pages, delete
// and mark messages through the conversation business service; its
// synchronous ones read what the conversation service holds in memory and
// keep two switches of the page. It is also the conversation service's one
// listener: every change of every in-memory conversation becomes at most one
// event, fired before the listener call returns, in the order reported.
//
// Everything runs on kevda's main looper, where the view models call and the
// services call back; an entry reached from another thread is refused with
// the default answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kevda/services/conversation/conversation_service.h"
#include "quenmark/generated/chat/chat_type_models.h"

namespace tv {
class ModelBindings;
}  // namespace tv

namespace tv::Chat {

class ChatBizModelImpl : public ChatBizModelStub,
                         public kevda::IChatConversationListener {
 public:
  ChatBizModelImpl();
  ~ChatBizModelImpl() override;

  // kevda::IChatConversationListener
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

  // One line describing the message's last content; written only with
  // `write`. Returns the line (empty when the message has no content with
  // an entity).
  static std::string PrintMessageInfo(const kevda::IChatMessage& message,
                                      bool write);
  // Written only for a message in a final state.
  static void PrintMessageInfoOnFinish(const std::string& conversation_id,
                                       const kevda::IChatMessage& message);

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;

  GetConversationMessagesResult OnInvokeCallGetConversationMessages(
      GetConversationMessagesArgs&& args) override;
  GetConversationInfoResult OnInvokeCallGetConversationInfo(
      GetConversationInfoArgs&& args) override;
  GetConversationMessageResult OnInvokeCallGetConversationMessage(
      GetConversationMessageArgs&& args) override;
  GetMessageContentResult OnInvokeCallGetMessageContent(
      GetMessageContentArgs&& args) override;
  GetContentEntitiesResult OnInvokeCallGetContentEntities(
      GetContentEntitiesArgs&& args) override;
  GetMessageEntityResult OnInvokeCallGetMessageEntity(
      GetMessageEntityArgs&& args) override;
  GetMessageReplaceEntitiesResult OnInvokeCallGetMessageReplaceEntities(
      GetMessageReplaceEntitiesArgs&& args) override;
  GetConversationLastMessageResult OnInvokeCallGetConversationLastMessage(
      GetConversationLastMessageArgs&& args) override;
  SetIsTemporaryModeResult OnInvokeCallSetIsTemporaryMode(
      SetIsTemporaryModeArgs&& args) override;
  GetIsTemporaryModeResult OnInvokeCallGetIsTemporaryMode(
      GetIsTemporaryModeArgs&& args) override;
  SetEnableSensitiveAtomicResult OnInvokeCallSetEnableSensitiveAtomic(
      SetEnableSensitiveAtomicArgs&& args) override;
  GetIsEnableSensitiveAtomicResult OnInvokeCallGetIsEnableSensitiveAtomic(
      GetIsEnableSensitiveAtomicArgs&& args) override;

  void OnInvokeAsyncCallGenerateMessage(
      kevda::AsyncCall<GenerateMessageArgs, GenerateMessageResult&&> call)
      override;
  void OnInvokeAsyncCallRegenerateMessage(
      kevda::AsyncCall<RegenerateMessageArgs, RegenerateMessageResult&&> call)
      override;
  void OnInvokeAsyncCallDeleteConversation(
      kevda::AsyncCall<DeleteConversationArgs, DeleteConversationResult&&> call)
      override;
  void OnInvokeAsyncCallDeleteMessage(
      kevda::AsyncCall<DeleteMessageArgs, DeleteMessageResult&&> call) override;
  void OnInvokeAsyncCallStopGenerateMessage(
      kevda::AsyncCall<StopGenerateMessageArgs, StopGenerateMessageResult&&>
          call) override;
  void OnInvokeAsyncCallSetMessageSuitable(
      kevda::AsyncCall<SetMessageSuitableArgs, SetMessageSuitableResult&&> call)
      override;
  void OnInvokeAsyncCallLoadMoreMessage(
      kevda::AsyncCall<LoadMoreMessageArgs, LoadMoreMessageResult&&> call)
      override;
  void OnInvokeAsyncCallLoadLatestPageMessage(
      kevda::AsyncCall<LoadLatestPageMessageArgs, LoadLatestPageMessageResult&&>
          call) override;
  // Puts the conversation into memory for a page (the photo-answer
  // conversation service's activation, never clearing): found or made, its
  // newest page loaded, an unfinished answer continued. Answers once, also
  // when the id is refused or no service is there.
  void OnInvokeAsyncCallOpenConversation(
      kevda::AsyncCall<OpenConversationArgs, OpenConversationResult&&> call)
      override;

 private:
  // The one path of the asynchronous methods into the conversation business
  // service; `start` gets the service and the call's arguments.
  template <typename A, typename R, typename Note, typename Start>
  void ToConversationBizService(const char* entry,
                                const char* label,
                                Note note,
                                kevda::AsyncCall<A, R&&> call,
                                Start start);

  // Fires `event` untargeted under `id`.
  template <typename E>
  void Fire(unsigned id, E&& event);

  bool is_temporary_mode_ = false;
  bool enable_sensitive_atomic_ = false;
};

// Binds kChat and the chat page's selection, suitability and selected-
// content models.
void RegisterChatModels(ModelBindings& bindings);

}  // namespace tv::Chat
