// The photo-correction service against the API peer on 127.0.0.1, as the
// registry makes it, with directed pushes arriving from a stand-in of the
// long connection as the bytes the server sends.
#include "kevda/services/photo_correct/photo_correct_service_impl.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/server_push/pb/directed.pb.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {
namespace {

using base::json::JsonValue;

constexpr char kCreatePath[] =
    "/api/user/agent/conversation/message/createHomeworkEvaluation";
constexpr char kGetPath[] =
    "/api/user/agent/conversation/message/getHomeworkEvaluation";
constexpr char kNetworkError[] = "网络异常，操作失败";

std::string DirectedPush(uint32_t type, const std::string& content) {
  vrpc::tavelin_conn::push::DirectedPush push;
  push.set_type(type);
  push.set_content(content);
  return push.SerializeAsString();
}

// The long connection as the server push service sees it: it keeps the
// receiver that subscribed "directed".
LongConnectionPushReceiver* g_receiver = nullptr;

class RecordingListener : public IPhotoCorrectListener {
 public:
  void OnEvaluationInfoUpdated(const EvaluationInfo& info) override {
    seen.push_back(info.conversation_id + " " + info.msg_id + " " +
                   std::to_string(info.status) + " " + info.performance_title +
                   " " + info.performance_value);
  }
  std::vector<std::string> seen;
};

// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call it there, and read its answers once RunUntil
// saw them there; pushes come from another thread as the long connection's
// do.
class PhotoCorrectServiceTest : public test::ApiClientTest {
 protected:
  PhotoCorrectServiceTest() : ApiClientTest() {
    RuntimeHooks& hooks = MutableRuntimeHooks();
    hooks.subscribe_long_connection_pushes =
        [](const std::vector<std::string>& keys,
           LongConnectionPushReceiver* receiver) {
          for (const std::string& key : keys) {
            if (key == "directed")
              g_receiver = receiver;
          }
          return true;
        };
    hooks.unsubscribe_long_connection_pushes =
        [](LongConnectionPushReceiver* receiver) {
          if (g_receiver == receiver)
            g_receiver = nullptr;
        };
  }
  ~PhotoCorrectServiceTest() override {
    RuntimeHooks& hooks = MutableRuntimeHooks();
    hooks.subscribe_long_connection_pushes = nullptr;
    hooks.unsubscribe_long_connection_pushes = nullptr;
    g_receiver = nullptr;
  }

  void SetUp() override {
    test::ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    SignIn("user-1", "token-1");
    peer_.ClearRequests();
    OnMain([&] { service_ = QueryPhotoCorrectService(); });
    ASSERT_NE(service_, nullptr);
  }

  void Script(const std::string& path, const std::string& reply) {
    peer_.Script("{\"" + path + "\": " + reply + "}");
  }

  struct Outcome {
    bool ok = false;
    int32_t code = 0;
    std::string message;
    EvaluationInfo info;
  };

  Outcome Create(const CreateEvaluationOption& option) {
    std::optional<Outcome> out;
    OnMain([&] {
      service_->RequestCreateEvaluation(
          option, [&](bool ok, CommonCorrectResult&& result) {
            out = Outcome{ok, result.code, result.message, {}};
          });
    });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out.value_or(Outcome());
  }

  Outcome Get(const std::string& cid, const std::string& msg_id) {
    std::optional<Outcome> out;
    OnMain([&] {
      service_->GetEvaluationInfo(
          cid, msg_id, [&](bool ok, GetEvaluationInfoResult&& result) {
            out = Outcome{ok, result.code, result.message, result.info};
          });
    });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out.value_or(Outcome());
  }

  std::vector<JsonValue> RequestsTo(const std::string& path) {
    std::vector<JsonValue> found;
    for (JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == path)
        found.push_back(std::move(request));
    }
    return found;
  }

  void Push(uint32_t type, const std::string& content) {
    ASSERT_NE(g_receiver, nullptr) << "the push service did not subscribe";
    g_receiver->OnLongConnectionPush("directed", DirectedPush(type, content));
    RunMain();
  }

  PhotoCorrectService* service_ = nullptr;
};

std::string HeaderOf(const JsonValue& request, const std::string& name) {
  const JsonValue& headers = request["headers"];
  for (size_t i = 0; i < headers.Size(); ++i) {
    if (headers[i][0].AsString() == name)
      return headers[i][1].AsString();
  }
  return std::string();
}

