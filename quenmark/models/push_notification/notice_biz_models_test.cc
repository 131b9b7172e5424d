// kCommonNotification, kPushNotification and kOperationPushNotification on
// the real kevda runtime: pushes fed through the server push service, the
// API peer as the API base, kAnalytics bound and its reports read from the
// runtime's report slot.
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/push_notification/directed_push_for_test.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/account/login_authorize_biz_model.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/common_notification/common_notification_biz_model.h"
#include "quenmark/models/history_conversation/async_answer_for_test.h"
#include "quenmark/models/push_notification/push_notification_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/applifecycle/app_lifecycle.h"

namespace tv {
namespace {

using base::json::JsonValue;
using kevda::Variant;
using Env = test::BizModelEnvForTest;

constexpr char kListPath[] = "/api/v5/msg_service/get_banner_message";
constexpr char kMarkPath[] = "/api/v5/banner/activity_banner_mark";
constexpr char kExtInfoPath[] =
    "/api/user/agent/conversation/getChatModelExtInfo";

// The business reports: "code MV58=.. MV59=..", the keys present only.
std::mutex g_mutex;
std::vector<std::string> g_reports;

void RecordReport(int32_t type,
                  const std::string& code,
                  std::unordered_map<std::string, std::string>&& params) {
  if (type != 0)
    return;
  std::string line = code;
  for (const char* key : {"MV58", "MV59"}) {
    auto found = params.find(key);
    if (found != params.end())
      line += std::string(" ") + key + "=" + found->second;
  }
  std::lock_guard lock(g_mutex);
  g_reports.push_back(line);
}

class ConnectedNetwork : public util::networkinfo::INetworkInfo {
 public:
  explicit ConnectedNetwork(bool connected) : connected_(connected) {}
  util::networkinfo::NetworkType GetNetworkType() const override {
    return util::networkinfo::kNetworkTypeEthernet;
  }
  bool IsConnected() const override { return connected_; }
  bool IsAvailable() const override { return connected_; }
  bool HasDetail() const override { return false; }
  int32_t GetInterfaceIndex() const override { return 0; }
  int32_t GetIPStack() const override { return 1; }

 private:
  bool connected_;
};

// Records the reports for its life. Made before the runtime starts and
// ended after it stops, so that no service thread reads the slot as it is
// put back.
// Only this slot is put back: the runtime's start fills others once per
// process.
struct RecordedReports {
  RecordedReports() : saved(kevda::GetRuntimeHooks().report_event) {
    std::lock_guard lock(g_mutex);
    g_reports.clear();
    kevda::MutableRuntimeHooks().report_event = &RecordReport;
  }
  ~RecordedReports() { kevda::MutableRuntimeHooks().report_event = saved; }
  decltype(kevda::RuntimeHooks::report_event) saved;
};

class NoticeModelsTest : public ::testing::Test {
 protected:
  NoticeModelsTest() {
    RegisterNoticeBizModels(runtime_.bindings());
    runtime_.bindings().BindBizModel(RegisterBizModel<AnalyticsBizModel>());
    runtime_.bindings().BindBizModel(
        RegisterBizModel<LoginAuthorizeBizModel>());
    runtime_.Init("");
    RunOnMainLooperAndWait(FROM_HERE, [] {
      Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [] {
          return CallOnMainLooper<bool>(
              FROM_HERE,
              [] {
                return kevda::utils::GetCurrentAccountToken() == "token-1";
              },
              false);
        },
        20000));
  }
  ~NoticeModelsTest() override {
    // The platform keeps the signed-in user for the whole process: sign out
    // while the services still listen, so that they close this user's
    // databases and the next case starts signed out.
    RunOnMainLooperAndWait(FROM_HERE, [] { kevda::PlatformLogout(); });
    runtime_.UnInit();
  }

