/*
 * Turns the events of a chat stream into changes of an inner message content, and answers reads
 * and listener calls on that content's behalf. Messages arrive singly or in batches, pass one size
 * check, and are then dispatched by message type, data kind and object type down to a handler that
 * edits the inner content. Text takes a detour through a cache with a remembered entity index, so
 * whatever must come after cached text has to flush it first. The end marker, a close, an error, a
 * cancel and an answer that is too long each seal the content, unless a handler takes over a
 * stream that failed before its first event. Statistics go to the stream ahead of closing or
 * cancelling it.
 */
#include "kevda/services/chat/streaming_message_content.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/chat/text_message_entities.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

// Allocated once and never freed, so the reference that id() and trace_id() return stays valid for
// the life of the process, even while other statics are being destroyed.
const std::string& EmptyText() {
  static const auto* const empty = new std::string();
  return *empty;
}

// Wall time can be set back while an answer streams, so differences between two readings go
// through ElapsedMs, which guards against that.
uint64_t WallNowMs() {
  return static_cast<uint64_t>(util::time::GetTimestampMsec());
}

// What `message` can add to its answer, at most: the text of a text object,
// the whole event of any other object (an image's addresses, a security
// tip, replacement data) and of an error's text; nothing for the flags,
// properties and notices, which keep nothing of their own.
uint64_t AddedBytes(const ChatStreamMessage& message) {
  // Must run before the message is handled, because the handlers take the data out with
  // ReleaseData and nothing would be left to measure. A text object with msg "hello" counts 5,
  // however large the event around it is.
  const ChatStreamMessageData* data = message.data();
  if (!data)
    return 0;
  if (message.type() == ChatStreamMessageType::kError)
    return message.size();
  if (message.type() != ChatStreamMessageType::kDefault ||
      data->kind != ChatStreamMessageDataType::kContentObject) {
    return 0;
  }
  // The cast rests on the kind checked just above; without that check it would reinterpret some
  // other data type.
  const auto* object =
      static_cast<const ChatStreamContentObjectMessage*>(data)->entity.get();
  // A missing object, or one whose type says text but which does not convert, falls through to the
  // size of the whole event.
  if (object && object->type == TextEntityObject::kEntityType) {
    if (const auto* text = object->As<TextEntityObject>())
      return text->msg.size();
  }
  return message.size();
}

}  // namespace

// Sits between the inner content and the outside listener. It ignores the content pointer passed
// in, which is the inner one, and puts owner_ in its place; all other arguments pass unchanged.
// With no listener set, reports are dropped.
class StreamingMessageContentImpl::ListenerRelay
    : public ChatMessageContentListener {
 public:
  explicit ListenerRelay(ChatMessageContent* owner) : owner_(owner) {}

  void set_listener(ChatMessageContentListener* listener) {
    listener_ = listener;
  }

  void OnEntityInsert(ChatMessageContent*,
                      int64_t entity_idx,
                      ChatMessageEntity* entity) override {
    if (listener_)
      listener_->OnEntityInsert(owner_, entity_idx, entity);
  }
  void OnReplaceEntityInsert(ChatMessageContent*,
                             int64_t entity_idx,
                             ChatMessageEntity* entity) override {
    if (listener_)
      listener_->OnReplaceEntityInsert(owner_, entity_idx, entity);
  }
  void OnEntityUpdate(ChatMessageContent*,
                      int64_t entity_idx,
                      ChatMessageEntity* entity,
                      int32_t update_type) override {
    if (listener_)
      listener_->OnEntityUpdate(owner_, entity_idx, entity, update_type);
  }
  void OnMessageEntityTextUpdate(ChatMessageContent*,
                                 int64_t entity_idx,
                                 int64_t start,
                                 int64_t delete_count,
                                 const std::string& text,
                                 int64_t version,
                                 ChatMessageEntity* entity) override {
    if (listener_) {
      listener_->OnMessageEntityTextUpdate(owner_, entity_idx, start,
                                           delete_count, text, version, entity);
    }
  }
  void OnEntityRemove(ChatMessageContent*,
                      int64_t start,
                      int64_t end) override {
    if (listener_)
      listener_->OnEntityRemove(owner_, start, end);
  }
  void OnChatContentUpdate(ChatMessageContent*,
                           ChatContentUpdateType type) override {
    if (listener_)
      listener_->OnChatContentUpdate(owner_, type);
  }
  void OnChatOpen(ChatMessageContent*, const ChatMetaData& meta) override {
    if (listener_)
      listener_->OnChatOpen(owner_, meta);
  }
  void OnChatMetaDataReceived(ChatMessageContent*,
                              const ChatMetaData& meta) override {
    if (listener_)
      listener_->OnChatMetaDataReceived(owner_, meta);
  }
  void OnChatMessageRemoveByStream(
      ChatMessageContent*,
      const std::vector<int64_t>& server_indexes) override {
    if (listener_)
      listener_->OnChatMessageRemoveByStream(owner_, server_indexes);
  }

 private:
  // Not owned: the owner holds this relay in relay_, so the pointer is good for as long as the
  // relay lives.
  ChatMessageContent* owner_;
  ChatMessageContentListener* listener_ = nullptr;
};