TEST_F(PhotoCorrectServiceTest, CreateSendsEveryKeyInOrderWithTheLogin) {
  Script(kCreatePath, R"({"body": {"code": 200, "message": "created"}})");
  // An empty trace id still goes out as a key.
  Outcome outcome =
      Create({"c/1", "m1", "https://img.test/p.png?sig=s3cret", ""});
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.code, 200);
  EXPECT_EQ(outcome.message, "created");
  std::vector<JsonValue> requests = RequestsTo(kCreatePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"].AsString(), "POST");
  EXPECT_EQ(HeaderOf(requests[0], "X-Token"), "token-1");
  JsonValue body;
  const std::string text = requests[0]["body"].AsString();
  ASSERT_EQ(body.ParseFromJson(text, text.size()), 0) << text;
  std::vector<std::string> keys;
  for (const auto& member : body)
    keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"conversationId", "msgId",
                                            "imageUrl", "chatTraceId"}));
  EXPECT_EQ(body["conversationId"].AsString(), "c/1");
  EXPECT_EQ(body["msgId"].AsString(), "m1");
  EXPECT_EQ(body["imageUrl"].AsString(), "https://img.test/p.png?sig=s3cret");
  EXPECT_TRUE(body["chatTraceId"].IsString());
  EXPECT_EQ(body["chatTraceId"].AsString(), "");
  EXPECT_EQ(log_.Count("Photo Correct CreateEvaluation url: https://a.test:" +
                       std::to_string(peer_.port()) + kCreatePath),
            1u);
  // The signed part of the photo's address never reaches the log.
  EXPECT_EQ(log_.Count("\"imageUrl\": \"https://img.test/p.png?***(10)\""), 1u);
  EXPECT_EQ(log_.Count("s3cret"), 0u);
}

TEST_F(PhotoCorrectServiceTest, CreateOutcomes) {
  struct Case {
    const char* reply;
    bool ok;
    int32_t code;
    const char* message;
  } cases[] = {
      {R"({"body": {"code": 200, "message": "created"}})", true, 200,
       "created"},
      {R"({"body": {"code": 0, "msg": "ok"}})", true, 0, "ok"},
      {R"({"body": {"code": 200501, "message": "busy"}})", false, 200501,
       "busy"},
      // The manager's own "http error" never reaches the caller.
      {R"({"status": 502, "body": {"code": 0, "message": "bad gateway"}})",
       false, -1, kNetworkError},
      {R"({"status": 404, "text": "no"})", false, -1, kNetworkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Script(kCreatePath, c.reply);
    Outcome outcome = Create({"c1", "m1", "u", "t"});
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST_F(PhotoCorrectServiceTest, SignedOutIsANetworkErrorAndSendsNothing) {
  PlatformLogout();
  RunMain();
  Script(kCreatePath, R"({"body": {"code": 200}})");
  Outcome outcome = Create({"c1", "m1", "u", "t"});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.message, kNetworkError);
  EXPECT_TRUE(RequestsTo(kCreatePath).empty());
}

TEST_F(PhotoCorrectServiceTest, FetchOutcomes) {
  struct Case {
    const char* reply;
    bool ok;
    int32_t code;
    const char* message;
    int32_t status;
    const char* title;
    const char* value;
  } cases[] = {
      {R"({"body": {"code": 0, "message": "ok", "data": {"status": 2,
          "evaluation": {"performance": {"title": "A", "value": "95"}}}}})",
       true, 0, "ok", 2, "A", "95"},
      // A status of another type is left at 0; the value still counts.
      {R"({"body": {"code": 200, "message": "ok", "data": {"status": "2",
          "evaluation": {"performance": {"value": "good"}}}}})",
       true, 200, "ok", 0, "", "good"},
      {R"({"body": {"code": 0, "message": "ok", "data": {"status": 1}}})",
       false, -2, "", 0, "", ""},
      {R"({"body": {"code": 0, "message": "ok", "data": {"status": 1,
          "evaluation": {"performance": {"title": "A", "value": ""}}}}})",
       false, -2, "", 0, "", ""},
      {R"({"body": {"code": 0, "message": "ok", "data": {"status": 1,
          "evaluation": {"performance": {"title": "A", "value": 95}}}}})",
       false, -2, "", 0, "", ""},
      {R"({"body": {"code": 0, "message": "ok", "data": {"status": 1,
          "evaluation": "A"}}})",
       false, -2, "", 0, "", ""},
      {R"({"body": {"code": 0, "message": "ok", "data": [1]}})", false, -2, "",
       0, "", ""},
      {R"({"body": {"code": 200001, "message": "not yet", "data": {
          "evaluation": {"performance": {"title": "A", "value": "95"}}}}})",
       false, 200001, "not yet", 0, "", ""},
      {R"({"status": 500, "body": {"code": 0}})", false, -1, kNetworkError, 0,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Script(kGetPath, c.reply);
    Outcome outcome = Get("c1", "m1");
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    // The ids are the request's, whatever the outcome.
    EXPECT_EQ(outcome.info.conversation_id, "c1");
    EXPECT_EQ(outcome.info.msg_id, "m1");
    EXPECT_EQ(outcome.info.status, c.status);
    EXPECT_EQ(outcome.info.performance_title, c.title);
    EXPECT_EQ(outcome.info.performance_value, c.value);
  }
  std::vector<JsonValue> requests = RequestsTo(kGetPath);
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0]["body"].AsString(),
            "{\n  \"conversationId\": \"c1\",\n  \"msgId\": \"m1\"\n}");
}

