#include "kevda/services/chat/data/database/chat_message_db_router_handler_factory.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/services/chat/data/database/chat_message_db_route_records.h"
#include "kevda/util/database/database_for_test.h"
#include "mardb/database.h"

namespace kevda {
namespace chat_message_db_router_handler_factory_test {
namespace {

using base::datarouter::DataRouter;
using base::threading::Looper;
using base::threading::LooperThread;
using base::variant::Variant;
namespace dbt = database::test;

struct Answer {
  int32_t code = -100;
  std::shared_ptr<void> data;
  bool on_sender_looper = false;
  ChatMessageResp* resp() const {
    return static_cast<ChatMessageResp*>(data.get());
  }
};

template <typename T>
DataRouter::ReqPacket::Payload Payload(T value) {
  return DataRouter::ReqPacket::Payload(
      new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
}

// One message with two contents: the first with two entities and a replace
// text, the second with one entity.
ChatMessageInsertReq OneMessage(const std::string& cid,
                                const std::string& mid,
                                int64_t index) {
  ChatMessageInsertReq req;
  req.conversations.push_back({cid});
  ChatMessageDBObject m;
  m.conversation_id = cid;
  m.message_id = mid;
  m.message_index = index;
  m.speaker = "human";
  m.status = 2;
  m.button_attr = "{}";
  req.messages.push_back(m);
  for (int c = 0; c < 2; ++c) {
    ChatMessageContecntDBObject content;
    content.conversation_id = cid;
    content.message_id = mid;
    content.content_index = c;
    content.trace_id = "t" + std::to_string(c);
    content.content_id = mid + "_" + content.trace_id;
    content.suitable = c == 0 ? 1 : -1;
    content.security_tips = c == 0 ? "tips" : "";
    req.contents.push_back(content);
    const int entities = c == 0 ? 3 : 1;
    for (int e = entities - 1; e >= 0; --e) {
      ChatMessageEntityDBObject entity;
      entity.conversation_id = cid;
      entity.message_id = mid;
      entity.content_id = content.content_id;
      entity.entity_index = static_cast<uint64_t>(e);
      entity.entity_id = content.content_id + "_" + std::to_string(e);
      const bool replace = c == 0 && e == 2;
      entity.type = replace ? "replace" : "text";
      entity.object_json =
          replace ? "@replace=r1" : "{\"e\":" + std::to_string(e) + "}";
      req.entities.push_back(entity);
    }
  }
  return req;
}

Variant Page(const std::string& cid) {
  Variant v;
  v.Set("conversation_id", Variant(cid));
  return v;
}

class ChatMessageDBHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = LooperThread::Create("db worker");
    sender_ = LooperThread::Create("db sender");
    StartRouter(temp_.dir());
  }
  void TearDown() override {
    router_.reset();
    dbt::EventSink::Clear();
    base::threading::test::RunLooperUntilIdle(worker_);
    base::threading::test::RunLooperUntilIdle(sender_);
    sender_->Quit();
    worker_->Quit();
  }

  void StartRouter(const std::string& dir) {
    router_ = base::datarouter::CreateDataRouter(worker_, FROM_HERE);
    auto factory =
        std::make_unique<ChatMessagePushDBDataRouteHandlerFactory>(dir);
    factory_ = factory.get();
    router_->RegisterService(
        std::make_unique<base::datarouter::DataRouteService>(
            std::move(factory)));
    router_->Start(FROM_HERE);
  }

  Answer Send(const std::string& route,
              DataRouter::ReqPacket::Payload payload) {
    auto answer = std::make_shared<Answer>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto shared_payload =
        std::make_shared<DataRouter::ReqPacket::Payload>(std::move(payload));
    sender_->PostTask(FROM_HERE, [this, route, answer, done, shared_payload] {
      std::shared_ptr<DataRouter::Request> request =
          base::datarouter::CreateDataRouterRequest(router_, route,
                                                    std::move(*shared_payload));
      request->Send(
          [this, answer, done, request](
              DataRouter::Request*,
              std::shared_ptr<DataRouter::RspPacket> rsp) {
            answer->code = rsp->GetCode();
            answer->data = rsp->GetData();
            answer->on_sender_looper = sender_->IsCurrent();
            *done = true;
          },
          FROM_HERE);
    });
    EXPECT_TRUE(base::threading::test::WaitUntil([&] { return done->load(); }));
    return *answer;
  }