// The last underscore counts: "a_7_12" gives 12. "a_" has no digits, so end equals begin and the
// result is -1. "a_3000000000" parses as a long long but lies above INT32_MAX, so it gives -1 too.
int64_t ServerIndexOfMessageId(const std::string& id) {
  const size_t underscore = id.rfind('_');
  if (underscore == std::string::npos)
    return -1;
  const std::string tail = id.substr(underscore + 1);
  const char* begin = tail.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE from an
  // earlier call would reject a good index.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    return -1;
  return value;
}

// The creation time taken here is the zero point of the measured costs. The callback is registered
// in the body, once the members exist, so an event can't meet a half-built content.
StreamingMessageContentImpl::StreamingMessageContentImpl(
    std::unique_ptr<ChatStream> chat_stream,
    const std::string& conversation_id)
    : relay_(std::make_unique<ListenerRelay>(this)),
      chat_stream_(std::move(chat_stream)),
      mutable_message_(MutableMessageContent::Create(conversation_id)),
      create_time_ms_(WallNowMs()) {
  if (chat_stream_)
    chat_stream_->SetCallback(this);
}

StreamingMessageContentImpl::~StreamingMessageContentImpl() {
  // The callback is removed before Cancel, so that nothing the stream reports while being
  // cancelled reaches an object already in destruction.
  if (chat_stream_) {
    chat_stream_->SetCallback(nullptr);
    chat_stream_->Cancel();
  }
  cache_text_.clear();
  ic_.clear();
  // The inner content goes before the relay, because it may still hold the relay's pointer as its
  // listener.
  mutable_message_.reset();
  chat_stream_.reset();
  relay_.reset();
}

// Content face: everything goes to the inner content.

const std::string& StreamingMessageContentImpl::id() const {
  if (!mutable_message_) {
    KLOG(1) << "id mutable_message_ is null";
    return EmptyText();
  }
  return mutable_message_->id();
}

const std::string& StreamingMessageContentImpl::trace_id() const {
  if (!mutable_message_) {
    KLOG(1) << "trace_id mutable_message_ is null";
    return EmptyText();
  }
  return mutable_message_->trace_id();
}

// Without an inner content the answer reads as finished, so a caller waiting for an end doesn't
// wait on something that can no longer change.
ChatMessageState StreamingMessageContentImpl::state() const {
  if (!mutable_message_) {
    KLOG(1) << "state mutable_content_ is null";
    return ChatMessageState::kFinished;
  }
  return mutable_message_->state();
}

int64_t StreamingMessageContentImpl::flags() const {
  if (!mutable_message_) {
    KLOG(1) << "flags mutable_message_ is null";
    return 0;
  }
  return mutable_message_->flags();
}

int64_t StreamingMessageContentImpl::security_flags() const {
  if (!mutable_message_) {
    KLOG(1) << "security_flags mutable_message_ is null";
    return 0;
  }
  return mutable_message_->security_flags();
}

IChatMessageEntity* StreamingMessageContentImpl::GetEntity(
    uint64_t index) const {
  if (!mutable_message_) {
    KLOG(1) << "GetEntity mutable_message_ is null";
    return nullptr;
  }
  return mutable_message_->GetEntity(index);
}

uint64_t StreamingMessageContentImpl::EntityCount() const {
  if (!mutable_message_) {
    KLOG(1) << "EntityCount mutable_message_ is null";
    return 0;
  }
  return mutable_message_->EntityCount();
}

std::vector<IChatMessageEntity*>
StreamingMessageContentImpl::GetReplaceEntities() const {
  if (!mutable_message_) {
    KLOG(1) << "GetReplaceEntities mutable_message_ is null";
    return {};
  }
  return mutable_message_->GetReplaceEntities();
}

void StreamingMessageContentImpl::ForceSetSuitable(int64_t suitable) {
  if (!mutable_message_) {
    KLOG(1) << "ForceSetSuitable mutable_message_ is null";
    return;
  }
  mutable_message_->ForceSetSuitable(suitable);
}

std::pair<int64_t, IChatMessageEntity*> StreamingMessageContentImpl::Find(
    std::function<bool(const IChatMessageEntity&)> predicate) const {
  // The index is -1 here because 0 would name a real entity. FindEntity answers in the same way.
  if (!mutable_message_) {
    KLOG(1) << "Find mutable_message_ is null";
    return {-1, nullptr};
  }
  return mutable_message_->Find(std::move(predicate));
}

