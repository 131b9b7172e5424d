/*
 * Holds one chat message with its ids, speaker, state, flags and contents, and relays what the
 * contents report to a single listener. AppendContent makes the message the listener of each
 * content; the entity and update handlers then turn the reporting content into its index and pass
 * the event on. While a listener is set, content updates are also merged into the message's own
 * state and flags. Ids and indexes from the server arrive through OnChatOpen and
 * OnChatMetaDataReceived, which report one metadata update for the whole group.
 */
#include "kevda/services/chat/chat_message.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/chat/replace_biz_service.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr int kServerClock = 1;

// The number serves both the range check and the log in HandleContentStateChange.
int32_t StateNumber(ChatMessageState state) {
  return static_cast<int32_t>(state);
}

}  // namespace

IChatMessage::IChatMessage() = default;
IChatMessage::IChatMessage(const IChatMessage&) = default;
IChatMessage& IChatMessage::operator=(const IChatMessage&) = default;
IChatMessage::~IChatMessage() = default;

// An empty local_id asks the constructor to generate one from the conversation id.
std::unique_ptr<ChatMessage> MakeChatMessage(const std::string& conversation_id,
                                             const std::string& local_id) {
  return std::make_unique<ChatMessageImpl>(conversation_id, local_id);
}

ChatMessageImpl::ChatMessageImpl(std::string conversation_id,
                                 std::string local_id)
    : conversation_id_(std::move(conversation_id)) {
  if (!local_id.empty()) {
    local_id_ = std::move(local_id);
    KLOG(6) << "[SSE Message] id is not empty, use old id = "
            << LogExcerpt(local_id_);
  } else {
    // Reads the member, because the parameter of nearly the same name was moved from in the
    // initialiser.
    local_id_ = MakeLocalId(conversation_id_);
    KLOG(6) << "[SSE Message] id is empty, generate id = "
            << LogExcerpt(local_id_);
  }
  // A starting value taken from the server timestamp; SetCreateTime replaces it.
  create_time_ =
      static_cast<uint64_t>(util::time::GetServerTimestamp(kServerClock));
}

// The contents are members and so are destroyed after this body has run; detaching them first
// keeps a report made during their destruction from reaching a half-destroyed message.
ChatMessageImpl::~ChatMessageImpl() {
  // No content may report to a message that is going away.
  for (auto& content : contents_)
    content->SetListener(nullptr);
  // The data is looked up by the ids held now, so an earlier SetLocalId or SetConversationId
  // changes which entry is cleared.
  if (ReplaceBizService* service = QueryReplaceBizService())
    service->ClearDataByMessageid(conversation_id_, local_id_);
}

// The string getters return references into the message: they end with it and show later changes,
// so a caller that needs the old value must copy it.
const std::string& ChatMessageImpl::GetLocalId() const {
  return local_id_;
}
const std::string& ChatMessageImpl::GetServerId() const {
  return server_id_;
}
int64_t ChatMessageImpl::GetServerIndex() const {
  return server_index_;
}
const std::string& ChatMessageImpl::GetPairId() const {
  return pair_id_;
}
const std::string& ChatMessageImpl::GetServerPairId() const {
  return server_pair_id_;
}
int64_t ChatMessageImpl::GetServerPairIndex() const {
  return server_pair_index_;
}
const std::string& ChatMessageImpl::GetConversationId() const {
  return conversation_id_;
}
ChatMessageState ChatMessageImpl::GetState() const {
  return state_;
}
int64_t ChatMessageImpl::GetFlags() const {
  return flags_;
}
int64_t ChatMessageImpl::GetSecurityFlags() const {
  return security_flags_;
}
ChatMessageSpeaker ChatMessageImpl::GetSpeaker() const {
  return speaker_;
}
uint64_t ChatMessageImpl::GetCreateTime() const {
  return create_time_;
}

