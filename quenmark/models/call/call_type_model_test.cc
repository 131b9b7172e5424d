// The typed "kCall" in the module runtime as the call page meets it: the
// legacy "kCall" and kAnalytics bound beside it, the real media service
// under it with the stand-in's call road answering the configuration
// requests over TLS on 127.0.0.1, and its analytics reports read from the
// runtime's report slot.
#include "quenmark/models/call/call_type_model.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/util/report_util.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/call/call_biz_model.h"
#include "quenmark/models/call/call_models_registration.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_type_model_test {
namespace {

using Stub = CallBizModelStub;

constexpr char kConfigPath[] = "/api/voicecall/getCallConfig";

// A configuration reply the call road gives for one agent, its phone and
// video-phone controls differing.
std::string ScriptedConfig(const std::string& voice_call_id,
                           bool support_mv_o) {
  return R"({"replies": {")" + std::string(kConfigPath) +
         R"(": {"status": 200, "body": {"code": 0, "message": "ok",
            "conversation": {"id": "conv-1"},
            "ttsConfig": {"autoplay": true, "toneId": "t-read",
                          "toneName": "Reader", "source": 3},
            "voiceCall": {"voice_call_id": ")" +
         voice_call_id + R"(", "toneId": "t-call",
                          "toneName": "Caller", "source": 2,
                          "errorCode": 7, "errorMessage": "e"},
            "inputControl": {
              "phone": {"enable": true, "autoOpen": true,
                        "outerDisplay": false, "supportMvO": )" +
         (support_mv_o ? "true" : "false") + R"(,
                        "mediaType": ["audio", "image"]},
              "videoPhone": {"enable": false, "autoOpen": false,
                             "outerDisplay": true,
                             "mediaType": ["video"]}}}}}})";
}

class CallTypeModelTest : public kevda::test::MediaServiceTest {
 protected:
  void SetUp() override {
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    SignIn("user-1", "token-1");
    RegisterCallModels(runtime_.bindings());
    ASSERT_TRUE(runtime_.bindings().BindBizModel(
        RegisterBizModel<AnalyticsBizModel>()));
    runtime_.Init("");
    OnMain([this] {
      scope_ = std::make_unique<kevda::AsyncScope>();
      model_ = TypeModelOf("kCall");
      ASSERT_NE(model_, nullptr);
      std::optional<CallBizModelProxy> proxy = CallBizModelProxy::Create();
      ASSERT_TRUE(proxy);
      proxy->SubscribeOnCallConfigChangedEvent(
          *scope_, [this](const Stub::OnCallConfigChangedEvent& e) {
            config_events_.push_back(e.agent_id);
          });
      proxy->SubscribeOnShowToastEvent(
          *scope_, [this](const Stub::OnShowToastEvent& e) {
            toasts_.push_back(std::to_string(e.toast_key) + ":" +
                              e.toast_content);
          });
    });
  }

  void TearDown() override {
    OnMain([this] { scope_.reset(); });
    runtime_.UnInit();
    MediaServiceTest::TearDown();
  }

  // A synchronous method of the model on the main looper.
  template <typename Result, typename Args>
  Result Sync(Args args) {
    return FromMain([&] {
      std::unique_ptr<kevda::TypedActionResult> result =
          model_->Call(kMethodOf<Args>(), std::move(args));
      auto* typed = dynamic_cast<Result*>(result.get());
      EXPECT_NE(typed, nullptr);
      return typed ? *typed : Result();
    });
  }
  template <typename Args>
  static int kMethodOf();

  // FetchCallConfig through the client, as the page's view models call it;
  // waits for the answer.
  Stub::FetchCallConfigResult Fetch(const std::string& agent_id) {
    auto answer =
        std::make_shared<std::optional<Stub::FetchCallConfigResult>>();
    OnMain([&] {
      Stub::FetchCallConfigArgs args;
      args.agent_id = agent_id;
      auto job = CallBizModelProxy(model_).FetchCallConfig(*scope_, args);
      ASSERT_NE(job, nullptr);
      job->OnResult([answer](const Stub::FetchCallConfigResult& result) {
        *answer = result;
      });
    });
    EXPECT_TRUE(
        RunUntil([&] { return FromMain([&] { return bool(*answer); }); }));
    return answer->value_or(Stub::FetchCallConfigResult());
  }