  Answer Query(const std::string& cid) {
    return Send(kRouteQueryChatMessage, Payload(ChatMessageReq{Page(cid)}));
  }
  std::string File() const { return temp_.dir() + "chat_message.db"; }
  std::string Tool(const std::string& sql) {
    return dbt::RunSqliteTool(File(), sql);
  }

  dbt::TempDir temp_;
  dbt::EventSink sink_;
  std::shared_ptr<Looper> worker_;
  std::shared_ptr<Looper> sender_;
  std::shared_ptr<DataRouter> router_;
  ChatMessagePushDBDataRouteHandlerFactory* factory_ = nullptr;
};

TEST_F(ChatMessageDBHandlersTest, InsertedPagesReadBackNewestFirst) {
  for (int i = 1; i <= 3; ++i) {
    Answer a = Send(kRouteInsertChatMessage,
                    Payload(OneMessage("c", "m" + std::to_string(i), i)));
    ASSERT_EQ(a.code, kChatDBOk);
    EXPECT_TRUE(a.on_sender_looper);
    ASSERT_TRUE(a.resp());
    EXPECT_EQ(a.resp()->result, 1);
  }
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatMessageEntities"), "12");
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");

  Answer a = Query("c");
  ASSERT_EQ(a.code, kChatDBOk);
  const auto& list = a.resp()->chat_message_list;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].message_id, "m3");
  EXPECT_EQ(list[2].message_index, 1);
  const ChatMessageData& m = list[0];
  EXPECT_EQ(m.speaker, "human");
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.button_attr, "{}");
  ASSERT_EQ(m.speeches.size(), 2u);
  EXPECT_EQ(m.speeches[0].trace_id, "t0");
  EXPECT_EQ(m.speeches[0].suitable, 1);
  EXPECT_EQ(m.speeches[0].security_tips, "tips");
  ASSERT_EQ(m.speeches[0].contents.size(), 2u);
  EXPECT_EQ(m.speeches[0].contents[0].object_json, "{\"e\":0}");
  EXPECT_EQ(m.speeches[0].replaces, std::vector<std::string>{"@replace=r1"});
  EXPECT_EQ(m.speeches[1].contents.size(), 1u);

  EXPECT_EQ(Query("nobody").resp()->chat_message_list.size(), 0u);
  Answer bad = Query("");
  EXPECT_EQ(bad.code, kChatDBRemoveOrQueryFailed);
  EXPECT_TRUE(bad.resp()->chat_message_list.empty());
  EXPECT_EQ(Send(kRouteInsertChatMessage, Payload(ChatMessageInsertReq{})).code,
            kChatDBOk);
}

// A failed read used to answer 0 with the messages cut short.
TEST_F(ChatMessageDBHandlersTest, FailedReadAnswersThreeWithNoPage) {
  ASSERT_EQ(
      Send(kRouteInsertChatMessage, Payload(OneMessage("c", "m1", 1))).code,
      kChatDBOk);
  ASSERT_EQ(Tool("DROP TABLE ChatMessageEntities"), "");
  Answer a = Query("c");
  EXPECT_EQ(a.code, kChatDBRemoveOrQueryFailed);
  ASSERT_TRUE(a.resp());
  EXPECT_TRUE(a.resp()->chat_message_list.empty());
  auto reports = dbt::EventSink::With("chat_message_database_response");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().params["MV501"], "Error");
  EXPECT_NE(reports.back().params["MV503"].find("ChatMessageEntities"),
            std::string::npos);
}

TEST_F(ChatMessageDBHandlersTest, FailedWriteRollsBackTheWholeRequest) {
  ASSERT_EQ(Query("c").code, kChatDBOk);  // the tables are made
  ASSERT_EQ(Tool("DROP TABLE ChatMessageEntities"), "");
  Answer a = Send(kRouteInsertChatMessage, Payload(OneMessage("c", "m1", 1)));
  EXPECT_EQ(a.code, kChatDBInsertFailed);
  EXPECT_EQ(a.resp()->result, 0);
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatMessages"), "0");
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatConversations"), "0");
}