std::pair<int64_t, ChatMessageEntity*> StreamingMessageContentImpl::FindEntity(
    std::function<bool(const ChatMessageEntity&)> predicate,
    bool reverse) const {
  if (!mutable_message_) {
    KLOG(1) << "FindEntity mutable_message_ is null";
    return {-1, nullptr};
  }
  return mutable_message_->FindEntity(std::move(predicate), reverse);
}

void StreamingMessageContentImpl::SetListener(
    ChatMessageContentListener* listener) {
  // The relay learns of the listener before the inner content is given the relay, so a report made
  // from that moment on already has somewhere to go. Clearing hands the inner content a null
  // listener instead of a relay that leads nowhere.
  if (!mutable_message_)
    return;
  // The inner content keeps the relay; its "already set" line still tells
  // of a replaced listener.
  relay_->set_listener(listener);
  mutable_message_->SetListener(listener ? relay_.get() : nullptr);
}

void StreamingMessageContentImpl::SetConversationId(
    const std::string& conversation_id) {
  if (mutable_message_)
    mutable_message_->SetConversationId(conversation_id);
}

void StreamingMessageContentImpl::SetMessageLocalId(
    const std::string& message_local_id) {
  if (mutable_message_)
    mutable_message_->SetMessageLocalId(message_local_id);
}

void StreamingMessageContentImpl::ForceReplaceMessageEntityText(
    uint64_t entity_idx,
    int64_t start,
    int64_t delete_count,
    const std::string& text) {
  if (!mutable_message_) {
    KLOG(1) << "ForceReplaceMessageEntityText mutable_message_ is null";
    return;
  }
  mutable_message_->ForceReplaceMessageEntityText(entity_idx, start,
                                                  delete_count, text);
}

void StreamingMessageContentImpl::SetEndWithoutAnswerHandler(
    EndWithoutAnswerHandler handler) {
  end_without_answer_ = std::move(handler);
}

// True tells the caller to stop: no error text and no seal from this content. For example, when
// OnError was handed over and OnClose follows, the second call returns true at once and the answer
// is left as the handler arranged it.
bool StreamingMessageContentImpl::HandOverEndWithoutAnswer(
    const std::string& why) {
  // A later end of a stream already handed over changes nothing: the
  // handler decides what becomes of the answer.
  if (ended_without_answer_)
    return true;
  // Once any message has reached the answer there is something of its own to show, so the failure
  // stays with this content.
  if (event_received_ || !end_without_answer_)
    return false;
  // Taken out first: the handler runs once, and what it holds may go with
  // it.
  EndWithoutAnswerHandler handler = std::move(end_without_answer_);
  end_without_answer_ = nullptr;
  // A refusal uses the handler up as well: a later end finds none and takes the ordinary failing
  // path.
  if (!handler(why))
    return false;
  KLOG(3) << "[SSE] stream failed before any event, answer handed back";
  ended_without_answer_ = true;
  return true;
}

void StreamingMessageContentImpl::CancelStreaming(bool manual) {
  CHECK_ON_LOOPER(checker_, "CancelStreaming");
  // Statistics are handed to the stream, so they have to be set before Cancel ends it. The same
  // order holds wherever the stream is closed or cancelled.
  ReportStatistics();
  if (chat_stream_)
    chat_stream_->Cancel();
  if (mutable_message_) {
    mutable_message_->Seal(manual ? ChatMessageState::kStopped
                                  : ChatMessageState::kFailed);
  }
}

// Stream face.

void StreamingMessageContentImpl::OnOpen(ChatStream* stream,
                                         ChatStreamOnOpenEvent* event) {
  CHECK_ON_LOOPER(checker_, "OnOpen");
  (void)stream;
  if (!event)
    return;
  const ChatStreamHeaderInfo& info = event->GetHeaderInfo();
  const std::string& trace_id = info.trace_id;
  const std::string& server_id = info.answer_message_id;
  const std::string& server_pair_id = info.query_message_id;
  // The headers carry ids but no separate indexes, so both indexes are read out of the ids; an id
  // without one passes -1 on.
  const int64_t server_index = ServerIndexOfMessageId(server_id);
  const int64_t server_pair_index = ServerIndexOfMessageId(server_pair_id);
  KLOG(6) << "[SSE] OnOpen trace_id: [" << LogExcerpt(trace_id)
          << "], server_id: [" << LogExcerpt(server_id)
          << "], server_pair_id: [" << LogExcerpt(server_pair_id) << "]";
  // The inner content opens before the open handler runs, so the handler already sees the trace id
  // and server ids. The exchange below empties the member before the call, which keeps a second
  // OnOpen from running the handler again.
  if (mutable_message_) {
    mutable_message_->Open(trace_id, server_id, server_index, server_pair_id,
                           server_pair_index);
  }
  // Taken out first: it runs once, and what it holds may go with it.
  if (OpenHandler handler = std::exchange(open_handler_, nullptr))
    handler();
}

