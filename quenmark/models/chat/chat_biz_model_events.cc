// kChat's listener of the conversation service, one page event per report,
// and the log lines that describe a message. On kevda's main looper.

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

// The null case returns a reference to a static empty string, which stays valid after the call. A
// report without a conversation therefore still yields an event, with an empty id.
const std::string& IdOf(kevda::IChatConversation* conversation) {
  static const std::string kNone;
  return conversation ? conversation->conversation_id() : kNone;
}

// Events name a message by its local id, also where a server id exists. A null message gives the
// empty id.
const std::string& IdOf(kevda::IChatMessage* message) {
  static const std::string kNone;
  return message ? message->GetLocalId() : kNone;
}

// Handed to GetContent in place of an index to ask for the last content of a message.
constexpr int kLastContent = -1;

}  // namespace

// Moves the event into a heap object of its plain type and hands the ownership to FireEvent.
// Nothing here ties the id to the type, so each caller must pair the two correctly.
template <typename E>
void ChatBizModelImpl::Fire(unsigned id, E&& event) {
  FireEvent(id, std::make_unique<std::decay_t<E>>(std::forward<E>(event)));
}

// --- Message printing
// ---------------------------------------------------------

std::string ChatBizModelImpl::PrintMessageInfo(
    const kevda::IChatMessage& message,
    bool write) {
  // Only the last entity of the last content is described. A message without content or entities
  // gives an empty string and writes no log line.
  kevda::IChatMessageContent* content = message.GetContent(kLastContent);
  if (!content)
    return {};
  // The count is unsigned, so zero must be ruled out before count - 1 is formed below: it would
  // wrap to the largest 64-bit value.
  const uint64_t count = content->EntityCount();
  if (count < 1)
    return {};
  kevda::IChatMessageEntity* last = content->GetEntity(count - 1);
  if (!last)
    return {};
  const int32_t type = static_cast<int32_t>(last->type());
  // Stays 0 for entities that are not text. For text it is the length in bytes, so a two-byte
  // character counts as 2.
  uint64_t data_size = 0;
  if (last->type() == kevda::ChatMessageEntityType::kText) {
    if (const auto* text = dynamic_cast<const kevda::IChatTextEntity*>(last))
      data_size = text->GetText().size();
  }
  // The eof mark is the lowest bit of the content's flags: flags of 5 print 1, flags of 6 print 0.
  std::string line =
      "[SSE Message] PrintMessageInfo id [" + message.GetLocalId() +
      "], server_id [" + message.GetServerId() +
      "], flag = " + std::to_string(message.GetFlags()) + ", speaker_type = " +
      std::to_string(static_cast<int32_t>(message.GetSpeaker())) +
      ", pair_id = " + message.GetPairId() + ", msg_state = " +
      std::to_string(static_cast<int32_t>(message.GetState())) +
      ", content is_eof = " + std::to_string(content->flags() & 1) +
      ", entity_count " + std::to_string(count) +
      ", last entity_type = " + std::to_string(type) +
      ", data_size = " + std::to_string(data_size);
  // With `write` off the caller only gets the line back and logs nothing.
  if (write) {
    CHAT_BIZ_MODEL_LOG(6) << line;
  }
  return line;
}

// Called on each state update of a message, but logs only for the three states listed here:
// failed, finished and stopped. Other states return without a line, so a streaming answer does not
// fill the log.
void ChatBizModelImpl::PrintMessageInfoOnFinish(
    const std::string& conversation_id,
    const kevda::IChatMessage& message) {
  const auto state = message.GetState();
  if (state != kevda::ChatMessageState::kFailed &&
      state != kevda::ChatMessageState::kFinished &&
      state != kevda::ChatMessageState::kStopped)
    return;
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] PrintMessageInfoOnFinish ["
                        << conversation_id
                        << "] msg_id = " << message.GetLocalId();
  PrintMessageInfo(message, true);
}

// --- Listener: one event per report ------------------------------------------

void ChatBizModelImpl::OnChatConversationStateChanged(
    kevda::IChatConversation* conversation,
    kevda::ChatConversationState state) {
  // Each handler that fires an event begins with this check. A report on another thread is dropped
  // whole: no event is built and the page hears nothing of it.
  if (!chat_model::OnKevdaMainLooper("OnChatConversationStateChanged"))
    return;
  ChatConversationStateChangedEvent event;
  event.conversation_id = IdOf(conversation);
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Conversation] Conversation ["
                        << event.conversation_id << "] state changed to: "
                        << static_cast<int32_t>(state);
  // The log line above shows kevda's own number for the state, while the event carries what
  // GetConversationState makes of it. The two need not be equal.
  event.state = GetConversationState(state);
  Fire(kEventChatConversationStateChangedEvent, std::move(event));
}

