#include "kevda/services/conversation/conversation_service_impl.h"

#include "base/log/log_writer.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"

namespace kevda {

ConversationService::ConversationService() = default;
ConversationService::ConversationService(const ConversationService&) = default;
ConversationService& ConversationService::operator=(
    const ConversationService&) = default;
ConversationService::~ConversationService() = default;

ConversationServiceImpl::ConversationServiceImpl() = default;
ConversationServiceImpl::~ConversationServiceImpl() = default;

void ConversationServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  ChatConversationManager::GetInstance()->SetListener(this);
}

void ConversationServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  ChatConversationManager::GetInstance()->SetListener(nullptr);
}

IChatConversation* ConversationServiceImpl::GetConversation(
    const std::string& conversation_id) {
  CHECK_ON_LOOPER(checker_, "GetConversation");
  return ChatConversationManager::GetInstance()->GetConversation(
      conversation_id);
}

void ConversationServiceImpl::AddListener(IChatConversationListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddListener");
  listener_ = listener;
}

void ConversationServiceImpl::RemoveListener(
    IChatConversationListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveListener");
  if (listener && listener_ == listener)
    listener_ = nullptr;
}

std::vector<IChatMessage*> ConversationServiceImpl::GetConversationChatMessages(
    const std::string& conversation_id) {
  CHECK_ON_LOOPER(checker_, "GetConversationChatMessages");
  std::vector<IChatMessage*> messages;
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(4) << "GetConversationChatMessages get conversation failed";
    return messages;
  }
  const uint64_t count = conversation->GetChatMessageCount();
  messages.reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    messages.push_back(conversation->GetChatMessage(static_cast<int64_t>(i)));
  return messages;
}

IChatMessageContent* ConversationServiceImpl::FindContent(
    const std::string& conversation_id,
    const std::string& local_id,
    int64_t content_idx,
    const char* operation) {
  CHECK_ON_LOOPER(checker_, operation);
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << operation << " get conversation failed";
    return nullptr;
  }
  int64_t position = -1;
  IChatMessage* message = conversation->FindChatMessage(local_id, &position);
  if (!message) {
    KLOG(1) << operation << " get message failed,  message_id: " << local_id
            << ", message_idx: " << position;
    return nullptr;
  }
  return message->GetContent(content_idx);
}

std::vector<IChatMessageEntity*>
ConversationServiceImpl::GetConversationMessageEntities(
    const std::string& conversation_id,
    const std::string& local_id,
    int64_t content_idx) {
  std::vector<IChatMessageEntity*> entities;
  IChatMessageContent* content = FindContent(
      conversation_id, local_id, content_idx, "GetConversationMessageEntities");
  if (!content) {
    KLOG(1) << "get message content failed,  message_id: " << local_id
            << ", content_idx: " << content_idx;
    return entities;
  }
  const uint64_t count = content->EntityCount();
  for (uint64_t i = 0; i < count; ++i) {
    IChatMessageEntity* entity = content->GetEntity(i);
    if (!entity) {
      KLOG(1) << "msg_entity is null idx: " << i;
      continue;
    }
    entities.push_back(entity);
  }
  return entities;
}

IChatMessageContent* ConversationServiceImpl::GetConversationMessageContent(
    const std::string& conversation_id,
    const std::string& local_id,
    int64_t content_idx) {
  return FindContent(conversation_id, local_id, content_idx,
                     "GetConversationMessageContent");
}

IChatMessageEntity* ConversationServiceImpl::GetConversationMessageEntity(
    const std::string& conversation_id,
    const std::string& local_id,
    int64_t content_idx,
    int64_t entity_idx) {
  CHECK_ON_LOOPER(checker_, "GetConversationMessageEntity");
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "GetConversationMessageEntity get conversation failed";
    return nullptr;
  }
  return conversation->GetChatEntity(local_id, content_idx, entity_idx);
}

std::vector<IChatMessageEntity*>
ConversationServiceImpl::GetConversationReplaceMessageEntities(
    const std::string& conversation_id,
    const std::string& local_id,
    int64_t content_idx) {
  IChatMessageContent* content =
      FindContent(conversation_id, local_id, content_idx,
                  "GetConversationReplaceMessageEntities");
  if (!content) {
    KLOG(1) << "get message content failed,  message_id: " << local_id
            << ", content_idx: " << content_idx;
    return {};
  }
  return content->GetReplaceEntities();
}

IChatConversationListener* ConversationServiceImpl::ListenerFor(
    const char* event) const {
  CHECK_ON_LOOPER(checker_, event);
  if (!listener_) {
    KLOG(1) << event << " listener is nullptr";
  }
  return listener_;
}

void ConversationServiceImpl::OnChatConversationStateChanged(
    ChatConversation* conversation,
    ChatConversationState state) {
  if (auto* listener = ListenerFor("OnChatConversationStateChanged"))
    listener->OnChatConversationStateChanged(conversation, state);
}

void ConversationServiceImpl::OnChatConversationMetaDataUpdate(
    ChatConversation* conversation) {
  if (auto* listener = ListenerFor("OnChatConversationMetaDataUpdate"))
    listener->OnChatConversationMetaDataUpdate(conversation);
}

void ConversationServiceImpl::OnChatMessagesInsert(
    ChatConversation* conversation,
    int64_t position,
    const std::vector<std::string>& ids) {
  if (auto* listener = ListenerFor("OnChatMessagesInsert"))
    listener->OnChatMessagesInsert(conversation, position, ids);
}