TEST_F(ChatMessageDBHandlersTest, ContentWriteKeepsStoredSecurityTips) {
  ASSERT_EQ(
      Send(kRouteInsertChatMessage, Payload(OneMessage("c", "m1", 1))).code,
      kChatDBOk);
  Variant v;
  v.Set("message_id", Variant("m1"));
  v.Set("conversation_id", Variant("c"));
  v.Set("content_index", Variant(0));
  v.Set("content_id", Variant("m1_t0"));
  v.Set("trace_id", Variant("t0"));
  v.Set("suitable", Variant(-1));
  ASSERT_EQ(
      Send(kRouteInsertChatMessageContent, Payload(ChatMessageReq{v})).code,
      kChatDBOk);
  EXPECT_EQ(Tool("SELECT suitable || ',' || security_tips FROM "
                 "ChatMessagesContecnt WHERE content_id='m1_t0'"),
            "-1,tips");
  v.Set("content_id", Variant("new"));
  ASSERT_EQ(
      Send(kRouteInsertChatMessageContent, Payload(ChatMessageReq{v})).code,
      kChatDBOk);
  EXPECT_EQ(Tool("SELECT quote(security_tips) FROM ChatMessagesContecnt "
                 "WHERE content_id='new'"),
            "''");
}

TEST_F(ChatMessageDBHandlersTest, RemovalsKeepOrDropTheConversationRow) {
  for (const char* cid : {"a", "b"}) {
    ASSERT_EQ(
        Send(kRouteInsertChatMessage, Payload(OneMessage(cid, cid, 1))).code,
        kChatDBOk);
  }
  ASSERT_EQ(
      Send(kRouteRemoveChatMessage, Payload(ChatMessageRemoveReq{"a", {}}))
          .code,
      kChatDBOk);
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatMessagesContecnt WHERE "
                 "conversation_id='a'"),
            "0");
  EXPECT_EQ(Tool("SELECT group_concat(conversation_id) FROM "
                 "ChatConversations"),
            "a,b");
  ASSERT_EQ(Send(kRouteRemoveChatConversations,
                 Payload(ChatConversationRemoveReq{{"b"}}))
                .code,
            kChatDBOk);
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatMessageEntities"), "0");
  EXPECT_EQ(Tool("SELECT group_concat(conversation_id) FROM "
                 "ChatConversations"),
            "a");
  EXPECT_EQ(Send(kRouteRemoveChatConversations,
                 Payload(ChatConversationRemoveReq{{""}}))
                .code,
            kChatDBRemoveConversationsFailed);
}

TEST_F(ChatMessageDBHandlersTest, GuardsAnswerWithoutData) {
  Answer a = Send(kRouteQueryChatMessage,
                  DataRouter::ReqPacket::Payload(nullptr, nullptr));
  EXPECT_EQ(a.code, kChatDBNoPayload);
  EXPECT_FALSE(a.data);
  // A directory that cannot hold the file: nothing opens, every request
  // answers 6.
  router_.reset();
  StartRouter(temp_.dir() + "missing/");
  Answer b = Query("c");
  EXPECT_EQ(b.code, kChatDBNoDatabase);
  EXPECT_FALSE(b.data);
}

TEST_F(ChatMessageDBHandlersTest, ClearRemovesTheFile) {
  ASSERT_EQ(
      Send(kRouteInsertChatMessage, Payload(OneMessage("c", "m1", 1))).code,
      kChatDBOk);
  Answer a = Send(kRouteClearDatabase, Payload(ChatMessageReq{}));
  EXPECT_EQ(a.code, kChatDBOk);
  EXPECT_FALSE(a.data);
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(ChatMessageDBHandlersTest, DamagedFileIsDepositedAndReopened) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Send(kRouteInsertChatMessage,
                   Payload(OneMessage("c", "m" + std::to_string(i), i)))
                  .code,
              kChatDBOk);
  }
  auto old_db = factory_->database();
  old_db->close();
  dbt::DamagePages(File());
  Answer a = Query("c");
  EXPECT_EQ(a.code, kChatDBRemoveOrQueryFailed);
  EXPECT_NE(factory_->database(), old_db);
  EXPECT_EQ(
      dbt::EventSink::With("kevda_e#sqlite_mardb_corrupted_exception").size(),
      1u);
  ASSERT_EQ(
      Send(kRouteInsertChatMessage, Payload(OneMessage("c", "new", 1))).code,
      kChatDBOk);
  Answer b = Query("c");
  ASSERT_EQ(b.code, kChatDBOk);
  ASSERT_EQ(b.resp()->chat_message_list.size(), 1u);
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace chat_message_db_router_handler_factory_test
}  // namespace kevda