void ChatBizModelImpl::OnChatConversationMetaDataUpdate(
    kevda::IChatConversation* conversation) {
  if (!chat_model::OnKevdaMainLooper("OnChatConversationMetaDataUpdate"))
    return;
  ChatConversationMetaInfoUpdateEvent event;
  event.conversation_id = IdOf(conversation);
  // Without a conversation this is false, so the event then says that no more messages are to be
  // had.
  event.has_more = conversation && conversation->has_more_message();
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Conversation] Conversation ["
                        << event.conversation_id
                        << "]  meta data update, has_more[" << event.has_more
                        << "]";
  Fire(kEventChatConversationMetaInfoUpdateEvent, std::move(event));
}

// The report brings only ids, so each message is looked up in the conversation and copied into the
// event as a full record, in the order of the ids.
void ChatBizModelImpl::OnChatMessagesInsert(
    kevda::IChatConversation* conversation,
    int64_t position,
    const std::vector<std::string>& ids) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessagesInsert"))
    return;
  ChatMessagesInsertEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  // Counts the reported ids, not the records that follow. With three ids of which one is not
  // found, count is 3 and messages holds 2.
  event.count = static_cast<int32_t>(ids.size());
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation ["
                        << event.conversation_id << "] insert messages count ["
                        << event.count << "]  at msg_idx: " << position;
  event.messages.reserve(ids.size());
  for (const std::string& id : ids) {
    kevda::IChatMessage* view =
        conversation ? conversation->FindChatMessage(id, nullptr) : nullptr;
    // An id that cannot be resolved, as with a null conversation, is logged and skipped; the
    // others still go out.
    if (!view) {
      CHAT_BIZ_MODEL_LOG(1)
          << "[SSE Message] Conversation [" << event.conversation_id
          << "] insert messages find message failed, id: " << id;
      continue;
    }
    // The record is created in the list and filled in place. The reference serves this round of
    // the loop only.
    Message& message = event.messages.emplace_back();
    GetMessageData(*view, message);
    CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation ["
                          << event.conversation_id << "] insert messages id ["
                          << message.id << "], server_id [" << message.server_id
                          << "], pair_id [" << message.pair_id
                          << "], server_pair_id [" << message.server_pair_id
                          << "]";
  }
  // Fires even if no id was found, with an empty list of messages.
  Fire(kEventChatMessagesInsertEvent, std::move(event));
}

// The report of a single removal leads to no event, only to a log line. Removals reach the page
// through OnChatMessagesRemove.
void ChatBizModelImpl::OnChatMessageRemove(kevda::IChatConversation*,
                                           int64_t,
                                           const std::string&) {
  CHAT_BIZ_MODEL_LOG(1) << "OnChatMessageRemove not supported";
}

void ChatBizModelImpl::OnChatMessagesRemove(
    kevda::IChatConversation* conversation,
    const std::vector<std::string>& ids) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessagesRemove"))
    return;
  ChatMessagesRemoveEvent event;
  event.conversation_id = IdOf(conversation);
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation ["
                        << event.conversation_id << "] remove message size  "
                        << static_cast<uint64_t>(ids.size());
  // The event takes its own copy of the list, because the vector belongs to the caller.
  event.msg_ids = ids;
  Fire(kEventChatMessagesRemoveEvent, std::move(event));
}

// The event names the new message by id and position only and carries none of its data. The
// message that was there before is not named.
void ChatBizModelImpl::OnChatMessageReplace(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageReplace"))
    return;
  ChatMessageReplaceEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  event.msg_id = IdOf(message);
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation ["
                        << event.conversation_id << "] replace message to ["
                        << event.msg_id << "] at msg_idx: " << position;
  Fire(kEventChatMessageReplaceEvent, std::move(event));
}

// The kind selects one of four events: 0 for the whole message, 1 for its state, 2 for its flags
// and 3 for its security flags. Each has its own event type, so a new kind needs a case here as
// well as an event.
void ChatBizModelImpl::OnChatMessageUpdate(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int32_t kind) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageUpdate"))
    return;
  // References are enough here: the ids belong to the two objects, or to the static empty string
  // if one is null. Each event below copies them.
  const std::string& id = IdOf(conversation);
  const std::string& msg_id = IdOf(message);
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Message] Conversation [" << id
                        << "] update message [" << msg_id << "] type [" << kind
                        << "] at msg_idx: " << position;
  // The cases 1 to 3 dereference the message, so a null one must stop here. Kind 0 sends nothing
  // but ids and position and may pass without it.
  if (!message && kind != 0) {
    CHAT_BIZ_MODEL_LOG(1) << "update of a message the report does not carry";
    return;
  }
  switch (kind) {
    // A full update carries no message data; the event only says which message changed.
    case 0: {
      ChatMessageFullMessageUpdateEvent event;
      event.conversation_id = id;
      event.msg_idx = position;
      event.msg_id = msg_id;
      Fire(kEventChatMessageFullMessageUpdateEvent, std::move(event));
      return;
    }
    case 1: {
      // Comes before the event, so the summary of an ended answer is in the log before the page
      // reacts to the new state.
      PrintMessageInfoOnFinish(id, *message);
      ChatMessageStateUpdateEvent event;
      event.conversation_id = id;
      event.msg_idx = position;
      event.msg_id = msg_id;
      event.state = GetMessageState(static_cast<int>(message->GetState()));
      CHAT_BIZ_MODEL_LOG(6)
          << "[SSE Message] Conversation [" << id << "] update message ["
          << msg_id << "] state [" << event.state << "]";
      Fire(kEventChatMessageStateUpdateEvent, std::move(event));
      return;
    }
    case 2: {
      ChatMessageFlagUpdateEvent event;
      event.conversation_id = id;
      event.msg_idx = position;
      event.msg_id = msg_id;
      // A change of flags sends the complete message record, not the flags alone.
      GetMessageData(*message, event.message);
      Fire(kEventChatMessageFlagUpdateEvent, std::move(event));
      return;
    }
    case 3: {
      ChatMessageSecurityFlagUpdateEvent event;
      event.conversation_id = id;
      event.msg_idx = position;
      event.msg_id = msg_id;
      // Fills the whole record, including the security data that the log line below reads; the
      // order of the two matters.
      GetMessageData(*message, event.message);
      const MessageSecurityData& s = event.message.security_data;
      CHAT_BIZ_MODEL_LOG(6)
          << "ChatBizModelImpl, update security flags: "
          << "revoke_qa_pair = " << s.revoke_qa_pair
          << ", end_current_topic = " << s.end_current_topic
          << ", repeat_btn_disable = " << s.repeat_btn_disable
          << ", modify_btn_disable = " << s.modify_btn_disable
          << ", collect_btn_disable = " << s.collect_btn_disable
          << ", share_btn_disable = " << s.share_btn_disable;
      Fire(kEventChatMessageSecurityFlagUpdateEvent, std::move(event));
      return;
    }
    // Any other kind, such as 4, leaves a log line and fires nothing.
    default:
      CHAT_BIZ_MODEL_LOG(3) << "Unsupported message update type: " << kind;
      return;
  }
}

void ChatBizModelImpl::OnChatMessageContentInsert(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageContentInsert"))
    return;
  ChatMessageContentInsertEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  event.msg_id = IdOf(message);
  event.content_idx = content_idx;
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Content] Conversation ["
                        << event.conversation_id << "] insert message content ["
                        << event.msg_id << "] at msg_idx :" << position
                        << ", at content_idx : " << content_idx;
  // Without a content object the event still goes out, with its indexes set and the content record
  // at its defaults.
  if (content)
    GetContentData(*content, event.content);
  Fire(kEventChatMessageContentInsertEvent, std::move(event));
}

void ChatBizModelImpl::OnChatMessageContentUpdate(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content,
    int32_t update_type) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageContentUpdate"))
    return;
  ChatMessageContentFlagsUpdateEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  event.msg_id = IdOf(message);
  event.content_idx = content_idx;
  CHAT_BIZ_MODEL_LOG(6) << "Conversation [" << event.conversation_id
                        << "] update message content [" << event.msg_id << "] ["
                        << (content ? content->id() : std::string())
                        << "] type [" << update_type
                        << "] at msg_idx :" << position
                        << ", at content_idx : " << content_idx;
  // Only type 0 becomes an event. The check stands after the log line, so a refused update still
  // leaves its ids and type in the log.
  if (update_type != 0) {
    CHAT_BIZ_MODEL_LOG(3) << "Unsupported content update type: " << update_type;
    return;
  }
  if (content)
    GetContentData(*content, event.content);
  // Logged after the record is filled, since the three values come from it. flag_bit2 is the like
  // mark and flag_bit3 the dislike mark; without a content object the defaults are printed.
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Content] Conversation ["
                        << event.conversation_id << "] update message content ["
                        << event.msg_id << "], is eof " << event.content.is_eof
                        << ", is like " << event.content.flag_bit2
                        << ", is dislike " << event.content.flag_bit3;
  Fire(kEventChatMessageContentFlagsUpdateEvent, std::move(event));
}

