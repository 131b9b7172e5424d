#include "quenmark/models/chat/chat_biz_model_impl.h"

#include <memory>
#include <type_traits>
#include <utility>

#include "base/cancellation_token.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/conversation_biz_service.h"
#include "kevda/services/photo_answer/photo_answer_conversation_service.h"
#include "quenmark/models/chat/chat_biz_model_log.h"
#include "quenmark/models/chat/chat_biz_model_looper.h"
#include "quenmark/models/chat/chat_input_biz_model_impl.h"
#include "quenmark/models/chat/chat_input_quick_bar_biz_model_impl.h"
#include "quenmark/models/chat/chat_message_records.h"
#include "quenmark/models/chat/chat_msg_item_content_biz_model_impl.h"
#include "quenmark/models/chat/chat_selected_biz_model_impl.h"
#include "quenmark/models/chat/chat_suitable_biz_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/page_type_models.h"

namespace tv::Chat {

namespace {

constexpr char kNoConversationService[] = "conversation service not found";

template <typename A, typename R>
void AnswerDefault(kevda::AsyncCall<A, R&&>& call) {
  if (call.callback)
    std::exchange(call.callback, nullptr)(R());
}

// Answers the call once with the service's outcome, unless its caller
// cancelled it meanwhile.
template <typename A, typename R>
void HandleServiceResponse(const char* label,
                           bool success,
                           int32_t code,
                           const std::string& message,
                           kevda::AsyncCall<A, R&&>& call) {
  if (call.token && call.token->IsCancelled()) {
    CHAT_BIZ_MODEL_LOG(6) << label << " cancelled";
    return;
  }
  CHAT_BIZ_MODEL_LOG(6) << label << " result: " << success << " code: " << code
                        << " msg: " << message;
  R result;
  result.success = success;
  result.code = code;
  result.message = message;
  // A service that completes twice reaches the caller once.
  if (call.callback)
    std::exchange(call.callback, nullptr)(std::move(result));
}

// Answers a call that no service can take, as the other models answer it:
// unsuccessful, with the reason, so that the caller never waits for ever.
template <typename A, typename R>
void AnswerNoService(const char* label, kevda::AsyncCall<A, R&&>& call) {
  CHAT_BIZ_MODEL_LOG(1) << label << ": " << kNoConversationService;
  HandleServiceResponse(label, false, -1, kNoConversationService, call);
}

// Hands the call to a service operation; the completion holds the call and
// only a weak reference to the model, so an answer after the model is gone
// is dropped without a word.
template <typename A, typename R, typename Start>
void ForwardToService(std::weak_ptr<kevda::Model> model,
                      const char* label,
                      kevda::AsyncCall<A, R&&> call,
                      Start start) {
  auto held = std::make_shared<kevda::AsyncCall<A, R&&>>(std::move(call));
  const A& args = held->args;
  start(args, [model = std::move(model), label, held](
                  bool success, const kevda::CommonChatServiceResult& result) {
    std::shared_ptr<kevda::Model> alive = model.lock();
    if (!alive)
      return;
    HandleServiceResponse(label, success, result.code, result.message, *held);
  });
}

// Every synchronous read of what the conversation service holds: the default
// record off kevda's main looper (refused) and when there is no service,
// otherwise the record `read` fills in.
template <typename R, typename Read>
R ReadConversationService(const char* entry, Read read) {
  R result;
  if (!chat_model::OnKevdaMainLooper(entry))
    return result;
  if (kevda::ConversationService* service = kevda::QueryConversationService())
    read(*service, result);
  return result;
}

// The in-memory conversation `id`; null, with one error line under `tag`,
// when there is none.
kevda::IChatConversation* HeldConversation(kevda::ConversationService& service,
                                           const std::string& id,
                                           const char* tag) {
  kevda::IChatConversation* conversation = service.GetConversation(id);
  if (!conversation) {
    CHAT_BIZ_MODEL_LOG(1) << tag << "Conversation [" << id << "] get failed";
  }
  return conversation;
}

}  // namespace

ChatBizModelImpl::ChatBizModelImpl() = default;

ChatBizModelImpl::~ChatBizModelImpl() {
  // The provider releases its models without UnInit, so the service would
  // otherwise keep reporting here after this object is gone. Releasing
  // belongs on kevda's main looper, where the service reports.
  chat_model::OnKevdaMainLooper("~ChatBizModelImpl");
  if (kevda::ConversationService* service = kevda::QueryConversationService())
    service->RemoveListener(this);
}

void ChatBizModelImpl::OnInitialize() {
  CHAT_BIZ_MODEL_LOG(6) << "init";
  ChatBizModelStub::OnInitialize();
  if (!chat_model::OnKevdaMainLooper("OnInitialize"))
    return;
  if (kevda::ConversationService* service = kevda::QueryConversationService())
    service->AddListener(this);
}

void ChatBizModelImpl::OnUnInitialize() {
  CHAT_BIZ_MODEL_LOG(6) << "unInit";
  ChatBizModelStub::OnUnInitialize();
  if (!chat_model::OnKevdaMainLooper("OnUnInitialize"))
    return;
  if (kevda::ConversationService* service = kevda::QueryConversationService())
    service->RemoveListener(this);
}

// --- Asynchronous methods ---------------------------------------------------

// Every method but OpenConversation takes the same path into the
// conversation business service: refused off kevda's main looper with the
// default answer, noted with its conversation, answered unsuccessfully when
// the service is absent, otherwise handed to it. `note` is the text written
// before the conversation id, or a callable writing the whole line.
template <typename A, typename R, typename Note, typename Start>
void ChatBizModelImpl::ToConversationBizService(const char* entry,
                                                const char* label,
                                                Note note,
                                                kevda::AsyncCall<A, R&&> call,
                                                Start start) {
  if (!chat_model::OnKevdaMainLooper(entry))
    return AnswerDefault(call);
  if constexpr (std::is_invocable_v<Note&, const A&>) {
    note(call.args);
  } else {
    CHAT_BIZ_MODEL_LOG(6) << note << call.args.conversation_id;
  }
  kevda::ConversationBizService* service = kevda::QueryConversationBizService();
  if (!service)
    return AnswerNoService(label, call);
  ForwardToService(
      weak_from_this(), label, std::move(call),
      [service, start = std::move(start)](const A& args, auto done) {
        start(*service, args, std::move(done));
      });
}

void ChatBizModelImpl::OnInvokeAsyncCallGenerateMessage(
    kevda::AsyncCall<GenerateMessageArgs, GenerateMessageResult&&> call) {
  ToConversationBizService("GenerateMessage", "generate message",
                           "[SSE Message] generate message: ", std::move(call),
                           [](kevda::ConversationBizService& service,
                              const GenerateMessageArgs& args, auto done) {
                             kevda::ConversationChatOptions options;
                             ToConversationChatOptions(args.options, options);
                             service.GenerateMessage(args.conversation_id,
                                                     options, std::move(done));
                           });
}

void ChatBizModelImpl::OnInvokeAsyncCallRegenerateMessage(
    kevda::AsyncCall<RegenerateMessageArgs, RegenerateMessageResult&&> call) {
  ToConversationBizService(
      "RegenerateMessage", "regenerate message",
      "[SSE Message] regenerate message: ", std::move(call),
      [](kevda::ConversationBizService& service,
         const RegenerateMessageArgs& args, auto done) {
        kevda::ConversationChatOptions options;
        ToConversationChatOptions(args.options, options);
        service.RegenerateMessage(args.conversation_id, options,
                                  std::move(done));
      });
}

void ChatBizModelImpl::OnInvokeAsyncCallDeleteConversation(
    kevda::AsyncCall<DeleteConversationArgs, DeleteConversationResult&&> call) {
  ToConversationBizService(
      "DeleteConversation", "delete conversation",
      "[SSE Conversation] delete conversation: ", std::move(call),
      [](kevda::ConversationBizService& service,
         const DeleteConversationArgs& args, auto done) {
        service.DeleteConversation(args.conversation_id, std::move(done));
      });
}

void ChatBizModelImpl::OnInvokeAsyncCallDeleteMessage(
    kevda::AsyncCall<DeleteMessageArgs, DeleteMessageResult&&> call) {
  ToConversationBizService("DeleteMessage", "delete message",
                           "[SSE Message] delete message: ", std::move(call),
                           [](kevda::ConversationBizService& service,
                              const DeleteMessageArgs& args, auto done) {
                             service.DeleteMessage(args.conversation_id,
                                                   args.msg_ids,
                                                   std::move(done));
                           });
}

void ChatBizModelImpl::OnInvokeAsyncCallStopGenerateMessage(
    kevda::AsyncCall<StopGenerateMessageArgs, StopGenerateMessageResult&&>
        call) {
  ToConversationBizService(
      "StopGenerateMessage", "stop generate message",
      "[SSE Message] stop generate message: ", std::move(call),
      [](kevda::ConversationBizService& service,
         const StopGenerateMessageArgs& args, auto done) {
        service.StopGenerateMessage(args.conversation_id, std::move(done));
      });
}

void ChatBizModelImpl::OnInvokeAsyncCallSetMessageSuitable(
    kevda::AsyncCall<SetMessageSuitableArgs, SetMessageSuitableResult&&> call) {
  ToConversationBizService(
      "SetMessageSuitable", "set message suitable flag",
      [](const SetMessageSuitableArgs& args) {
        CHAT_BIZ_MODEL_LOG(6)
            << "suitable message cid: " << args.conversation_id
            << " id:" << args.msg_id;
      },
      std::move(call),
      [](kevda::ConversationBizService& service,
         const SetMessageSuitableArgs& args, auto done) {
        kevda::MessageSuitableOptions options;
        options.conversation_id = args.conversation_id;
        options.local_id = args.msg_id;
        options.content_idx = args.index;
        options.suitable = args.state;
        service.SetMessageSuitable(options, std::move(done));
      });
}

void ChatBizModelImpl::OnInvokeAsyncCallLoadMoreMessage(
    kevda::AsyncCall<LoadMoreMessageArgs, LoadMoreMessageResult&&> call) {
  ToConversationBizService(
      "LoadMoreMessage", "load message",
      "[SSE Message] load more message: ", std::move(call),
      [](kevda::ConversationBizService& service,
         const LoadMoreMessageArgs& args, auto done) {
        kevda::LoadOptions options;
        // 0 asks for the page before the messages held; any other flag for
        // the newest page.
        options.load_type = args.options.load_flag != 0 ? 1 : 0;
        service.LoadMessage(args.conversation_id, std::move(options),
                            std::move(done));
      });
}

void ChatBizModelImpl::OnInvokeAsyncCallLoadLatestPageMessage(
    kevda::AsyncCall<LoadLatestPageMessageArgs, LoadLatestPageMessageResult&&>
        call) {
  // Noted only once the service is found.
  ToConversationBizService(
      "LoadLatestPageMessage", "load latest message",
      [](const LoadLatestPageMessageArgs&) {}, std::move(call),
      [](kevda::ConversationBizService& service,
         const LoadLatestPageMessageArgs& args, auto done) {
        CHAT_BIZ_MODEL_LOG(6)
            << "[SSE Message] load lastest message: " << args.conversation_id;
        service.LoadLatestPageMessage(args.conversation_id, std::move(done));
      });
}

void ChatBizModelImpl::OnInvokeAsyncCallOpenConversation(
    kevda::AsyncCall<OpenConversationArgs, OpenConversationResult&&> call) {
  if (!chat_model::OnKevdaMainLooper("OpenConversation"))
    return AnswerDefault(call);
  auto answer =
      [](kevda::AsyncCall<OpenConversationArgs, OpenConversationResult&&>& held,
         bool success, int32_t code, const std::string& message,
         bool needs_first_message) {
        if (held.token && held.token->IsCancelled()) {
          CHAT_BIZ_MODEL_LOG(6) << "open conversation cancelled";
          return;
        }
        CHAT_BIZ_MODEL_LOG(6)
            << "open conversation result: " << success << " code: " << code
            << " needs first message: " << needs_first_message;
        OpenConversationResult result;
        result.success = success;
        result.code = code;
        result.message = message;
        result.needs_first_message = success && needs_first_message;
        if (held.callback)
          std::exchange(held.callback, nullptr)(std::move(result));
      };
  // The id goes into request paths.
  if (!IsSafeConversationId(call.args.conversation_id)) {
    CHAT_BIZ_MODEL_LOG(1) << "open conversation: conversation id refused, size "
                          << call.args.conversation_id.size();
    return answer(call, false, -1, "invalid conversation id", false);
  }
  kevda::PhotoAnswerConversationService* service =
      kevda::QueryPhotoAnswerConversationService();
  if (!service) {
    CHAT_BIZ_MODEL_LOG(1) << "open conversation: no conversation service";
    return answer(call, false, -1, "conversation service not available", false);
  }
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Conversation] open conversation: "
                        << call.args.conversation_id;
  auto held = std::make_shared<
      kevda::AsyncCall<OpenConversationArgs, OpenConversationResult&&>>(
      std::move(call));
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->ActiveConversation(
      held->args.conversation_id, /*clear_messages=*/false,
      [weak, held, answer](bool success,
                           const kevda::ActiveConversationResult& result) {
        if (!weak.lock())
          return;
        answer(*held, success, result.code, result.message,
               result.need_generate);
      });
}

