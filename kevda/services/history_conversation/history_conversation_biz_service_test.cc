#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"
#include "kevda/services/history_conversation/history_conversation_biz_service_impl.h"
#include "util/crypto/gzip.h"

namespace kevda::test {
namespace {

using base::threading::test::ManualClock;
using base::threading::test::WaitUntil;
using history_conversation::CommonResponse;
using history_conversation::OperationType;

constexpr char kPath[] =
    "api/user/agent/conversation/v1/batchHistoryConversationClear";
// What the request layer writes as a reply reaches it, just before it hands
// the reply to its caller.
constexpr char kReplyHeard[] = "onResponse code = ";

TEST(HistoryClearBodyTest, CompressesFromTheThresholdOn) {
  const struct {
    size_t size;
    int64_t threshold;
    bool compressed;
  } cases[] = {
      {10239, 10240, false}, {10240, 10240, true}, {10241, 10240, true},
      {50000, 0, false},     {50000, -1, false},   {0, 1, false},
      {1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.threshold));
    const std::string content(c.size, 'x');
    std::string body;
    bool compressed = !c.compressed;
    GenerateHistoryClearBody(content, c.threshold, body, compressed);
    EXPECT_EQ(compressed, c.compressed);
    if (!c.compressed) {
      EXPECT_EQ(body, content);
    } else {
      EXPECT_NE(body, content);
    }
  }
}

class RecordingHistoryListener : public HistoryConversationBizListener {
 public:
  void OnLoginSucceeded() override { heard.push_back("login"); }
  void OnLogout() override { heard.push_back("logout"); }
  std::vector<std::string> heard;
};

class HistoryConversationTest : public AgentRuntimeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

  static HistoryConversationBizServiceImpl* Service() {
    return dynamic_cast<HistoryConversationBizServiceImpl*>(
        QueryHistoryConversationBizService());
  }

  struct Answer {
    int calls = 0;
    CommonResponse response;
  };

  // Starts a clear; its answers are counted in `answer` (main looper).
  void Clear(Answer& answer,
             const std::string& project_id,
             std::vector<std::string> ids,
             OperationType type = OperationType::kDeleteListed) {
    OnMain([&] {
      ASSERT_NE(Service(), nullptr);
      Service()->ClearConversation(type, 1700000000123, project_id,
                                   std::move(ids),
                                   [&answer](const CommonResponse* r) {
                                     ++answer.calls;
                                     answer.response = *r;
                                   });
    });
  }

  bool WaitAnswered(Answer& answer, int calls = 1) {
    return WaitUntil(
        [&] {
          int n = 0;
          OnMain([&] { n = answer.calls; });
          return n >= calls;
        },
        20000);
  }

  std::vector<base::json::JsonValue> RequestsTo(const std::string& path) {
    std::vector<base::json::JsonValue> found;
    for (base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == "/" + path)
        found.push_back(std::move(request));
    }
    return found;
  }
};

TEST_F(HistoryConversationTest, ABodyOfTheThresholdGoesGzipped) {
  Script({{kPath, R"({"body": {"code": 0}})"}});
  // The JSON text grows with the project id by one byte per character: the
  // size of a first clear tells which id gives the sizes wanted.
  Answer probe;
  Clear(probe, "p", {"c1", "c2"});
  ASSERT_TRUE(WaitAnswered(probe));
  std::vector<base::json::JsonValue> sent = RequestsTo(kPath);
  ASSERT_EQ(sent.size(), 1u);
  const size_t base = sent[0]["body"].AsString().size() - 1;
  base::json::JsonValue body;
  const std::string text = sent[0]["body"].AsString();
  ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
  EXPECT_EQ(body["project_id"].AsString(), "p");
  EXPECT_EQ(body["cid_list"][1].AsString(), "c2");
  EXPECT_EQ(body["operate_type"].AsInteger(), 1);
  EXPECT_EQ(body["clear_timestamp"].AsInteger(), 1700000000123);

  for (size_t size : {size_t{10239}, size_t{10240}}) {
    SCOPED_TRACE(size);
    Answer answer;
    Clear(answer, std::string(size - base, 'p'), {"c1", "c2"});
    ASSERT_TRUE(WaitAnswered(answer));
    EXPECT_TRUE(answer.response.success);
    sent = RequestsTo(kPath);
    const base::json::JsonValue& request = sent.back();
    if (size < 10240) {
      EXPECT_EQ(HeaderOf(request, "content-encoding"), "");
      EXPECT_EQ(request["body"].AsString().size(), size);
    } else {
      EXPECT_EQ(HeaderOf(request, "content-encoding"), "gzip");
      EXPECT_FALSE(request.Contain("gunzip_error"));
      EXPECT_EQ(request["gunzipped_body"].AsString().size(), size);
    }
  }
  EXPECT_EQ(log_.Count("compressed : 1"), 1u);
}

