// kTips and kReddot on the real kevda runtime: the API peer as the API base,
// pushes fed through the server push service, calls made on kevda's main
// looper as the exports make them (and once through the exports).
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/push_notification/directed_push_for_test.h"
#include "kevda/services/reddot/reddot_biz_service.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/history_conversation/async_answer_for_test.h"
#include "quenmark/models/reddot/reddot_biz_model.h"
#include "quenmark/models/tips/tips_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
namespace tips_reddot_biz_models_test {
namespace {

using base::json::JsonValue;
using kevda::Variant;
using Env = test::BizModelEnvForTest;

constexpr char kTipsPath[] = "/api/v5/msg-service/get-tips";
constexpr char kClosePath[] = "/api/v5/msg-service/action-on-tips";
constexpr char kListPath[] = "/api/msg/reddot/pull-list";
constexpr char kResetPath[] = "/api/msg/reddot/reset";

constexpr char kFailure[] = R"({"code":-1,"data":null,"msg":"","suc":false})";
constexpr char kAccepted[] = R"({"code":0,"data":null,"msg":"","suc":true})";

class TipsReddotModelsTest : public ::testing::Test {
 protected:
  TipsReddotModelsTest() {
    runtime_.bindings().BindBizModel(RegisterBizModel<TipsBizModel>());
    runtime_.bindings().BindBizModel(RegisterBizModel<ReddotBizModel>());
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
  ~TipsReddotModelsTest() override {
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
  // The events so far, without running the main looper first.
  std::vector<std::string> Events() {
    std::lock_guard lock(events_mutex_);
    return events_;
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
  std::vector<std::string> BodiesTo(const std::string& path,
                                    size_t count,
                                    int ms = 20000) {
    std::vector<std::string> found;
    base::threading::test::WaitUntil(
        [&] {
          found.clear();
          for (JsonValue& request : api_.peer.Requests()) {
            if (request["path"].AsString() != path)
              continue;
            const std::string text = request["body"].AsString();
            JsonValue body;
            body.ParseFromJson(text, text.size());
            found.push_back(body.ToCompactString());
          }
          return found.size() >= count;
        },
        ms);
    return found;
  }
  static void Push(uint32_t type, const std::string& content) {
    bool fed = false;
    RunOnMainLooperAndWait(
        FROM_HERE, [&] { fed = kevda::test::FeedDirectedPush(type, content); });
    EXPECT_TRUE(fed);
    Env::RunMainLooper();
  }
  // The long connection's state change as that service delivers it.
  static void SignalState(kevda::signal::SignalState state) {
    RunOnMainLooperAndWait(FROM_HERE, [state] {
      auto* listener = dynamic_cast<kevda::signal::SignalService::Listener*>(
          kevda::QueryReddotBizService());
      ASSERT_NE(listener, nullptr);
      listener->OnSignalStateChanged(state, kevda::signal::kConnecting, 0);
    });
  }

  test::PeerAsApiBase api_;
  Env env_;
  test::ScopedTestRuntime runtime_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(TipsReddotModelsTest, TipsCallsAnswerAtOnce) {
  api_.peer.Script(std::string("{\"") + kTipsPath +
                   "\": {\"body\": {\"code\": 0, \"data\": []}}}");
  kevda::BaseModel& model = Model("kTips");
  struct Case {
    int method;
    const char* args;
    bool accepted;
    const char* answer;
  };
  const Case cases[] = {
      {1, R"({"tips_type":"x"})", true, kAccepted},
      {1, R"({"tips_type":""})", false, kFailure},
      {1, "{}", false, kFailure},
      {1, R"("x")", false, kFailure},
      {1, "", false, kFailure},
      {2, R"({"tips_type":"never-bound"})", true, kAccepted},
      {2, R"({"tips_type":""})", false, kFailure},
      {3, R"({"tips_type":"x"})", true, kAccepted},
      {3, R"({"tips_type":5})", false, kFailure},
      {4, R"({"tips_type":"x"})", false, "released"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + c.args);
    test::AsyncCallResult call = test::CallAsync(model, c.method, c.args);
    EXPECT_EQ(call.accepted, c.accepted);
    // Answered (or released) before the call returned.
    EXPECT_EQ(call.answer->Peek(), c.answer);
    EXPECT_EQ(call.answer->count(), 1);
  }
  // Each call's arguments are written down before they are checked, and
  // each answer, refusals included, before it is sent.
  const struct {
    const char* line;
    size_t count;
  } lines[] = {
      {"[TIPS] TipsBizModel::InvokeAsyncCallBindTipsType, params = ", 5},
      {"[TIPS] TipsBizModel::InvokeAsyncCallUnBindTipsType, params = ", 2},
      {"[TIPS] TipsBizModel::InvokeAsyncCallCloseTips, params = ", 2},
      // The calls' old argument line, written after the check; the reset
      // answer's own line (OnResetResponse) may come in at any time.
      {"Type, tips_type = ", 0},
      {"Tips, tips_type = ", 0},
      {"[TIPS] TipsBizModel MakeAsyncCallback cb_from = bind_tips_type, "
       "callback, result:1, data null, code:0, msg:",
       1},
      {"[TIPS] TipsBizModel MakeAsyncCallback cb_from = bind_tips_type, "
       "callback, result:0, data null, code:-1, msg:",
       4},
      {"[TIPS] TipsBizModel MakeAsyncCallback cb_from = unbind_tips_type, "
       "callback, result:1, data null, code:0, msg:",
       1},
      {"[TIPS] TipsBizModel MakeAsyncCallback cb_from = unbind_tips_type, "
       "callback, result:0, data null, code:-1, msg:",
       1},
      {"[TIPS] TipsBizModel MakeAsyncCallback cb_from = close_tips, "
       "callback, result:1, data null, code:0, msg:",
       1},
      {"[TIPS] TipsBizModel MakeAsyncCallback cb_from = close_tips, "
       "callback, result:0, data null, code:-1, msg:",
       1},
      {"[TIPS] bind tips_type failed, invalid params: ", 4},
  };
  for (const auto& l : lines)
    EXPECT_EQ(env_.log().Count(l.line), l.count) << l.line;
  EXPECT_EQ(env_.log().Count(
                "[TIPS] TipsBizModel::InvokeAsyncCallBindTipsType, params = "
                "{\"tips_type\":\"x\"}"),
            1u)
      << env_.log().Text();
  for (int method : {0, 1, 9}) {
    EXPECT_TRUE(Env::Call(model, method, R"({"tips_type":"x"})"));
  }
  // Only the good bind fetched and only the good close closed.
  EXPECT_EQ(BodiesTo(kTipsPath, 1),
            std::vector<std::string>{R"({"tips_type":["x"]})"});
  EXPECT_EQ(BodiesTo(kClosePath, 1),
            std::vector<std::string>{R"({"tips_type":"x","action":"close"})"});
}

// A refused bind or unbind is answered with the failure once, through the
// answer line, after the line that names what was wrong.
TEST_F(TipsReddotModelsTest, ReddotBindRefusalsAreAnsweredAndWrittenDown) {
  kevda::BaseModel& model = Model("kReddot");
  const struct {
    int method;
    const char* args;
    const char* line;
  } cases[] = {
      {1, "{}", "[REDDOT] bind reddot path failed, invalid params: "},
      {1, R"({"path":""})",
       "[REDDOT] bind reddot path failed, invalid params: "},
      {2, "", "[REDDOT] unbind reddot path failed, invalid params: "},
      {2, R"({"path":5})",
       "[REDDOT] unbind reddot path failed, invalid params: "},
      {2, R"({"path":""})", "[REDDOT] unbind reddot path, invalid params: "},
  };
  size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + c.args);
    const size_t before = env_.log().Count(c.line);
    test::AsyncCallResult call = test::CallAsync(model, c.method, c.args);
    EXPECT_FALSE(call.accepted);
    EXPECT_EQ(call.answer->Peek(), kFailure);
    EXPECT_EQ(call.answer->count(), 1);
    EXPECT_EQ(env_.log().Count(c.line), before + 1);
    EXPECT_EQ(
        env_.log().Count("[REDDOT] reddot callback, result:0, code:-1, msg:"),
        ++answered);
  }
}

TEST_F(TipsReddotModelsTest, TipsReachThePagesAsEventOne) {
  api_.peer.Script(
      std::string("{\"") + kTipsPath +
      R"(": {"body": {"code": 0, "data": [{"tips_type":"b","content":"B"},
                                          {"tips_type":"a","content":"A"}]}}})");
  Listen("kTips", {1});
  test::CallAsync(Model("kTips"), 1, R"({"tips_type":"c"})");
  ASSERT_TRUE(WaitForEvents(1));
  const std::string all =
      R"(1 [{"content":"A","is_show":true,"tips_type":"a"},)"
      R"({"content":"B","is_show":true,"tips_type":"b"},)"
      R"({"content":"","is_show":false,"tips_type":"c"}])";
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{all});
  // A tips push fetches on its own.
  Push(4, R"({"tips_type":["c"]})");
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{all});
  // Sign-out drops every tip shown.
  RunOnMainLooperAndWait(FROM_HERE, [] { kevda::PlatformLogout(); });
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"1 []"});
}

