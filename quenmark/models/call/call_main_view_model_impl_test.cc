// The call page's main view model over a live call page: the real legacy
// "kCall" (recording what it is asked, so that a case sees each attempt's
// report and connect), the real typed "kCall" fetching the agent's call
// configuration from the stand-in's call road over TLS on 127.0.0.1, the
// media service, the voice peer and a private sound server, all on kevda's
// main looper. Cases that need a selected tone bind a scripted "kTones".
#include "quenmark/models/call/call_main_view_model_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/models/call/call_type_model.h"
#include "quenmark/models/call/recording_call_models_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_main_view_model_test {
namespace {

using base::variant::Variant;
using test::RecordingCallBizModel;
using Methods = biz_methods::Call;
using Stub = CallMainViewModelStub;

constexpr char kConfigPath[] = "/api/voicecall/getCallConfig";
constexpr char kAgent[] = "agent-1";
constexpr char kConversation[] = "conv-main-1";
constexpr char kVoiceCallId[] = "vc-main-1";

// The view model with its states readable.
class Probe : public CallMainViewModelImpl {
 public:
  using kevda::ViewModel::GetTypedState;
};

// The typed "kCall" as it answers a fetch without the call controller: at
// once, with the failure. Everything else is the real model.
class AtOnceCallTypeModel : public CallBizModelImpl {
 protected:
  void OnInvokeAsyncCallFetchCallConfig(
      kevda::AsyncCall<FetchCallConfigArgs, FetchCallConfigResult&&> call)
      override {
    FetchCallConfigResult result;
    result.result.success = false;
    result.result.status_code = kNoControllerCode;
    result.result.code = kNoControllerCode;
    result.result.msg = kNoControllerMessage;
    call.callback(std::move(result));
  }
};

struct Reply {
  std::string tone_id = "t-call";
  int32_t error_code = 0;
  std::string error_message;
  bool support_mv_o = false;
  int status = 200;
  int delay_ms = 0;
};

// A reply differing from the default one in one field.
template <typename T>
Reply With(T Reply::*field, T value) {
  Reply r;
  r.*field = std::move(value);
  return r;
}

// What the call road answers for the configuration from now on.
std::string ConfigControl(const Reply& r) {
  if (r.status != 200) {
    return R"({"replies": {")" + std::string(kConfigPath) +
           R"(": {"status": )" + std::to_string(r.status) +
           R"(, "body": {"code": 1}}}})";
  }
  return R"({"replies": {")" + std::string(kConfigPath) +
         R"(": {"status": 200, "delay_ms": )" + std::to_string(r.delay_ms) +
         R"(, "body": {"code": 0, "message": "ok",
            "conversation": {"id": ")" +
         kConversation + R"("},
            "ttsConfig": {"autoplay": false, "toneId": "t-read",
                          "toneName": "Reader", "source": 3},
            "voiceCall": {"voice_call_id": ")" +
         kVoiceCallId + R"(", "toneId": ")" + r.tone_id +
         R"(", "toneName": "Caller", "source": 2, "errorCode": )" +
         std::to_string(r.error_code) + R"(, "errorMessage": ")" +
         r.error_message + R"("},
            "inputControl": {
              "phone": {"enable": true, "autoOpen": false,
                        "outerDisplay": true, "supportMvO": )" +
         (r.support_mv_o ? "true" : "false") + R"(,
                        "mediaType": ["audio"]},
              "videoPhone": {"enable": true, "autoOpen": false,
                             "outerDisplay": true,
                             "mediaType": ["video"]}}}}}})";
}

Stub::ConnectArgs ConnectWith(bool wait_for_channel = true) {
  Stub::ConnectArgs args;
  ConnectParams& p = args.params;
  p.session_id = "page-session";
  p.agent_id = kAgent;
  p.voice_share = 1;
  p.is_temporary = 0;
  p.voice_interrupt = "1";
  p.route_env = "env-a";
  p.project_id = "project-1";
  p.cms_id = "cms-1";
  p.reconnect_if_not_join = wait_for_channel;
  p.report_data.enter_type = 3;
  p.report_data.widget_id = "w-1";
  return args;
}

