#include "kevda/services/conversation/conversation_page_loader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/services/chat/data/database/chat_message_db_operation.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/chat_message_repository.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {
namespace conversation_page_loader_test {
namespace {

constexpr char kConv[] = "c1";
constexpr char kDetail[] = "/api/user/agent/conversation/v1/detail";

// One record of a detail page; answers carry even indexes.
std::string RecordJson(int64_t index, int status = 0) {
  const bool answer = index % 2 == 0;
  return std::string(R"({"conversationId":"c1","id":"s)") +
         std::to_string(index) + R"(","speaker":")" +
         (answer ? "ai" : "human") + R"(","index":)" + std::to_string(index) +
         R"(,"status":)" + std::to_string(status) +
         R"(,"speechesV2":[{"traceID":"t","content":[{"type":"text","text":"x"}]}]})";
}

// A detail reply holding `records` (JSON texts), newest first.
std::string DetailScript(const std::vector<std::string>& records,
                         bool has_more = false,
                         bool end_conv = false,
                         int delay_ms = 0) {
  std::string convs;
  for (const auto& record : records)
    convs += (convs.empty() ? "" : ",") + record;
  return std::string(R"({"delay_ms":)") + std::to_string(delay_ms) +
         R"(,"body":{"agentId":"naQivTmsDa","chatModelId":"m1","hasMore":)" +
         (has_more ? "true" : "false") + R"(,"endConv":)" +
         (end_conv ? "true" : "false") +
         R"(,"chatModelExtInfo":{"supportFunctions":["deepThink"]},"convs":[)" +
         convs + "]}}";
}

std::vector<std::string> Records(int64_t newest, int64_t oldest) {
  std::vector<std::string> records;
  for (int64_t i = newest; i >= oldest; --i)
    records.push_back(RecordJson(i));
  return records;
}

// The loader, the conversations and their answers live on the main looper,
// which runs on a thread of its own as in production: the cases call them
// there, in one task where nothing posted may run between two steps, and
// read them there.
class ConversationPageLoaderTest : public test::ApiClientTest {
 protected:
  ConversationPageLoaderTest() : ApiClientTest() {}

  void SetUp() override {
    test::ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    SignIn("user-1", "token-1");
    peer_.ClearRequests();
    OnMain([&] {
      loader_ = ConversationPageLoader::Create([this] { return now_.load(); });
      conversation_ = manager()->CreateConversation(kConv);
    });
  }

  void TearDown() override {
    OnMain([&] {
      loader_.reset();
      manager()->DestroyAllConversations();
    });
    RunMain();
    test::ApiClientTest::TearDown();
  }

  static ChatConversationManager* manager() {
    return ChatConversationManager::GetInstance();
  }

  void Serve(const std::string& detail) {
    peer_.Script(std::string("{\"") + kDetail + "\": " + detail + "}");
  }

  static LoadConversationOptions Options(int64_t offset = 0,
                                         int64_t limit = 20) {
    LoadConversationOptions options;
    options.offset = offset;
    options.limit = limit;
    options.order = "desc";
    options.agent_id = "naQivTmsDa";
    return options;
  }

  // Starts a load whose answers are counted into `answers` (on the main
  // looper, as they are).
  void StartHere(std::vector<LoadConversationResult>& answers,
                 const LoadConversationOptions& options = Options()) {
    loader_->LoadConversation(
        kConv, options,
        [&answers](const LoadConversationResult& r) { answers.push_back(r); });
  }
  // The same from the test's thread.
  void Start(std::vector<LoadConversationResult>& answers,
             const LoadConversationOptions& options = Options()) {
    OnMain([&] { StartHere(answers, options); });
  }
  // What `answers` holds, read on the main looper.
  std::vector<LoadConversationResult> Got(
      const std::vector<LoadConversationResult>& answers) {
    return FromMain([&] { return answers; });
  }

  LoadConversationResult Load(
      const LoadConversationOptions& options = Options()) {
    std::vector<LoadConversationResult> answers;
    Start(answers, options);
    EXPECT_TRUE(RunUntil([&] { return !answers.empty(); }));
    RunMain();
    const std::vector<LoadConversationResult> got = Got(answers);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? LoadConversationResult() : got.front();
  }