TEST_F(HistoryConversationTest, SuccessNeedsStatus200AndCode0Or200) {
  const struct {
    std::string reply;
    bool success;
    int32_t code;
  } cases[] = {
      {R"({"body": {"code": 0, "message": "m"}})", true, 0},
      {R"({"body": {"code": 200, "message": "m"}})", true, 200},
      {R"({"body": {"code": 401, "message": "m"}})", false, 401},
      {R"({"status": 500, "body": {"code": 0, "message": "m"}})", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Script({{kPath, c.reply}});
    Answer answer;
    // Everything: the list may be empty.
    Clear(answer, "", {}, OperationType::kDeleteAll);
    ASSERT_TRUE(WaitAnswered(answer));
    EXPECT_EQ(answer.response.success, c.success);
    if (c.success || c.code == 401) {
      EXPECT_EQ(answer.response.code, c.code);
    }
  }
  const std::vector<base::json::JsonValue> bodies = BodiesTo(kPath);
  ASSERT_FALSE(bodies.empty());
  EXPECT_TRUE(bodies[0]["cid_list"].IsArray());
  EXPECT_EQ(bodies[0]["cid_list"].Size(), 0u);
  EXPECT_EQ(bodies[0]["operate_type"].AsInteger(), 0);
}

TEST_F(HistoryConversationTest, AClearWhileOneIsInFlightIsAnsweredRefused) {
  Script({{kPath, R"({"delay_ms": 1000, "body": {"code": 0}})"}});
  Answer first;
  Answer second;
  Clear(first, "p", {"c1"});
  Clear(second, "p", {"c2"});
  ASSERT_TRUE(WaitAnswered(second));
  EXPECT_FALSE(second.response.success);
  EXPECT_EQ(second.response.code, -1);
  EXPECT_EQ(second.response.message, "is delete conversation");
  ASSERT_TRUE(WaitAnswered(first));
  EXPECT_TRUE(first.response.success);
  OnMain([&] { EXPECT_EQ(second.calls, 1); });
  // Idle again: the next clear is sent.
  Answer third;
  Clear(third, "p", {"c3"});
  ASSERT_TRUE(WaitAnswered(third));
  EXPECT_TRUE(third.response.success);
  EXPECT_EQ(RequestsTo(kPath).size(), 2u);
}

// The limit answers the caller with the time-out failure (the history
// pane's delete waits for that answer) and takes new clears again; the late
// reply reaches nobody, so the caller is answered once.
TEST_F(HistoryConversationTest, AnUnansweredClearIsAnsweredTimedOutAtTheLimit) {
  // The peer holds the reply in real time; the limit falls due only when the
  // manual clock is moved on.
  Script({{kPath, R"({"delay_ms": 3000, "body": {"code": 0}})"}});
  ManualClock clock;
  const size_t replies = log_.Count(kReplyHeard);
  Answer stuck;
  Clear(stuck, "p", {"c1"});
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo(kPath).size() == 1; }));
  clock.Advance(std::chrono::milliseconds(kHistoryClearBusyLimitMs - 1));
  OnMain([&] { EXPECT_EQ(stuck.calls, 0); });
  clock.Advance(std::chrono::milliseconds(1));
  OnMain([&] {
    EXPECT_EQ(stuck.calls, 1);
    EXPECT_FALSE(stuck.response.success);
    EXPECT_EQ(stuck.response.code, kHistoryClearTimedOutCode);
    EXPECT_EQ(stuck.response.message, kHistoryClearTimedOutMessage);
  });
  EXPECT_EQ(log_.Count("clear unanswered after 60000 ms"), 1u);
  // Requests to one host go one at a time: the next clear waits behind the
  // stuck one, and is taken rather than refused.
  Script({{kPath, R"({"body": {"code": 0}})"}});
  Answer next;
  Clear(next, "p", {"c2"});
  ASSERT_TRUE(WaitAnswered(next));
  EXPECT_TRUE(next.response.success);
  // The request layer has heard both replies, each in the turn of the main
  // looper that would have told its caller: the late one told nobody.
  ASSERT_TRUE(WaitForLog(kReplyHeard, replies + 2));
  OnMain([&] {
    EXPECT_EQ(stuck.calls, 1);
    EXPECT_EQ(next.calls, 1);
  });
  EXPECT_EQ(RequestsTo(kPath).size(), 2u);
}