// "<session>_<wall ms>" with the time between `from` and `to`.
::testing::AssertionResult IsTraceOf(const std::string& trace,
                                     const std::string& session,
                                     int64_t from,
                                     int64_t to) {
  const std::string prefix = session + "_";
  if (trace.rfind(prefix, 0) != 0)
    return ::testing::AssertionFailure() << trace << " is not " << prefix;
  const std::string ms = trace.substr(prefix.size());
  if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos)
    return ::testing::AssertionFailure() << trace << " has no time";
  const int64_t at = std::stoll(ms);
  if (at < from || at > to)
    return ::testing::AssertionFailure()
           << at << " is not in [" << from << ", " << to << "]";
  return ::testing::AssertionSuccess();
}

class CallMainViewModelTest : public test::CallPageTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    bindings.BindBizModel(
        ::tv::test::StandInBizModel<RecordingCallBizModel>("kCall"));
    if (with_tones_)
      bindings.BindTypeModel(RegisterTypeModel<test::ScriptedTonesModel>());
    if (fetch_at_once_)
      bindings.BindTypeModel(RegisterTypeModel<AtOnceCallTypeModel>());
  }
  void SetUp() override {
    CallPageTest::SetUp();
    if (HasFatalFailure())
      return;
    // Signed in for the configuration requests; the voice service holds the
    // channel's join, so that a connect waits for the channel and the call
    // stays down unless a case lets the join through (LetTheChannelJoin).
    // The legacy model's Init hands the media service its settings, which
    // the channel needs: made first, as the page's first lookup makes it.
    ASSERT_TRUE(FromMain([] { return RecordingCallBizModel::Current(); }));
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "hold_joins", "on": true})"));
    SignIn("user-1", "token-1");
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return !voice_->Entries("join_held").empty(); }, kWaitMs));
  }
  void TearDown() override {
    Release(vm_);
    // A join still held would keep the channel's leave waiting.
    voice_->Ok(R"({"cmd": "hold_joins", "on": false})");
    CallPageTest::TearDown();
  }

  void LetTheChannelJoin() {
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "hold_joins", "on": false})"));
    ASSERT_TRUE(JoinedTimes(1)) << log_.Text();
  }

  void Make() { vm_ = Create<Probe>(); }

  template <typename Args>
  void Do(int32_t action, Args args) {
    Act(*vm_, action, std::move(args));
  }
  void Connect(bool wait_for_channel = true) {
    Do(Stub::kActionConnect, ConnectWith(wait_for_channel));
  }
  void ClickReConnect() {
    Do(Stub::kActionClickReConnect, Stub::ClickReConnectArgs());
  }

  // What the legacy model was asked.
  std::vector<Variant> Asked(int method) {
    return FromMain(
        [method] { return RecordingCallBizModel::Current()->ArgsOf(method); });
  }
  size_t Count(int method) { return Asked(method).size(); }
  bool CountReaches(int method, size_t count) {
    return WaitOnMain([method, count] {
      return RecordingCallBizModel::Current()->CountOf(method) >= count;
    });
  }
  std::vector<int> MethodsAsked() {
    return FromMain([] { return RecordingCallBizModel::Current()->Methods(); });
  }
  size_t Fetches() const { return standin_.Entries(kConfigPath).size(); }

  int32_t MainState() {
    return FromMain([this] { return vm_->main_state(); });
  }
  int32_t SubState() {
    return FromMain([this] { return vm_->sub_state(); });
  }
  // The failure the legacy model records for a connect that was given up:
  // the state in which the page may click to reconnect.
  void MarkFailed() {
    ASSERT_TRUE(Legacy(Methods::Sync::kMarkConnectFailed));
    ASSERT_EQ(MainState(), kCallMainStateIdle);
    ASSERT_EQ(SubState(), kCallSubStateServerError);
  }

  CallCommonInfo CommonInfo() {
    return FromMain([] {
      std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
      EXPECT_TRUE(call);
      std::unique_ptr<CallBizModelStub::GetCurrentCallCommonInfoResult> r =
          call ? call->GetCurrentCallCommonInfo({}) : nullptr;
      return r ? r->info : CallCommonInfo();
    });
  }
  void TypedCall(const std::function<void(CallBizModelProxy&)>& call) {
    OnMain([&] {
      std::optional<CallBizModelProxy> proxy = CallBizModelProxy::Create();
      ASSERT_TRUE(proxy);
      call(*proxy);
    });
  }

  // The page reports sent so far of `code`. They reach the reporter on
  // another looper, in order: a marker sent now and seen there means every
  // earlier report is in.
  std::vector<test::BusinessReport> SettledReports(const std::string& code) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    TypedCall([&](CallBizModelProxy& call) {
      CallBizModelStub::ReportCallEventArgs args;
      args.splicing_code = "OnPageClick#VoiceCallPage#main_mod#" + marker;
      call.ReportCallEvent(std::move(args));
    });
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] {
          for (const test::BusinessReport& r : ReportsOf("OnPageClick")) {
            auto element = r.params.find("MV52");
            if (element != r.params.end() && element->second == marker)
              return true;
          }
          return false;
        },
        kWaitMs));
    return ReportsOf(code);
  }

  bool with_tones_ = false;
  bool fetch_at_once_ = false;
  int markers_ = 0;
  std::shared_ptr<Probe> vm_;
};

