/*
 * Keeps the messages of one conversation in display order, passes their changes on to a single
 * listener and derives the conversation's busy or idle state from the last message. messages_ owns
 * the messages and message_index_ maps each local id to an iterator into that list, so whatever
 * adds or removes a message has to change both. The conversation sets itself as listener on each
 * message it holds; a message's callback comes in here, gets the message's current position added
 * and goes out through listener_. UpdateStateFromLastMessage turns the last message's state into
 * state_ and reports it only when it changes. Nothing here takes a lock, and the deferred removal
 * runs on the main looper, so calls belong on that thread.
 */
#include "kevda/services/conversation/chat_conversation.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace kevda {

IChatConversation::IChatConversation() = default;
IChatConversation::IChatConversation(const IChatConversation&) = default;
IChatConversation& IChatConversation::operator=(const IChatConversation&) =
    default;
IChatConversation::~IChatConversation() = default;

ChatConversationImpl::ChatConversationImpl(std::string conversation_id)
    : conversation_id_(std::move(conversation_id)) {
  KLOG(6) << "ChatConversationImpl constructor, conversation_id: "
          << conversation_id_;
}

ChatConversationImpl::~ChatConversationImpl() {
  KLOG(6) << "ChatConversationImpl destructor, conversation_id: "
          << conversation_id_;
  // The order matters. With listener_ cleared first, nothing that happens during teardown reaches
  // the outside listener. The messages hold a raw pointer to this object, so they are detached
  // before any of them is destroyed.
  listener_ = nullptr;
  for (auto& message : messages_)
    message->SetListener(nullptr);
  // The index holds iterators into messages_, so it goes before the nodes they point to. The
  // messages are then destroyed from first to last.
  message_index_.clear();
  while (!messages_.empty())
    messages_.pop_front();
}

const std::string& ChatConversationImpl::conversation_id() const {
  return conversation_id_;
}

ChatConversationState ChatConversationImpl::state() const {
  return state_;
}

bool ChatConversationImpl::has_more_message() const {
  return has_more_message_;
}

bool ChatConversationImpl::is_end_conv() const {
  return is_end_conv_;
}

// Returns a borrowed pointer that stays valid only while the message is in the conversation; null
// when there are no messages.
IChatMessage* ChatConversationImpl::GetLastChatMessage() const {
  if (messages_.empty()) {
    KLOG(6) << "messages list is empty";
    return nullptr;
  }
  KLOG(6) << "msg index is -1, fetch the last one";
  return messages_.back().get();
}

// Valid positions run from 0 to the count minus 1, and anything else gives null, so -1 does not
// mean the last message here. The sign is tested before the cast because a negative value would
// turn into a huge unsigned one. The list has no random access, so the cost grows with the
// position.
IChatMessage* ChatConversationImpl::GetChatMessage(int64_t position) const {
  if (position < 0 || static_cast<uint64_t>(position) >= messages_.size())
    return nullptr;
  auto it = messages_.begin();
  std::advance(it, position);
  return it->get();
}

uint64_t ChatConversationImpl::GetChatMessageCount() const {
  return messages_.size();
}

// Position and message come from the same lookup. The position pointer is optional, and when given
// it is also written for an unknown id.
IChatMessage* ChatConversationImpl::FindChatMessage(const std::string& local_id,
                                                    int64_t* position) const {
  ChatMessagePosition found = FindChatMessageById(local_id);
  if (position)
    *position = found.position;
  return found.message;
}

