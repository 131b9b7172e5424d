#include "kevda/services/chat/protocols/chat_stream_message.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

const std::unordered_map<std::string, ChatStreamMessageType>&
MessageTypeTable() {
  static const auto* const table =
      new std::unordered_map<std::string, ChatStreamMessageType>{
          {"", ChatStreamMessageType::kDefault},
          {"error", ChatStreamMessageType::kError},
          {"message_revoke", ChatStreamMessageType::kMessageRevoke},
          {"message_cutoff", ChatStreamMessageType::kMessageCutoff},
          {"speech_type", ChatStreamMessageType::kSpeechType},
      };
  return *table;
}

const std::unordered_map<std::string, ChatStreamFlag>& FlagTable() {
  static const auto* const table =
      new std::unordered_map<std::string, ChatStreamFlag>{
          {"[SENSITIVE]", ChatStreamFlag::kSensitive},
          {"[DONE]", ChatStreamFlag::kDone},
      };
  return *table;
}

bool IsEnclosedBy(const std::string& text, char first, char last) {
  return !text.empty() && text.front() == first && text.back() == last;
}

template <typename T>
std::unique_ptr<T> MakeData(const std::string& event, std::string data) {
  auto object = std::make_unique<T>();
  object->event = event;
  object->data = std::move(data);
  return object;
}

uint64_t TickNow() {
  return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

}  // namespace

ChatStreamRecordPool::ChatStreamRecordPool() {
  returned_.reserve(kMaxReturned);
  taken_.reserve(kMaxReturned);
}

ChatStreamRecordPool::~ChatStreamRecordPool() {
  delete mailbox_.load();
}

std::unique_ptr<BaseEntityObject> ChatStreamRecordPool::Read(
    std::string_view json) {
  // One event at a time, the record of the event before waits there. Givers
  // only ever fill an empty mailbox, so a full one is the reader's alone and
  // is emptied with a plain store, not a locked exchange.
  if (BaseEntityObject* record = mailbox_.load(std::memory_order_acquire)) {
    mailbox_.store(nullptr, std::memory_order_relaxed);
    cache_.GiveBack(std::unique_ptr<BaseEntityObject>(record));
  }
  if (has_returned_.load()) [[unlikely]]
    TakeReturned();
  cache_.Read(json);
  return cache_.TakeLast();
}

void ChatStreamRecordPool::TakeReturned() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.swap(taken_);
    has_returned_.store(false);
  }
  for (auto& record : taken_)
    cache_.GiveBack(std::move(record));
  taken_.clear();
}

void ChatStreamRecordPool::Queue(std::unique_ptr<BaseEntityObject> record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (returned_.size() < kMaxReturned) {
      returned_.push_back(std::move(record));
      has_returned_.store(true);
      return;
    }
  }
  // Freed outside the lock.
  record.reset();
}

ChatStreamMessageType MessageTypeOf(const std::string& event) {
  const auto& table = MessageTypeTable();
  auto found = table.find(event);
  if (found != table.end())
    return found->second;
  KLOG(1) << "Unsupported message type: " << LogExcerpt(event);
  return ChatStreamMessageType::kUnsupported;
}

ChatStreamMessageData::ChatStreamMessageData(
    ChatStreamMessageDataType data_kind)
    : kind(data_kind) {}

ChatStreamMessageData::~ChatStreamMessageData() = default;

void ChatStreamMessageData::LogKindMismatch(
    ChatStreamMessageDataType expected) const {
  KLOG(1) << "illegal type: expected type " << static_cast<int32_t>(expected)
          << ", but got type " << static_cast<int32_t>(kind);
}

std::unique_ptr<ChatStreamMessageData> ChatStreamMessageData::Of(
    ChatStreamMessageType type,
    const std::string& event,
    std::string data,
    const std::shared_ptr<ChatStreamRecordPool>& pool) {
  switch (type) {
    case ChatStreamMessageType::kDefault:
      if (IsEnclosedBy(data, '[', ']')) {
        if (data.find(':') != std::string::npos) {
          return ChatStreamKeyValuePropertyMessage::FromRawData(
              event, std::move(data));
        }
        return ChatStreamFlagMessage::FromRawData(event, std::move(data));
      }
      if (IsEnclosedBy(data, '{', '}')) {
        return ChatStreamContentObjectMessage::FromRawData(
            event, std::move(data), pool);
      }
      KLOG(1) << "illegal data format: " << LogExcerpt(data);
      return ChatStreamRawMessage::FromRawData(event, std::move(data));
    case ChatStreamMessageType::kError:
    case ChatStreamMessageType::kSpeechType:
      return ChatStreamStringMessage::FromRawData(event, std::move(data));
    default:
      return ChatStreamRawMessage::FromRawData(event, std::move(data));
  }
}