class CallMainViewModelWithTonesTest : public CallMainViewModelTest {
 protected:
  CallMainViewModelWithTonesTest() { with_tones_ = true; }
};

class CallMainViewModelFetchAtOnceTest : public CallMainViewModelTest {
 protected:
  CallMainViewModelFetchAtOnceTest() { fetch_at_once_ = true; }
};

// --- Creation and the page's actions ---

TEST_F(CallMainViewModelTest, CreationClearsTheErrorAndDisposalEndsTheCall) {
  Make();
  EXPECT_EQ(Count(Methods::Sync::kClearCallError), 1u);
  EXPECT_EQ(LogCount("[call main vm] on create, create count = "), 1u);
  // The initial states the page sees.
  EXPECT_EQ(Value<Position>(*vm_, Stub::kStatePosition), Position{2});
  EXPECT_EQ(Value<MainUIStyle>(*vm_, Stub::kStateUiStyle), MainUIStyle{0});
  EXPECT_FALSE(Value<bool>(*vm_, Stub::kStateSubtitleOn));

  Stub::InitContextArgs init;
  init.peer_url = "wss://voice.test/v1";
  init.sa_ip = "10.0.0.1";
  Do(Stub::kActionInitContext, std::move(init));
  // An empty model path is only logged: the legacy model decides.
  ASSERT_EQ(Count(Methods::Sync::kInitContext), 1u);
  const Variant context = Asked(Methods::Sync::kInitContext)[0];
  EXPECT_EQ(context.GetString("vosket_url"), "wss://voice.test/v1");
  EXPECT_EQ(context.GetString("model_path"), "");
  EXPECT_EQ(context.GetString("sa_ip"), "10.0.0.1");
  EXPECT_EQ(
      LogCount("[call main vm] handle init context error, model_path empty! "
               "check logic!!, this = "),
      1u);

  // Disposed: the context goes, and no event of either model reaches the
  // view model any more.
  std::shared_ptr<Probe> kept = vm_;
  OnMain([&] { kevda::ViewModelInternalApi::PerformDispose(*kept); });
  vm_.reset();
  EXPECT_EQ(Count(Methods::Sync::kUnInitContext), 1u);
  OnMain([] {
    Variant on(base::variant::kVariantTypeMap);
    on.Set("state", Variant(2));
    RecordingCallBizModel::Current()->Fire(Methods::Event::kVideoStateChanged,
                                           &on);
  });
  TypedCall([](CallBizModelProxy& call) {
    CallBizModelStub::SetRecommendVisibleArgs visible;
    visible.visible = true;
    call.SetRecommendVisible(std::move(visible));
  });
  EXPECT_FALSE(Value<bool>(*kept, Stub::kStateVideoOn));
  EXPECT_FALSE(Value<bool>(*kept, Stub::kStateRecommendVisible));
  OnMain([&] { kept.reset(); });
}

TEST_F(CallMainViewModelTest, TheModelsEventsReachThePage) {
  Make();
  struct VideoCase {
    int32_t state;
    bool on;
  };
  for (const VideoCase& c : {VideoCase{2, true}, VideoCase{1, false},
                             VideoCase{2, true}, VideoCase{0, false}}) {
    OnMain([&] {
      Variant event(base::variant::kVariantTypeMap);
      event.Set("state", Variant(c.state));
      RecordingCallBizModel::Current()->Fire(Methods::Event::kVideoStateChanged,
                                             &event);
    });
    EXPECT_EQ(Value<bool>(*vm_, Stub::kStateVideoOn), c.on) << c.state;
  }

  // The legacy model asks whether a call page will hold the call's start.
  const Variant answer = FromMain([] {
    Variant ask(base::variant::kVariantTypeMap);
    RecordingCallBizModel::Current()->Fire(
        Methods::Event::kNeedStartCallIntercept, &ask);
    return ask;
  });
  EXPECT_EQ(answer.GetInt32("call_main"), 1);

  for (bool visible : {true, false}) {
    TypedCall([visible](CallBizModelProxy& call) {
      CallBizModelStub::SetRecommendVisibleArgs args;
      args.visible = visible;
      call.SetRecommendVisible(std::move(args));
    });
    EXPECT_EQ(Value<bool>(*vm_, Stub::kStateRecommendVisible), visible);
  }
}