// Narrows down in three steps: message by local id, content by content id, entity by custom key.
// Null is returned at the first step that finds nothing.
IChatMessageEntity* ChatConversationImpl::FindChatEntityByCustomKey(
    const std::string& local_id,
    const std::string& content_id,
    const std::string& custom_key,
    int64_t* entity_position) const {
  ChatMessagePosition found = FindChatMessageById(local_id);
  if (!found.message) {
    KLOG(1) << "message not found, local_id = " << local_id;
    return nullptr;
  }
  auto [content_idx, content] =
      found.message->FindChatMessageContent(content_id);
  if (!content) {
    KLOG(1) << "content not found, content_id = " << content_id;
    return nullptr;
  }
  auto [entity_idx, entity] = content->FindEntity(
      [&custom_key](const ChatMessageEntity& candidate) {
        return candidate.custom_key() == custom_key;
      },
      false);
  // The output is written only once the message and the content were found: with the index on a
  // hit, with -1 when no entity has the key. After an earlier failure it keeps whatever the caller
  // had put in it.
  if (entity_position)
    *entity_position = entity ? entity_idx : -1;
  if (!entity) {
    KLOG(1) << "entity not found, custom_key = " << custom_key;
    return nullptr;
  }
  return entity;
}

// Same walk as FindChatEntityByCustomKey, but by position below the message. The content position
// is handed to GetContent as it is, negative values included.
IChatMessageEntity* ChatConversationImpl::GetChatEntity(
    const std::string& local_id,
    int64_t content_position,
    int64_t entity_position) const {
  ChatMessagePosition found = FindChatMessageById(local_id);
  if (!found.message) {
    KLOG(1) << "message not found, id = " << local_id;
    return nullptr;
  }
  IChatMessageContent* content = found.message->GetContent(content_position);
  if (!content) {
    KLOG(1) << "content not found, content_idx = " << content_position;
    return nullptr;
  }
  // GetEntity takes an unsigned index, so a negative position is answered here. Cast unchecked, -1
  // would become 18446744073709551615.
  IChatMessageEntity* entity =
      entity_position < 0
          ? nullptr
          : content->GetEntity(static_cast<uint64_t>(entity_position));
  if (!entity) {
    KLOG(1) << "entity not found, entity_idx = " << entity_position;
    return nullptr;
  }
  return entity;
}

std::string ChatConversationImpl::agent_id() const {
  return agent_id_;
}

// Takes ownership of the message. A null message is ignored, and one whose local id is already
// present is logged and destroyed, leaving the existing one in place.
void ChatConversationImpl::AppendChatMessage(
    std::unique_ptr<ChatMessage> message) {
  if (!message)
    return;
  KLOG(6) << "[SSE Message] AppendChatMessage, id = " << message->GetLocalId()
          << ", server_id = " << message->GetServerId();
  // A copy, since it is still needed as index key and for the report after the message has been
  // moved into the list.
  const std::string local_id = message->GetLocalId();
  if (message_index_.count(local_id)) {
    KLOG(1) << "insert message failed, id: " << local_id
            << ", server_id = " << message->GetServerId();
    return;
  }
  // An answer whose request is on its way keeps the conversation busy from
  // now on, not only once its response headers open it: a second question
  // in between would start a second stream beside it.
  const bool awaiting_stream = IsAwaitingStream(*message);
  message->SetListener(this);
  messages_.push_back(std::move(message));
  // std::prev(end()) is the node just added. Storing iterators works because adding or erasing
  // other nodes of the list leaves them valid.
  message_index_[local_id] = std::prev(messages_.end());
  if (listener_) {
    listener_->OnChatMessagesInsert(
        this, static_cast<int64_t>(messages_.size()) - 1, {local_id});
  }
  // Done after the insert report, so a listener learns of the message before it hears of the state
  // that message causes. A message that awaits no stream leaves state_ as it was.
  if (awaiting_stream)
    UpdateStateFromLastMessage();
}

