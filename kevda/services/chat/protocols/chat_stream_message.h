// One server-sent event of a streamed answer in typed form: the event name
// gives the message type, and the shape of the data text (a bracketed flag,
// a bracketed key-value pair, a JSON object) picks the data class. Made on
// the compute looper by the chat stream's parser, read on the main looper by
// the stream monitor and then taken apart by the streaming content.
//
// Creation never fails: whatever the server sends yields a message, at worst
// one of type kUnsupported with raw data (logged).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/protocols/entity_ondemand_decoder.h"

namespace kevda {

enum class ChatStreamMessageType : int32_t {
  kUnsupported = 0,
  // An event without a name: the answer's content.
  kDefault = 1,
  kError = 2,
  kMessageRevoke = 3,
  kMessageCutoff = 4,
  kSpeechType = 5,
};

enum class ChatStreamMessageDataType : int32_t {
  kRaw = 0,
  kString = 1,
  kKeyValueProperty = 2,
  kFlag = 3,
  kContentObject = 4,
};

enum class ChatStreamFlag : int32_t {
  kNoFlag = 0,
  kSensitive = 1,
  kDone = 2,
};

// The entity records of one stream's messages. The stream's parser reads
// each event into a record kept here, and a content object gives its record
// back when it goes, on whatever thread, so that a stream's events reuse a
// few records instead of making one each.
class ChatStreamRecordPool {
 public:
  ChatStreamRecordPool();
  ChatStreamRecordPool(const ChatStreamRecordPool&) = delete;
  ChatStreamRecordPool& operator=(const ChatStreamRecordPool&) = delete;
  ~ChatStreamRecordPool();

  // The record of `json`, as BaseEntityObject::CreateFromJson reads it. One
  // thread at a time (the stream's parser runs on the compute looper).
  std::unique_ptr<BaseEntityObject> Read(std::string_view json);

  // Any thread, also while Read runs, which takes the record over: neither
  // side waits for the other's work. A record given back while the
  // one-record mailbox is empty waits there, handed over without a lock (one
  // event at a time goes back and forth); records given back while it is
  // full wait in a short list under a lock (a batch of events at a time).
  void GiveBack(std::unique_ptr<BaseEntityObject> record);

 private:
  // More than a batch of deliveries usually holds; beyond it records go.
  static constexpr size_t kMaxReturned = 64;

  // Gives the records of the list to the cache.
  void TakeReturned();
  // A record that found the mailbox full, into the list (or freed when the
  // list is full).
  void Queue(std::unique_ptr<BaseEntityObject> record);

  EntityRecordCache cache_;
  std::atomic<BaseEntityObject*> mailbox_{nullptr};
  std::atomic<bool> has_returned_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<BaseEntityObject>> returned_;
  // The reader's side of the list, swapped with `returned_`.
  std::vector<std::unique_ptr<BaseEntityObject>> taken_;
};

// In line in each giver: one event at a time, the give-back is a single
// exchange, cheaper than the call around it.
inline void ChatStreamRecordPool::GiveBack(
    std::unique_ptr<BaseEntityObject> record) {
  if (!record)
    return;
  // Released: the giver's last use of the record comes before the reader's
  // refill.
  BaseEntityObject* empty = nullptr;
  if (!mailbox_.compare_exchange_strong(
          empty, record.get(), std::memory_order_release,
          std::memory_order_relaxed)) [[unlikely]] {
    Queue(std::move(record));
    return;
  }
  record.release();
}

// The event name's type; unknown names give kUnsupported and a log line.
ChatStreamMessageType MessageTypeOf(const std::string& event);

class ChatStreamMessageData {
 public:
  virtual ~ChatStreamMessageData();

  // `pool`: where a content object's record comes from and goes back to;
  // null for a record of its own.
  static std::unique_ptr<ChatStreamMessageData> Of(
      ChatStreamMessageType type,
      const std::string& event,
      std::string data,
      const std::shared_ptr<ChatStreamRecordPool>& pool = nullptr);

  // The object as T when its kind is T's; otherwise null and a log line.
  // T is one of the four readable classes below (not the raw one).
  template <typename T>
  T* As() {
    if (kind != T::kKind) {
      LogKindMismatch(T::kKind);
      return nullptr;
    }
    return static_cast<T*>(this);
  }

  ChatStreamMessageDataType kind = ChatStreamMessageDataType::kRaw;
  // The event's data text; without its brackets for a key-value property.
  std::string data;
  std::string event;

 protected:
  explicit ChatStreamMessageData(ChatStreamMessageDataType data_kind);