TEST_F(CallMainViewModelTest, ARepeatedToastIsShownAgain) {
  Make();
  auto keys = std::make_shared<std::vector<int64_t>>();
  auto texts = std::make_shared<std::vector<std::string>>();
  OnMain([&] {
    vm_->GetTypedState<ToastKey>(Stub::kStateToastKey)
        ->Observe(1, [keys](const ToastKey& key) {
          keys->push_back(static_cast<int64_t>(key));
        });
    vm_->GetTypedState<std::string>(Stub::kStateToastContent)
        ->Observe(1,
                  [texts](const std::string& text) { texts->push_back(text); });
  });
  Stub::ShowToastArgs toast;
  toast.toast_key = 15;
  Do(Stub::kActionShowToast, toast);
  Do(Stub::kActionShowToast, toast);
  // A toast with a text changes the text only.
  TypedCall([](CallBizModelProxy& call) {
    CallBizModelStub::ShowToastArgs args;
    args.toast_key = 16;
    args.toast_content = "stopped";
    call.ShowToast(args);
    call.ShowToast(args);
  });
  EXPECT_EQ(FromMain([keys] { return *keys; }),
            (std::vector<int64_t>{0, 15, 0, 15, 0}));
  EXPECT_EQ(FromMain([texts] { return *texts; }),
            (std::vector<std::string>{"", "stopped", "", "stopped"}));
  EXPECT_EQ(Value<std::string>(*vm_, Stub::kStateToastContent), "stopped");
  OnMain([&] {
    vm_->GetTypedState<ToastKey>(Stub::kStateToastKey)->RemoveObserver(1);
    vm_->GetTypedState<std::string>(Stub::kStateToastContent)
        ->RemoveObserver(1);
  });
}

// --- The connection sequence ---