// Inserts a batch in its given order and empties the caller's vector, whether or not every entry
// got in. Null entries and those with a known local id are dropped; a duplicate within the batch
// is caught too, since each message is indexed as it goes in. state_ is not recomputed here.
void ChatConversationImpl::InsertChatMessages(
    int64_t position,
    std::vector<std::unique_ptr<ChatMessage>>& messages) {
  // Callers pass 0 to the count; a negative position is taken as 0.
  if (position < 0)
    position = 0;
  // A position past the end becomes an append: with 3 messages, 10 is taken as 3. The listener is
  // given the corrected value.
  if (static_cast<uint64_t>(position) >= messages_.size())
    position = static_cast<int64_t>(messages_.size());
  // insert() places a message before this iterator, which stays on the same element, so the batch
  // keeps its order. With A, B, C and position 1, insert_at stays on B; adding X and then Y gives
  // A, X, Y, B, C.
  auto insert_at = messages_.begin();
  std::advance(insert_at, position);
  std::vector<std::string> inserted;
  for (auto& message : messages) {
    if (!message)
      continue;
    const std::string local_id = message->GetLocalId();
    KLOG(6) << "[SSE Message] InsertChatMessages, conversation_id = "
            << conversation_id_ << ", id = " << local_id
            << ", server_id = " << message->GetServerId()
            << ", pos = " << position;
    if (message_index_.count(local_id)) {
      KLOG(1) << "[SSE Message] insert message failed, conversation_id = "
              << conversation_id_ << ", id: " << local_id
              << ", server_id = " << message->GetServerId()
              << ", pos = " << position;
      message.reset();
      continue;
    }
    message->SetListener(this);
    message_index_[local_id] = messages_.insert(insert_at, std::move(message));
    inserted.push_back(local_id);
  }
  // Only moved-from or reset pointers are left by now. The report below carries the ids that
  // really went in, which occupy consecutive places from position on; the list is empty if every
  // entry was dropped.
  messages.clear();
  if (listener_)
    listener_->OnChatMessagesInsert(this, position, inserted);
}

// Hands the message over to the caller, detached from this conversation, or returns null for a
// position out of range. state_ is not recomputed here, unlike in RemoveChatMessages.
std::unique_ptr<ChatMessage> ChatConversationImpl::RemoveChatMessage(
    int64_t position) {
  KLOG(6) << "[SSE Message] RemoveChatMessage, conversation_id = "
          << conversation_id_ << ", msg_idx = " << position;
  if (position < 0 || static_cast<uint64_t>(position) >= messages_.size())
    return nullptr;
  auto it = messages_.begin();
  std::advance(it, position);
  // Ownership is taken out before the node is erased; otherwise erase would destroy the message
  // that is to be returned.
  std::unique_ptr<ChatMessage> message = std::move(*it);
  messages_.erase(it);
  const std::string local_id = message->GetLocalId();
  message_index_.erase(local_id);
  message->SetListener(nullptr);
  if (listener_)
    listener_->OnChatMessagesRemove(this, {local_id});
  return message;
}

// Destroys the messages with these ids. Unknown, empty or repeated ids are logged and skipped, and
// the listener gets one report naming just those that were removed. Pointers to the removed
// messages are dangling afterwards, so a message must not be removed this way from inside its own
// callback.
void ChatConversationImpl::RemoveChatMessages(
    const std::vector<std::string>& ids) {
  KLOG(6) << "[SSE Message] RemoveChatMessages, conversation_id = "
          << conversation_id_ << ", ids size = " << ids.size();
  std::vector<std::string> removed;
  for (const std::string& id : ids) {
    auto found = message_index_.find(id);
    if (found == message_index_.end()) {
      KLOG(1) << "message not found, id = " << id;
      continue;
    }
    // The list iterator is copied out first, because erasing the index entry invalidates found.
    auto it = found->second;
    message_index_.erase(found);
    (*it)->SetListener(nullptr);
    std::unique_ptr<ChatMessage> message = std::move(*it);
    messages_.erase(it);
    message.reset();
    removed.push_back(id);
  }
  if (listener_ && !removed.empty())
    listener_->OnChatMessagesRemove(this, removed);
  // The last message may be another one now. If a streaming answer was removed and a finished
  // message is left at the end, the conversation goes from kConvGenerating to kConvIdle. The
  // removal report has gone out before that.
  UpdateStateFromLastMessage();
}