std::unique_ptr<ChatStreamRawMessage> ChatStreamRawMessage::FromRawData(
    const std::string& event,
    std::string data) {
  return MakeData<ChatStreamRawMessage>(event, std::move(data));
}

std::unique_ptr<ChatStreamStringMessage> ChatStreamStringMessage::FromRawData(
    const std::string& event,
    std::string data) {
  return MakeData<ChatStreamStringMessage>(event, std::move(data));
}

std::unique_ptr<ChatStreamKeyValuePropertyMessage>
ChatStreamKeyValuePropertyMessage::FromRawData(const std::string& event,
                                               std::string data) {
  auto object = std::make_unique<ChatStreamKeyValuePropertyMessage>();
  object->event = event;
  object->data = IsEnclosedBy(data, '[', ']') ? data.substr(1, data.size() - 2)
                                              : std::move(data);
  const size_t colon = object->data.find(':');
  if (colon == std::string::npos) {
    KLOG(1) << "Invalid ChatStreamKeyValuePropertyMessage Format: "
            << LogExcerpt(object->data);
    return object;
  }
  object->key = object->data.substr(0, colon);
  object->value = object->data.substr(colon + 1);
  return object;
}

std::unique_ptr<ChatStreamFlagMessage> ChatStreamFlagMessage::FromRawData(
    const std::string& event,
    std::string data) {
  auto object = MakeData<ChatStreamFlagMessage>(event, std::move(data));
  const auto& table = FlagTable();
  auto found = table.find(object->data);
  if (found != table.end()) {
    object->flag = found->second;
  } else {
    KLOG(1) << "Unsupported flag message: " << LogExcerpt(object->data);
  }
  return object;
}

std::unique_ptr<ChatStreamContentObjectMessage>
ChatStreamContentObjectMessage::FromRawData(
    const std::string& event,
    std::string data,
    const std::shared_ptr<ChatStreamRecordPool>& pool) {
  auto object =
      MakeData<ChatStreamContentObjectMessage>(event, std::move(data));
  if (pool) {
    object->entity = pool->Read(object->data);
    object->pool_ = pool;
  } else {
    object->entity = BaseEntityObject::CreateFromJson(object->data);
  }
  return object;
}

ChatStreamContentObjectMessage::~ChatStreamContentObjectMessage() {
  if (pool_ && entity)
    pool_->GiveBack(std::move(entity));
}

ChatStreamMessage::~ChatStreamMessage() = default;

std::unique_ptr<ChatStreamMessage> ChatStreamMessage::Create(
    const std::string& event,
    std::string data,
    const std::shared_ptr<ChatStreamRecordPool>& pool) {
  const ChatStreamMessageType type = MessageTypeOf(event);
  const uint64_t size = event.size() + data.size();
  return std::make_unique<ChatStreamMessageImpl>(
      type, ChatStreamMessageData::Of(type, event, std::move(data), pool),
      size);
}

std::unique_ptr<ChatStreamMessage> ChatStreamMessage::Create(
    const std::string& event,
    std::string data,
    const std::shared_ptr<ChatStreamRecordPool>& pool,
    uint64_t tick_timestamp) {
  const ChatStreamMessageType type = MessageTypeOf(event);
  const uint64_t size = event.size() + data.size();
  return std::make_unique<ChatStreamMessageImpl>(
      type, ChatStreamMessageData::Of(type, event, std::move(data), pool), size,
      tick_timestamp);
}

ChatStreamMessageImpl::ChatStreamMessageImpl(
    ChatStreamMessageType type,
    std::unique_ptr<ChatStreamMessageData> data,
    uint64_t size)
    : ChatStreamMessageImpl(type, std::move(data), size, TickNow()) {}

ChatStreamMessageImpl::ChatStreamMessageImpl(
    ChatStreamMessageType type,
    std::unique_ptr<ChatStreamMessageData> data,
    uint64_t size,
    uint64_t tick_timestamp)
    : ChatStreamMessageImpl(
          type,
          std::move(data),
          size,
          tick_timestamp,
          static_cast<uint64_t>(util::time::GetServerTimestamp(1))) {}

ChatStreamMessageImpl::ChatStreamMessageImpl(
    ChatStreamMessageType type,
    std::unique_ptr<ChatStreamMessageData> data,
    uint64_t size,
    uint64_t tick_timestamp,
    uint64_t server_timestamp)
    : data_(std::move(data)),
      type_(type),
      tick_timestamp_(tick_timestamp),
      server_timestamp_(server_timestamp),
      size_(size) {}

ChatStreamMessageImpl::~ChatStreamMessageImpl() = default;

std::unique_ptr<ChatStreamMessageData> ChatStreamMessageImpl::ReleaseData() {
  return std::move(data_);
}

}  // namespace kevda