  std::vector<std::string> ConfigEvents() {
    return FromMain([this] { return config_events_; });
  }
  std::vector<std::string> Toasts() {
    return FromMain([this] { return toasts_; });
  }
  ::tv::test::ScopedTestRuntime runtime_;
  kevda::TypeModel* model_ = nullptr;
  std::unique_ptr<kevda::AsyncScope> scope_;
  std::vector<std::string> config_events_;
  std::vector<std::string> toasts_;
};

template <>
int CallTypeModelTest::kMethodOf<Stub::GetTTSConfigArgs>() {
  return Stub::kMethodGetTTSConfig;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::GetVideoPhoneConfigArgs>() {
  return Stub::kMethodGetVideoPhoneConfig;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::GetVoiceCallConfigArgs>() {
  return Stub::kMethodGetVoiceCallConfig;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::GetCurrentCallCommonInfoArgs>() {
  return Stub::kMethodGetCurrentCallCommonInfo;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::SetCurrentCallAgentIdArgs>() {
  return Stub::kMethodSetCurrentCallAgentId;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::SetCurrentCallSessionIdArgs>() {
  return Stub::kMethodSetCurrentCallSessionId;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::SetCurrentCallTraceIdArgs>() {
  return Stub::kMethodSetCurrentCallTraceId;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::SetCurrentReportDataArgs>() {
  return Stub::kMethodSetCurrentReportData;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::ShowToastArgs>() {
  return Stub::kMethodShowToast;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::ReportCallEventArgs>() {
  return Stub::kMethodReportCallEvent;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::UpdateCallStatusArgs>() {
  return Stub::kMethodUpdateCallStatus;
}
template <>
int CallTypeModelTest::kMethodOf<Stub::SetBgmFileConfigArgs>() {
  return Stub::kMethodSetBgmFileConfig;
}

template <typename Args>
Args WithAgent(const std::string& agent_id) {
  Args args;
  args.agent_id = agent_id;
  return args;
}

TEST_F(CallTypeModelTest, AFetchedConfigurationIsCachedAndAnnounced) {
  standin_.Control(ScriptedConfig("vc-1", true));
  Stub::FetchCallConfigResult first = Fetch("a1");
  EXPECT_TRUE(first.result.success);
  EXPECT_EQ(first.result.status_code, 200);
  EXPECT_EQ(first.result.code, 0);
  const CallConfig& c = first.config;
  EXPECT_EQ(c.conversation_id, "conv-1");
  EXPECT_EQ(c.voice_call_config.voice_call_id, "vc-1");
  EXPECT_EQ(c.voice_call_config.tone_id, "t-call");
  EXPECT_EQ(c.voice_call_config.tone_name, "Caller");
  EXPECT_EQ(c.voice_call_config.source, 2);
  EXPECT_EQ(c.voice_call_config.error_code, 7);
  EXPECT_EQ(c.voice_call_config.error_message, "e");
  EXPECT_EQ(c.tts_config.tone_id, "t-read");
  EXPECT_EQ(c.tts_config.tone_name, "Reader");
  EXPECT_EQ(c.tts_config.source, 3);
  EXPECT_TRUE(c.tts_config.autoplay);
  // The two input controls differ as the reply's do.
  EXPECT_TRUE(c.phone_config.enable);
  EXPECT_TRUE(c.phone_config.auto_open);
  EXPECT_FALSE(c.phone_config.outer_display);
  EXPECT_TRUE(c.phone_config.support_miravel_o);
  EXPECT_EQ(c.phone_config.media_types,
            (std::vector<std::string>{"audio", "image"}));
  EXPECT_FALSE(c.video_phone_config.enable);
  EXPECT_TRUE(c.video_phone_config.outer_display);
  EXPECT_EQ(c.video_phone_config.media_types,
            std::vector<std::string>{"video"});
  EXPECT_EQ(ConfigEvents(), std::vector<std::string>{"a1"});
  ASSERT_EQ(standin_.Entries(kConfigPath).size(), 1u);
  EXPECT_EQ(standin_.Entries(kConfigPath)[0]["body"]["agentId"].AsString(),
            "a1");

  // The cache answers the three parts.
  EXPECT_EQ(
      Sync<Stub::GetTTSConfigResult>(WithAgent<Stub::GetTTSConfigArgs>("a1"))
          .config.tone_id,
      "t-read");
  EXPECT_EQ(Sync<Stub::GetVideoPhoneConfigResult>(
                WithAgent<Stub::GetVideoPhoneConfigArgs>("a1"))
                .config.media_types,
            std::vector<std::string>{"video"});
  EXPECT_EQ(Sync<Stub::GetVoiceCallConfigResult>(
                WithAgent<Stub::GetVoiceCallConfigArgs>("a1"))
                .config.voice_call_id,
            "vc-1");

  // A second fetch replaces the first and is announced again.
  standin_.Control(ScriptedConfig("vc-2", false));
  EXPECT_TRUE(Fetch("a1").result.success);
  EXPECT_EQ(Sync<Stub::GetVoiceCallConfigResult>(
                WithAgent<Stub::GetVoiceCallConfigArgs>("a1"))
                .config.voice_call_id,
            "vc-2");
  EXPECT_EQ(ConfigEvents(), (std::vector<std::string>{"a1", "a1"}));
}

TEST_F(CallTypeModelTest, AFailedFetchKeepsTheEarlierConfiguration) {
  standin_.Control(ScriptedConfig("vc-1", false));
  ASSERT_TRUE(Fetch("a1").result.success);
  standin_.Control(R"({"replies": {")" + std::string(kConfigPath) +
                   R"(": {"status": 503, "body": {"code": 1}}}})");
  Stub::FetchCallConfigResult failed = Fetch("a1");
  EXPECT_FALSE(failed.result.success);
  EXPECT_EQ(failed.result.status_code, 503);
  EXPECT_EQ(failed.result.msg, "http error");
  // The answer's configuration is the default one.
  EXPECT_TRUE(failed.config.conversation_id.empty());
  EXPECT_TRUE(failed.config.phone_config.media_types.empty());
  EXPECT_EQ(ConfigEvents(), std::vector<std::string>{"a1"});
  EXPECT_EQ(Sync<Stub::GetVoiceCallConfigResult>(
                WithAgent<Stub::GetVoiceCallConfigArgs>("a1"))
                .config.voice_call_id,
            "vc-1");
}

TEST_F(CallTypeModelTest, ConfigurationQueriesAnswerDefaultsSayingWhy) {
  // An empty cache answers the default and says nothing.
  EXPECT_TRUE(
      Sync<Stub::GetTTSConfigResult>(WithAgent<Stub::GetTTSConfigArgs>("a1"))
          .config.tone_id.empty());
  EXPECT_EQ(LogCount("[call biz bizmodel]"), 0u);

  standin_.Control(ScriptedConfig("vc-1", false));
  ASSERT_TRUE(Fetch("a1").result.success);
  struct Case {
    const char* agent;
    const char* tone;  // the answer's read-aloud tone
    const char* line;  // the line it logs, if any
  };
  const Case cases[] = {
      {"", "", "[call biz bizmodel] agent_id is empty"},
      {"b2", "", "[call biz bizmodel] agent_id: b2 not found"},
      {"a1", "t-read", nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = c.line ? LogCount(c.line) : 0;
    EXPECT_EQ(Sync<Stub::GetTTSConfigResult>(
                  WithAgent<Stub::GetTTSConfigArgs>(c.agent))
                  .config.tone_id,
              c.tone)
        << c.agent;
    EXPECT_TRUE(Sync<Stub::GetVideoPhoneConfigResult>(
                    WithAgent<Stub::GetVideoPhoneConfigArgs>(c.agent))
                    .config.enable == false)
        << c.agent;
    EXPECT_EQ(Sync<Stub::GetVoiceCallConfigResult>(
                  WithAgent<Stub::GetVoiceCallConfigArgs>(c.agent))
                  .config.voice_call_id.empty(),
              std::string(c.tone).empty())
        << c.agent;
    if (c.line) {
      EXPECT_EQ(LogCount(c.line), before + 3) << c.agent;
    }
  }
}

TEST_F(CallTypeModelTest, AToastIsClearedFirstThenShown) {
  Stub::ShowToastArgs args;
  args.toast_key = 3;
  args.toast_content = "x";
  Sync<Stub::ShowToastResult>(std::move(args));
  EXPECT_EQ(Toasts(), (std::vector<std::string>{"0:", "3:x"}));
}

TEST_F(CallTypeModelTest, TheCommonInfoIsTheCurrentCallsOnlyWithAnAgent) {
  Stub::SetCurrentCallSessionIdArgs session;
  session.session_id = "s-1";
  Sync<Stub::SetCurrentCallSessionIdResult>(std::move(session));
  const int64_t before = util::time::GetTimestampMsec();
  Stub::SetCurrentCallTraceIdArgs trace;
  trace.trace_id = "tr-1";
  Sync<Stub::SetCurrentCallTraceIdResult>(std::move(trace));
  const int64_t after = util::time::GetTimestampMsec();
  Stub::SetCurrentReportDataArgs report;
  report.enter_type = 4;
  report.widget_id = "w";
  report.preview_page = "home";
  Sync<Stub::SetCurrentReportDataResult>(std::move(report));

  // No agent yet: the defaults, whatever else was set.
  CallCommonInfo none = Sync<Stub::GetCurrentCallCommonInfoResult>(
                            Stub::GetCurrentCallCommonInfoArgs())
                            .info;
  EXPECT_TRUE(none.session_id.empty());
  EXPECT_TRUE(none.trace_id.empty());
  EXPECT_EQ(none.trace_time, 0);
  EXPECT_EQ(none.report_data.enter_type, 0);

  // An agent never fetched: the ids and the entry, no O flag, nothing
  // cached by asking.
  Sync<Stub::SetCurrentCallAgentIdResult>(
      WithAgent<Stub::SetCurrentCallAgentIdArgs>("a1"));
  CallCommonInfo info = Sync<Stub::GetCurrentCallCommonInfoResult>(
                            Stub::GetCurrentCallCommonInfoArgs())
                            .info;
  EXPECT_EQ(info.agent_id, "a1");
  EXPECT_EQ(info.session_id, "s-1");
  EXPECT_EQ(info.trace_id, "tr-1");
  EXPECT_GE(info.trace_time, before);
  EXPECT_LE(info.trace_time, after);
  EXPECT_EQ(info.report_data.enter_type, 4);
  EXPECT_EQ(info.report_data.widget_id, "w");
  EXPECT_EQ(info.report_data.preview_page, "home");
  EXPECT_FALSE(info.support_miravel_o);
  EXPECT_FALSE(info.video_on);
  // No tone model here: no tone.
  EXPECT_TRUE(info.tone_id.empty());
  EXPECT_TRUE(
      Sync<Stub::GetTTSConfigResult>(WithAgent<Stub::GetTTSConfigArgs>("a1"))
          .config.tone_id.empty());
  EXPECT_EQ(LogCount("[call biz bizmodel]"), 0u) << "the cache is still empty";

  standin_.Control(ScriptedConfig("vc-1", true));
  ASSERT_TRUE(Fetch("a1").result.success);
  EXPECT_TRUE(Sync<Stub::GetCurrentCallCommonInfoResult>(
                  Stub::GetCurrentCallCommonInfoArgs())
                  .info.support_miravel_o);
}

TEST_F(CallTypeModelTest, CallEventsReachAnalyticsWithTheCallsIds) {
  Sync<Stub::SetCurrentCallAgentIdResult>(
      WithAgent<Stub::SetCurrentCallAgentIdArgs>("a1"));
  Stub::SetCurrentCallSessionIdArgs session;
  session.session_id = "s-1";
  Sync<Stub::SetCurrentCallSessionIdResult>(std::move(session));
  Stub::ReportCallEventArgs args;
  args.splicing_code = "OnPageClick#VoiceCallPage#main_mod#hang_up";
  args.properties = {{"MV1", "1"}, {"MV55", "theirs"}};
  Sync<Stub::ReportCallEventResult>(std::move(args));
  std::vector<kevda::test::ReportedEvent> reports;
  ASSERT_TRUE(RunUntil([&] {
    reports = BusinessEventsOf("OnPageClick");
    return !reports.empty();
  }));
  ASSERT_EQ(reports.size(), 1u);
  const std::map<std::string, std::string> got(reports[0].params.begin(),
                                               reports[0].params.end());
  const std::map<std::string, std::string> want = {
      {"MV1", "1"},         {"MV20", "a1"},      {"MV50", "VoiceCallPage"},
      {"MV51", "main_mod"}, {"MV52", "hang_up"}, {"MV54", "s-1"},
      {"MV55", ""}};
  EXPECT_EQ(got, want);
}

TEST_F(CallTypeModelTest, TheCallsPassThroughsReachTheCallController) {
  Stub::UpdateCallStatusArgs status;
  status.main_state = 4;
  status.sub_state = 1;
  Sync<Stub::UpdateCallStatusResult>(std::move(status));
  EXPECT_TRUE(LogReaches("set is in voice call, old = 0, new = 1", 1));
  Stub::SetBgmFileConfigArgs bgm;
  bgm.path = "/tmp/none.ogg";
  Sync<Stub::SetBgmFileConfigResult>(std::move(bgm));
  EXPECT_EQ(LogCount("[cal idl bizmodel] set bgm file path = /tmp/none.ogg"),
            1u);
}

// The typed model listens to the legacy model's disconnect under its own
// address and stops when it goes, so the legacy model never calls into a
// released model.
TEST_F(CallTypeModelTest, TheLegacyDisconnectIsHeardUntilTheModelGoes) {
  OnMain([this] {
    kevda::BaseModel* legacy = BizModelOf("kCall");
    ASSERT_NE(legacy, nullptr);
    const unsigned disconnected = biz_methods::Call::Event::kCallDisconnected;
    auto none = [](const kevda::Variant*) {};
    // Taken: a second subscription under the same key is refused.
    EXPECT_FALSE(legacy->Subscribe(disconnected,
                                   reinterpret_cast<uint64_t>(model_), none));

    auto other = std::make_shared<CallBizModelImpl>();
    other->Init();
    const uint64_t key = reinterpret_cast<uint64_t>(other.get());
    EXPECT_FALSE(legacy->Subscribe(disconnected, key, none));
    other.reset();
    EXPECT_TRUE(legacy->Subscribe(disconnected, key, none));
    legacy->UnsubscribeAll(key);
  });
}

}  // namespace
}  // namespace call_type_model_test

namespace call_type_model_alone_test {
namespace {

// Without the media service (no runtime at all here) the fetch is answered
// at once, failed, so that the page can offer a retry.
TEST(CallTypeModelAloneTest, AFetchWithoutTheMediaServiceFailsAtOnce) {
  auto model = std::make_shared<CallBizModelImpl>();
  CallBizModelStub::FetchCallConfigArgs args;
  args.agent_id = "a1";
  int answers = 0;
  CallBizModelStub::FetchCallConfigResult got;
  model->AsyncCall(
      CallBizModelStub::kMethodFetchCallConfig, std::move(args),
      [&](std::unique_ptr<kevda::TypedActionResult> result) {
        ++answers;
        auto* typed = dynamic_cast<CallBizModelStub::FetchCallConfigResult*>(
            result.get());
        ASSERT_NE(typed, nullptr);
        got = *typed;
      },
      nullptr);
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(got.result.success);
  EXPECT_EQ(got.result.status_code, -1);
  EXPECT_EQ(got.result.code, -1);
  EXPECT_EQ(got.result.msg, "call controller not found");
  EXPECT_TRUE(got.config.conversation_id.empty());
}

}  // namespace
}  // namespace call_type_model_alone_test
}  // namespace tv::Call
