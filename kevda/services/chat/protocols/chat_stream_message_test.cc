#include "kevda/services/chat/protocols/chat_stream_message.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace {

using Type = ChatStreamMessageType;
using Kind = ChatStreamMessageDataType;

// What one event becomes: type, data kind, the stored data, and for the
// bracketed shapes their key, value or flag.
TEST(ChatStreamMessageTest, EventNameAndDataShapePickTypeAndClass) {
  const struct {
    const char* event;
    const char* data;
    Type type;
    Kind kind;
    const char* stored;
    const char* key;
    const char* value;
    ChatStreamFlag flag;
  } cases[] = {
      {"", "[DONE]", Type::kDefault, Kind::kFlag, "[DONE]", "", "",
       ChatStreamFlag::kDone},
      {"", "[SENSITIVE]", Type::kDefault, Kind::kFlag, "[SENSITIVE]", "", "",
       ChatStreamFlag::kSensitive},
      {"", "[done]", Type::kDefault, Kind::kFlag, "[done]", "", "",
       ChatStreamFlag::kNoFlag},
      {"", "[]", Type::kDefault, Kind::kFlag, "[]", "", "",
       ChatStreamFlag::kNoFlag},
      {"", "[a:b:c]", Type::kDefault, Kind::kKeyValueProperty, "a:b:c", "a",
       "b:c", ChatStreamFlag::kNoFlag},
      {"", "[:]", Type::kDefault, Kind::kKeyValueProperty, ":", "", "",
       ChatStreamFlag::kNoFlag},
      {"", "{", Type::kDefault, Kind::kRaw, "{", "", "",
       ChatStreamFlag::kNoFlag},
      {"", "[", Type::kDefault, Kind::kRaw, "[", "", "",
       ChatStreamFlag::kNoFlag},
      {"", "text", Type::kDefault, Kind::kRaw, "text", "", "",
       ChatStreamFlag::kNoFlag},
      {"", "", Type::kDefault, Kind::kRaw, "", "", "", ChatStreamFlag::kNoFlag},
      {"", R"({"type":"text","msg":"hi"})", Type::kDefault,
       Kind::kContentObject, R"({"type":"text","msg":"hi"})", "", "",
       ChatStreamFlag::kNoFlag},
      {"message", "x", Type::kUnsupported, Kind::kRaw, "x", "", "",
       ChatStreamFlag::kNoFlag},
      {"Error", "x", Type::kUnsupported, Kind::kRaw, "x", "", "",
       ChatStreamFlag::kNoFlag},
      {"error", R"({"a":1})", Type::kError, Kind::kString, R"({"a":1})", "", "",
       ChatStreamFlag::kNoFlag},
      {"speech_type", "text", Type::kSpeechType, Kind::kString, "text", "", "",
       ChatStreamFlag::kNoFlag},
      {"message_revoke", "[DONE]", Type::kMessageRevoke, Kind::kRaw, "[DONE]",
       "", "", ChatStreamFlag::kNoFlag},
      {"message_cutoff", "{}", Type::kMessageCutoff, Kind::kRaw, "{}", "", "",
       ChatStreamFlag::kNoFlag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " / " + c.data);
    auto message = ChatStreamMessage::Create(c.event, c.data);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type(), c.type);
    ChatStreamMessageData* data = message->data();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->kind, c.kind);
    EXPECT_EQ(data->data, c.stored);
    EXPECT_EQ(data->event, c.event);
    if (auto* kv = data->As<ChatStreamKeyValuePropertyMessage>()) {
      EXPECT_EQ(kv->key, c.key);
      EXPECT_EQ(kv->value, c.value);
    }
    if (c.kind == Kind::kFlag) {
      EXPECT_EQ(data->As<ChatStreamFlagMessage>()->flag, c.flag);
    }
  }
}

TEST(ChatStreamMessageTest, ContentObjectAlwaysHoldsAnEntity) {
  auto good = ChatStreamMessage::Create("", R"({"type":"meta","ic":3})");
  auto* object = good->data()->As<ChatStreamContentObjectMessage>();
  ASSERT_TRUE(object && object->entity);
  EXPECT_EQ(object->entity->type, "meta");
  ASSERT_TRUE(object->entity->As<MetaEntityObject>());
  EXPECT_EQ(object->entity->As<MetaEntityObject>()->ic, 3);

  // Braces around text that is no JSON: a plain object with an empty type.
  auto broken = ChatStreamMessage::Create("", "{not json}");
  object = broken->data()->As<ChatStreamContentObjectMessage>();
  ASSERT_TRUE(object && object->entity);
  EXPECT_EQ(object->entity->type, "");
}