// The server's replies to a clear may repeat the cleared conversations'
// titles; at the release level only ids, sizes and codes are written.
TEST_F(HistoryConversationTest, ReleaseLogsCarryNoTitleFromTheReplies) {
  base::log::SetLogLevel(6);
  const size_t replies = log_.Count(kReplyHeard);
  const struct {
    OperationType type;
    std::vector<std::string> ids;
    std::string reply;
    bool success;
  } cases[] = {
      {OperationType::kDeleteListed,
       {"c1", "c2"},
       R"({"body": {"code": 0, "message": "ok", "data": {"cleared": [
           {"cid": "c1", "title": "Zebra-Quartz-7731"},
           {"cid": "c2", "title": "Zebra-Quartz-Renamed"}]}}})",
       true},
      {OperationType::kDeleteAllExceptListed,
       {"c3"},
       R"({"body": {"code": 200, "message": "ok", "data": {"kept": [
           {"cid": "c3", "title": "Zebra-Quartz-Kept"}]}}})",
       true},
      {OperationType::kDeleteAll,
       {},
       R"({"body": {"code": 401, "message": "denied", "data": {
           "last_title": "Zebra-Quartz-Denied"}}})",
       false},
      // The shared reply reader's own lines: a failed status, and a body
      // that is no JSON object.
      {OperationType::kDeleteAll,
       {},
       R"({"status": 500, "body": {"title": "Zebra-Quartz-Five"}})",
       false},
      {OperationType::kDeleteAll,
       {},
       R"({"text": "not json Zebra-Quartz-Six"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Script({{kPath, c.reply}});
    Answer answer;
    Clear(answer, "p-release", c.ids, c.type);
    ASSERT_TRUE(WaitAnswered(answer));
    EXPECT_EQ(answer.response.success, c.success);
  }
  // Every reply was heard, and written about, at this level.
  ASSERT_TRUE(WaitForLog(kReplyHeard, replies + 5));
  base::log::SetLogLevel(7);
  const std::string text = log_.Text();
  for (const char* title :
       {"Zebra-Quartz-7731", "Zebra-Quartz-Renamed", "Zebra-Quartz-Kept",
        "Zebra-Quartz-Denied", "Zebra-Quartz-Five", "Zebra-Quartz-Six"}) {
    EXPECT_EQ(text.find(title), std::string::npos) << title;
  }
  // Ids and sizes stay: they tell which clear went out.
  EXPECT_NE(text.find("\"p-release\""), std::string::npos);
  EXPECT_NE(text.find("History Conversation clear list url: https://"),
            std::string::npos);
}

TEST_F(HistoryConversationTest, AccountChangesReachEachListenerOnce) {
  RecordingHistoryListener listener;
  OnMain([&] {
    Service()->AddHistoryConversationBizListener(&listener);
    Service()->AddHistoryConversationBizListener(&listener);
  });
  Logout();
  Login("u2");
  OnMain([&] {
    Service()->RemoveHistoryConversationBizListener(&listener);
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"logout", "login"}));
  });
}

}  // namespace
}  // namespace kevda::test