  // The server indexes of the conversation's messages; on the main looper.
  std::vector<int64_t> IndexesHere() const {
    std::vector<int64_t> indexes;
    for (uint64_t i = 0; i < conversation_->GetChatMessageCount(); ++i)
      indexes.push_back(conversation_->GetChatMessage(i)->GetServerIndex());
    return indexes;
  }
  std::vector<int64_t> Indexes() {
    return FromMain([&] { return IndexesHere(); });
  }
  uint64_t MessageCount() {
    return FromMain([&] { return conversation_->GetChatMessageCount(); });
  }
  bool HasMore() {
    return FromMain([&] { return conversation_->has_more_message(); });
  }
  bool IsEndConv() {
    return FromMain([&] { return conversation_->is_end_conv(); });
  }
  bool IsQuerying() {
    return FromMain([&] { return loader_->IsQuerying(kConv); });
  }
  void SetCache(bool on) {
    OnMain([&] { loader_->set_database_cache_enabled(on); });
  }

  size_t DetailRequests() {
    size_t count = 0;
    for (const auto& request : peer_.Requests())
      count += request["path"].AsString() == kDetail ? 1 : 0;
    return count;
  }

  // Moved on here, read by the loader on the main looper.
  std::atomic<uint64_t> now_{1000};
  // Made, used and let go on the main looper.
  std::shared_ptr<ConversationPageLoader> loader_;
  ChatConversation* conversation_ = nullptr;
};

TEST_F(ConversationPageLoaderTest, ServerPageFillsMemoryAndAnswersOnce) {
  Serve(DetailScript(Records(4, 1), /*has_more=*/true, /*end_conv=*/true));
  LoadConversationResult result = Load();
  EXPECT_EQ(result.code, 1);
  EXPECT_FALSE(result.need_continue);
  EXPECT_EQ(Indexes(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(HasMore());
  EXPECT_TRUE(IsEndConv());
  EXPECT_FALSE(IsQuerying());
  ASSERT_EQ(DetailRequests(), 1u);
  base::json::JsonValue body;
  const std::string text = peer_.Requests().front()["body"].AsString();
  body.ParseFromJson(text, text.size());
  EXPECT_EQ(body["conversationId"].AsString(), kConv);
  EXPECT_EQ(body["limit"].AsInteger(), 20);
  EXPECT_EQ(body["order"].AsString(), "desc");

  // The same page again refreshes in place; a page lacking a pair removes it.
  Serve(DetailScript(Records(4, 3)));
  now_ += 1;
  EXPECT_EQ(Load().code, 1);
  EXPECT_EQ(Indexes(), (std::vector<int64_t>{3, 4}));
}

TEST_F(ConversationPageLoaderTest, SecondLoadWithinTenSecondsIsRefused) {
  Serve(DetailScript(Records(2, 1), false, false, /*delay_ms=*/300));
  std::vector<LoadConversationResult> first;
  std::vector<LoadConversationResult> second;
  std::vector<LoadConversationResult> second_at_once;
  // One task: the refusal is answered at once, before anything else runs.
  OnMain([&] {
    StartHere(first);
    now_ += 3;
    StartHere(second);
    second_at_once = second;
  });
  ASSERT_EQ(second_at_once.size(), 1u);
  EXPECT_EQ(second_at_once[0].code, 5);
  EXPECT_EQ(second_at_once[0].message,
            "LoadConversation is querying, conversation_id = c1");
  ASSERT_TRUE(RunUntil([&] { return !first.empty(); }));
  EXPECT_EQ(Got(first)[0].code, 1);

  // Twelve seconds on, the old load is given up without an answer.
  std::vector<LoadConversationResult> old_load;
  std::vector<LoadConversationResult> new_load;
  const std::string old_answer =
      "cgi callback [c1][" + std::to_string(now_.load()) + "]";
  OnMain([&] {
    StartHere(old_load);
    now_ += 12;
    StartHere(new_load);
  });
  // The two answers may come in either order; the old one is dropped both
  // ways.
  ASSERT_TRUE(RunUntil(
      [&] { return !new_load.empty() && log_.Count(old_answer) == 1u; }));
  RunMain();
  EXPECT_EQ(Got(new_load).size(), 1u);
  EXPECT_TRUE(Got(old_load).empty());
}

// A failed answer carries an empty detail; it used to clear has-more and the
// end flag, reopening an ended conversation and hiding its older pages.
TEST_F(ConversationPageLoaderTest, FailedAnswerChangesNothing) {
  const char* failures[] = {
      R"({"status": 500, "body": {"convs": []}})",
      R"({"body": {"code": 0, "data": {}}})",
      R"({"text": "<html>busy</html>"})",
  };
  Serve(DetailScript(Records(2, 1), true, true));
  ASSERT_EQ(Load().code, 1);
  for (const char* failure : failures) {
    SCOPED_TRACE(failure);
    Serve(failure);
    now_ += 1;
    LoadConversationResult result = Load();
    EXPECT_EQ(result.code, 2);
    EXPECT_TRUE(result.message.empty());
    EXPECT_TRUE(HasMore());
    EXPECT_TRUE(IsEndConv());
    EXPECT_EQ(Indexes(), (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(IsQuerying());
  }
}

TEST_F(ConversationPageLoaderTest, UnfinishedNewestAnswerIsToBeContinued) {
  struct Case {
    const char* name;
    std::string newest;
    bool need_continue;
  };
  const Case cases[] = {
      {"status 2", RecordJson(2, 2), true},
      {"status 1", RecordJson(2, 1), true},
      {"status 0", RecordJson(2, 0), false},
      {"status 3", RecordJson(2, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(DetailScript({c.newest, RecordJson(1)}));
    now_ += 20;
    LoadConversationResult result = Load();
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.need_continue, c.need_continue);
    if (c.need_continue) {
      EXPECT_EQ(result.continue_options.msg_id, "s2");
      EXPECT_EQ(result.continue_options.local_id, FromMain([&] {
                  return conversation_->GetLastChatMessage()->GetLocalId();
                }));
      EXPECT_EQ(result.continue_options.conversation_id, kConv);
      EXPECT_EQ(result.continue_options.chat_model_id, "m1");
      EXPECT_EQ(result.continue_options.support_functions,
                std::vector<std::string>{"deepThink"});
    }
  }
  // A question as the newest record is never continued.
  Serve(DetailScript({RecordJson(3, 2), RecordJson(2), RecordJson(1)}));
  now_ += 20;
  EXPECT_FALSE(Load().need_continue);
}

TEST_F(ConversationPageLoaderTest, PageOutOfPairsAppliesTheLeadingPairs) {
  Serve(DetailScript(
      {RecordJson(4), RecordJson(3), RecordJson(1), RecordJson(2)}));
  EXPECT_EQ(Load().code, 1);
  EXPECT_EQ(Indexes(), (std::vector<int64_t>{3, 4}));
}

TEST_F(ConversationPageLoaderTest, EmptyPageRemovesHeldMessages) {
  Serve(DetailScript(Records(4, 1)));
  ASSERT_EQ(Load().code, 1);
  Serve(R"({"body": {"convs": []}})");
  now_ += 1;
  LoadConversationResult result = Load();
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(MessageCount(), 0u);
}

TEST_F(ConversationPageLoaderTest, CancelledLoadsNeverAnswer) {
  Serve(DetailScript(Records(2, 1), false, false, /*delay_ms=*/200));
  std::vector<LoadConversationResult> removed;
  OnMain([&] {
    StartHere(removed);
    loader_->RemoveQueryingConversationState(kConv);
  });
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("cgi callback task is canceled:c1") == 1u; }));
  EXPECT_TRUE(Got(removed).empty());
  EXPECT_EQ(MessageCount(), 0u);

  // The conversation leaves memory before the answer comes.
  std::vector<LoadConversationResult> gone;
  now_ += 1;
  OnMain([&] {
    StartHere(gone);
    manager()->DestroyConversation(kConv);
  });
  ASSERT_TRUE(RunUntil([&] {
    return log_.Count(
               "[SSE Load] query callback [c1], conversation not "
               "exist") == 1u;
  }));
  EXPECT_TRUE(Got(gone).empty());
  EXPECT_FALSE(IsQuerying());
  OnMain([&] { conversation_ = manager()->CreateConversation(kConv); });
}

// A load cleared and begun again within one second (a conversation reopened
// right after an answer ends) shares its timestamp with the old load. The
// old load's answer must be dropped whichever comes first, and the new load
// answered once, with its own page; the old load's page once took the new
// load's place and left it unanswered.
TEST_F(ConversationPageLoaderTest, ReloadInTheSameSecondGetsItsOwnAnswer) {
  struct Case {
    const char* name;
    int old_delay_ms;
    int new_delay_ms;
    // How the old answer is turned away: the new load still runs, or it
    // has ended and no load is left.
    const char* old_answer_line;
  };
  const Case cases[] = {
      {"old answer first", 0, 1000,
       "[SSE Load] [c1], query timestamp not match, ignore callback"},
      {"new answer first", 1000, 0,
       "[SSE Load] query callback [c1], task is canceled"},
  };
  // The old load asks for 20 messages and gets six; the new one asks for 10
  // and gets a pair whose answer is unfinished, so that its result shows
  // which page it was given.
  const std::string old_seen = "data size : 6";
  const std::string new_seen = "data size : 2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMain([&] {
      manager()->DestroyConversation(kConv);
      conversation_ = manager()->CreateConversation(kConv);
    });
    now_ += 20;
    peer_.Script(std::string("{\"") + kDetail +
                 R"(": {"match": "limit", "cases": {"20": )" +
                 DetailScript(Records(6, 1), false, false, c.old_delay_ms) +
                 R"(, "10": )" +
                 DetailScript({RecordJson(4, 2), RecordJson(3)},
                              /*has_more=*/true, false, c.new_delay_ms) +
                 "}}}");
    const size_t old_before = log_.Count(old_seen);
    const size_t new_before = log_.Count(new_seen);
    const size_t dropped_before = log_.Count("answer of load");
    const size_t turned_away_before = log_.Count(c.old_answer_line);
    std::vector<LoadConversationResult> old_load;
    std::vector<LoadConversationResult> new_load;
    // One task, one clock reading: both loads begin in the same second.
    OnMain([&] {
      StartHere(old_load, Options(0, 20));
      loader_->RemoveQueryingConversationState(kConv);
      StartHere(new_load, Options(0, 10));
    });
    ASSERT_TRUE(RunUntil([&] {
      return log_.Count(old_seen) > old_before &&
             log_.Count(new_seen) > new_before;
    }));
    RunMain();
    // The answers came in the order the case is about.
    const std::string text = log_.Text();
    const size_t old_at = text.rfind(old_seen);
    const size_t new_at = text.rfind(new_seen);
    ASSERT_EQ(old_at < new_at, c.old_delay_ms < c.new_delay_ms);

    EXPECT_TRUE(Got(old_load).empty());
    const std::vector<LoadConversationResult> got = Got(new_load);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 1);
    EXPECT_TRUE(got[0].need_continue);
    EXPECT_EQ(got[0].continue_options.msg_id, "s4");
    EXPECT_EQ(Indexes(), (std::vector<int64_t>{3, 4}));
    EXPECT_TRUE(HasMore());
    EXPECT_FALSE(IsQuerying());
    EXPECT_EQ(log_.Count("answer of load"), dropped_before + 1);
    EXPECT_EQ(log_.Count(c.old_answer_line), turned_away_before + 1);
  }
}

