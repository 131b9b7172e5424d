/*
 * Hands each report of the conversation service straight to whichever listener is the target at
 * that moment. The On... methods share one shape: they test listener_, then make the same call on
 * it with the arguments untouched, inside the service's own call. SetListener and RemoveListener
 * are the two places that change the target. Nothing is queued, so a report that comes while there
 * is no target is dropped and not replayed to a later one.
 */
#include "quenmark/src/biz/src/chat/bizmodel/chat_listener_relay.h"

namespace tv::Chat {

// The static is initialised once, on the first call, so each caller gets the same relay and thus
// the same target.
ChatListenerRelay* ChatListenerRelay::Get() {
  // Leaked on purpose: the service may hold it until the process ends.
  static ChatListenerRelay* relay = new ChatListenerRelay();
  return relay;
}

// Replaces the target without telling the earlier one. The pointer is not owned, so a target has
// to remove itself before it is destroyed. If A is set and then B, reports go to B, and a later
// RemoveListener(A) returns false and leaves B in place.
void ChatListenerRelay::SetListener(
    kevda::IChatConversationListener* listener) {
  listener_ = listener;
}

bool ChatListenerRelay::RemoveListener(
    kevda::IChatConversationListener* listener) {
  // The null test comes first because with no target set, a null argument would equal listener_
  // and be answered with true.
  if (!listener || listener_ != listener)
    return false;
  listener_ = nullptr;
  return true;
}

// The target is read afresh for each report, so a change made between two reports takes effect
// with the second.
void ChatListenerRelay::OnChatConversationStateChanged(
    kevda::IChatConversation* conversation,
    kevda::ChatConversationState state) {
  if (listener_)
    listener_->OnChatConversationStateChanged(conversation, state);
}

void ChatListenerRelay::OnChatConversationMetaDataUpdate(
    kevda::IChatConversation* conversation) {
  if (listener_)
    listener_->OnChatConversationMetaDataUpdate(conversation);
}

void ChatListenerRelay::OnChatMessagesInsert(
    kevda::IChatConversation* conversation,
    int64_t position,
    const std::vector<std::string>& ids) {
  if (listener_)
    listener_->OnChatMessagesInsert(conversation, position, ids);
}

void ChatListenerRelay::OnChatMessageRemove(
    kevda::IChatConversation* conversation,
    int64_t position,
    const std::string& id) {
  if (listener_)
    listener_->OnChatMessageRemove(conversation, position, id);
}

// Carries ids without positions, unlike OnChatMessageRemove; the relay does not turn one form into
// the other, so a target has to handle both.
void ChatListenerRelay::OnChatMessagesRemove(
    kevda::IChatConversation* conversation,
    const std::vector<std::string>& ids) {
  if (listener_)
    listener_->OnChatMessagesRemove(conversation, ids);
}

void ChatListenerRelay::OnChatMessageReplace(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message) {
  if (listener_)
    listener_->OnChatMessageReplace(conversation, position, message);
}

// kind is passed on uninterpreted, so a new value needs no change here.
void ChatListenerRelay::OnChatMessageUpdate(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int32_t kind) {
  if (listener_)
    listener_->OnChatMessageUpdate(conversation, position, message, kind);
}

void ChatListenerRelay::OnChatMessageContentInsert(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content) {
  if (listener_)
    listener_->OnChatMessageContentInsert(conversation, position, message,
                                          content_idx, content);
}

void ChatListenerRelay::OnChatMessageContentUpdate(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content,
    int32_t update_type) {
  if (listener_)
    listener_->OnChatMessageContentUpdate(conversation, position, message,
                                          content_idx, content, update_type);
}

void ChatListenerRelay::OnChatMessageEntityInsert(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content,
    int64_t entity_idx,
    kevda::IChatMessageEntity* entity) {
  if (listener_)
    listener_->OnChatMessageEntityInsert(conversation, position, message,
                                         content_idx, content, entity_idx,
                                         entity);
}

void ChatListenerRelay::OnChatMessageEntityUpdate(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content,
    int64_t entity_idx,
    kevda::IChatMessageEntity* entity,
    bool flag) {
  if (listener_)
    listener_->OnChatMessageEntityUpdate(conversation, position, message,
                                         content_idx, content, entity_idx,
                                         entity, flag);
}

// entity_idx, start and delete_count are neighbours of the same type, so swapping two of them in
// the call below would still compile and make the target edit the wrong text. Keep the order of
// the declaration.
void ChatListenerRelay::OnChatMessageEntityTextUpdate(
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
    kevda::IChatMessageEntity* entity) {
  if (listener_)
    listener_->OnChatMessageEntityTextUpdate(
        conversation, position, message, content_idx, content, entity_idx,
        start, delete_count, text, version, entity);
}

// start and end go through as they come, with no check of their order or range.
void ChatListenerRelay::OnChatMessageEntityRemove(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content,
    int64_t start,
    int64_t end) {
  if (listener_)
    listener_->OnChatMessageEntityRemove(conversation, position, message,
                                         content_idx, content, start, end);
}

// Has the same parameters as OnChatMessageEntityInsert, so forwarding to that method by mistake
// would compile and reach the target as a plain insert.
void ChatListenerRelay::OnChatMessageReplaceEntityInsert(
    kevda::IChatConversation* conversation,
    int64_t position,
    kevda::IChatMessage* message,
    int64_t content_idx,
    kevda::IChatMessageContent* content,
    int64_t entity_idx,
    kevda::IChatMessageEntity* entity) {
  if (listener_)
    listener_->OnChatMessageReplaceEntityInsert(conversation, position, message,
                                                content_idx, content,
                                                entity_idx, entity);
}

}  // namespace tv::Chat