void StreamingMessageContentImpl::OnMessage(ChatStream* stream,
                                            ChatStreamOnMessageEvent* event) {
  CHECK_ON_LOOPER(checker_, "OnMessage");
  (void)stream;
  if (!mutable_message_) {
    KLOG(1) << "OnMessage mutable_message_ is null";
    return;
  }
  // Taken before the check for an empty event, so an event without a message still counts as the
  // first sign of life. It does not set event_received_, though, and leaves the hand-over
  // possible.
  if (first_event_cost_ms_ == 0)
    first_event_cost_ms_ = ElapsedMs();
  if (!event || !event->GetMessage())
    return;
  // Set even if the message turns out to be of an unsupported type: from here on a failed end is
  // no longer offered to the end handler.
  event_received_ = true;
  if (HandleMessage(event->GetMessage()))
    FlushCacheTextToEntity();
}

void StreamingMessageContentImpl::OnMessages(
    ChatStream* stream,
    const std::vector<std::unique_ptr<ChatStreamOnMessageEvent>>& events) {
  CHECK_ON_LOOPER(checker_, "OnMessages");
  (void)stream;
  if (!mutable_message_) {
    KLOG(1) << "OnMessage mutable_message_ is null";
    return;
  }
  // Text messages of one batch gather in the cache and reach the entity in one update. With "Hel",
  // "lo" and " you" as the first texts, "Hel" creates the entity, and "lo you" is added to it in a
  // single step after the loop.
  for (const auto& event : events) {
    ChatStreamMessage* message = event ? event->GetMessage() : nullptr;
    if (!message)
      continue;
    event_received_ = true;
    // Messages of type kDefault are not flushed for here, since they may be more text;
    // HandleDefaultMessage and the content object handler flush once they know it is something
    // else.
    if (message->type() != ChatStreamMessageType::kDefault)
      FlushCacheTextToEntity();
    // A message that cannot be applied is dropped alone: the rest of the
    // batch (its text, meta, even the end marker) still counts.
    HandleMessage(message);
  }
  // Nothing may stay cached between callbacks, because a close or a cancel seals the content
  // without flushing.
  FlushCacheTextToEntity();
}

// Precondition: mutable_message_ is not null. Both callbacks check it before they come here, and
// the handlers below use it unchecked.
bool StreamingMessageContentImpl::HandleMessage(ChatStreamMessage* message) {
  // After the bound was hit, the remaining messages of the batch and later ones are dropped, an
  // end marker among them, so the failed seal is not followed by a finished one from here.
  if (too_long_)
    return false;
  // The sum only grows: text removed by a revoke still counts, so a server can't stream without
  // end by revoking again and again.
  answer_bytes_ += AddedBytes(*message);
  // An answer of exactly 4194304 bytes is accepted. At 4194300, a text of 5 bytes makes 4194305:
  // that message is not applied at all, not even its first 4 bytes.
  if (answer_bytes_ > kMaxAnswerBytes) {
    EndTooLong();
    return false;
  }
  switch (message->type()) {
    case ChatStreamMessageType::kMessageRevoke:
      HandleRevokeMessage();
      return true;
    case ChatStreamMessageType::kSpeechType:
      HandleSpeechTypeMessage(message);
      return true;
    case ChatStreamMessageType::kError:
      HandleErrorMessage(message);
      return true;
    case ChatStreamMessageType::kDefault:
      HandleDefaultMessage(message);
      return true;
    default:
      KLOG(1) << "OnMessage not support message type: "
              << static_cast<int32_t>(message->type());
      return false;
  }
}

void StreamingMessageContentImpl::HandleDefaultMessage(
    ChatStreamMessage* message) {
  // The data is owned here and dies when this function returns, so the handlers may use the
  // pointers they get during the call but must not keep them.
  std::unique_ptr<ChatStreamMessageData> data = message->ReleaseData();
  if (!data) {
    KLOG(1) << "stream message data is nullptr";
    return;
  }
  if (data->kind == ChatStreamMessageDataType::kContentObject) {
    HandleDefaultContentObjectMessage(
        data->As<ChatStreamContentObjectMessage>());
    return;
  }
  // An end marker may follow text in the same batch. Flushing here puts that text into the entity
  // before the flag handler seals the answer.
  FlushCacheTextToEntity();
  switch (data->kind) {
    case ChatStreamMessageDataType::kKeyValueProperty:
      HandleDefaultKeyValuePropertyMessage(
          data->As<ChatStreamKeyValuePropertyMessage>());
      break;
    case ChatStreamMessageDataType::kFlag:
      HandleDefaultFlagMessage(data->As<ChatStreamFlagMessage>());
      break;
    default:
      KLOG(1) << "HandleDefaultMessage unsupported type: "
              << static_cast<int32_t>(data->kind);
      break;
  }
}