// Index -1 means the last content: with three contents it becomes 2. With none it becomes 0 - 1 =
// -1 again, which CheckContentIdx refuses, so the result is null. Other negative values are
// refused as well.
IChatMessageContent* ChatMessageImpl::GetContent(int64_t index) const {
  if (index == -1)
    index = static_cast<int64_t>(contents_.size()) - 1;
  if (!CheckContentIdx(index))
    return nullptr;
  return contents_[index].get();
}

uint64_t ChatMessageImpl::GetContentCount() const {
  return contents_.size();
}

// Takes ownership of the content and puts it last, which also makes it the one that decides the
// message's state.
void ChatMessageImpl::AppendContent(
    std::unique_ptr<ChatMessageContent> content) {
  // Refusing null here keeps contents_ free of null pointers, which the loops over it rely on when
  // they call into each element.
  if (!content) {
    KLOG(1) << "AppendContent content is nullptr";
    return;
  }
  KLOG(6) << "AppendContent, content_id = " << LogExcerpt(content->id());
  contents_.push_back(std::move(content));
  // The parameter is empty after the move. This pointer stays valid when the vector grows, because
  // the vector moves the owning pointers and not the contents.
  ChatMessageContent* appended = contents_.back().get();
  appended->SetListener(this);
  // Runs before the insert is told, so the listener can get a kState report for a content whose
  // OnContentInsert has not come yet. By the time OnContentInsert comes, GetState already takes
  // the new content into account.
  HandleContentStateChange();
  if (listener_) {
    listener_->OnContentInsert(this, static_cast<int64_t>(contents_.size()) - 1,
                               appended);
  }
}

// Goes through AppendContent one by one, so the listener gets an insert for each content, in
// order, and null elements are skipped with a log line.
void ChatMessageImpl::AppendContents(
    std::vector<std::unique_ptr<ChatMessageContent>>& contents) {
  for (auto& content : contents)
    AppendContent(std::move(content));
  // What is left are emptied pointers; the caller gets its vector back with no elements.
  contents.clear();
}

// The first content with the id wins when several share it. No match gives {-1, nullptr} and a log
// line, so callers have to check before they use the pointer.
std::pair<int64_t, ChatMessageContent*> ChatMessageImpl::FindChatMessageContent(
    const std::string& content_id) const {
  for (size_t i = 0; i < contents_.size(); ++i) {
    if (contents_[i]->id() == content_id)
      return {static_cast<int64_t>(i), contents_[i].get()};
  }
  KLOG(1) << "FindChatMessageContent content not found, content_id = "
          << LogExcerpt(content_id);
  return {-1, nullptr};
}

void ChatMessageImpl::SetListener(ChatMessageListener* listener) {
  // Setting a listener over another is logged but still replaces it; passing null detaches without
  // a log line. The message keeps a plain pointer, so a listener that goes away first has to be
  // detached.
  if (listener_ && listener) {
    KLOG(1) << "a listener has already been set";
  }
  listener_ = listener;
}

// This setter and those after it, down to SetSecurityFlags, only store their value: the listener
// is not told.
void ChatMessageImpl::SetLocalId(const std::string& local_id) {
  local_id_ = local_id;
}

void ChatMessageImpl::SetServerId(const std::string& server_id) {
  KLOG(6) << "[SSE Message Pair] SetServerId, self id = "
          << LogExcerpt(local_id_) << ", server_id = " << LogExcerpt(server_id);
  server_id_ = server_id;
}

void ChatMessageImpl::SetServerIndex(int64_t server_index) {
  server_index_ = server_index;
}

void ChatMessageImpl::SetPairId(const std::string& pair_id) {
  KLOG(6) << "[SSE Message Pair] SetPairId, self id = " << LogExcerpt(local_id_)
          << ", pair id = " << LogExcerpt(pair_id);
  pair_id_ = pair_id;
}

void ChatMessageImpl::SetServerPairId(const std::string& server_pair_id) {
  KLOG(6) << "[SSE Message Pair] SetServerPairId, self id = "
          << LogExcerpt(local_id_)
          << ", server_pair_id = " << LogExcerpt(server_pair_id);
  server_pair_id_ = server_pair_id;
}