TEST_F(ConversationPageLoaderTest, LoadFromInsideTheAnswerIsRefused) {
  Serve(DetailScript(Records(2, 1)));
  std::vector<LoadConversationResult> inner;
  std::vector<LoadConversationResult> outer;
  OnMain([&] {
    loader_->LoadConversation(kConv, Options(),
                              [&](const LoadConversationResult& r) {
                                outer.push_back(r);
                                StartHere(inner);
                              });
  });
  ASSERT_TRUE(RunUntil([&] { return !outer.empty(); }));
  const std::vector<LoadConversationResult> refused = Got(inner);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].code, 5);
  EXPECT_FALSE(IsQuerying());
}

// Holds the worker looper, where the chat database does its work, from
// construction until Open(), so that a test can let the server answer first.
class WorkerGate {
 public:
  WorkerGate() : state_(std::make_shared<State>()) {
    base::threading::LooperThread::WorkerLooper()->PostTask(
        FROM_HERE, [state = state_] {
          std::unique_lock lock(state->mutex);
          state->held = true;
          state->changed.notify_all();
          // Bounded: a test that fails never leaves the looper stuck.
          state->changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return state->open; });
        });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(20),
                             [&] { return state_->held; });
  }
  ~WorkerGate() { Open(); }
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;

  void Open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// The signed-in user's chat database file under the test's temporary tree.