  kevda::BaseModel& Model(const char* name) {
    kevda::BaseModel* model = CallOnMainLooper<kevda::BaseModel*>(
        FROM_HERE, [&] { return BizModelOf(name); }, nullptr);
    EXPECT_NE(model, nullptr) << name;
    return *model;
  }
  // Every event of `ids` of the model lands in events() as "id json".
  void Listen(const char* name, std::vector<unsigned> ids) {
    kevda::BaseModel& model = Model(name);
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      for (unsigned id : ids) {
        model.Subscribe(id, 77, [this, id](const Variant* payload) {
          std::lock_guard lock(events_mutex_);
          events_.push_back(std::to_string(id) + " " +
                            (payload ? test::SortedJson(*payload) : "null"));
        });
      }
    });
  }
  std::vector<std::string> TakeEvents() {
    Env::RunMainLooper();
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
  }
  bool WaitForEvents(size_t count) {
    return base::threading::test::WaitUntil(
        [&] {
          std::lock_guard lock(events_mutex_);
          return events_.size() >= count;
        },
        20000);
  }
  static std::vector<std::string> TakeReports() {
    Env::RunMainLooper();
    std::lock_guard lock(g_mutex);
    return std::exchange(g_reports, {});
  }
  static void Push(uint32_t type, const std::string& content) {
    bool fed = false;
    RunOnMainLooperAndWait(
        FROM_HERE, [&] { fed = kevda::test::FeedDirectedPush(type, content); });
    EXPECT_TRUE(fed);
    Env::RunMainLooper();
  }
  // The requests to `path`, waiting (at most `ms`) until `count` are there.
  std::vector<JsonValue> RequestsTo(const std::string& path,
                                    size_t count,
                                    int ms = 20000) {
    std::vector<JsonValue> found;
    base::threading::test::WaitUntil(
        [&] {
          found.clear();
          for (JsonValue& request : api_.peer.Requests()) {
            if (request["path"].AsString() == path)
              found.push_back(request);
          }
          return found.size() >= count;
        },
        ms);
    return found;
  }
  static std::string BodyOf(const JsonValue& request) {
    const std::string text = request["body"].AsString();
    JsonValue body;
    body.ParseFromJson(text, text.size());
    return body.ToCompactString();
  }

  test::PeerAsApiBase api_;
  RecordedReports reports_;
  Env env_;
  test::ScopedTestRuntime runtime_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(NoticeModelsTest, NotificationsBecomeEventsByMessageType) {
  Listen("kPushNotification", {0, 1});
  Push(3,
       R"({"msgType":1,"notificationId":"n1","agentId":"a","title":"t",
           "content":"<b>c</b>","urlScheme":"u","intent":"i",
           "audienceType":"au","taskId":"tk","traceId":"tr","eventFrom":"",
           "conversationId":"cv","button_text":"Open","display_time":"5",
           "project_id":"p","icon":"ic","remind_type":2,"scene_id":9})");
  Push(3, R"({"msgType":2,"notificationId":"n1","title":"t"})");
  Push(3, R"({"msgType":3,"notificationId":"n1"})");
  Push(3, R"({"msgType":0,"notificationId":"n1"})");
  EXPECT_EQ(
      TakeEvents(),
      (std::vector<std::string>{
          R"(0 {"agent_id":"a","audience_type":"au","button_text":"Open",)"
          R"("content":"<b>c</b>","conversation_id":"cv","display_time":"5",)"
          R"("event_from":"","icon":"ic","intent":"i","notification_id":"n1",)"
          R"("project_id":"p","remind_type":2,"scene_id":9,"task_id":"tk",)"
          R"("title":"t","trace_id":"tr","url_scheme":"u"})",
          R"(1 {"notification_id":"n1"})"}));
  EXPECT_EQ(env_.log().Count("msg_type: 3, notification_id: n1"), 1u);
}

// kLoginAuthorize hears the messenger-association actions of service 43.
TEST_F(NoticeModelsTest, AssociationActionsReachTheLoginModel) {
  Listen("kLoginAuthorize", {2});
  Push(7, R"({"action":"bind_success","other":1})");
  Push(7, R"({"action":5})");
  Push(7, "not json");
  EXPECT_EQ(TakeEvents(),
            std::vector<std::string>{R"(2 {"action":"bind_success"})"});
  EXPECT_EQ(env_.log().Count("[velmo_partner] OnPushResult data is error"), 1u);
  EXPECT_EQ(env_.log().Count("[velmo_partner] OnPushResult data parse error"),
            1u);
}

TEST_F(NoticeModelsTest, NotificationReportsGoThroughAnalytics) {
  kevda::BaseModel& model = Model("kPushNotification");
  struct Case {
    int method;
    const char* args;
    bool answer;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {0, R"({"button":"b"})", true, {"OnClick MV58=b MV59=1"}},
      // Read as text: anything else is the empty text.
      {0, R"({"button":5})", true, {"OnClick MV58= MV59=1"}},
      {0, "{}", false, {}},
      {0, "", false, {}},
      {1, "", true, {"OnClick MV58=0 MV59=1"}},
      {2, R"({"ignored":1})", true, {"OnView MV59=1"}},
      {3, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + c.args);
    EXPECT_EQ(Env::Call(model, c.method, c.args), c.answer);
    EXPECT_EQ(TakeReports(), c.reports);
  }
  // A click without a button is refused silently.
  EXPECT_EQ(env_.log().Count("report button click"), 0u);
}