// The content is identified by its index alone, so its pointer is not used. The new entity, in
// contrast, is copied into the event.
void ChatBizModelImpl::OnChatMessageEntityInsert(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent*,
    int64_t entity_idx,
    kevda::IChatMessageEntity* entity) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageEntityInsert"))
    return;
  ChatMessageEntityInsertEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  event.msg_id = IdOf(message);
  event.content_idx = content_idx;
  event.entity_idx = entity_idx;
  CHAT_BIZ_MODEL_LOG(6) << "[SSE Entity] Conversation ["
                        << event.conversation_id << "] insert message entity ["
                        << event.msg_id << "] [" << content_idx
                        << "] at msg_idx: " << position
                        << ", at content_idx : " << content_idx
                        << ", at entity_idx: " << entity_idx;
  // A null entity does not hold the event back: the page then gets the indexes and a default
  // entity record.
  if (entity)
    GetEntityData(*entity, event.entity);
  Fire(kEventChatMessageEntityInsertEvent, std::move(event));
}

void ChatBizModelImpl::OnChatMessageEntityUpdate(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent*,
    int64_t entity_idx,
    kevda::IChatMessageEntity* entity,
    bool flag) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageEntityUpdate"))
    return;
  // The flag is turned into a type number for the log and the check below. Only false, type 0,
  // leads to an event; true becomes 1 and is refused.
  const int32_t type = flag ? 1 : 0;
  ChatMessageFullEntityUpdateEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  event.msg_id = IdOf(message);
  event.content_idx = content_idx;
  event.entity_idx = entity_idx;
  CHAT_BIZ_MODEL_LOG(6) << "Conversation [" << event.conversation_id
                        << "] update message entity [" << event.msg_id << "] ["
                        << content_idx << "] type [" << type
                        << "] at msg_idx: " << position
                        << ", at content_idx : " << content_idx
                        << ", at entity_idx: " << entity_idx;
  if (type != 0) {
    CHAT_BIZ_MODEL_LOG(1) << "Unsupported entity update type: " << type;
    return;
  }
  // The event tells the entity's type and place but not its data. Without an entity the type keeps
  // its default.
  if (entity)
    event.entity_type = static_cast<int64_t>(entity->type());
  Fire(kEventChatMessageFullEntityUpdateEvent, std::move(event));
}