TEST_F(CallMainViewModelTest, TheFirstConnectFetchesOnceAndReconnectsReuseIt) {
  standin_.Control(ConfigControl(Reply()));
  Make();
  const int64_t before = util::time::GetTimestampMsec();
  Connect();
  ASSERT_TRUE(CountReaches(Methods::Sync::kConnect, 1)) << log_.Text();
  const int64_t after = util::time::GetTimestampMsec();
  ASSERT_EQ(Fetches(), 1u);
  EXPECT_EQ(standin_.Entries(kConfigPath)[0]["body"]["agentId"].AsString(),
            kAgent);

  // The attempt's report goes first, then the connect with the same trace.
  const std::vector<int> order = MethodsAsked();
  const auto report = std::find(order.begin(), order.end(),
                                Methods::Sync::kSetReportConnectInfo);
  const auto connect =
      std::find(order.begin(), order.end(), Methods::Sync::kConnect);
  EXPECT_LT(report - order.begin(), connect - order.begin());
  ASSERT_EQ(Count(Methods::Sync::kSetReportConnectInfo), 1u);
  const Variant first = Asked(Methods::Sync::kSetReportConnectInfo)[0];
  const Variant map = Asked(Methods::Sync::kConnect)[0];
  const std::string trace = map.GetString("trace_id");
  EXPECT_TRUE(IsTraceOf(trace, kConversation, before, after));
  EXPECT_EQ(first.GetString("trace_id"), trace);
  EXPECT_EQ(first.GetInt32("error_code"), 0);
  EXPECT_TRUE(first.GetBoolean("from_connect"));
  EXPECT_GT(first.GetUint64("begin_time"), 0u);
  EXPECT_LE(first.GetInteger("fetch_call_config_cost"), after - before);

  // The connect map: the page's parameters, the configuration's call and
  // tone (no tone model here), no background music at style 0.
  EXPECT_EQ(map.GetString("agent_id"), kAgent);
  EXPECT_EQ(map.GetString("voice_call_id"), kVoiceCallId);
  EXPECT_EQ(map.GetInt32("voice_share"), 1);
  EXPECT_EQ(map.GetInt32("is_temporary"), 0);
  EXPECT_EQ(map.GetString("voice_interrupt"), "1");
  EXPECT_EQ(map.GetString("route_env"), "env-a");
  EXPECT_EQ(map.GetString("project_id"), "project-1");
  EXPECT_EQ(map.GetString("cms_id"), "cms-1");
  EXPECT_TRUE(map.GetBoolean("reconnect_if_not_join"));
  EXPECT_EQ(map.GetString("scene_type"), "");
  EXPECT_EQ(map.GetString("tone_id"), "t-call");
  EXPECT_EQ(map.GetInt32("tone_source"), 2);
  EXPECT_FALSE(map.GetBoolean("support_bgm", true));
  EXPECT_FALSE(map.Has("session_id"));

  const CallBaseInfo base = Value<CallBaseInfo>(*vm_, Stub::kStateCallBaseInfo);
  EXPECT_EQ(base.session_id, kConversation);
  EXPECT_EQ(base.voice_call_id, kVoiceCallId);
  // The connect was taken (it waits for the channel), so the typed model
  // has the trace id; it has the session and agent too.
  const CallCommonInfo info = CommonInfo();
  EXPECT_EQ(info.trace_id, trace);
  EXPECT_EQ(info.session_id, kConversation);
  EXPECT_EQ(info.agent_id, kAgent);
  EXPECT_EQ(info.report_data.enter_type, 3);
  // The first connect's page reports: the tone settings (no tone model, so
  // no tone and no page-enter report).
  const std::vector<test::BusinessReport> settings =
      SettledReports("OnPageMod");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].params.at("MV52"), "tone_settings");
  EXPECT_EQ(settings[0].params.at("MV70"), "");
  EXPECT_TRUE(SettledReports("OnPageEnter").empty());

  // The page clicks to reconnect after a failure: at once, with the
  // configuration already held.
  MarkFailed();
  ClickReConnect();
  ASSERT_EQ(Count(Methods::Sync::kConnect), 2u);
  EXPECT_EQ(Fetches(), 1u);
  const Variant second = Asked(Methods::Sync::kSetReportConnectInfo)[1];
  EXPECT_FALSE(second.GetBoolean("from_connect", true));
  EXPECT_EQ(second.GetUint64("fetch_call_config_cost"), 0u);
  EXPECT_EQ(second.GetString("trace_id"),
            Asked(Methods::Sync::kConnect)[1].GetString("trace_id"));
  EXPECT_NE(second.GetString("trace_id"), trace);
  // Sent once in the view model's life.
  EXPECT_EQ(SettledReports("OnPageMod").size(), 1u);

  // The typed model's reconnect event: an attempt again without a fetch,
  // keeping the last attempt's origin.
  MarkFailed();
  TypedCall([](CallBizModelProxy& call) { call.Reconnect({}); });
  ASSERT_EQ(Count(Methods::Sync::kConnect), 3u);
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_FALSE(Asked(Methods::Sync::kSetReportConnectInfo)[2].GetBoolean(
      "from_connect", true));
}

TEST_F(CallMainViewModelTest, AFailedFetchIsReportedAndTheConnectMarkedFailed) {
  standin_.Control(ConfigControl(With(&Reply::status, 503)));
  Make();
  Connect();
  ASSERT_TRUE(CountReaches(Methods::Sync::kMarkConnectFailed, 1))
      << log_.Text();
  EXPECT_EQ(Count(Methods::Sync::kConnect), 0u);
  ASSERT_EQ(Count(Methods::Sync::kSetReportConnectInfo), 1u);
  const Variant report = Asked(Methods::Sync::kSetReportConnectInfo)[0];
  const std::string trace = report.GetString("trace_id");
  EXPECT_EQ(trace.rfind("random_", 0), 0u) << trace;
  EXPECT_EQ(report.GetInt32("error_code"), 4);
  EXPECT_TRUE(report.GetBoolean("from_connect"));
  // The failure carries the attempt's trace id.
  EXPECT_EQ(Asked(Methods::Sync::kMarkConnectFailed)[0].GetString("trace_id"),
            trace);
  // Which puts the page where it offers to reconnect.
  EXPECT_EQ(MainState(), kCallMainStateIdle);
  EXPECT_EQ(SubState(), kCallSubStateServerError);

  // The click fetches again, now successfully, and connects.
  standin_.Control(ConfigControl(Reply()));
  ClickReConnect();
  ASSERT_TRUE(CountReaches(Methods::Sync::kConnect, 1)) << log_.Text();
  EXPECT_EQ(Fetches(), 2u);
  const Variant again = Asked(Methods::Sync::kSetReportConnectInfo)[1];
  EXPECT_EQ(again.GetInt32("error_code"), 0);
  EXPECT_FALSE(again.GetBoolean("from_connect", true));
  EXPECT_EQ(again.GetString("trace_id").rfind(std::string(kConversation) + "_"),
            0u);
}