void ChatConversationImpl::RemoveAllChatMessages() {
  KLOG(6) << "[SSE Message] RemoveAllChatMessages, conversation_id = "
          << conversation_id_ << ", size:" << messages_.size();
  // The ids are collected up front, since RemoveChatMessages changes the list while it works. With
  // no messages left, the state ends up idle.
  std::vector<std::string> ids;
  ids.reserve(messages_.size());
  for (const auto& message : messages_)
    ids.push_back(message->GetLocalId());
  RemoveChatMessages(ids);
}

// Swaps the message inside its list node, so its position and the index entry stay as they are and
// the old message is destroyed. The index keeps the key local_id, so the new message has to carry
// that same local id for its later callbacks to be located.
void ChatConversationImpl::UpdateChatMessage(
    const std::string& local_id,
    std::unique_ptr<ChatMessage> message) {
  KLOG(6) << "[SSE Message] UpdateChatMessage, conversation_id = "
          << conversation_id_ << ", id = " << local_id;
  auto found = message_index_.find(local_id);
  if (found == message_index_.end() || !message) {
    KLOG(1) << "[SSE Message] message not found, id = " << local_id;
    return;
  }
  auto it = found->second;
  (*it)->SetListener(nullptr);
  *it = std::move(message);
  (*it)->SetListener(this);
  if (listener_) {
    int64_t position = std::distance(messages_.begin(), it);
    listener_->OnChatMessageUpdate(this, position, it->get(), 0);
  }
}

// Reports only a real change; setting the same value again is silent.
void ChatConversationImpl::SetHasMoreMessage(bool has_more) {
  if (has_more == has_more_message_)
    return;
  has_more_message_ = has_more;
  if (listener_)
    listener_->OnChatConversationMetaDataUpdate(this);
}

// Tells no listener. The flag is also overwritten by HandleMessageSecurityFlagChange whenever a
// message reports new security flags.
void ChatConversationImpl::SetEndConvFlag(bool is_end_conv) {
  KLOG(6) << "SetEndConvFlag, is_end_conv = " << (is_end_conv ? 1 : 0);
  is_end_conv_ = is_end_conv;
}

void ChatConversationImpl::SetAgentId(const std::string& agent_id) {
  agent_id_ = agent_id;
}

// The index finds the node directly, but the position has to be counted from the front, so the
// cost grows with the position. An unknown id gives a default-made result; the callers rely on
// that having a null message and a negative position.
ChatMessagePosition ChatConversationImpl::FindChatMessageById(
    const std::string& local_id) const {
  auto found = message_index_.find(local_id);
  if (found == message_index_.end())
    return {};
  int64_t position = 0;
  for (auto it = messages_.begin(); it != found->second; ++it)
    ++position;
  return {position, found->second->get()};
}

// Server ids have no index, so this scans from the front and the first match wins.
ChatMessagePosition ChatConversationImpl::FindChatMessageByServerId(
    const std::string& server_id) const {
  int64_t position = 0;
  for (const auto& message : messages_) {
    if (message->GetServerId() == server_id)
      return {position, message.get()};
    ++position;
  }
  return {};
}

// There is one listener, held as a raw pointer and not owned, so it has to stay alive until it is
// replaced or cleared with null. Setting a second one is logged, yet it still takes the first
// one's place.
void ChatConversationImpl::SetListener(ChatConversationListener* listener) {
  if (listener_ && listener) {
    KLOG(1) << "a listener has already been set";
  }
  listener_ = listener;
}

// Shared first step of the relaying callbacks below. It returns -1 without a listener, which also
// spares the position count, and a negative position for a message that is not in the index.
// Callers stop on any negative value, so past that check listener_ is known to be set.
int64_t ChatConversationImpl::RelayPosition(ChatMessage* message,
                                            const char* event) const {
  if (!listener_) {
    KLOG(3) << event << " listener is nullptr";
    return -1;
  }
  return FindChatMessageById(message->GetLocalId()).position;
}