// A stream's messages read their records from the stream's pool and give
// them back when they go, also from another thread, and with the data taken
// out of the message first; a message whose record was taken away gives
// nothing back.
TEST(ChatStreamMessageTest, ContentObjectsGiveTheirRecordsBackToThePool) {
  auto pool = std::make_shared<ChatStreamRecordPool>();
  auto entity_of = [](ChatStreamMessage& message) {
    return message.data()->As<ChatStreamContentObjectMessage>()->entity.get();
  };
  auto first = ChatStreamMessage::Create(
      "", R"({"type":"text","msg":"a longer first piece"})", pool);
  const BaseEntityObject* const record = entity_of(*first);
  std::unique_ptr<ChatStreamMessageData> data = first->ReleaseData();
  first.reset();
  std::thread([&] { data.reset(); }).join();

  auto second =
      ChatStreamMessage::Create("", R"({"type":"text","msg":"b"})", pool);
  ASSERT_EQ(entity_of(*second), record);
  const auto* text = entity_of(*second)->As<TextEntityObject>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->msg, "b");

  // Taken by its user: the pool makes another record for the next event.
  std::unique_ptr<BaseEntityObject> kept =
      std::move(second->data()->As<ChatStreamContentObjectMessage>()->entity);
  second.reset();
  auto third =
      ChatStreamMessage::Create("", R"({"type":"text","msg":"c"})", pool);
  EXPECT_NE(entity_of(*third), kept.get());
  EXPECT_EQ(entity_of(*third)->As<TextEntityObject>()->msg, "c");
  EXPECT_EQ(kept->As<TextEntityObject>()->msg, "b");
}

// A batch of records given back at once (more than the one-record mailbox
// holds) is reused whole by the next events; records still waiting when
// the pool goes are freed with it (ASan's leak check).
TEST(ChatStreamMessageTest, ABatchOfRecordsGivenBackIsReusedWhole) {
  auto pool = std::make_shared<ChatStreamRecordPool>();
  std::vector<std::unique_ptr<BaseEntityObject>> batch;
  std::set<const BaseEntityObject*> given;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(pool->Read(R"({"type":"text","msg":"piece"})"));
    given.insert(batch.back().get());
  }
  ASSERT_EQ(given.size(), 4u);
  std::thread([&] {
    for (auto& record : batch)
      pool->GiveBack(std::move(record));
  }).join();
  std::vector<std::unique_ptr<BaseEntityObject>> next;
  for (int i = 0; i < 4; ++i) {
    next.push_back(pool->Read(R"({"type":"text","msg":"again"})"));
    EXPECT_EQ(given.count(next.back().get()), 1u) << i;
    EXPECT_EQ(next.back()->As<TextEntityObject>()->msg, "again");
  }
  for (auto& record : next)
    pool->GiveBack(std::move(record));
}

// One thread reads events while a second gives records back: the reader
// gives every third record back itself and hands the others over (at most
// kInFlight waiting). With `giver_read_first` the pool's first Read is the
// giver's, so that reading moves to another thread. Every record must hold
// its own event whichever way the records before it came back, and a
// handful of records must serve the stream. Also run under ThreadSanitizer.
void ReadWhileAnotherThreadGivesBack(bool giver_read_first) {
  constexpr size_t kInFlight = 4;
  constexpr int kEvents = 3000;
  auto pool = std::make_shared<ChatStreamRecordPool>();
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<BaseEntityObject>> handed;
  bool giver_ready = false;
  bool done = false;
  std::set<const BaseEntityObject*> seen;

  std::thread giver([&] {
    if (giver_read_first) {
      auto first = pool->Read(R"({"type":"text","msg":"first"})");
      seen.insert(first.get());
      pool->GiveBack(std::move(first));
    }
    std::unique_lock<std::mutex> lock(mutex);
    giver_ready = true;
    changed.notify_all();
    for (;;) {
      changed.wait(lock, [&] { return done || !handed.empty(); });
      if (handed.empty())
        return;
      std::unique_ptr<BaseEntityObject> record = std::move(handed.front());
      handed.pop_front();
      changed.notify_all();
      lock.unlock();
      pool->GiveBack(std::move(record));
      lock.lock();
    }
  });
  std::thread reader([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return giver_ready; });
    }
    for (int i = 0; i < kEvents; ++i) {
      const std::string msg = "piece " + std::to_string(i);
      std::unique_ptr<BaseEntityObject> record =
          pool->Read(R"({"type":"text","msg":")" + msg + R"("})");
      const auto* text = record->As<TextEntityObject>();
      if (text == nullptr || text->msg != msg) {
        ADD_FAILURE() << "event " << i << " read wrongly";
        break;
      }
      seen.insert(record.get());
      if (i % 3 == 0) {
        pool->GiveBack(std::move(record));
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return handed.size() < kInFlight; });
      handed.push_back(std::move(record));
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  reader.join();
  giver.join();
  // In flight at most: those waiting, the one the giver holds, the one the
  // reader holds, and one in the mailbox.
  EXPECT_LE(seen.size(), kInFlight + 3);
}