class ConversationPageLoaderDbTest : public ConversationPageLoaderTest {
 protected:
  void SetUp() override {
    ConversationPageLoaderTest::SetUp();
    ASSERT_TRUE(GetCurrentUserDatabaseDirPath().has_value());
    file_ = *GetCurrentUserDatabaseDirPath() + "chat_message.db";
  }

  void TearDown() override {
    OnMain([] {
      ConversationDBOperation::GetInstance()->UnInitDatabaseManager();
    });
    RunMain();
    // The runtime is shut down before the singletons go: their end takes the
    // runtime's slot with it, and a runtime not shut down by then would run
    // on, its services still listening to the account, into the cases after.
    ConversationPageLoaderTest::TearDown();
    base::DestroyScopeSingletons();
  }

  static ChatMessageData Stored(int64_t index) {
    ChatMessageData record;
    record.conversation_id = kConv;
    record.message_id = "s" + std::to_string(index);
    record.message_index = index;
    record.speaker = index % 2 == 0 ? "ai" : "human";
    ChatSpeechData speech;
    speech.trace_id = "t";
    speech.contents = {{"text", R"({"type":"text","msg":"x"})"}};
    record.speeches = {speech};
    return record;
  }

  void Store(int64_t from, int64_t to) {
    std::vector<ChatMessageData> records;
    for (int64_t i = from; i <= to; ++i)
      records.push_back(Stored(i));
    OnMain([&] {
      ChatMessageRepository::GetInstance()->InsertMessagesOfConversation(
          records);
    });
    StoredIndexes();  // a query behind the write answers after it
  }