// Passes one edit on exactly as reported, without checking its range: a start or count beyond the
// text is left to the receiver, such as the markdown view model, which keeps its own copy. Unlike
// the other updates it writes no log line of its own.
void ChatBizModelImpl::OnChatMessageEntityTextUpdate(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent*,
    int64_t entity_idx,
    int64_t start,
    int64_t delete_count,
    const std::string& text,
    int64_t version,
    kevda::IChatMessageEntity*) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageEntityTextUpdate"))
    return;
  ChatMessageEntityTextUpdateEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  event.msg_id = IdOf(message);
  event.content_idx = content_idx;
  event.entity_idx = entity_idx;
  event.start = start;
  event.delete_char_count = delete_count;
  event.insert_text = text;
  // The version of the text travels in text_extra. An append to "Hello" at 5 with nothing deleted,
  // " world" inserted and version 3 arrives with 3 here, and the markdown view model shows that as
  // its version.
  event.text_extra = version;
  Fire(kEventChatMessageEntityTextUpdateEvent, std::move(event));
}

// Covers a range of entities with one event. Both bounds go out as reported, with no check and no
// log line, and the content is given by its index.
void ChatBizModelImpl::OnChatMessageEntityRemove(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent*,
    int64_t start,
    int64_t end) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageEntityRemove"))
    return;
  ChatMessageEntityRemoveEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_idx = position;
  event.msg_id = IdOf(message);
  event.content_idx = content_idx;
  event.start = start;
  event.end = end;
  Fire(kEventChatMessageEntityRemoveEvent, std::move(event));
}

// The message position and the entity index are not passed on: the receiver gets the conversation,
// the message, the content index and the replace record.
void ChatBizModelImpl::OnChatMessageReplaceEntityInsert(
    kevda::IChatConversation* conversation,
    int64_t,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent*,
    int64_t,
    kevda::IChatMessageEntity* entity) {
  if (!chat_model::OnKevdaMainLooper("OnChatMessageReplaceEntityInsert"))
    return;
  ChatMessageReplaceEntityInsertEvent event;
  event.conversation_id = IdOf(conversation);
  event.msg_id = IdOf(message);
  event.content_idx = content_idx;
  if (entity)
    HandleReplaceEntity(*entity, event.entity);
  // The replace id is required. A null entity ends here too, because the record was then never
  // filled, and in both cases the page gets no event.
  if (event.entity.replace_id.empty()) {
    CHAT_BIZ_MODEL_LOG(1) << "replace entity id is empty";
    return;
  }
  Fire(kEventChatMessageReplaceEntityInsertEvent, std::move(event));
}

}  // namespace tv::Chat