void ChatMessageImpl::SetServerPairIndex(int64_t server_pair_index) {
  server_pair_index_ = server_pair_index;
}

void ChatMessageImpl::SetConversationId(const std::string& conversation_id) {
  conversation_id_ = conversation_id;
}

// The match is exact and case-sensitive. Any other text, "AI" for example, is logged and leaves
// the speaker as it was.
void ChatMessageImpl::SetSpeaker(const std::string& speaker) {
  if (speaker == "ai") {
    speaker_ = ChatMessageSpeaker::kAi;
  } else if (speaker == "human") {
    speaker_ = ChatMessageSpeaker::kHuman;
  } else {
    KLOG(1) << "unsupported speaker = " << LogExcerpt(speaker);
  }
}

void ChatMessageImpl::SetCreateTime(uint64_t create_time) {
  create_time_ = create_time;
}

// Replaces the whole set, a sensitive flag merged from a content included, whereas
// HandleContentUpdate only adds to it.
void ChatMessageImpl::SetFlags(int64_t flags) {
  flags_ = flags;
}

// Overwrites, and so can clear bits; HandleContentSecurityFlagsChange can only add them.
void ChatMessageImpl::SetSecurityFlags(int64_t security_flags) {
  KLOG(6) << "SetSecurityFlags, security flags = " << security_flags;
  security_flags_ = security_flags;
}

void ChatMessageImpl::OnEntityInsert(ChatMessageContent* content,
                                     int64_t entity_idx,
                                     ChatMessageEntity* entity) {
  KLOG(6) << "OnEntityInsert, entity_idx = " << entity_idx;
  if (!listener_) {
    KLOG(3) << "OnEntityInsert listener is nullptr";
    return;
  }
  // The index is looked up for each report and not stored with the content. -1 means the reporter
  // is not one of this message's contents, and the report is dropped. The other entity handlers
  // work the same way.
  const int64_t content_idx = IndexOfReporter(content);
  if (content_idx != -1)
    listener_->OnEntityInsert(this, content_idx, content, entity_idx, entity);
}

void ChatMessageImpl::OnReplaceEntityInsert(ChatMessageContent* content,
                                            int64_t entity_idx,
                                            ChatMessageEntity* entity) {
  KLOG(6) << "OnReplaceEntityInsert, entity_idx = " << entity_idx;
  if (!listener_) {
    KLOG(3) << "OnReplaceEntityInsert listener is nullptr";
    return;
  }
  const int64_t content_idx = IndexOfReporter(content);
  if (content_idx != -1) {
    listener_->OnReplaceEntityInsert(this, content_idx, content, entity_idx,
                                     entity);
  }
}

void ChatMessageImpl::OnEntityUpdate(ChatMessageContent* content,
                                     int64_t entity_idx,
                                     ChatMessageEntity* entity,
                                     int32_t update_type) {
  KLOG(6) << "OnEntityUpdate, entity_idx = " << entity_idx
          << ", type = " << update_type;
  if (!listener_) {
    KLOG(3) << "OnEntityUpdate listener is nullptr";
    return;
  }
  const int64_t content_idx = IndexOfReporter(content);
  if (content_idx != -1) {
    listener_->OnEntityUpdate(this, content_idx, content, entity_idx, entity,
                              update_type);
  }
}

// The edit (start, delete_count, text, version) is passed on unchanged; the message keeps no copy
// of the text.
void ChatMessageImpl::OnMessageEntityTextUpdate(ChatMessageContent* content,
                                                int64_t entity_idx,
                                                int64_t start,
                                                int64_t delete_count,
                                                const std::string& text,
                                                int64_t version,
                                                ChatMessageEntity* entity) {
  if (!listener_) {
    KLOG(3) << "OnMessageEntityTextUpdate listener is nullptr";
    return;
  }
  const int64_t content_idx = IndexOfReporter(content);
  if (content_idx != -1) {
    listener_->OnMessageEntityTextUpdate(this, content_idx, content, entity_idx,
                                         start, delete_count, text, version,
                                         entity);
  }
}