void StreamingMessageContentImpl::HandleDefaultContentObjectMessage(
    ChatStreamContentObjectMessage* message) {
  if (!message || !message->entity) {
    KLOG(1) << "HandleDefaultContentObjectMessage message is nullptr";
    return;
  }
  // Borrowed: the message gives its record back to the stream for reuse.
  BaseEntityObject* object = message->entity.get();
  const std::string type = object->type;
  // Left before the flush and the first display check, so this object neither splits a run of text
  // nor counts as something shown.
  if (type == ContinueStepEntityObject::kEntityType) {
    KLOG(4) << "continue_step is not supported";
    return;
  }
  // Text waits in the cache, while other objects act at once. Without this flush, an image or a
  // tip would reach the content ahead of text the server sent before it.
  if (type != TextEntityObject::kEntityType)
    FlushCacheTextToEntity();
  // Reported before the object is applied, so the first display notice comes ahead of the entity
  // it announces. It happens once per answer; a revoke does not arm it again.
  if (object->IsDisplayable() && !first_display_received_)
    ReceiveFirstDisplayMessage();

  if (type == TextEntityObject::kEntityType) {
    HandleTextContentObject(object);
  } else if (type == MetaEntityObject::kEntityType) {
    HandleMetaContentObject(object);
  } else if (type == ReplaceEntityObject::kEntityType) {
    HandleReplaceContentObject(object);
  } else if (type == ImageEntityObject::kEntityType) {
    HandleImageContentObject(object);
  } else if (type == DeleteMsgEntityObject::kEntityType) {
    HandleDeleteMsgContentObject(object);
  } else if (type == "tips") {
    // Only its first display and flush count.
  } else {
    KLOG(1) << "HandleDefaultContentObjectMessage content object type "
               "unsupported, type: "
            << LogExcerpt(type);
  }
}

void StreamingMessageContentImpl::HandleTextContentObject(
    BaseEntityObject* object) {
  auto* text = object->As<TextEntityObject>();
  if (!text) {
    KLOG(1) << "entity_object as text_object is nullptr";
    return;
  }
  // An empty text does not stop the clock: the cost measures when the first visible text arrived.
  if (first_message_cost_millis_ == 0 && !text->msg.empty())
    first_message_cost_millis_ = ElapsedMs();
  total_bytes_ += static_cast<int64_t>(text->msg.size());
  // The index is set by the first text and cleared only by a revoke. Text that arrives after an
  // image or a tip therefore still extends the first text entity, not a new one behind the image.
  if (cache_entity_idx_ != -1) {
    cache_text_ += text->msg;
    return;
  }
  // The first piece skips the cache and becomes an entity at once. If no entity can be made, the
  // index stays -1 and the next text tries again.
  std::unique_ptr<ChatMessageEntity> entity = ChatMessageEntity::From(text);
  if (!entity) {
    KLOG(1) << "entity from object is nullptr";
    return;
  }
  mutable_message_->Append(std::move(entity));
  // The new entity is the last one, so its index is the count less one: the first entity of an
  // answer gets 0. Later appends go behind it and leave this index valid.
  cache_entity_idx_ = static_cast<int64_t>(mutable_message_->EntityCount()) - 1;
}

// Adds the cached text to the end of the current text entity. With an empty cache it does nothing,
// so it can be called freely. On the early returns after that check the cache keeps its text for
// the next flush.
void StreamingMessageContentImpl::FlushCacheTextToEntity() {
  if (cache_text_.empty() || !mutable_message_)
    return;
  if (cache_entity_idx_ == -1) {
    KLOG(1) << "cache_entity_idx_ is -1";
    return;
  }
  IChatMessageEntity* entity =
      mutable_message_->GetEntity(static_cast<uint64_t>(cache_entity_idx_));
  if (!entity) {
    KLOG(1) << "entity from object is nullptr";
    return;
  }
  if (entity->type() != ChatMessageEntityType::kText) {
    KLOG(1) << "entity type is not support";
    return;
  }
  auto* text_entity = dynamic_cast<IChatTextEntity*>(entity);
  if (!text_entity) {
    KLOG(1) << "text_entity from object is nullptr";
    return;
  }
  // The position is read from the entity each time instead of being counted along, so the append
  // lands at the end even after ForceReplaceMessageEntityText changed the length. With "Hel" in
  // place, start is 3 and nothing is deleted.
  const auto start = static_cast<int64_t>(text_entity->GetText().size());
  mutable_message_->UpdateMessageEntityText(
      static_cast<uint64_t>(cache_entity_idx_), start, 0, cache_text_);
  cache_text_.clear();
}

void StreamingMessageContentImpl::ReceiveFirstDisplayMessage() {
  KLOG(6) << "[SSE] receive first display message";
  // Set even without an inner content, as it is what limits this notice to one per answer.
  first_display_received_ = true;
  if (mutable_message_)
    mutable_message_->ReceiveFirstDisplayMessage();
}