 private:
  void LogKindMismatch(ChatStreamMessageDataType expected) const;
};

class ChatStreamRawMessage : public ChatStreamMessageData {
 public:
  static std::unique_ptr<ChatStreamRawMessage> FromRawData(
      const std::string& event,
      std::string data);
  ChatStreamRawMessage()
      : ChatStreamMessageData(ChatStreamMessageDataType::kRaw) {}
};

class ChatStreamStringMessage : public ChatStreamMessageData {
 public:
  static constexpr ChatStreamMessageDataType kKind =
      ChatStreamMessageDataType::kString;
  static std::unique_ptr<ChatStreamStringMessage> FromRawData(
      const std::string& event,
      std::string data);
  ChatStreamStringMessage()
      : ChatStreamMessageData(ChatStreamMessageDataType::kString) {}
};

class ChatStreamKeyValuePropertyMessage : public ChatStreamMessageData {
 public:
  static constexpr ChatStreamMessageDataType kKind =
      ChatStreamMessageDataType::kKeyValueProperty;
  static std::unique_ptr<ChatStreamKeyValuePropertyMessage> FromRawData(
      const std::string& event,
      std::string data);
  ChatStreamKeyValuePropertyMessage()
      : ChatStreamMessageData(ChatStreamMessageDataType::kKeyValueProperty) {}

  // Split at the first ":"; both empty when there is none.
  std::string key;
  std::string value;
};

class ChatStreamFlagMessage : public ChatStreamMessageData {
 public:
  static constexpr ChatStreamMessageDataType kKind =
      ChatStreamMessageDataType::kFlag;
  static std::unique_ptr<ChatStreamFlagMessage> FromRawData(
      const std::string& event,
      std::string data);
  ChatStreamFlagMessage()
      : ChatStreamMessageData(ChatStreamMessageDataType::kFlag) {}

  ChatStreamFlag flag = ChatStreamFlag::kNoFlag;
};

class ChatStreamContentObjectMessage : public ChatStreamMessageData {
 public:
  static constexpr ChatStreamMessageDataType kKind =
      ChatStreamMessageDataType::kContentObject;
  static std::unique_ptr<ChatStreamContentObjectMessage> FromRawData(
      const std::string& event,
      std::string data,
      const std::shared_ptr<ChatStreamRecordPool>& pool = nullptr);
  ChatStreamContentObjectMessage()
      : ChatStreamMessageData(ChatStreamMessageDataType::kContentObject) {}
  ChatStreamContentObjectMessage(const ChatStreamContentObjectMessage&) =
      delete;
  ChatStreamContentObjectMessage& operator=(
      const ChatStreamContentObjectMessage&) = delete;
  // Gives the record, when still held, back to the pool it came from.
  ~ChatStreamContentObjectMessage() override;

  // Never null once made by FromRawData.
  std::unique_ptr<BaseEntityObject> entity;

 private:
  std::shared_ptr<ChatStreamRecordPool> pool_;
};

class ChatStreamMessage {
 public:
  virtual ~ChatStreamMessage();

  // The data text is taken by value: the stream's parser, done with its
  // text, moves it in and the event's bytes are copied only once.
  static std::unique_ptr<ChatStreamMessage> Create(
      const std::string& event,
      std::string data,
      const std::shared_ptr<ChatStreamRecordPool>& pool = nullptr);
  // As above, with the tick time the caller read as the event arrived, so
  // that the parser's one clock read stamps both its data notice and the
  // message.
  static std::unique_ptr<ChatStreamMessage> Create(
      const std::string& event,
      std::string data,
      const std::shared_ptr<ChatStreamRecordPool>& pool,
      uint64_t tick_timestamp);

  virtual ChatStreamMessageType type() const = 0;
  // The data object, now the caller's; afterwards data() is null.
  virtual std::unique_ptr<ChatStreamMessageData> ReleaseData() = 0;
  // GetTickTimestampMsec at construction.
  virtual uint64_t tick_timestamp() const = 0;
  virtual uint64_t server_timestamp() const = 0;
  // Bytes of the event name plus bytes of the data text.
  virtual uint64_t size() const = 0;
  virtual ChatStreamMessageData* data() const = 0;
};

class ChatStreamMessageImpl final : public ChatStreamMessage {
 public:
  ChatStreamMessageImpl(ChatStreamMessageType type,
                        std::unique_ptr<ChatStreamMessageData> data,
                        uint64_t size);
  ChatStreamMessageImpl(ChatStreamMessageType type,
                        std::unique_ptr<ChatStreamMessageData> data,
                        uint64_t size,
                        uint64_t tick_timestamp);
  ChatStreamMessageImpl(ChatStreamMessageType type,
                        std::unique_ptr<ChatStreamMessageData> data,
                        uint64_t size,
                        uint64_t tick_timestamp,
                        uint64_t server_timestamp);
  ChatStreamMessageImpl(const ChatStreamMessageImpl&) = delete;
  ChatStreamMessageImpl& operator=(const ChatStreamMessageImpl&) = delete;
  ~ChatStreamMessageImpl() override;

  ChatStreamMessageType type() const override { return type_; }
  std::unique_ptr<ChatStreamMessageData> ReleaseData() override;
  uint64_t tick_timestamp() const override { return tick_timestamp_; }
  uint64_t server_timestamp() const override { return server_timestamp_; }
  uint64_t size() const override { return size_; }
  ChatStreamMessageData* data() const override { return data_.get(); }

 private:
  std::unique_ptr<ChatStreamMessageData> data_;
  ChatStreamMessageType type_;
  uint64_t tick_timestamp_;
  uint64_t server_timestamp_;
  uint64_t size_;
};

}  // namespace kevda