  std::vector<int64_t> StoredIndexes() {
    // Set on the main looper, read there by RunUntil.
    std::optional<FetchConversationMessagesResponse> out;
    OnMain([&] {
      ChatMessageRepository::GetInstance()->QueryMessagesOfConversation(
          kConv, {0, 100},
          [&](FetchConversationMessagesResponse r) { out = std::move(r); });
    });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    std::vector<int64_t> indexes;
    if (out) {
      for (const auto& record : out->messages)
        indexes.insert(indexes.begin(), record.message_index);
    }
    return indexes;
  }

  std::string file_;
};

TEST_F(ConversationPageLoaderDbTest, StoredPageFillsMemoryBeforeTheServer) {
  Store(1, 4);
  SetCache(true);
  // The server knows only the newest pair, and holds its answer back.
  Serve(DetailScript(Records(4, 3), false, false, /*delay_ms=*/1500));
  std::vector<LoadConversationResult> answers;
  Start(answers);
  ASSERT_TRUE(RunUntil([&] { return conversation_->GetChatMessageCount(); }));
  EXPECT_EQ(Indexes(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(Got(answers).empty());

  ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(Got(answers)[0].code, 1);
  // Held messages are refreshed, not doubled; what the server lacks goes,
  // from memory and from the file.
  EXPECT_EQ(Indexes(), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(StoredIndexes(), (std::vector<int64_t>{3, 4}));
  RunMain();
  EXPECT_EQ(Got(answers).size(), 1u);
}

TEST_F(ConversationPageLoaderDbTest, CacheSwitchDecidesReadsAndWritesOnly) {
  // Off: the file is neither read nor written, and nothing creates it...
  Serve(DetailScript(Records(2, 1)));
  ASSERT_EQ(Load().code, 1);
  EXPECT_FALSE(std::filesystem::exists(file_));

  // ...but rows the server deleted still leave a file that exists, so they
  // cannot come back once the cache is on again.
  Store(1, 4);
  Serve(DetailScript(Records(4, 1)));
  now_ += 1;
  ASSERT_EQ(Load().code, 1);
  Serve(DetailScript(Records(6, 3)));
  now_ += 1;
  ASSERT_EQ(Load().code, 1);
  EXPECT_EQ(Indexes(), (std::vector<int64_t>{3, 4, 5, 6}));
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("RemoveMessagesInDB result :1") == 1u; }));
  EXPECT_EQ(StoredIndexes(), (std::vector<int64_t>{3, 4}));

  // On: the server page is written.
  SetCache(true);
  now_ += 1;
  ASSERT_EQ(Load(Options(0, 4)).code, 1);
  EXPECT_EQ(StoredIndexes(), (std::vector<int64_t>{3, 4, 5, 6}));
}