void StreamingMessageContentImpl::HandleMetaContentObject(
    BaseEntityObject* object) {
  auto* meta = object->As<MetaEntityObject>();
  if (!meta) {
    KLOG(1) << "entity_object as meta_object is nullptr";
    return;
  }
  // The first meta object fixes this value for the statistics; later ones still update the
  // security flags and ids below.
  if (ic_.empty())
    ic_ = std::to_string(meta->ic);
  ContentSecurityInfo security;
  security.end_conv = meta->end_conv;
  security.revoke_qa_pair = meta->revoke_qa_pair;
  security.tips_type = meta->tips_type;
  security.button_attr = meta->button_attr;
  security.human_button_attr = meta->human_button_attr;
  // The flags are in place before the tip is appended, so a listener told of the new entity can
  // already read them.
  mutable_message_->SetSecurityFlag(security);
  HandleSecurityMessage(meta->security_tips);
  KLOG(6) << "StreamingMessageContentImpl, update security flags: "
          << "end_conv = " << (meta->end_conv ? 1 : 0)
          << ", revoke_qa_pair = " << (meta->revoke_qa_pair ? 1 : 0)
          << ", tips_type = " << meta->tips_type
          << ", button_attr = " << LogExcerpt(meta->button_attr)
          << ", human_button_attr = " << LogExcerpt(meta->human_button_attr)
          << ", security_tips = " << LogExcerpt(meta->security_tips);
  ChatMetaData data;
  data.server_id = meta->message_id;
  data.server_index = meta->index;
  data.server_pair_id = meta->reply_id;
  data.server_pair_index = meta->reply_index;
  mutable_message_->ReceiveMetaData(data);
}

void StreamingMessageContentImpl::HandleSecurityMessage(
    const std::string& security_tips) {
  // Most of a meta object matters without a tip, so an empty one is normal and adds no entity.
  if (security_tips.empty())
    return;
  KLOG(6) << "[SSE] security_tips size:" << security_tips.size();
  SecurityEntityObject object;
  object.type = std::string(SecurityEntityObject::kEntityType);
  object.msg = security_tips;
  std::unique_ptr<ChatMessageEntity> entity = ChatMessageEntity::From(&object);
  if (!entity) {
    KLOG(1) << "entity from object is nullptr";
    return;
  }
  mutable_message_->Append(std::move(entity));
}

void StreamingMessageContentImpl::HandleReplaceContentObject(
    BaseEntityObject* object) {
  auto* replace = object->As<ReplaceEntityObject>();
  if (!replace) {
    KLOG(1) << "entity_object as replace_object is nullptr";
    return;
  }
  // Moves the replacement data out of the borrowed object, which must not be read for it
  // afterwards.
  mutable_message_->SetReplaceData(std::move(replace->replace));
}

void StreamingMessageContentImpl::HandleImageContentObject(
    BaseEntityObject* object) {
  auto* image = object->As<ImageEntityObject>();
  if (!image) {
    KLOG(1) << "entity_object as image_object is nullptr";
    return;
  }
  // Any image counts as the first message, with no check for empty content. Images do not add to
  // total_bytes_, which sums text alone.
  if (first_message_cost_millis_ == 0)
    first_message_cost_millis_ = ElapsedMs();
  std::unique_ptr<ChatMessageEntity> entity = ChatMessageEntity::From(image);
  if (!entity) {
    KLOG(1) << "entity from object is nullptr";
    return;
  }
  mutable_message_->Append(std::move(entity));
}

void StreamingMessageContentImpl::HandleDeleteMsgContentObject(
    BaseEntityObject* object) {
  auto* delete_msg = object->As<DeleteMsgEntityObject>();
  if (!delete_msg) {
    KLOG(1) << "entity_object as delete_msg_object is nullptr";
    return;
  }
  // Copied, so the list lasts through the whole removal and doesn't depend on the borrowed object.
  // The values are server indexes of messages, not positions of entities in this answer.
  const std::vector<int64_t> indexes = delete_msg->delete_index_list;
  KLOG(6) << "HandleDeleteMsgContentObject remove message by server index, "
             "size : "
          << indexes.size();
  mutable_message_->RemoveMessageByStream(indexes);
}

void StreamingMessageContentImpl::HandleDefaultFlagMessage(
    ChatStreamFlagMessage* message) {
  if (!message) {
    KLOG(1) << "HandleDefaultFlagMessage message is nullptr";
    return;
  }
  // Read first and combined with the new bits, so flags set earlier, by an error text for
  // instance, are kept.
  const int64_t flags = mutable_message_->flags();
  switch (message->flag) {
    case ChatStreamFlag::kSensitive:
      KLOG(6) << "[SSE Content] HandleDefaultFlagMessage sensitive";
      // Marks the content done but leaves done_received_ unset and does not seal. The stream is
      // read on, and if it closes without an end marker the answer still ends failed.
      is_sensitive_ = true;
      mutable_message_->SetFlags(flags | kContentFlagDone |
                                 kContentFlagSensitive);
      break;
    case ChatStreamFlag::kDone:
      KLOG(6) << "[SSE Content] HandleDefaultFlagMessage done";
      // Set before Close, so that an OnClose arising from it seals with EndState and does not take
      // the end for a broken stream.
      done_received_ = true;
      mutable_message_->SetFlags(flags | kContentFlagDone);
      ReportStatistics();
      if (chat_stream_)
        chat_stream_->Close();
      mutable_message_->Seal(EndState());
      break;
    default:
      KLOG(1) << "[SSE Content] HandleDefaultFlagMessage unsupported flag: "
              << static_cast<int32_t>(message->flag);
      break;
  }
}