void ChatConversationImpl::OnEntityInsert(ChatMessage* message,
                                          int64_t content_idx,
                                          ChatMessageContent* content,
                                          int64_t entity_idx,
                                          ChatMessageEntity* entity) {
  int64_t position = RelayPosition(message, "OnEntityInsert");
  if (position < 0)
    return;
  KLOG(6) << "OnEntityInsert, msg_idx = " << position
          << ", content_idx = " << content_idx
          << ", entity_idx = " << entity_idx;
  listener_->OnChatMessageEntityInsert(this, position, message, content_idx,
                                       content, entity_idx, entity);
}

void ChatConversationImpl::OnReplaceEntityInsert(ChatMessage* message,
                                                 int64_t content_idx,
                                                 ChatMessageContent* content,
                                                 int64_t entity_idx,
                                                 ChatMessageEntity* entity) {
  int64_t position = RelayPosition(message, "OnReplaceEntityInsert");
  if (position < 0)
    return;
  listener_->OnChatMessageReplaceEntityInsert(
      this, position, message, content_idx, content, entity_idx, entity);
}

void ChatConversationImpl::OnEntityUpdate(ChatMessage* message,
                                          int64_t content_idx,
                                          ChatMessageContent* content,
                                          int64_t entity_idx,
                                          ChatMessageEntity* entity,
                                          int32_t update_type) {
  int64_t position = RelayPosition(message, "OnEntityUpdate");
  if (position < 0)
    return;
  listener_->OnChatMessageEntityUpdate(this, position, message, content_idx,
                                       content, entity_idx, entity,
                                       update_type);
}

// The edit itself (start, delete_count, text, version) is forwarded untouched; only the
// conversation and the message position are added.
void ChatConversationImpl::OnMessageEntityTextUpdate(
    ChatMessage* message,
    int64_t content_idx,
    ChatMessageContent* content,
    int64_t entity_idx,
    int64_t start,
    int64_t delete_count,
    const std::string& text,
    int64_t version,
    ChatMessageEntity* entity) {
  int64_t position = RelayPosition(message, "OnMessageEntityTextUpdate");
  if (position < 0)
    return;
  listener_->OnChatMessageEntityTextUpdate(this, position, message, content_idx,
                                           content, entity_idx, start,
                                           delete_count, text, version, entity);
}

void ChatConversationImpl::OnEntityRemove(ChatMessage* message,
                                          int64_t content_idx,
                                          ChatMessageContent* content,
                                          int64_t start,
                                          int64_t end) {
  int64_t position = RelayPosition(message, "OnEntityRemove");
  if (position < 0)
    return;
  listener_->OnChatMessageEntityRemove(this, position, message, content_idx,
                                       content, start, end);
}

void ChatConversationImpl::OnContentInsert(ChatMessage* message,
                                           int64_t content_idx,
                                           ChatMessageContent* content) {
  int64_t position = RelayPosition(message, "OnContentInsert");
  if (position < 0)
    return;
  listener_->OnChatMessageContentInsert(this, position, message, content_idx,
                                        content);
}

void ChatConversationImpl::OnContentUpdate(ChatMessage* message,
                                           int64_t content_idx,
                                           ChatMessageContent* content,
                                           int32_t update_type) {
  int64_t position = RelayPosition(message, "OnContentUpdate");
  if (position < 0)
    return;
  listener_->OnChatMessageContentUpdate(this, position, message, content_idx,
                                        content, update_type);
}

// Unlike the plain relays, this one also acts on the change. Metadata goes to the paired message
// and is not passed to the listener, security flags are applied and then passed on, and the other
// types are just passed on. Without a listener the call ends before any of this.
void ChatConversationImpl::OnChatMessageUpdate(ChatMessage* message,
                                               ChatMessageUpdateType type) {
  KLOG(6) << "OnChatMessageUpdate, type = " << static_cast<int32_t>(type);
  if (!listener_) {
    KLOG(3) << "OnChatMessageUpdate listener is nullptr";
    return;
  }
  int64_t position = FindChatMessageById(message->GetLocalId()).position;
  if (position < 0)
    return;
  if (type == ChatMessageUpdateType::kMetaData) {
    HandleMessageMetaDataChange(message);
    return;
  }
  // Applied before the listener is called, so a listener that reads is_end_conv() in its callback
  // sees the new value.
  if (type == ChatMessageUpdateType::kSecurityFlags)
    HandleMessageSecurityFlagChange(message);
  listener_->OnChatMessageUpdate(this, position, message,
                                 static_cast<int32_t>(type));
  // A late report of an older message (a like, security flags) says nothing
  // about the answer that may be streaming at the end.
  UpdateStateFromLastMessage();
}