// --- Synchronous reads and switches ------------------------------------------

ChatBizModelStub::GetConversationMessagesResult
ChatBizModelImpl::OnInvokeCallGetConversationMessages(
    GetConversationMessagesArgs&& args) {
  return ReadConversationService<GetConversationMessagesResult>(
      "GetConversationMessages", [&](kevda::ConversationService& service,
                                     GetConversationMessagesResult& result) {
        const std::string& id = args.conversation_id;
        std::vector<kevda::IChatMessage*> messages =
            service.GetConversationChatMessages(id);
        CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation [" << id
                              << "] get message list size : "
                              << static_cast<uint64_t>(messages.size());
        result.messages.reserve(messages.size());
        for (kevda::IChatMessage* view : messages) {
          if (!view)
            continue;
          Message& message = result.messages.emplace_back();
          GetMessageData(*view, message);
          CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation [" << id
                                << "]  get message list id : " << message.id;
        }
      });
}

ChatBizModelStub::GetConversationInfoResult
ChatBizModelImpl::OnInvokeCallGetConversationInfo(
    GetConversationInfoArgs&& args) {
  return ReadConversationService<GetConversationInfoResult>(
      "GetConversationInfo", [&](kevda::ConversationService& service,
                                 GetConversationInfoResult& result) {
        const std::string& id = args.conversation_id;
        kevda::IChatConversation* conversation =
            HeldConversation(service, id, "[SSE Conversation] ");
        if (!conversation)
          return;
        Conversation& info = result.conversation;
        info.state = GetConversationState(conversation->state());
        info.has_more_message = conversation->has_more_message();
        info.is_end_conv = conversation->is_end_conv();
        CHAT_BIZ_MODEL_LOG(6) << "[SSE Conversation] Conversation [" << id
                              << "]  state : " << info.state
                              << ", has_more_message: " << info.has_more_message
                              << ", is_end_conv: " << info.is_end_conv;
      });
}

ChatBizModelStub::GetConversationMessageResult
ChatBizModelImpl::OnInvokeCallGetConversationMessage(
    GetConversationMessageArgs&& args) {
  return ReadConversationService<GetConversationMessageResult>(
      "GetConversationMessage", [&](kevda::ConversationService& service,
                                    GetConversationMessageResult& result) {
        const std::string& id = args.conversation_id;
        kevda::IChatConversation* conversation =
            HeldConversation(service, id, "");
        if (!conversation)
          return;
        CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation [" << id
                              << "]  get message id : " << args.msg_id;
        kevda::IChatMessage* message =
            conversation->FindChatMessage(args.msg_id, nullptr);
        if (!message) {
          CHAT_BIZ_MODEL_LOG(1)
              << "Conversation [" << id
              << "] insert messages find message failed, id: " << args.msg_id;
          return;
        }
        GetMessageData(*message, result.message);
      });
}

ChatBizModelStub::GetMessageContentResult
ChatBizModelImpl::OnInvokeCallGetMessageContent(GetMessageContentArgs&& args) {
  return ReadConversationService<GetMessageContentResult>(
      "GetMessageContent", [&](kevda::ConversationService& service,
                               GetMessageContentResult& result) {
        kevda::IChatMessageContent* content =
            service.GetConversationMessageContent(
                args.conversation_id, args.msg_id, args.content_idx);
        if (!content) {
          CHAT_BIZ_MODEL_LOG(1)
              << "[SSE Content] Conversation [" << args.conversation_id
              << "]  get message content [" << args.msg_id << "] content_idx ["
              << args.content_idx << "] get failed";
          return;
        }
        GetContentData(*content, result.content);
      });
}

ChatBizModelStub::GetContentEntitiesResult
ChatBizModelImpl::OnInvokeCallGetContentEntities(
    GetContentEntitiesArgs&& args) {
  return ReadConversationService<GetContentEntitiesResult>(
      "GetContentEntities", [&](kevda::ConversationService& service,
                                GetContentEntitiesResult& result) {
        for (kevda::IChatMessageEntity* entity :
             service.GetConversationMessageEntities(
                 args.conversation_id, args.msg_id, args.content_idx)) {
          if (entity)
            GetEntityData(*entity, result.entities.emplace_back());
        }
      });
}

ChatBizModelStub::GetMessageEntityResult
ChatBizModelImpl::OnInvokeCallGetMessageEntity(GetMessageEntityArgs&& args) {
  return ReadConversationService<GetMessageEntityResult>(
      "GetMessageEntity",
      [&](kevda::ConversationService& service, GetMessageEntityResult& result) {
        kevda::IChatMessageEntity* entity =
            service.GetConversationMessageEntity(args.conversation_id,
                                                 args.msg_id, args.content_idx,
                                                 args.entity_idx);
        if (!entity) {
          CHAT_BIZ_MODEL_LOG(1)
              << "[SSE Entity] Conversation [" << args.conversation_id
              << "]  get message entity [" << args.msg_id << "] entity_idx ["
              << args.entity_idx << "] get failed";
          return;
        }
        GetEntityData(*entity, result.entity);
      });
}

ChatBizModelStub::GetMessageReplaceEntitiesResult
ChatBizModelImpl::OnInvokeCallGetMessageReplaceEntities(
    GetMessageReplaceEntitiesArgs&& args) {
  return ReadConversationService<GetMessageReplaceEntitiesResult>(
      "GetMessageReplaceEntities",
      [&](kevda::ConversationService& service,
          GetMessageReplaceEntitiesResult& result) {
        for (kevda::IChatMessageEntity* view :
             service.GetConversationReplaceMessageEntities(
                 args.conversation_id, args.msg_id, args.content_idx)) {
          ReplaceEntity entity;
          if (view)
            HandleReplaceEntity(*view, entity);
          if (entity.replace_id.empty()) {
            CHAT_BIZ_MODEL_LOG(1)
                << "[SSE Entity] Conversation [" << args.conversation_id
                << "]  get message replace entities [" << args.msg_id
                << "], replace_id is empty";
            continue;
          }
          result.replace_entities.push_back(std::move(entity));
        }
      });
}

ChatBizModelStub::GetConversationLastMessageResult
ChatBizModelImpl::OnInvokeCallGetConversationLastMessage(
    GetConversationLastMessageArgs&& args) {
  return ReadConversationService<GetConversationLastMessageResult>(
      "GetConversationLastMessage",
      [&](kevda::ConversationService& service,
          GetConversationLastMessageResult& result) {
        const std::string& id = args.conversation_id;
        kevda::IChatConversation* conversation =
            HeldConversation(service, id, "[SSE Message] ");
        if (!conversation)
          return;
        kevda::IChatMessage* last = conversation->GetLastChatMessage();
        if (!last) {
          CHAT_BIZ_MODEL_LOG(1) << "[SSE Message] Conversation [" << id
                                << "] get last message failed";
          return;
        }
        GetMessageData(*last, result.message);
        CHAT_BIZ_MODEL_LOG(6)
            << "[SSE Message] GetConversationLastMessageResult message state: "
            << result.message.state << ", speaker: " << result.message.speaker;
      });
}

ChatBizModelStub::SetIsTemporaryModeResult
ChatBizModelImpl::OnInvokeCallSetIsTemporaryMode(
    SetIsTemporaryModeArgs&& args) {
  if (!chat_model::OnKevdaMainLooper("SetIsTemporaryMode"))
    return {};
  is_temporary_mode_ = args.is_temporary_mode;
  CHAT_BIZ_MODEL_LOG(6) << "set is_temporary_mode:" << is_temporary_mode_;
  return {};
}

ChatBizModelStub::GetIsTemporaryModeResult
ChatBizModelImpl::OnInvokeCallGetIsTemporaryMode(GetIsTemporaryModeArgs&&) {
  GetIsTemporaryModeResult result;
  if (!chat_model::OnKevdaMainLooper("GetIsTemporaryMode"))
    return result;
  CHAT_BIZ_MODEL_LOG(6) << "get is_temporary_mode:" << is_temporary_mode_;
  result.is_temporary_mode = is_temporary_mode_;
  return result;
}

ChatBizModelStub::SetEnableSensitiveAtomicResult
ChatBizModelImpl::OnInvokeCallSetEnableSensitiveAtomic(
    SetEnableSensitiveAtomicArgs&& args) {
  if (!chat_model::OnKevdaMainLooper("SetEnableSensitiveAtomic"))
    return {};
  enable_sensitive_atomic_ = args.enable_sensitive_atomic;
  CHAT_BIZ_MODEL_LOG(6) << "set enable_sensitive_atomic:"
                        << enable_sensitive_atomic_;
  return {};
}

ChatBizModelStub::GetIsEnableSensitiveAtomicResult
ChatBizModelImpl::OnInvokeCallGetIsEnableSensitiveAtomic(
    GetIsEnableSensitiveAtomicArgs&&) {
  GetIsEnableSensitiveAtomicResult result;
  if (!chat_model::OnKevdaMainLooper("GetIsEnableSensitiveAtomic"))
    return result;
  result.enable_sensitive_atomic = enable_sensitive_atomic_;
  return result;
}

void RegisterChatModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<ChatBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<ChatMsgItemContentBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<ChatSuitableBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<ChatSelectedBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<ChatInputBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<ChatInputQuickBarBizModelImpl>());
}

}  // namespace tv::Chat