void StreamingMessageContentImpl::HandleDefaultKeyValuePropertyMessage(
    ChatStreamKeyValuePropertyMessage* message) {
  if (!message) {
    KLOG(1) << "HandleDefaultKeyValuePropertyMessage message is nullptr";
    return;
  }
  // Properties are logged and change nothing in the answer; its ids come from the response headers
  // and from meta objects.
  const std::string& key = message->key;
  const std::string value = LogExcerpt(message->value);
  if (key == "MSGID") {
    KLOG(6) << "HandleDefaultKeyValuePropertyMessage msg_id: " << value;
  } else if (key == "TRACEID") {
    KLOG(6) << "HandleDefaultKeyValuePropertyMessage trace_id: " << value;
  } else if (key == "plugin") {
    KLOG(6) << "HandleDefaultKeyValuePropertyMessage plugin: " << value;
  } else if (key == "MSGINDEX") {
    KLOG(6) << "HandleDefaultKeyValuePropertyMessage msg_index: " << value;
  } else {
    KLOG(1) << "HandleDefaultKeyValuePropertyMessage unsupported key: ["
            << LogExcerpt(key) << "], value: [" << value << "]";
  }
}

void StreamingMessageContentImpl::HandleErrorMessage(
    ChatStreamMessage* message) {
  std::unique_ptr<ChatStreamMessageData> data = message->ReleaseData();
  auto* text = data ? data->As<ChatStreamStringMessage>() : nullptr;
  if (!text) {
    KLOG(1) << "HandleErrorMessage as string message error";
    return;
  }
  // The error becomes visible here but does not seal the answer. The seal is left to the end of
  // the stream, and messages after the error are still applied.
  AppendErrorText(text->data);
}

std::unique_ptr<ChatMessageEntity> MakeErrorTextEntity(
    const std::string& text) {
  TextEntityObject object;
  object.type = std::string(TextEntityObject::kEntityType);
  object.msg = text;
  return ChatMessageEntity::From(&object);
}

// Leaves the cache index alone, so later answer text goes on in its own entity and does not run
// into the error. If no entity can be made, the done flag is not set either.
void StreamingMessageContentImpl::AppendErrorText(const std::string& text) {
  std::unique_ptr<ChatMessageEntity> entity = MakeErrorTextEntity(text);
  if (!entity) {
    KLOG(1) << "entity from object is nullptr";
    return;
  }
  mutable_message_->Append(std::move(entity));
  mutable_message_->SetFlags(mutable_message_->flags() | kContentFlagDone);
}

void StreamingMessageContentImpl::HandleRevokeMessage() {
  KLOG(6) << "handle revoke message";
  // With the entities gone the remembered index would point at nothing, or at a later entity of
  // another kind. Resetting it lets the next text start a new entity. OnMessages has already
  // flushed any cached text, so it disappears with the rest.
  mutable_message_->RemoveAllEntities();
  cache_entity_idx_ = -1;
}

void StreamingMessageContentImpl::HandleSpeechTypeMessage(
    ChatStreamMessage* message) {
  std::unique_ptr<ChatStreamMessageData> data = message->ReleaseData();
  if (!data)
    return;
  if (auto* text = data->As<ChatStreamStringMessage>())
    mutable_message_->SetSpeechType(text->data);
}

// End of the answer.

void StreamingMessageContentImpl::EndTooLong() {
  KLOG(3) << "[SSE] answer beyond " << kMaxAnswerBytes
          << " bytes, stream ended, answer failed";
  // Set before the stream is cancelled, so that a message delivered during or after the Cancel is
  // dropped by HandleMessage.
  too_long_ = true;
  // What came before the bound is the answer as far as it goes.
  FlushCacheTextToEntity();
  ReportStatistics();
  if (chat_stream_)
    chat_stream_->Cancel();
  // Comes after the flush, so the notice stands behind the last accepted text. It is appended
  // directly and does not pass the size check again.
  AppendErrorText(kAnswerTooLongText);
  // Marked before the seal, so that whoever reads the failed state already
  // sees that this failure offers nothing to continue.
  mutable_message_->SetFlags(mutable_message_->flags() |
                             kContentFlagEndedAtBound);
  mutable_message_->Seal(ChatMessageState::kFailed);
}