TEST_F(TipsReddotModelsTest, ReddotPathListsAreChecked) {
  kevda::BaseModel& model = Model("kReddot");
  struct Case {
    int method;
    const char* args;
    bool answer;
  };
  const Case cases[] = {
      {1, R"({"path_list":[{"type":1},{"path":"","type":1}]})", false},
      {2, R"({"path_list":[{"type":1}]})", false},
      {5, R"({"path_list":"a"})", false},
      {5, "", false},
      {3, R"({"path_list":[1,2]})", false},
      {3, R"("a")", false},
      {4, "", true},
      {6, "", false},
      {0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + c.args);
    EXPECT_EQ(Env::Call(model, c.method, c.args), c.answer);
  }
  EXPECT_EQ(env_.log().Count("check params:"), 5u);
  EXPECT_EQ(env_.log().Count("params fail"), 1u);
}

TEST_F(TipsReddotModelsTest, CachedDotsAnswerDuringTheCall) {
  api_.peer.Script(std::string("{\"") + kListPath +
                   R"(": {"body": {"code": 0, "data": [
          {"path":"news","num":3,"is_show":true,"content":"c","path_id":8,
           "type":1},
          {"path":"news.sub","num":1,"is_show":false}]}}})");
  kevda::BaseModel& model = Model("kReddot");
  Listen("kReddot", {1, 5});
  test::AsyncCallResult bound = test::CallAsync(model, 1, R"({"path":"news"})");
  EXPECT_TRUE(bound.accepted);
  EXPECT_EQ(bound.answer->Peek(), "no answer");
  ASSERT_TRUE(
      Env::Call(model, 1, R"({"path_list":[{"path":"news","type":1}]})"));
  ASSERT_TRUE(WaitForEvents(2));
  const std::string news =
      R"({"content":"c","is_show":true,"num":3,"path":"news","path_id":8,"type":1})";
  const std::string sub =
      R"({"content":"","is_show":false,"num":1,"path":"news.sub","path_id":0,"type":0})";
  // Only the listened path: "news.sub" holds no "#".
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"1 [" + news + "]",
                                      "5 {\"news\":" + news + "}"}));
  const std::string update =
      R"({"code":0,"data":)" + news + R"(,"msg":"success","suc":true})";
  EXPECT_EQ(bound.answer->Get(), update);
  EXPECT_EQ(bound.answer->count(), 1);

  // From the cache, every key holding the path: the events and the bound
  // answer come before the call returns, and no request goes out.
  api_.peer.ClearRequests();
  ASSERT_TRUE(
      Env::Call(model, 5, R"({"path_list":[{"path":"news","type":1}]})"));
  EXPECT_EQ(Events(),
            (std::vector<std::string>{
                "1 [" + news + "," + sub + "]",
                "5 {\"news\":" + news + ",\"news.sub\":" + sub + "}"}));
  EXPECT_EQ(bound.answer->count(), 2);
  EXPECT_TRUE(api_.peer.Requests().empty());
  TakeEvents();

  // A second bind replaces the first, which is never answered again.
  test::AsyncCallResult again = test::CallAsync(model, 1, R"({"path":"news"})");
  EXPECT_TRUE(again.accepted);
  EXPECT_EQ(env_.log().Count("reddot path:news already exist"), 1u);
  ASSERT_TRUE(
      Env::Call(model, 5, R"({"path_list":[{"path":"news","type":1}]})"));
  EXPECT_EQ(again.answer->count(), 1);
  EXPECT_EQ(bound.answer->count(), 2);
  // Unbound: nobody is answered, the unbind call's callback neither.
  test::AsyncCallResult unbound =
      test::CallAsync(model, 2, R"({"path":"news"})");
  EXPECT_TRUE(unbound.accepted);
  EXPECT_EQ(unbound.answer->Peek(), "released");
  ASSERT_TRUE(
      Env::Call(model, 5, R"({"path_list":[{"path":"news","type":1}]})"));
  EXPECT_EQ(again.answer->count(), 1);
  EXPECT_EQ(bound.answer->count(), 2);
}

