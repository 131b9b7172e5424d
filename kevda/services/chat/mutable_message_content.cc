/*
 * Holds one message content while it is built: its ordered entities, a separate list of replace
 * entities, ids, state and flag bits, and a single listener that is told of changes. Ordinary
 * changes first pass CheckNotSealed and, where they take a position, CheckEntityIndex; a refusal
 * leaves the content as it was and writes a log line. Open, ReceiveFirstDisplayMessage and Seal
 * move the state forward. Text edits, ordinary and forced, meet in EditEntityText. No lock is
 * taken here, so calls on one content must not overlap.
 */
#include "kevda/services/chat/mutable_message_content.h"

#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/entity_json_readers.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/chat/replace_biz_service.h"
#include "kevda/services/chat/text_message_entities.h"

namespace kevda {

namespace {

// The buttons a security record can disable, by their exact ids. Built once,
// on first use, and only read afterwards.
const std::unordered_map<std::string_view, int64_t>& ButtonFlags() {
  // The views point at string literals, which live as long as the program. The table is never
  // deleted, so it stays usable during shutdown as well.
  static const auto* table = new std::unordered_map<std::string_view, int64_t>{
      {"repeatButton", kSecurityFlagRepeatDisabled},
      {"modifyButton", kSecurityFlagModifyDisabled},
      {"collectButton", kSecurityFlagCollectDisabled},
      {"shareButton", kSecurityFlagShareDisabled},
  };
  return *table;
}

int32_t StateNumber(ChatMessageState state) {
  return static_cast<int32_t>(state);
}

}  // namespace

IChatMessageContent::IChatMessageContent() = default;
IChatMessageContent::IChatMessageContent(const IChatMessageContent&) = default;
IChatMessageContent& IChatMessageContent::operator=(
    const IChatMessageContent&) = default;
IChatMessageContent::~IChatMessageContent() = default;

std::unique_ptr<MutableMessageContent> MutableMessageContent::Create(
    std::string conversation_id) {
  return std::make_unique<MutableMessageContentImpl>(
      std::move(conversation_id));
}

MutableMessageContentImpl::MutableMessageContentImpl(
    std::string conversation_id)
    : conversation_id_(std::move(conversation_id)) {
  KLOG(6) << "MutableMessageContentImpl constructor called , conversation_id: "
          << LogExcerpt(conversation_id_);
}

MutableMessageContentImpl::~MutableMessageContentImpl() {
  // Nothing is reported while the entities go.
  listener_ = nullptr;
}

const std::string& MutableMessageContentImpl::id() const {
  return content_id_;
}

const std::string& MutableMessageContentImpl::trace_id() const {
  return trace_id_;
}

ChatMessageState MutableMessageContentImpl::state() const {
  return state_;
}

int64_t MutableMessageContentImpl::flags() const {
  return flags_;
}

int64_t MutableMessageContentImpl::security_flags() const {
  return security_flags_;
}

// The pointer is borrowed: it is good until the entity is replaced or removed or the content goes.
// A bad index gives null.
IChatMessageEntity* MutableMessageContentImpl::GetEntity(uint64_t index) const {
  if (!CheckEntityIndex(static_cast<int64_t>(index)))
    return nullptr;
  return entities_[index].get();
}

uint64_t MutableMessageContentImpl::EntityCount() const {
  return entities_.size();
}

// Borrowed pointers in the order of appending. The vector is a snapshot and does not follow later
// appends.
std::vector<IChatMessageEntity*> MutableMessageContentImpl::GetReplaceEntities()
    const {
  std::vector<IChatMessageEntity*> entities;
  entities.reserve(replace_entities_.size());
  for (const auto& entity : replace_entities_)
    entities.push_back(entity.get());
  return entities;
}

// Rates the content: 1 is like, -1 is dislike, any other value clears both. The seal is not
// checked, so a finished content can still be rated, and the listener is told even when nothing
// changed.
void MutableMessageContentImpl::ForceSetSuitable(int64_t suitable) {
  // Both bits go first, so switching from like to dislike cannot leave the two set together. Other
  // flags are kept.
  flags_ &= ~(kContentFlagLike | kContentFlagDislike);
  if (suitable == 1) {
    flags_ |= kContentFlagLike;
    KLOG(6) << "flag set like";
  } else if (suitable == -1) {
    flags_ |= kContentFlagDislike;
    KLOG(6) << "flag set dislike";
  } else {
    KLOG(6) << "flag clear like and dislike";
  }
  ReportContentUpdate(ChatContentUpdateType::kFlags);
}

std::pair<int64_t, IChatMessageEntity*> MutableMessageContentImpl::Find(
    std::function<bool(const IChatMessageEntity&)> predicate) const {
  // Stays empty for an empty predicate, which FindEntity treats as "nothing found". Wrapping the
  // empty function would throw std::bad_function_call at the first entity.
  std::function<bool(const ChatMessageEntity&)> adapted;
  if (predicate) {
    // Capturing by reference is enough, since the adapter is only called within this function.
    adapted = [&predicate](const ChatMessageEntity& candidate) {
      return predicate(candidate);
    };
  }
  auto [index, entity] = FindEntity(std::move(adapted), false);
  KLOG(6) << "MutableChatMessageImpl Find , message_local_id: "
          << LogExcerpt(message_local_id_)
          << ", content_id: " << LogExcerpt(content_id_)
          << ", entity: " << static_cast<const void*>(entity)
          << ", entity_idx: " << index;
  return {index, entity};
}

// Gives the first match and its position, or -1 and null. The position counts from the front in
// both directions.
std::pair<int64_t, ChatMessageEntity*> MutableMessageContentImpl::FindEntity(
    std::function<bool(const ChatMessageEntity&)> predicate,
    bool reverse) const {
  const int64_t count = static_cast<int64_t>(entities_.size());
  for (int64_t step = 0; predicate && step < count; ++step) {
    // With 3 entities a reverse search visits 2, 1, 0.
    const int64_t index = reverse ? count - 1 - step : step;
    if (predicate(*entities_[index]))
      return {index, entities_[index].get()};
  }
  KLOG(3) << "MutableChatMessageImpl FindEntity not found , message_local_id: "
          << LogExcerpt(message_local_id_)
          << ", content_id: " << LogExcerpt(content_id_);
  return {-1, nullptr};
}

// The listener is not owned, so whoever sets it must clear it with null before it dies. Setting a
// second one is logged, yet the new one takes over.
void MutableMessageContentImpl::SetListener(
    ChatMessageContentListener* listener) {
  if (listener_ && listener) {
    KLOG(1) << "a listener has already been set";
  }
  listener_ = listener;
}

void MutableMessageContentImpl::SetConversationId(
    const std::string& conversation_id) {
  if (CheckNotSealed())
    conversation_id_ = conversation_id;
}

void MutableMessageContentImpl::SetMessageLocalId(
    const std::string& message_local_id) {
  if (CheckNotSealed())
    message_local_id_ = message_local_id;
}

void MutableMessageContentImpl::ForceReplaceMessageEntityText(
    uint64_t entity_idx,
    int64_t start,
    int64_t delete_count,
    const std::string& text) {
  // The seal is not checked, the index is: a forced edit still needs an
  // entity to edit.
  if (!CheckEntityIndex(static_cast<int64_t>(entity_idx)))
    return;
  EditEntityText(entity_idx, start, delete_count, text);
}

// Takes ownership in every case: on a sealed content the entity is destroyed when the call
// returns.
void MutableMessageContentImpl::Append(
    std::unique_ptr<ChatMessageEntity> entity) {
  if (!entity) {
    KLOG(1) << "Append entity is nullptr";
    return;
  }
  KLOG(6) << "[SSE] [" << LogExcerpt(conversation_id_) << "]"
          << "Append entity type :" << static_cast<int32_t>(entity->type());
  if (!CheckNotSealed())
    return;
  entities_.push_back(std::move(entity));
  if (listener_) {
    // The entity is already in the list when the listener hears of it, so its index is the last
    // position.
    const int64_t index = static_cast<int64_t>(entities_.size()) - 1;
    listener_->OnEntityInsert(this, index, entities_.back().get());
  }
}

// Replace entities have their own list and numbering; the reported index does not refer to the
// ordinary entities.
void MutableMessageContentImpl::AppendReplaceEntity(
    std::unique_ptr<ChatMessageEntity> entity) {
  if (!CheckNotSealed())
    return;
  if (!entity) {
    KLOG(1) << "AppendReplaceEntity entity is nullptr";
    return;
  }
  replace_entities_.push_back(std::move(entity));
  if (listener_) {
    const int64_t index = static_cast<int64_t>(replace_entities_.size()) - 1;
    listener_->OnReplaceEntityInsert(this, index,
                                     replace_entities_.back().get());
  }
}

// The index must name an existing entity, which the new one pushes back. With 3 entities 0 to 2
// are accepted and 3 is refused; adding at the end is Append's part.
void MutableMessageContentImpl::InsertEntity(
    uint64_t index,
    std::unique_ptr<ChatMessageEntity> entity) {
  if (!CheckNotSealed() || !CheckEntityIndex(static_cast<int64_t>(index)))
    return;
  if (!entity) {
    KLOG(1) << "InsertEntity entity is nullptr";
    return;
  }
  auto it = entities_.insert(entities_.begin() + index, std::move(entity));
  if (listener_)
    listener_->OnEntityInsert(this, static_cast<int64_t>(index), it->get());
}

void MutableMessageContentImpl::ReplaceEntity(
    uint64_t index,
    std::unique_ptr<ChatMessageEntity> entity) {
  if (!CheckNotSealed() || !CheckEntityIndex(static_cast<int64_t>(index)))
    return;
  if (!entity) {
    KLOG(1) << "ReplaceEntity entity is nullptr";
    return;
  }
  // The old entity is destroyed here, before the listener is called, so pointers to it must not be
  // used in the callback.
  entities_[index] = std::move(entity);
  if (listener_)
    listener_->OnEntityUpdate(this, static_cast<int64_t>(index),
                              entities_[index].get(), 0);
}

// Changes nothing in this content: the indexes are only passed on, and without a listener the call
// has no effect.
void MutableMessageContentImpl::RemoveMessageByStream(
    const std::vector<int64_t>& server_indexes) {
  if (!CheckNotSealed())
    return;
  if (listener_)
    listener_->OnChatMessageRemoveByStream(this, server_indexes);
}

// The ordinary edit, which the seal stops; apart from that it behaves like the forced one.
void MutableMessageContentImpl::UpdateMessageEntityText(
    uint64_t entity_idx,
    int64_t start,
    int64_t delete_count,
    const std::string& text) {
  if (!CheckNotSealed() || !CheckEntityIndex(static_cast<int64_t>(entity_idx)))
    return;
  EditEntityText(entity_idx, start, delete_count, text);
}

// The caller becomes the owner of the removed entity, or gets null when the call was refused.
std::unique_ptr<ChatMessageEntity> MutableMessageContentImpl::RemoveEntity(
    uint64_t index) {
  if (!CheckNotSealed() || !CheckEntityIndex(static_cast<int64_t>(index)))
    return nullptr;
  // Moved out first, so that erase drops an empty slot and the entity is still alive during the
  // callback.
  std::unique_ptr<ChatMessageEntity> entity = std::move(entities_[index]);
  entities_.erase(entities_.begin() + index);
  if (listener_) {
    const int64_t start = static_cast<int64_t>(index);
    // The range is half open: removing entity 2 is reported as 2, 3.
    listener_->OnEntityRemove(this, start, start + 1);
  }
  return entity;
}

// Replaces the whole set, like and dislike included. The security flags are kept apart and do not
// change.
void MutableMessageContentImpl::SetFlags(int64_t flags) {
  if (!CheckNotSealed())
    return;
  flags_ = flags;
  ReportContentUpdate(ChatContentUpdateType::kFlags);
}

void MutableMessageContentImpl::RemoveAllEntities() {
  if (!CheckNotSealed())
    return;
  // Counted before clear(), as the report needs the old size. An already empty list is not
  // reported, and replace entities stay.
  const int64_t count = static_cast<int64_t>(entities_.size());
  entities_.clear();
  if (count > 0 && listener_)
    listener_->OnEntityRemove(this, 0, count);
}

// Ends the building with a final state. A second Seal is refused, so the first state stands until
// UnSeal.
void MutableMessageContentImpl::Seal(ChatMessageState state) {
  if (!CheckNotSealed())
    return;
  // Set before the report, so a listener that calls back into this content already finds it
  // sealed.
  sealed_ = true;
  KLOG(6) << "[SSE] seal message: " << LogExcerpt(content_id_)
          << " state change from " << StateNumber(state_) << " to "
          << StateNumber(state);
  state_ = state;
  ReportContentUpdate(ChatContentUpdateType::kState);
}

// Lifts only the seal: the state remains the one Seal stored, and the listener is not told.
void MutableMessageContentImpl::UnSeal() {
  if (!sealed_)
    return;
  sealed_ = false;
  KLOG(6) << "unseal message: " << LogExcerpt(content_id_);
}

// Starts the content under the ids given by the server. The server ids go to the listener and are
// not stored as such; entities already present are kept.
void MutableMessageContentImpl::Open(const std::string& trace_id,
                                     const std::string& server_id,
                                     int64_t server_index,
                                     const std::string& server_pair_id,
                                     int64_t server_pair_index) {
  if (!CheckNotSealed())
    return;
  trace_id_ = trace_id;
  // For server id "m1" and trace id "t" the content id is "m1_t".
  content_id_ = server_id + "_" + trace_id;
  state_ = ChatMessageState::kOpened;
  if (!listener_)
    return;
  ChatMetaData meta;
  meta.server_id = server_id;
  meta.server_index = server_index;
  meta.server_pair_id = server_pair_id;
  meta.server_pair_index = server_pair_index;
  // The open event comes before the state update, but state() already answers kOpened in both
  // callbacks.
  listener_->OnChatOpen(this, meta);
  ReportContentUpdate(ChatContentUpdateType::kState);
}

void MutableMessageContentImpl::SetSpeechType(const std::string& speech_type) {
  if (!CheckNotSealed())
    return;
  KLOG(6) << "update speech type from [" << LogExcerpt(speech_type_) << "] to ["
          << LogExcerpt(speech_type) << "]";
  speech_type_ = speech_type;
}

// Leaves the content id alone, even though Open built that from the trace id of the time.
void MutableMessageContentImpl::SetTraceId(const std::string& trace_id) {
  if (CheckNotSealed())
    trace_id_ = trace_id;
}

void MutableMessageContentImpl::SetContentId(const std::string& content_id) {
  if (CheckNotSealed())
    content_id_ = content_id;
}

// Moves only from kOpened to kStreaming, so it may be called for every piece received: from the
// second call on it does nothing.
void MutableMessageContentImpl::ReceiveFirstDisplayMessage() {
  if (!CheckNotSealed() || state_ != ChatMessageState::kOpened)
    return;
  state_ = ChatMessageState::kStreaming;
  ReportContentUpdate(ChatContentUpdateType::kState);
}

void MutableMessageContentImpl::ReceiveMetaData(const ChatMetaData& meta) {
  if (!CheckNotSealed())
    return;
  if (listener_)
    listener_->OnChatMetaDataReceived(this, meta);
}

// Only adds bits: a later record without a restriction does not lift one set earlier. The seal is
// not checked, so a finished content can still be restricted.
void MutableMessageContentImpl::SetSecurityFlag(
    const ContentSecurityInfo& info) {
  if (info.end_conv)
    security_flags_ |= kSecurityFlagEndConversation;
  if (info.revoke_qa_pair)
    security_flags_ |= kSecurityFlagRevokeQAPair;
  // Only the value 1 sets the flag; other types are passed over without a log line.
  if (info.tips_type == 1)
    security_flags_ |= kSecurityFlagTips;
  ParseButtonAttributes(info.button_attr);
  // Both lists feed the same bits, so a button disabled in either of them counts as disabled.
  ParseButtonAttributes(info.human_button_attr);
  KLOG(6) << "MutableMessageContentImpl, update security flag: "
          << security_flags_;
  // One report after all bits are in place, so the listener never sees half of a record.
  ReportContentUpdate(ChatContentUpdateType::kSecurityFlags);
}

// Lets the replace service work out an edit for the last text entity, applies it and, when there
// is a cache key, adds a replace entity. Each step that fails ends the call and leaves the earlier
// steps in effect.
void MutableMessageContentImpl::SetReplaceData(std::string&& replace_json) {
  ReplaceBizService* service = QueryReplaceBizService();
  if (!service) {
    KLOG(1) << "QueryReplaceBizService, prase replace json failed";
    return;
  }
  // Searches from the back, so with several text entities the last one is taken.
  auto [index, entity] = FindEntity(
      [](const ChatMessageEntity& candidate) {
        return candidate.type() == ChatMessageEntityType::kText;
      },
      true);
  // Covers both failures at once: a dynamic_cast of the null from a failed search is null again.
  auto* text_entity = dynamic_cast<TextMessageEntity*>(entity);
  if (!text_entity) {
    KLOG(1) << "cannot find text entity, cancel processing replace json";
    return;
  }
  ReplaceResult result =
      service->ParseReplaceJson(replace_json, conversation_id_,
                                message_local_id_, content_id_, text_entity);
  // Text must be taken out and text put in: a pure deletion or a pure insertion counts as empty
  // and is skipped.
  if (result.replace_text.empty() || result.length <= 0 || result.start < 0) {
    KLOG(6) << "replace_data is empty, skip replace data";
    return;
  }
  ForceReplaceMessageEntityText(static_cast<uint64_t>(index), result.start,
                                result.length, result.replace_text);
  // Without a cache key the text edit was the whole job.
  if (result.cache_key.empty())
    return;
  // The strings are moved out of result, which is why the cache key is tested before this and
  // result is not used afterwards.
  std::unique_ptr<ChatMessageEntity> replace_entity =
      ReplaceMessageEntityImpl::Create(std::move(result.replace_id),
                                       std::move(result.multimedia_json),
                                       std::move(result.cache_key), 0);
  if (!replace_entity) {
    KLOG(1) << "entity from object is nullptr";
    return;
  }
  // This step does check the seal, unlike the text edit above.
  AppendReplaceEntity(std::move(replace_entity));
}

bool MutableMessageContentImpl::CheckNotSealed() const {
  if (!sealed_)
    return true;
  KLOG(1) << "message is sealed: " << LogExcerpt(content_id_);
  return false;
}

// Takes a signed number on purpose: an unsigned index of 2^63 or more arrives negative and fails
// the lower bound.
bool MutableMessageContentImpl::CheckEntityIndex(int64_t index) const {
  const int64_t count = static_cast<int64_t>(entities_.size());
  if (index >= 0 && index < count)
    return true;
  KLOG(1) << "entity_idx out of range: entity_idx = " << index
          << ", size = " << count
          << ", content_id_ = " << LogExcerpt(content_id_);
  return false;
}

// The index is used unchecked, so callers must have passed it through CheckEntityIndex. An entity
// that holds no editable text ends the call without a report.
void MutableMessageContentImpl::EditEntityText(uint64_t entity_idx,
                                               int64_t start,
                                               int64_t delete_count,
                                               const std::string& text) {
  ChatMessageEntity* entity = entities_[entity_idx].get();
  if (entity->type() != ChatMessageEntityType::kText) {
    KLOG(1) << "entity is not has mutable text: "
            << static_cast<int32_t>(entity->type());
    return;
  }
  auto* text_entity = dynamic_cast<TextMessageEntity*>(entity);
  if (!text_entity) {
    KLOG(1) << "entity's type is kText but is not a TextMessageEntity: "
            << typeid(*entity).name();
    return;
  }
  EntityMutableText& mutable_text = text_entity->GetMutableText();
  const int64_t length = mutable_text.length();
  int64_t version = 0;
  // start may equal the length, which appends: in a text of length 10, start 10 with delete_count
  // 0 is valid.
  if (start < 0 || start > length) {
    KLOG(1) << "start out of range: start = " << start
            << ", text_length = " << length;
  } else if (delete_count < 0 || delete_count > length - start) {
    KLOG(1) << "delete_char_count out of range: delete_char_count = "
            << delete_count << ", text_length = " << length
            << ", start = " << start;
  } else {
    mutable_text.Replace(start, delete_count, text);
    // Read after Replace, so the number belongs to the edited text.
    version = mutable_text.version();
  }
  // A refused edit is reported too; version 0 tells the reader so.
  if (listener_)
    listener_->OnMessageEntityTextUpdate(this, static_cast<int64_t>(entity_idx),
                                         start, delete_count, text, version,
                                         entity);
}

// Expects an array such as [{"buttonId":"shareButton","isDisable":true}], which sets
// kSecurityFlagShareDisabled. The caller reports the change.
void MutableMessageContentImpl::ParseButtonAttributes(const std::string& json) {
  if (json.empty()) {
    KLOG(6) << "btn_json_str is empty, skip parse";
    return;
  }
  const auto& table = ButtonFlags();
  base::json::JsonValue buttons;
  const int result = buttons.ParseFromJson(json, json.size());
  // Text that does not parse, or is no array, leaves the flags as they were.
  if (result != base::json::kJsonParseOk || !buttons.IsArray()) {
    KLOG(1) << "parse button attr failed, ret = " << result;
    return;
  }
  for (size_t i = 0; i < buttons.Size(); ++i) {
    const base::json::JsonValue& button = buttons[i];
    // Declared inside the loop, so that one button's values cannot carry over to the next.
    std::string button_id;
    TryGetJsonString(button["buttonId"], button_id);
    bool disabled = false;
    TryGetJsonBool(button, "isDisable", disabled);
    auto it = table.find(button_id);
    if (it == table.end()) {
      KLOG(1) << "unknown button id: " << LogExcerpt(button_id);
      // An unknown button is only logged, and those after it still count.
      continue;
    }
    // A button listed as enabled does not clear a bit set earlier.
    if (disabled)
      security_flags_ |= it->second;
  }
}

// Called after the members have changed, so a listener can read the new values from the content.
// Without a listener the change stays silent.
void MutableMessageContentImpl::ReportContentUpdate(
    ChatContentUpdateType type) {
  if (listener_)
    listener_->OnChatContentUpdate(this, type);
}

}  // namespace kevda