TEST_F(NoticeModelsTest, BannerStatesAreMarkedAndReported) {
  api_.peer.Script(std::string("{\"") + kMarkPath +
                   "\": {\"body\": {\"code\": 0}}}");
  kevda::BaseModel& model = Model("kOperationPushNotification");
  struct Case {
    int method;
    int action;
    const char* report;
  };
  const Case cases[] = {
      {2, 1, "OnView MV59=2"},
      {3, 3, "OnClick MV58=0 MV59=2"},
      {4, 2, "OnClick MV58=1 MV59=2"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_TRUE(Env::Call(model, c.method, R"({"task_id":"t"})"));
    std::vector<JsonValue> marks = RequestsTo(kMarkPath, ++sent);
    ASSERT_EQ(marks.size(), sent);
    EXPECT_EQ(BodyOf(marks.back()), R"({"action":)" + std::to_string(c.action) +
                                        R"(,"task_id":["t"]})");
    EXPECT_EQ(TakeReports(), std::vector<std::string>{c.report});
    EXPECT_FALSE(Env::Call(model, c.method, "{}"));
    EXPECT_TRUE(TakeReports().empty());
  }
  EXPECT_FALSE(Env::Call(model, 0, ""));
  EXPECT_FALSE(Env::Call(model, 6, ""));
  EXPECT_FALSE(Env::Call(model, 5, "{}"));
}

TEST_F(NoticeModelsTest, BannerListsFollowTheSwitchAndThePush) {
  api_.peer.Script(std::string("{\"") + kListPath +
                   "\": {\"body\": {\"code\": 0, \"data\": [{\"task_id\": "
                   "\"t1\", \"text\": \"Hi\"}]}}, "
                   "\"/api/v5/other/list\": {\"body\": {\"code\": 0, "
                   "\"data\": []}}}");
  Listen("kOperationPushNotification", {1});
  kevda::BaseModel& model = Model("kOperationPushNotification");
  EXPECT_TRUE(Env::Call(model, 1, ""));
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(TakeEvents(),
            std::vector<std::string>{R"(1 [{"task_id":"t1","text":"Hi"}])"});
  EXPECT_EQ(BodyOf(RequestsTo(kListPath, 1).at(0)), R"({"message_type":"11"})");

  const std::string push =
      R"({"type":1,"content":"{\"url\":\"api/v5/other/list\",)"
      R"(\"req_param\":{\"message_type\":\"11\",\"task_id\":\"t9\"}}"})";
  Push(8, push);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"1 []"});
  std::vector<JsonValue> fetched = RequestsTo("/api/v5/other/list", 1);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(BodyOf(fetched[0]), R"({"message_type":"11","task_id":"t9"})");

  // Switched off: neither a push nor method 1 fetches.
  EXPECT_TRUE(Env::Call(model, 5, R"({"notification_enable":false})"));
  Push(8, push);
  EXPECT_TRUE(Env::Call(model, 1, ""));
  EXPECT_EQ(env_.log().Count("ReceiveOperationPushMsg with notification "
                             "disable"),
            1u);
  EXPECT_EQ(env_.log().Count("InvokeCallInitNotification with notification "
                             "disable"),
            1u);
  EXPECT_EQ(RequestsTo("/api/v5/other/list", 2, 1000).size(), 1u);
  EXPECT_EQ(RequestsTo(kListPath, 2, 1000).size(), 1u);
  EXPECT_TRUE(TakeEvents().empty());

  // Method 1 may switch on again, and fetches in the same call.
  EXPECT_TRUE(Env::Call(model, 1, R"({"notification_enable":true})"));
  EXPECT_EQ(RequestsTo(kListPath, 2).size(), 2u);
}

// The switch takes a boolean only; a key left out or null leaves it as it
// was (still off: nothing is fetched). A banner's task id is a text: a
// refused call is not handled, so nothing is reported.
TEST_F(NoticeModelsTest, BannerCallsTakeOnlyTheirArgumentsTypes) {
  kevda::BaseModel& model = Model("kOperationPushNotification");
  EXPECT_TRUE(Env::Call(model, 5, R"({"notification_enable":false})"));
  EXPECT_FALSE(Env::Call(model, 5, R"({"notification_enable":1})"));
  EXPECT_FALSE(Env::Call(model, 5, R"({"notification_enable":null})"));
  EXPECT_FALSE(Env::Call(model, 1, R"({"notification_enable":"true"})"));
  EXPECT_TRUE(Env::Call(model, 1, R"({"notification_enable":null})"));
  EXPECT_TRUE(Env::Call(model, 1, "{}"));
  EXPECT_EQ(env_.log().Count("InvokeCallInitNotification with notification "
                             "disable"),
            2u);
  for (int method : {2, 3, 4}) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(Env::Call(model, method, R"({"task_id":7})"));
  }
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(NoticeModelsTest, CommonNotificationsCarryTheirTextUnchanged) {
  Listen("kCommonNotification", {1, 2, 3, 4});
  Push(10, R"({"a":1})");
  Push(11, "not json");
  Push(12, "");
  Push(13, "x");
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{R"(1 {"content":"{\"a\":1}"})",
                                      R"(2 {"content":"not json"})",
                                      R"(4 {"content":""})"}));
  // Type 13 is nobody's: the model never hears of it.
  EXPECT_EQ(env_.log().Count("OnCommonNotification type-> 13"), 0u);
  EXPECT_EQ(env_.log().Count("OnCommonNotification type-> 11, content = "
                             "not json"),
            1u);
  EXPECT_FALSE(Env::Call(Model("kCommonNotification"), 1,
                         R"({"conversation_id":"c1"})"));
  EXPECT_FALSE(Env::Call(Model("kCommonNotification"), 2, R"("c1")"));
}