TEST_F(TipsReddotModelsTest, EmptyDeliveriesFireNullPayloads) {
  api_.peer.Script(std::string("{\"") + kListPath +
                   "\": {\"body\": {\"code\": 0, \"data\": []}}}");
  Listen("kReddot", {1, 5});
  // A listened kind-1 path the reply leaves out is delivered with defaults;
  // a path nobody listens to gives an empty delivery.
  Push(2, R"({"path_info":[{"path":"nobody","type":1}]})");
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"1 null", "5 null"}));
}

TEST_F(TipsReddotModelsTest, ResetsWaitForTheLongConnection) {
  api_.peer.Script(std::string("{\"") + kResetPath +
                   "\": {\"body\": {\"code\": 0}}}");
  kevda::BaseModel& model = Model("kReddot");
  Listen("kReddot", {2, 3});
  // Without "need_connected" a reset never waits.
  EXPECT_TRUE(Env::Call(model, 3, R"({"path_list":["now",""]})"));
  EXPECT_EQ(BodiesTo(kResetPath, 2).size(), 2u);
  ASSERT_TRUE(WaitForEvents(2));
  std::vector<std::string> answered = TakeEvents();
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(
      answered,
      (std::vector<std::string>{
          R"(3 {"biz_code":0,"error_code":200,"error_msg":"","path":""})",
          R"(3 {"biz_code":0,"error_code":200,"error_msg":"","path":"now"})"}));
  api_.peer.ClearRequests();

  // Five held while the connection is down ("need_connected" false too).
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FALSE(Env::Call(model, 3,
                           R"({"need_connected":false,"path_list":["p)" +
                               std::to_string(i) + R"("]})"));
  }
  const size_t before = env_.log().Count("reset reddot:");
  // Replayed on connected, oldest first; the connection is still down here,
  // so each is held again, in the same order.
  SignalState(kevda::signal::kConnected);
  SignalState(kevda::signal::kConnecting);
  const std::string text = env_.log().Text();
  std::vector<std::string> replayed;
  for (size_t at = text.find("reset reddot:"); at != std::string::npos;
       at = text.find("reset reddot:", at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    for (const char* path : {"p1", "p2", "p3", "p4", "p5", "now"}) {
      if (line.find(path) != std::string::npos)
        replayed.push_back(path);
    }
  }
  ASSERT_EQ(replayed.size(), before + 4);
  EXPECT_EQ(std::vector<std::string>(replayed.end() - 4, replayed.end()),
            (std::vector<std::string>{"p1", "p2", "p3", "p5"}));
  EXPECT_TRUE(api_.peer.Requests().empty());
  EXPECT_FALSE(CallOnMainLooper<bool>(
      FROM_HERE,
      [] { return kevda::QueryReddotBizService()->IsSignalStateConnected(); },
      true));
}