TEST_F(CallMainViewModelTest, ConnectsDuringAFetchMakeOneAttempt) {
  // The reply waits, so that the second connect finds the fetch running.
  standin_.Control(ConfigControl(With(&Reply::delay_ms, 300)));
  Make();
  OnMain([&] {
    vm_->Handle(Stub::kActionConnect, ConnectWith());
    vm_->Handle(Stub::kActionConnect, ConnectWith());
  });
  ASSERT_TRUE(CountReaches(Methods::Sync::kConnect, 1)) << log_.Text();
  EXPECT_EQ(LogCount("[call main vm] fetch call config begin, this = "), 1u);
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(Count(Methods::Sync::kSetReportConnectInfo), 1u);
  EXPECT_EQ(Count(Methods::Sync::kConnect), 1u);

  // A later click finds the configuration there.
  MarkFailed();
  ClickReConnect();
  EXPECT_EQ(Count(Methods::Sync::kConnect), 2u);
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(CallMainViewModelTest, ASecurityStopConnectsThenShowsAndDisconnects) {
  struct Case {
    const char* name;
    bool released;  // the page lets the view model go before the delay
  };
  for (const Case& c : {Case{"kept", false}, Case{"released", true}}) {
    SCOPED_TRACE(c.name);
    OnMain([] { RecordingCallBizModel::Current()->ClearJournal(); });
    base::threading::test::ManualClock clock;
    Reply stop = With(&Reply::error_code, 21005);
    stop.error_message = "stopped for safety";
    standin_.Control(ConfigControl(stop));
    Make();
    Connect();
    ASSERT_TRUE(CountReaches(Methods::Sync::kConnect, 1)) << log_.Text();
    // The attempt is still made and reported without the code.
    EXPECT_EQ(
        Asked(Methods::Sync::kSetReportConnectInfo)[0].GetInt32("error_code"),
        0);
    EXPECT_EQ(Value<std::string>(*vm_, Stub::kStateToastContent),
              "stopped for safety");
    EXPECT_EQ(Count(Methods::Sync::kDisconnect), 0u);

    // The next attempt's report carries the code.
    TypedCall([](CallBizModelProxy& call) { call.Reconnect({}); });
    ASSERT_EQ(Count(Methods::Sync::kSetReportConnectInfo), 2u);
    EXPECT_EQ(
        Asked(Methods::Sync::kSetReportConnectInfo)[1].GetInt32("error_code"),
        2);

    if (c.released)
      Release(vm_);
    clock.Advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(Count(Methods::Sync::kDisconnect), 0u);
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Count(Methods::Sync::kDisconnect), c.released ? 0u : 1u);
    Release(vm_);
  }
}

TEST_F(CallMainViewModelTest, AConnectWhileConnectedIsRefused) {
  standin_.Control(
      ConfigControl(With<std::string>(&Reply::tone_id, "tone-warm")));
  LetTheChannelJoin();
  ASSERT_FALSE(HasFatalFailure());
  Make();
  Do(Stub::kActionInitContext, Stub::InitContextArgs());
  Connect(/*wait_for_channel=*/false);
  ASSERT_TRUE(WaitOnMain([this] {
    return vm_->main_state() == kCallMainStateConnected;
  })) << log_.Text();
  const size_t reports = Count(Methods::Sync::kSetReportConnectInfo);
  const size_t connects = Count(Methods::Sync::kConnect);

  Connect(/*wait_for_channel=*/false);
  EXPECT_EQ(LogCount("[call main vm] try connect error, already connected! "
                     "this = "),
            1u);
  EXPECT_EQ(Count(Methods::Sync::kSetReportConnectInfo), reports);
  EXPECT_EQ(Count(Methods::Sync::kConnect), connects);
  EXPECT_EQ(Fetches(), 1u);
  // The reconnect event outside "no call" is ignored too.
  TypedCall([](CallBizModelProxy& call) { call.Reconnect({}); });
  EXPECT_EQ(Count(Methods::Sync::kConnect), connects);

  EXPECT_TRUE(Legacy(Methods::Sync::kDisconnect));
  EXPECT_TRUE(LegacyStatusReaches(0));
}