// Removes other messages named by their server indexes on behalf of the message that reports them.
// For each index the first message that has it is taken, and an index nobody has is passed over.
void ChatConversationImpl::OnChatMessageRemoveByStream(
    ChatMessage* message,
    const std::vector<int64_t>& server_indexes) {
  const int64_t own = message->GetServerIndex();
  std::vector<std::string> ids;
  for (int64_t index : server_indexes) {
    if (index == own) {
      KLOG(1) << "OnChatMessageRemoveByStream remove self message "
                 "cur_server_index : "
              << own;
      // The reporting message is still running its callback, so destroying it here would pull it
      // out from under its caller. One mention of itself cancels the whole request: with own index
      // 7 and the list 5, 6, 7, messages 5 and 6 stay as well.
      return;
    }
    for (const auto& candidate : messages_) {
      if (candidate->GetServerIndex() == index) {
        KLOG(6) << "OnChatMessageRemoveByStream remove server id : "
                << candidate->GetServerId() << ", server index : " << index;
        ids.push_back(candidate->GetLocalId());
        break;
      }
    }
  }
  // Removal waits until the scan is over, because erasing nodes inside the loop above would
  // invalidate its iterator.
  if (!ids.empty())
    RemoveChatMessages(ids);
}

// Keeps the two messages of a pair pointing at each other. pair_id is the partner's local id;
// without one, or with a partner that is not in this conversation, nothing is changed.
void ChatConversationImpl::HandleMessageMetaDataChange(ChatMessage* message) {
  const std::string& pair_id = message->GetPairId();
  if (pair_id.empty()) {
    KLOG(4) << "[SSE Message Pair] HandleMessageMetaDataChange pair_id is "
               "empty, self id = "
            << message->GetLocalId();
    return;
  }
  ChatMessage* partner = FindChatMessageById(pair_id).message;
  if (!partner) {
    KLOG(1) << "[SSE Message Pair] HandleMessageMetaDataChange can't find "
               "pair message id = "
            << pair_id;
    return;
  }
  // The values are written crosswise, what is own for one being pair for the other. If the message
  // has server id s1 with index 4 and server pair id s2 with index 5, the partner gets server id
  // s2 with index 5 and server pair id s1 with index 4.
  partner->SetPairId(message->GetLocalId());
  partner->SetServerId(message->GetServerPairId());
  partner->SetServerIndex(message->GetServerPairIndex());
  partner->SetServerPairId(message->GetServerId());
  partner->SetServerPairIndex(message->GetServerIndex());
  KLOG(6) << "[SSE Message Pair] HandleMessageMetaDataChange update [pair "
             "message] id = "
          << pair_id << ", server_id = " << message->GetServerPairId()
          << ", server_index = " << message->GetServerPairIndex()
          << ", pair_id = " << message->GetLocalId()
          << ", server_pair_id = " << message->GetServerId()
          << ", server_pair_index = " << message->GetServerIndex();
}