TEST(ChatStreamMessageTest, RecordsComeBackFromReaderAndGiverAtOnce) {
  for (bool giver_read_first : {false, true}) {
    SCOPED_TRACE(giver_read_first);
    ReadWhileAnotherThreadGivesBack(giver_read_first);
  }
}

TEST(ChatStreamMessageTest, SizeCountsEventNameAndDataAndReleaseEmpties) {
  auto message = ChatStreamMessage::Create("speech_type", "text");
  EXPECT_EQ(message->size(), 15u);
  EXPECT_EQ(ChatStreamMessage::Create("unknown", "ab")->size(), 9u);
  EXPECT_GT(message->tick_timestamp(), 0u);

  auto data = message->ReleaseData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, "text");
  EXPECT_EQ(message->data(), nullptr);
  EXPECT_EQ(message->ReleaseData(), nullptr);
}

TEST(ChatStreamMessageTest, ReaderOfAnotherKindLogsAndGivesNull) {
  test::LogCaptureForTest log;
  auto message = ChatStreamMessage::Create("error", "x");
  EXPECT_EQ(message->data()->As<ChatStreamFlagMessage>(), nullptr);
  EXPECT_EQ(log.Count("illegal type: expected type 3, but got type 1"), 1u);
  EXPECT_NE(message->data()->As<ChatStreamStringMessage>(), nullptr);
}

TEST(ChatStreamMessageTest, LogLinesOfBadInputNameItAtLevelOne) {
  test::LogCaptureForTest log;
  ChatStreamMessage::Create("message", "x");
  EXPECT_EQ(log.Count("Unsupported message type: message"), 1u);
  ChatStreamMessage::Create("", "[done]");
  EXPECT_EQ(log.Count("Unsupported flag message: [done]"), 1u);
  ChatStreamMessage::Create("", "text");
  EXPECT_EQ(log.Count("illegal data format: text"), 1u);
  // A bracketed pair without its colon is only logged by the pair reader.
  ChatStreamKeyValuePropertyMessage::FromRawData("", "[ab]");
  EXPECT_EQ(log.Count("Invalid ChatStreamKeyValuePropertyMessage Format: ab"),
            1u);
  ChatStreamMessage::Create("", "[:]");
  EXPECT_EQ(log.Count("Invalid ChatStreamKeyValuePropertyMessage"), 1u);
}

// An event may carry megabytes and these lines are written in release
// builds: only the head of the data and its length go in.
TEST(ChatStreamMessageTest, BadDataIsLoggedAsAnExcerpt) {
  test::LogCaptureForTest log;
  for (const std::string& data :
       {"SECRET" + std::string(100000, 'x') + "TAILXX",
        "[SECRET" + std::string(100000, 'x') + "TAILXX]"}) {
    SCOPED_TRACE(data.substr(0, 8));
    ChatStreamMessage::Create("", data);
    const std::string text = log.Text();
    EXPECT_NE(text.find("SECRET"), std::string::npos);
    EXPECT_NE(text.find("... (" + std::to_string(data.size()) + " bytes)"),
              std::string::npos);
    EXPECT_EQ(text.find("TAILXX"), std::string::npos);
    EXPECT_EQ(text.find(std::string(300, 'x')), std::string::npos);
  }
  EXPECT_EQ(log.Count("illegal data format: SECRET"), 1u);
  EXPECT_EQ(log.Count("Unsupported flag message: [SECRET"), 1u);
}

}  // namespace
}  // namespace kevda