TEST_F(CallMainViewModelTest, TheTraceIdReachesTheCallModelOnlyIfConnected) {
  // An empty tone in the configuration and no tone model: the legacy model
  // refuses the connect map.
  standin_.Control(ConfigControl(With<std::string>(&Reply::tone_id, "")));
  Make();
  Connect();
  ASSERT_TRUE(CountReaches(Methods::Sync::kConnect, 1)) << log_.Text();
  const Variant refused = Asked(Methods::Sync::kConnect)[0];
  EXPECT_EQ(refused.GetString("tone_id"), "");
  EXPECT_EQ(refused.GetInt32("tone_source"), 2);
  EXPECT_EQ(LogCount("[call main vm] try connect, result = 0"), 1u);
  // Reported all the same, but the typed model does not hear of it.
  EXPECT_EQ(
      Asked(Methods::Sync::kSetReportConnectInfo)[0].GetString("trace_id"),
      refused.GetString("trace_id"));
  EXPECT_EQ(CommonInfo().trace_id, "");

  // A refused connect is a failure the page may retry.
  ASSERT_TRUE(WaitOnMain([this] {
    return vm_->main_state() == kCallMainStateIdle &&
           vm_->sub_state() == kCallSubStateServerError;
  }));
  Release(vm_);

  // A connect that is taken does give it.
  standin_.Control(ConfigControl(Reply()));
  Make();
  Connect();
  ASSERT_TRUE(CountReaches(Methods::Sync::kConnect, 2)) << log_.Text();
  const std::string trace =
      Asked(Methods::Sync::kConnect)[1].GetString("trace_id");
  EXPECT_EQ(LogCount("[call main vm] try connect, result = 1"), 1u);
  EXPECT_EQ(CommonInfo().trace_id, trace);
}

TEST_F(CallMainViewModelTest, WithoutNetworkNothingIsFetched) {
  Make();
  bool ran =
      OfflineOnMain([&] { vm_->Handle(Stub::kActionConnect, ConnectWith()); });
  if (!ran)
    GTEST_SKIP() << "network namespaces are not allowed here";
  // Marked failed at once, without a trace, and no toast.
  ASSERT_EQ(Count(Methods::Sync::kMarkConnectFailed), 1u);
  EXPECT_TRUE(Asked(Methods::Sync::kMarkConnectFailed)[0].IsNull());
  EXPECT_EQ(Value<ToastKey>(*vm_, Stub::kStateToastKey), ToastKey{0});
  ASSERT_EQ(MainState(), kCallMainStateIdle);
  ASSERT_EQ(SubState(), kCallSubStateServerError);

  // The click to reconnect says why it cannot.
  ASSERT_TRUE(OfflineOnMain([&] {
    vm_->Handle(Stub::kActionClickReConnect, Stub::ClickReConnectArgs());
  }));
  EXPECT_EQ(Value<ToastKey>(*vm_, Stub::kStateToastKey), ToastKey{14});
  EXPECT_EQ(Fetches(), 0u);
  EXPECT_EQ(Count(Methods::Sync::kConnect), 0u);
}

TEST_F(CallMainViewModelTest, AClickOutsideAFailedConnectionDoesNothing) {
  standin_.Control(ConfigControl(Reply()));
  Make();
  struct Case {
    const char* name;
    int64_t error_code;  // the legacy model's last error
  };
  // No call in each case; only code 200 (a failed connection) is offered.
  for (const Case& c : {Case{"no error", 0}, Case{"network error", 102},
                        Case{"other error", 500}}) {
    SCOPED_TRACE(c.name);
    OnMain([&] {
      RecordingCallBizModel* model = RecordingCallBizModel::Current();
      model->Script(
          Methods::Sync::kCallError, true,
          base::json::JsonStrToVariant(R"({"type": 4, "code": )" +
                                       std::to_string(c.error_code) + "}"));
      model->Fire(Methods::Event::kCallStatusChanged);
    });
    ASSERT_NE(SubState(), kCallSubStateServerError);
    ClickReConnect();
    EXPECT_EQ(Fetches(), 0u);
    EXPECT_EQ(Count(Methods::Sync::kConnect), 0u);
  }
}

// --- With a tone model ---