// Through the exports, as the shell calls them: a bound path's host callback
// answers every update and its descriptor is released once, at the unbind.
TEST_F(TipsReddotModelsTest, ABoundHostCallbackLivesUntilTheUnbind) {
  api_.peer.Script(
      std::string("{\"") + kListPath +
      R"(": {"body": {"code": 0, "data": [{"path":"d","num":2}]}}})");
  test::Recorder host;
  ASSERT_TRUE(KEVDABizModelAsyncCall("kReddot", 1, R"({"path":"d"})",
                                     &test::Recorder::OnText,
                                     host.Descriptor()));
  ASSERT_TRUE(KEVDABizModelCall(
      "kReddot", 1, R"({"path_list":[{"path":"d","type":1}]})", nullptr));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return host.Texts().size() == 1; }, 20000));
  ASSERT_TRUE(KEVDABizModelCall(
      "kReddot", 5, R"({"path_list":[{"path":"d","type":1}]})", nullptr));
  ASSERT_EQ(host.Texts().size(), 2u);
  EXPECT_EQ(host.Texts()[0], host.Texts()[1]);
  EXPECT_EQ(host.releases.load(), 0);
  test::Recorder unbind;
  ASSERT_TRUE(KEVDABizModelAsyncCall("kReddot", 2, R"({"path":"d"})",
                                     &test::Recorder::OnText,
                                     unbind.Descriptor()));
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return host.releases.load() == 1 && unbind.releases.load() == 1; },
      5000));
  EXPECT_TRUE(unbind.Texts().empty());
}

}  // namespace
}  // namespace tips_reddot_biz_models_test
}  // namespace tv