void ChatMessageImpl::OnEntityRemove(ChatMessageContent* content,
                                     int64_t start,
                                     int64_t end) {
  KLOG(6) << "OnEntityRemove, start = " << start << ", end = " << end;
  if (!listener_) {
    KLOG(3) << "OnEntityRemove listener is nullptr";
    return;
  }
  const int64_t content_idx = IndexOfReporter(content);
  if (content_idx != -1)
    listener_->OnEntityRemove(this, content_idx, content, start, end);
}

void ChatMessageImpl::OnChatContentUpdate(ChatMessageContent* content,
                                          ChatContentUpdateType type) {
  KLOG(6) << "OnChatContentUpdate, type = " << static_cast<int32_t>(type);
  if (!listener_) {
    KLOG(3) << "OnChatContentUpdate listener is nullptr";
    return;
  }
  const int64_t content_idx = IndexOfReporter(content);
  if (content_idx == -1)
    return;
  // Each known type returns from its own case, so only a value outside the three reaches the log
  // line after the switch.
  switch (type) {
    case ChatContentUpdateType::kFlags:
      HandleContentUpdate(content_idx, content);
      return;
    case ChatContentUpdateType::kState:
      // The reporting content is not passed on, because the last content decides: with two
      // contents, a state report from content 0 reads the state of content 1 again.
      HandleContentStateChange();
      return;
    case ChatContentUpdateType::kSecurityFlags:
      HandleContentSecurityFlagsChange(content);
      return;
  }
  KLOG(1) << "OnChatContentUpdate unknown type = "
          << static_cast<int32_t>(type);
}

void ChatMessageImpl::OnChatOpen(ChatMessageContent* /*content*/,
                                 const ChatMetaData& meta) {
  KLOG(6) << "OnChatOpen, server_id = " << LogExcerpt(meta.server_id)
          << ", server_index = " << meta.server_index
          << ", server_pair_id = " << LogExcerpt(meta.server_pair_id)
          << ", server_pair_index = " << meta.server_pair_index;
  // The four values are taken together or not at all: a server_id that comes with an empty
  // server_pair_id changes nothing and is not reported.
  if (meta.server_id.empty() || meta.server_pair_id.empty()) {
    KLOG(4) << "OnChatOpen server_id or server_pair_id is empty";
    return;
  }
  server_id_ = meta.server_id;
  server_index_ = meta.server_index;
  server_pair_id_ = meta.server_pair_id;
  server_pair_index_ = meta.server_pair_index;
  ReportMessageUpdate(ChatMessageUpdateType::kMetaData);
}

// The comparisons decide what is logged and stored. The single kMetaData report at the end goes
// out even when no field differed.
void ChatMessageImpl::OnChatMetaDataReceived(ChatMessageContent* /*content*/,
                                             const ChatMetaData& meta) {
  if (meta.server_id != server_id_) {
    KLOG(6) << "server_id changed, old = " << LogExcerpt(server_id_)
            << ", new = " << LogExcerpt(meta.server_id);
    server_id_ = meta.server_id;
  }
  if (meta.server_index != server_index_) {
    KLOG(6) << "server_index changed, old = " << server_index_
            << ", new = " << meta.server_index;
    server_index_ = meta.server_index;
  }
  if (meta.server_pair_id != server_pair_id_) {
    KLOG(6) << "server_pair_id changed, old = " << LogExcerpt(server_pair_id_)
            << ", new = " << LogExcerpt(meta.server_pair_id);
    server_pair_id_ = meta.server_pair_id;
  }
  if (meta.server_pair_index != server_pair_index_) {
    KLOG(6) << "server_pair_index changed, old = " << server_pair_index_
            << ", new = " << meta.server_pair_index;
    server_pair_index_ = meta.server_pair_index;
  }
  ReportMessageUpdate(ChatMessageUpdateType::kMetaData);
}