// The server may answer before the database: a page that arrived first
// wins, and a failure leaves the stored page to fill memory.
TEST_F(ConversationPageLoaderDbTest, ServerAnswerBeforeTheStoredPage) {
  SetCache(true);
  struct Case {
    const char* name;
    std::string reply;
    int32_t code;
    std::vector<int64_t> after_server;
    std::vector<int64_t> after_database;
  };
  const Case cases[] = {
      {"page", DetailScript(Records(4, 3)), 1, {3, 4}, {3, 4}},
      {"failure", R"({"status": 500, "body": {}})", 2, {}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMain([&] { conversation_ = manager()->CreateConversation(kConv); });
    now_ += 1;
    Store(1, 4);
    Serve(c.reply);
    const size_t database_answers = log_.Count("[SSE Load] db callback [c1][");
    std::vector<LoadConversationResult> answers;
    {
      WorkerGate gate;
      Start(answers);
      ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
      EXPECT_EQ(Got(answers)[0].code, c.code);
      EXPECT_EQ(Indexes(), c.after_server);
      // A failed load still waits for the stored page.
      EXPECT_EQ(IsQuerying(), c.code != 1);
    }
    ASSERT_TRUE(RunUntil([&] {
      return log_.Count("[SSE Load] db callback [c1][") > database_answers;
    }));
    RunMain();
    EXPECT_EQ(Indexes(), c.after_database);
    EXPECT_FALSE(IsQuerying());
    EXPECT_EQ(Got(answers).size(), 1u);
  }
  EXPECT_EQ(log_.Count("db callback task is canceled:c1"), 1u);
}

// A 200 reply that is not a page is a failure: what memory and the file
// hold stays, and the stored page still fills memory as usual.
TEST_F(ConversationPageLoaderDbTest, ReplyThatIsNotAPageKeepsMemoryAndFile) {
  SetCache(true);
  Serve(DetailScript(Records(4, 1), /*has_more=*/true, /*end_conv=*/true));
  ASSERT_EQ(Load().code, 1);
  ASSERT_EQ(StoredIndexes(), (std::vector<int64_t>{1, 2, 3, 4}));
  const char* replies[] = {
      R"({"body": {"code": 0, "data": {}}})",
      R"({"body": {"convs": {"id": "s5"}}})",
      R"({"body": [1, 2]})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    Serve(reply);
    now_ += 1;
    const LoadConversationResult result = Load();
    EXPECT_EQ(result.code, 2);
    ASSERT_TRUE(RunUntil([&] { return !loader_->IsQuerying(kConv); }));
    EXPECT_EQ(Indexes(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(StoredIndexes(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(HasMore());
    EXPECT_TRUE(IsEndConv());
  }
}

}  // namespace
}  // namespace conversation_page_loader_test
}  // namespace kevda