TEST_F(CallMainViewModelWithTonesTest, TheSelectedToneAndStyleGoWithTheCall) {
  standin_.Control(ConfigControl(With(&Reply::support_mv_o, true)));
  OnMain([] {
    test::ScriptedTonesModel::Current()->Select("tone-k", 5);
    test::ScriptedTonesModel::Current()->ChangeStyle(1);
  });
  Make();
  EXPECT_EQ(Value<MainUIStyle>(*vm_, Stub::kStateUiStyle), MainUIStyle{1});
  Connect();
  ASSERT_TRUE(CountReaches(Methods::Sync::kConnect, 1)) << log_.Text();
  const Variant map = Asked(Methods::Sync::kConnect)[0];
  EXPECT_EQ(map.GetString("tone_id"), "tone-k");
  EXPECT_EQ(map.GetInt32("tone_source"), 5);
  EXPECT_TRUE(map.GetBoolean("support_bgm"));
  EXPECT_EQ(map.GetString("scene_type"), "miravel-o");
  // The first connect's reports name the tone; the typed model takes it
  // from the tone model for the page-enter report.
  const std::vector<test::BusinessReport> settings =
      SettledReports("OnPageMod");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].params.at("MV70"), "tone-k");
  const std::vector<test::BusinessReport> enter = SettledReports("OnPageEnter");
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(enter[0].params.at("MV60"), "3");
  EXPECT_EQ(enter[0].params.at("MV70"), "tone-k");
  EXPECT_EQ(enter[0].params.at("MV85"), "voice");
  EXPECT_EQ(enter[0].params.at("MV86"), "rear");

  // No tone selected any more, another style: the page's next connect
  // takes the configuration's tone.
  OnMain([] {
    test::ScriptedTonesModel::Current()->Select("", 0);
    test::ScriptedTonesModel::Current()->ChangeStyle(2);
  });
  EXPECT_EQ(Value<MainUIStyle>(*vm_, Stub::kStateUiStyle), MainUIStyle{2});
  Connect();
  ASSERT_EQ(Count(Methods::Sync::kConnect), 2u);
  const Variant again = Asked(Methods::Sync::kConnect)[1];
  EXPECT_EQ(again.GetString("tone_id"), "t-call");
  EXPECT_EQ(again.GetInt32("tone_source"), 2);
  EXPECT_FALSE(again.GetBoolean("support_bgm", true));
}

TEST_F(CallMainViewModelWithTonesTest, AToneChangeReachesACallNotBeingSetUp) {
  Make();
  struct Case {
    const char* name;
    int64_t status;  // the legacy call status
    bool sent;
  };
  for (const Case& c : {Case{"being set up", 1, false},
                        Case{"no call", 0, true}, Case{"connected", 2, true}}) {
    SCOPED_TRACE(c.name);
    OnMain([&] {
      RecordingCallBizModel* model = RecordingCallBizModel::Current();
      model->Script(Methods::Sync::kCallStatus, true,
                    base::json::JsonStrToVariant(
                        R"({"status": )" + std::to_string(c.status) + "}"));
      model->Fire(Methods::Event::kConnectStatusNotified);
      model->ClearJournal();
      test::ScriptedTonesModel::Current()->ChangeStyle(1);
      test::ScriptedTonesModel::Current()->Select("tone-b", 4);
    });
    const std::vector<Variant> sent = Asked(Methods::Sync::kUpdateTone);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent)
      continue;
    EXPECT_EQ(sent[0].GetString("tone_id"), "tone-b");
    EXPECT_EQ(sent[0].GetInt32("tone_source"), 4);
    EXPECT_TRUE(sent[0].GetBoolean("support_bgm"));
    EXPECT_EQ(sent[0].GetString("voice_interrupt"), "0");
  }
}

}  // namespace
}  // namespace call_main_view_model_test
}  // namespace tv::Call

namespace tv::Call {
namespace call_main_view_model_test {
namespace {

TEST_F(CallMainViewModelFetchAtOnceTest, AFetchAnsweredAtOnceIsOneAttempt) {
  Make();
  Connect();
  // The answer came inside the connect: one report, one failure, and the
  // page may click again.
  ASSERT_EQ(Count(Methods::Sync::kSetReportConnectInfo), 1u);
  EXPECT_EQ(
      Asked(Methods::Sync::kSetReportConnectInfo)[0].GetInt32("error_code"), 4);
  EXPECT_EQ(Count(Methods::Sync::kMarkConnectFailed), 1u);
  EXPECT_EQ(Count(Methods::Sync::kConnect), 0u);
  EXPECT_EQ(MainState(), kCallMainStateIdle);
  EXPECT_EQ(SubState(), kCallSubStateServerError);
  ClickReConnect();
  EXPECT_EQ(Count(Methods::Sync::kSetReportConnectInfo), 2u);
  EXPECT_EQ(Count(Methods::Sync::kMarkConnectFailed), 2u);
}

}  // namespace
}  // namespace call_main_view_model_test
}  // namespace tv::Call