// Removes nothing itself: the server indexes go to the listener, which has to act on them.
void ChatMessageImpl::OnChatMessageRemoveByStream(
    ChatMessageContent* /*content*/,
    const std::vector<int64_t>& server_indexes) {
  if (listener_)
    listener_->OnChatMessageRemoveByStream(this, server_indexes);
}

bool ChatMessageImpl::CheckContentIdx(int64_t index) const {
  // The size is made signed so that a negative index compares as negative and is refused. With
  // three contents, 0 to 2 pass.
  const int64_t count = static_cast<int64_t>(contents_.size());
  if (index >= 0 && index < count)
    return true;
  KLOG(1) << "idx out of range: position = " << index << ", size = " << count
          << ", id " << LogExcerpt(local_id_)
          << ", server_id = " << LogExcerpt(server_id_);
  return false;
}

int64_t ChatMessageImpl::IndexOfReporter(ChatMessageContent* content) const {
  // By identity, not by content id: contents built without a server id all
  // share the empty id, and a report must carry its own content's index.
  for (size_t i = 0; i < contents_.size(); ++i) {
    if (contents_[i].get() == content)
      return static_cast<int64_t>(i);
  }
  // A null content matches no stored one and ends up here, hence the check before its id is read.
  KLOG(1) << "FindChatMessageContent content not found, content_id = "
          << (content ? LogExcerpt(content->id()) : std::string("nullptr"));
  return -1;
}

void ChatMessageImpl::HandleContentUpdate(int64_t content_idx,
                                          ChatMessageContent* content) {
  // Uses listener_ unchecked because the one caller, OnChatContentUpdate, has already returned
  // when there is none.
  listener_->OnContentUpdate(this, content_idx, content, 0);
  // The flag is only ever added here: a content that later loses it does not clear it from the
  // message. The kFlags report follows each flags update of a sensitive content, even if the
  // message already had the flag.
  if (content->flags() & kContentFlagSensitive) {
    flags_ |= kChatMessageFlagSensitive;
    ReportMessageUpdate(ChatMessageUpdateType::kFlags);
  }
}

void ChatMessageImpl::HandleContentStateChange() {
  // Calling back() on an empty vector is undefined, so an empty message keeps its state.
  if (contents_.empty())
    return;
  const ChatMessageState state = contents_.back()->state();
  const int32_t value = StateNumber(state);
  // Both ends are accepted. A number outside them is logged and leaves state_ unchanged, so the
  // listener is not told of a state the message does not know.
  if (value < StateNumber(ChatMessageState::kInit) ||
      value > StateNumber(ChatMessageState::kStopped)) {
    KLOG(1) << "unsupported content state = " << value;
    return;
  }
  // A repeated state stops here, so the listener hears of changes only.
  if (state == state_) {
    KLOG(6) << "state not changed, state = " << value;
    return;
  }
  // Stored before the report, so a listener that calls GetState from its callback reads the new
  // value.
  state_ = state;
  ReportMessageUpdate(ChatMessageUpdateType::kState);
}

void ChatMessageImpl::HandleContentSecurityFlagsChange(
    ChatMessageContent* content) {
  // Bits are only added. With security_flags_ at 1 and a content at 2, merged is 3 and is
  // reported; the same content reporting 2 again gives 3, equal to the stored value, and nothing
  // is sent.
  const int64_t merged = security_flags_ | content->security_flags();
  if (merged == security_flags_)
    return;
  KLOG(6) << "ChatMessageImpl, update security flags: "
          << " old = " << security_flags_
          << ", content security flags = " << content->security_flags()
          << ", new = " << merged;
  security_flags_ = merged;
  ReportMessageUpdate(ChatMessageUpdateType::kSecurityFlags);
}

// Checks the listener itself, since AppendContent and the metadata handlers get here without one,
// and a listener may detach during an earlier callback.
void ChatMessageImpl::ReportMessageUpdate(ChatMessageUpdateType type) {
  if (listener_)
    listener_->OnChatMessageUpdate(this, type);
}

}  // namespace kevda