void ChatConversationImpl::HandleMessageSecurityFlagChange(
    ChatMessage* message) {
  const int64_t flags = message->GetSecurityFlags();
  // The latest report decides, whichever message it comes from: flags without this bit clear the
  // mark again.
  is_end_conv_ = (flags & kSecurityFlagEndConversation) != 0;
  KLOG(6) << "OnChatMessageUpdate, update security flags = " << flags
          << ", is_end_conv_ = " << (is_end_conv_ ? 1 : 0);
  const std::string local_id = message->GetLocalId();
  const std::string pair_id = message->GetPairId();
  if (ChatMessage* partner = FindChatMessageById(pair_id).message)
    partner->SetSecurityFlags(flags);
  // Removal is posted instead of done here, since this runs inside the message's own callback and
  // OnChatMessageUpdate still uses the message afterwards. An empty pair_id does no harm:
  // RemoveChatMessages logs it and goes on.
  if (flags & kSecurityFlagRevokeQAPair) {
    KLOG(6) << "removeQA with security: {" << local_id << ", " << pair_id
            << "}";
    AsyncRemoveChatMessages({local_id, pair_id});
  }
}

bool ChatConversationImpl::IsAwaitingStream(const IChatMessage& message) {
  // Contents that are made whole are sealed in a final state; one still in
  // kInit waits for its stream to open it, and the stream ends it sealed.
  if (message.GetState() != ChatMessageState::kInit ||
      message.GetSpeaker() != ChatMessageSpeaker::kAi) {
    return false;
  }
  // The message's own kInit is not enough: its content must be in kInit too. A message without
  // content counts as not awaiting.
  IChatMessageContent* last = message.GetContent(-1);
  return last && last->state() == ChatMessageState::kInit;
}

// Reads the last message afresh, so it is right to call after any change, whichever message caused
// it. An empty conversation is treated like a finished message and becomes idle.
void ChatConversationImpl::UpdateStateFromLastMessage() {
  if (messages_.empty()) {
    UpdateConversationState(ChatMessageState::kFinished, false);
    return;
  }
  const ChatMessage& last = *messages_.back();
  UpdateConversationState(last.GetState(), IsAwaitingStream(last));
}

void ChatConversationImpl::UpdateConversationState(
    ChatMessageState message_state,
    bool awaiting_stream) {
  ChatConversationState next;
  switch (message_state) {
    case ChatMessageState::kInit:
      // kInit alone is ambiguous: an AI answer waiting for its stream already counts as
      // generating, while any other message in kInit gives kConvInit.
      next = awaiting_stream ? kConvGenerating : kConvInit;
      break;
    case ChatMessageState::kOpened:
    case ChatMessageState::kStreaming:
      next = kConvGenerating;
      break;
    case ChatMessageState::kFailed:
    case ChatMessageState::kFinished:
    case ChatMessageState::kStopped:
      next = kConvIdle;
      break;
    default:
      // An unlisted message state leaves the conversation state as it is.
      return;
  }
  // Repeated reports stop here, so a message going from kOpened to kStreaming does not notify the
  // listener twice.
  if (next == state_)
    return;
  KLOG(6) << "UpdateConversationState update from " << state_ << " to " << next
          << " because of message state is "
          << static_cast<int32_t>(message_state);
  // Stored before the call, so a listener that asks for state() in its callback gets the new
  // value.
  state_ = next;
  if (listener_)
    listener_->OnChatConversationStateChanged(this, next);
}

// Removes the messages in a later task of the main looper, once the current callback has returned.
// Without a main looper this is logged and nothing is removed.
void ChatConversationImpl::AsyncRemoveChatMessages(
    const std::vector<std::string>& ids) {
  std::shared_ptr<base::threading::Looper> looper =
      base::threading::LooperThread::MainLooper();
  if (!looper) {
    KLOG(1) << "AsyncRemoveChatMessages without a main looper";
    return;
  }
  // A weak pointer lets the conversation be destroyed while the task is queued; the task then does
  // nothing. This needs the conversation to be owned by a shared_ptr, as weak_from_this() is empty
  // otherwise. The ids are captured by value because the caller's list is gone by the time the
  // task runs.
  std::weak_ptr<ChatConversationImpl> weak = weak_from_this();
  looper->PostTask(FROM_HERE, [weak, ids] {
    if (auto self = weak.lock())
      self->RemoveChatMessages(ids);
  });
}

}  // namespace kevda