void ConversationServiceImpl::OnChatMessageRemove(
    ChatConversation* conversation,
    int64_t position,
    const std::string& id) {
  if (auto* listener = ListenerFor("OnChatMessageRemove"))
    listener->OnChatMessageRemove(conversation, position, id);
}

void ConversationServiceImpl::OnChatMessagesRemove(
    ChatConversation* conversation,
    const std::vector<std::string>& ids) {
  if (auto* listener = ListenerFor("OnChatMessagesRemove"))
    listener->OnChatMessagesRemove(conversation, ids);
}

void ConversationServiceImpl::OnChatMessageReplace(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message) {
  if (auto* listener = ListenerFor("OnChatMessageReplace"))
    listener->OnChatMessageReplace(conversation, position, message);
}

void ConversationServiceImpl::OnChatMessageUpdate(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int32_t update_type) {
  auto* listener = ListenerFor("OnChatMessageUpdate");
  if (!listener)
    return;
  int32_t kind;
  switch (update_type) {
    case 0:
      kind = 0;
      break;
    case static_cast<int32_t>(ChatMessageUpdateType::kState):
      kind = 1;
      HandleMessageStateChange(message);
      break;
    case static_cast<int32_t>(ChatMessageUpdateType::kFlags):
      kind = 2;
      break;
    case static_cast<int32_t>(ChatMessageUpdateType::kSecurityFlags):
      kind = 3;
      break;
    default:
      KLOG(1) << "OnChatMessageUpdate unknown type: " << update_type;
      return;
  }
  listener->OnChatMessageUpdate(conversation, position, message, kind);
}

void ConversationServiceImpl::OnChatMessageContentInsert(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content) {
  if (auto* listener = ListenerFor("OnChatMessageContentInsert")) {
    listener->OnChatMessageContentInsert(conversation, position, message,
                                         content_idx, content);
  }
}

void ConversationServiceImpl::OnChatMessageContentUpdate(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content,
    int32_t update_type) {
  auto* listener = ListenerFor("OnChatMessageContentUpdate");
  if (!listener)
    return;
  if (update_type != static_cast<int32_t>(ChatContentUpdateType::kFlags)) {
    KLOG(1) << "OnChatMessageContentUpdate unknown type: " << update_type;
    return;
  }
  listener->OnChatMessageContentUpdate(conversation, position, message,
                                       content_idx, content, 0);
}

void ConversationServiceImpl::OnChatMessageEntityInsert(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content,
    int64_t entity_idx,
    ChatMessageEntity* entity) {
  if (auto* listener = ListenerFor("OnChatMessageEntityInsert")) {
    listener->OnChatMessageEntityInsert(conversation, position, message,
                                        content_idx, content, entity_idx,
                                        entity);
  }
}

void ConversationServiceImpl::OnChatMessageReplaceEntityInsert(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content,
    int64_t entity_idx,
    ChatMessageEntity* entity) {
  if (auto* listener = ListenerFor("OnChatMessageReplaceEntityInsert")) {
    listener->OnChatMessageReplaceEntityInsert(conversation, position, message,
                                               content_idx, content, entity_idx,
                                               entity);
  }
}

void ConversationServiceImpl::OnChatMessageEntityUpdate(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content,
    int64_t entity_idx,
    ChatMessageEntity* entity,
    int32_t update_type) {
  auto* listener = ListenerFor("OnChatMessageEntityUpdate");
  if (!listener)
    return;
  if (update_type != 0 && update_type != 1) {
    KLOG(1) << "OnChatMessageEntityUpdate unknown type: " << update_type;
    return;
  }
  listener->OnChatMessageEntityUpdate(conversation, position, message,
                                      content_idx, content, entity_idx, entity,
                                      update_type == 1);
}

void ConversationServiceImpl::OnChatMessageEntityTextUpdate(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content,
    int64_t entity_idx,
    int64_t start,
    int64_t delete_count,
    const std::string& text,
    int64_t version,
    ChatMessageEntity* entity) {
  if (auto* listener = ListenerFor("OnChatMessageEntityTextUpdate")) {
    listener->OnChatMessageEntityTextUpdate(
        conversation, position, message, content_idx, content, entity_idx,
        start, delete_count, text, version, entity);
  }
}

void ConversationServiceImpl::OnChatMessageEntityRemove(
    ChatConversation* conversation,
    int64_t position,
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content,
    int64_t start,
    int64_t end) {
  if (auto* listener = ListenerFor("OnChatMessageEntityRemove")) {
    listener->OnChatMessageEntityRemove(conversation, position, message,
                                        content_idx, content, start, end);
  }
}

void ConversationServiceImpl::HandleMessageStateChange(ChatMessage* message) {
  if (message->GetState() != ChatMessageState::kFinished)
    return;
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(
          message->GetConversationId());
  if (!conversation) {
    KLOG(1) << "HandleMessageSateChange conversation is null";
    return;
  }
  LoadConversationOptions options;
  options.skip_local_cache = true;
  const int64_t server_index = message->GetServerIndex();
  options.offset = server_index != -1 ? server_index + 1 : 0;
  options.limit = 2;
  options.conversation_id = message->GetConversationId();
  options.agent_id = conversation->agent_id();
  if (options.agent_id.empty()) {
    KLOG(1) << "conversation->agent_id() empty";
  }
  options.order = "desc";
  options.load_type = 1;
  if (ConversationDataBizService* data = QueryConversationDataBizService()) {
    data->LoadConversation(
        options.conversation_id, options,
        [](const LoadConversationResult& result) {
          KLOG(6) << "HandleMessageSateChange LoadConversationResult : "
                  << result.code;
        });
  }
}

}  // namespace kevda