TEST_F(NoticeModelsTest,
       TheFocusedConversationIsRefreshedWhenTheNetworkIsBack) {
  util::applifecycle::InitializeAppLifecycleManager();
  util::applifecycle::ReportAppResume();
  auto& model =
      static_cast<CommonNotificationBizModel&>(Model("kCommonNotification"));
  Listen("kCommonNotification", {3});
  auto script = [&](int status, int delay_ms) {
    api_.peer.Script(std::string("{\"") + kExtInfoPath +
                     "\": {\"status\": " + std::to_string(status) +
                     ", \"delay_ms\": " + std::to_string(delay_ms) +
                     ", \"body\": {\"code\": 0, \"data\": "
                     "{\"chat_model_ext_info\": \"ext-1\"}}}}");
  };
  script(200, 0);
  ConnectedNetwork up(true);
  ConnectedNetwork down(false);

  // No focus: nothing is asked.
  model.OnConnectivityChanged(&up);
  EXPECT_TRUE(Env::Call(model, 1, R"("c1")"));
  model.OnConnectivityChanged(&down);
  EXPECT_EQ(env_.log().Count("network is not connected, ignore"), 1u);

  model.OnConnectivityChanged(&up);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(TakeEvents(),
            std::vector<std::string>{
                R"(3 {"chat_ext_model_info":"ext-1","conversation_id":"c1"})"});
  std::vector<JsonValue> asked = RequestsTo(kExtInfoPath, 1);
  ASSERT_EQ(asked.size(), 1u);

  // Back in front: asked again when the machine has a network now.
  const bool connected =
      util::networkinfo::GetActiveNetworkInfo()->IsConnected();
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  if (connected) {
    ASSERT_TRUE(WaitForEvents(1));
    TakeEvents();
    EXPECT_EQ(RequestsTo(kExtInfoPath, 2).size(), 2u);
  } else {
    EXPECT_EQ(env_.log().Count("network is not connected OnResume, ignore"),
              1u);
  }
  const size_t requests = RequestsTo(kExtInfoPath, 0).size();

  // In the background a network coming up asks nothing.
  util::applifecycle::ReportAppPause();
  model.OnConnectivityChanged(&up);
  Env::RunMainLooper();
  EXPECT_EQ(env_.log().Count("network connected on background, ignore"), 1u);
  // Back in front, its answer is awaited before the next case.
  util::applifecycle::ReportAppResume();
  if (connected) {
    ASSERT_TRUE(WaitForEvents(1));
  }
  TakeEvents();

  // The focus moves on before the answer: the answer is not told.
  script(200, 400);
  const size_t before = RequestsTo(kExtInfoPath, 0).size();
  model.OnConnectivityChanged(&up);
  ASSERT_EQ(RequestsTo(kExtInfoPath, before + 1).size(), before + 1);
  EXPECT_TRUE(Env::Call(model, 1, R"("c2")"));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return env_.log().Count(
                   "GetConversationModelExtInfo with unfocused "
                   "conversation_id: c1") == 1;
      },
      20000));
  EXPECT_TRUE(TakeEvents().empty());

  // A failed request tells the page nothing: no ext info to replace its own.
  script(500, 0);
  const size_t failed_before = RequestsTo(kExtInfoPath, 0).size();
  model.OnConnectivityChanged(&up);
  ASSERT_EQ(RequestsTo(kExtInfoPath, failed_before + 1).size(),
            failed_before + 1);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return env_.log().Count(
                   "OnConnectivityChanged GetConversationModelExtInfo "
                   "failed") == 1;
      },
      20000));
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_GE(requests, 1u);

  // An empty focus clears it: nothing more is asked.
  EXPECT_TRUE(Env::Call(model, 1, R"("")"));
  const size_t last = RequestsTo(kExtInfoPath, 0).size();
  model.OnConnectivityChanged(&up);
  Env::RunMainLooper();
  EXPECT_EQ(RequestsTo(kExtInfoPath, last + 1, 1000).size(), last);
}

}  // namespace
}  // namespace tv