void StreamingMessageContentImpl::OnClose(ChatStream* stream,
                                          ChatStreamOnCloseEvent* event) {
  CHECK_ON_LOOPER(checker_, "OnClose");
  (void)stream, (void)event;
  ReportStatistics();
  // Only the end marker completes an answer: a stream that merely stopped
  // left it cut short.
  if (mutable_message_) {
    // A plain close brings no word from the server, so the handler gets an empty reason. When it
    // takes over, this content is left unsealed here.
    if (!done_received_ && HandOverEndWithoutAnswer(std::string()))
      return;
    if (!done_received_) {
      KLOG(3) << "[SSE] OnClose before the end marker, answer failed";
    }
    mutable_message_->Seal(done_received_ ? EndState()
                                          : ChatMessageState::kFailed);
  }
}

ChatMessageState StreamingMessageContentImpl::EndState() const {
  if (lost_text_code_ == 0)
    return ChatMessageState::kFinished;
  // The end marker came, but an event of the answer could not be read: what
  // it said is missing, so the answer is not whole.
  KLOG(3) << "[SSE] answer lost text to a parse error, code: "
          << lost_text_code_ << ", answer failed";
  return ChatMessageState::kFailed;
}

void StreamingMessageContentImpl::OnError(ChatStream* stream,
                                          ChatStreamOnErrorEvent* event) {
  CHECK_ON_LOOPER(checker_, "OnError");
  (void)stream;
  if (event) {
    KLOG(3) << "[SSE] OnError error: " << event->GetErrorCode() << " - "
            << event->GetErrorMessage();
  }
  // Reported before the early returns, so the stream has its statistics even when the end is
  // handed over.
  ReportStatistics();
  if (!mutable_message_)
    return;
  // Asked before the error text is added: a handler that takes over gets the server's message as
  // its reason, and no error entity is left in this content.
  if (HandOverEndWithoutAnswer(event ? event->GetServerMessage()
                                     : std::string())) {
    return;
  }
  // What the server said about its refusal is shown with the failed answer,
  // as its own entity, like an "error" event.
  if (event && !event->GetServerMessage().empty())
    AppendErrorText(event->GetServerMessage());
  mutable_message_->Seal(ChatMessageState::kFailed);
}

void StreamingMessageContentImpl::OnParseError(
    ChatStream* stream,
    ChatStreamOnParseErrorEvent* event) {
  CHECK_ON_LOOPER(checker_, "OnParseError");
  (void)stream;
  // The answer is not ended here; the code only decides the result once the end marker comes. With
  // codes 0, 7 and 9 in turn, 7 is kept. It does not count as a received event, so a stream that
  // brought nothing else can still be handed over.
  const int32_t code = event ? event->GetErrorCode() : 0;
  KLOG(1) << "[SSE] OnParseError parse error: " << code << " "
          << (event ? event->GetErrorMessage() : std::string());
  // An event with nothing in it (code 0) lost nothing; any other was part
  // of the answer and is gone. The first code is the one the answer ends
  // with.
  if (code != 0 && lost_text_code_ == 0)
    lost_text_code_ = code;
}

void StreamingMessageContentImpl::OnStateChange(ChatStream* stream,
                                                ChatStreamState state) {
  CHECK_ON_LOOPER(checker_, "OnStateChange");
  (void)stream;
  // State changes are only logged. The seal follows from the end marker, a close, an error, a
  // cancel or the size bound.
  KLOG(6) << "[SSE] OnStateChange state changed: "
          << static_cast<int32_t>(state);
}

// Can run more than once for an answer, at the end marker and again at the close, so it builds the
// full set from the members each time.
void StreamingMessageContentImpl::ReportStatistics() {
  if (!chat_stream_)
    return;
  std::unordered_map<std::string, std::string> statistics;
  statistics["ic"] = ic_;
  statistics["is_sensitive"] = is_sensitive_ ? "1" : "0";
  statistics["total_bytes"] = std::to_string(total_bytes_);
  statistics["first_think_cost_millis"] = "0";
  // An answer without text or image falls back to the time of its first event. If that was not
  // measured either, the entry is left out below instead of reporting 0.
  if (first_message_cost_millis_ == 0)
    first_message_cost_millis_ = first_event_cost_ms_;
  if (first_message_cost_millis_ != 0) {
    statistics["first_message_cost_millis"] =
        std::to_string(first_message_cost_millis_);
  }
  chat_stream_->SetStatistics(statistics);
}

// At least 1: the costs use 0 for "not measured yet", which an event within
// the first millisecond must not look like.
int64_t StreamingMessageContentImpl::ElapsedMs() const {
  // Created at 1000 and read at 1250, this gives 250. Read at 1000, or at 990 after the clock was
  // set back, it gives 1; the comparison also keeps the unsigned subtraction from wrapping to a
  // huge value.
  const uint64_t now = WallNowMs();
  return now > create_time_ms_ ? static_cast<int64_t>(now - create_time_ms_)
                               : 1;
}

}  // namespace kevda