TEST_F(PhotoCorrectServiceTest, PushesFetchAndReachTheListener) {
  Script(kGetPath, R"({"body": {"code": 0, "message": "ok", "data": {
      "status": 1, "evaluation": {"performance": {"title": "T",
      "value": "V"}}}}})");
  RecordingListener listener;
  OnMain([&] { service_->SetListener(&listener); });
  struct Case {
    uint32_t type;
    const char* content;
    size_t fetches;        // requests to the fetch path it causes
    const char* seen;      // what the listener gets, or null
    const char* log_line;  // a line it writes, or null
  } cases[] = {
      {15,
       R"({"conversation_id": "c1", "msg_id": "m1", "other": 1,)"
       R"( "img_url": "https://img.test/p.png?sig=PUSHSIG"})",
       1, "c1 m1 1 T V", nullptr},
      {15, R"({"conversation_id": "c1"})", 0, nullptr,
       "HandleEvaluationNotification parse json error"},
      {15, R"({"conversation_id": "", "msg_id": "m1"})", 0, nullptr,
       "HandleEvaluationNotification parse json error"},
      {15, R"({"conversation_id": 1, "msg_id": "m1"})", 0, nullptr,
       "HandleEvaluationNotification parse json error"},
      {15, "not json", 0, nullptr,
       "HandleEvaluationNotification parse json error"},
      {16, R"({"conversation_id": "c1", "msg_id": "m1"})", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.content);
    peer_.ClearRequests();
    listener.seen.clear();
    const size_t lines = c.log_line ? log_.Count(c.log_line) : 0;
    Push(c.type, c.content);
    if (c.fetches) {
      ASSERT_TRUE(RunUntil([&] { return !listener.seen.empty(); }));
    }
    RunMain();
    EXPECT_EQ(RequestsTo(kGetPath).size(), c.fetches);
    EXPECT_EQ(listener.seen, c.seen ? std::vector<std::string>{c.seen}
                                    : std::vector<std::string>{});
    if (c.log_line) {
      EXPECT_EQ(log_.Count(c.log_line), lines + 1);
    }
  }
  // The push's content (the photo's signed address) stays out of the log.
  EXPECT_EQ(log_.Count("PUSHSIG"), 0u);
  OnMain([&] { service_->SetListener(nullptr); });
}

TEST_F(PhotoCorrectServiceTest, APushWithoutListenerOrWithAFailedFetch) {
  // No listener: the evaluation is still fetched, then dropped.
  Script(kGetPath, R"({"body": {"code": 0, "data": {"status": 1,
      "evaluation": {"performance": {"value": "V"}}}}})");
  Push(15, R"({"conversation_id": "c1", "msg_id": "m1"})");
  ASSERT_TRUE(RunUntil([&] { return RequestsTo(kGetPath).size() == 1; }));
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("Photo Correct Cgi common parse") == 1; }));

  // A failed fetch is logged and reaches no listener.
  RecordingListener listener;
  OnMain([&] { service_->SetListener(&listener); });
  Script(kGetPath, R"({"body": {"code": 5001, "message": "gone"}})");
  Push(15, R"({"conversation_id": "c1", "msg_id": "m2"})");
  ASSERT_TRUE(RunUntil([&] {
    return log_.Count(
               "HandleEvaluationNotification get evaluation info error: 5001 "
               "gone") == 1;
  }));
  EXPECT_TRUE(listener.seen.empty());
  OnMain([&] { service_->SetListener(nullptr); });
}

TEST_F(PhotoCorrectServiceTest, AListenerClearedWhileAFetchIsOutIsNotCalled) {
  Script(kGetPath, R"({"body": {"code": 0, "data": {"status": 1,
      "evaluation": {"performance": {"value": "V"}}}}, "delay_ms": 200})");
  RecordingListener old_listener;
  RecordingListener new_listener;
  OnMain([&] { service_->SetListener(&old_listener); });
  Push(15, R"({"conversation_id": "c1", "msg_id": "m1"})");
  // Compare-and-clear: only the listener that is set is cleared.
  OnMain([&] { service_->ClearListener(&new_listener); });
  OnMain([&] { service_->ClearListener(&old_listener); });
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("Photo Correct Cgi common parse") == 1; }));
  RunMain();
  EXPECT_TRUE(old_listener.seen.empty());

  OnMain([&] { service_->SetListener(&new_listener); });
  OnMain([&] { service_->ClearListener(&old_listener); });
  Push(15, R"({"conversation_id": "c1", "msg_id": "m1"})");
  ASSERT_TRUE(RunUntil([&] { return new_listener.seen.size() == 1; }));
  OnMain([&] { service_->SetListener(nullptr); });
}

TEST_F(PhotoCorrectServiceTest, RepliesAfterShutDownCallNobody) {
  Script(kCreatePath, R"({"body": {"code": 200}, "delay_ms": 300})");
  bool called = false;
  OnMain([&] {
    service_->RequestCreateEvaluation(
        {"c1", "m1", "u", "t"},
        [&](bool, CommonCorrectResult&&) { called = true; });
  });
  RunMain();
  Runtime::ShutdownRuntime();
  RunMain();
  EXPECT_EQ(QueryPhotoCorrectService(), nullptr);
  base::threading::test::WaitUntil(
      [&] {
        RunMain();
        return false;
      },
      600);
  EXPECT_FALSE(called);
  StartRuntime();
}

}  // namespace
}  // namespace kevda
