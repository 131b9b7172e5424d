// The voice selectors and the call's tone name as the application binds
// them (RegisterCallModels, RegisterTonesModels, RegisterToneViewModels),
// through the exported view-model functions, over the real "kTones",
// "kAgentDetail" and typed "kCall", the real media service with its tones
// controller, and the stand-in's call road answering the voice lists, the
// agent's detail, the voice updates and the call configuration over TLS on
// 127.0.0.1.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/media/media_service_fixture_for_test.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/generated/tones/tones_view_models.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/call/call_models_registration.h"
#include "quenmark/models/network_detect/network_detect_biz_model.h"
#include "quenmark/models/tones/tone_view_models_for_test.h"
#include "quenmark/models/tones/tone_view_models_registration.h"
#include "quenmark/models/tones/tones_models_registration.h"
#include "quenmark/platform/desktop/user_tones_for_test.h"

namespace tv::Tones {
// Named: the unity build puts several test files into one unit.
namespace tone_view_models_over_tones_test {
namespace {

using CallStub = Call::CallBizModelStub;
using ToneName = Call::CallToneNameViewModelStub;
using CallSelector = Call::CallToneSelectorViewModelStub;
using VoiceSelector = ToneSelectorViewModelStub;

constexpr char kConfigPath[] = "/api/voicecall/getCallConfig";
constexpr char kTonesPath[] = "/api/user/agent/getUserTTSTones";
constexpr char kUpdatePath[] = "/api/user/agent/update";
constexpr char kDetailPath[] = "/api/user/agent/detail";

// Voice lists as the server sends them: three voices offered in calls (the
// second with a presentation of its own), and the user's and the general
// voices of the selector outside the call.
constexpr char kVoices[] = R"({"code": 0, "message": "ok",
  "onCallTones": [
    {"order": 1, "toneId": "oc-1", "toneName": "One", "onCallUiType": 0,
     "source": 1, "callTag": "warm", "updateOnSelect": true},
    {"order": 2, "toneId": "oc-2", "toneName": "Two", "onCallUiType": 1,
     "source": 2, "callTag": "bright"},
    {"order": 3, "toneId": "oc-3", "toneName": "Three", "onCallUiType": 0,
     "source": 3, "callTag": "story"}],
  "ttsTones": [
    {"order": 1, "toneId": "tts-b", "toneName": "Bright", "source": 1,
     "callType": "bright", "speed": 1.25},
    {"order": 2, "toneId": "tts-x", "toneName": "Plain", "source": 1,
     "callType": "none"}],
  "userTtsTones": [
    {"id": 7, "toneId": "user-s", "toneName": "Mine", "source": 4,
     "callType": "story"}],
  "agentTtsTones": [{"toneId": "tts-b", "source": 1, "toneName": "Bright"}],
  "grayGuideWords": {"indexPageWords": "i", "onCallWords": "o",
                     "redDot": false, "toneIds": [], "replaceRules": []}})";

constexpr char kUpdated[] = R"({"status": 200,
  "body": {"code": 0, "message": "ok"}})";

// The call configuration of an agent whose call voice is "oc-2".
constexpr char kConfig[] = R"({"status": 200, "body": {"code": 0,
  "message": "ok", "voiceCall": {"voice_call_id": "vc-1", "toneId": "oc-2",
  "toneName": "Two", "source": 2}}})";

// The agent's detail, whose read-aloud voice is "tts-b".
constexpr char kDetail[] = R"({"status": 200, "body": {"agentId": "agent-1",
  "ttsConfig": {"toneId": "tts-b", "toneName": "Bright", "source": 1,
                "autoPlay": false, "gender": ""}}})";

class ToneViewModelsOverTonesTest
    : public test::TonePageTest<kevda::test::MediaServiceTest> {
 protected:
  void SetUp() override {
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    UserTonesTestPeer::ResetInstance();
    SignIn("user-1", "token-1");
    standin_.Control(std::string(R"({"replies": {")") + kConfigPath + R"(": )" +
                     kConfig + R"(, ")" + kTonesPath + R"(": {"body": )" +
                     kVoices + R"(}, ")" + kUpdatePath + R"(": )" + kUpdated +
                     R"(, ")" + kDetailPath + R"(": )" + kDetail + "}}");
    ModelBindings& bindings = runtime_.bindings();
    RegisterCallModels(bindings);
    RegisterTonesModels(bindings);
    RegisterToneViewModels(bindings);
    bindings.BindBizModel(RegisterBizModel<AnalyticsBizModel>());
    bindings.BindBizModel(RegisterBizModel<NetworkDetectBizModel>());
    runtime_.Init("");
    OnMain([this] { scope_ = std::make_unique<kevda::AsyncScope>(); });
  }
  void TearDown() override {
    ReleasePages();
    OnMain([this] { scope_.reset(); });
    runtime_.UnInit();
    UserTones::SetToneFetcher(nullptr);
    UserTonesTestPeer::ResetInstance();
    MediaServiceTest::TearDown();
  }

  // The call page's steps through the typed "kCall": the call's agent, then
  // its configuration fetched, whose event the tones model follows.
  void Configure(const std::string& agent_id) {
    auto fetched = std::make_shared<std::optional<bool>>();
    OnMain([&] {
      auto call = Call::CallBizModelProxy::Create();
      ASSERT_TRUE(call);
      CallStub::SetCurrentCallAgentIdArgs agent;
      agent.agent_id = agent_id;
      call->SetCurrentCallAgentId(std::move(agent));
      CallStub::FetchCallConfigArgs args;
      args.agent_id = agent_id;
      auto job = call->FetchCallConfig(*scope_, std::move(args));
      ASSERT_NE(job, nullptr);
      job->OnResult([fetched](const CallStub::FetchCallConfigResult& r) {
        *fetched = r.result.success;
      });
    });
    ASSERT_TRUE(RunUntil([&] { return fetched->has_value(); })) << log_.Text();
    ASSERT_TRUE(fetched->value());
  }
  std::string NameOf(void* name) {
    return StateOf<Call::UiData>(name, ToneName::kStateUiData).tone_name;
  }
  // The rows as "<id>/<source>" with C for the checked one.
  template <typename List>
  static std::string Rows(const List& list) {
    std::string out;
    for (const auto& row : list.tone_list) {
      out += (out.empty() ? "" : " ") + row.tone_id + "/" +
             std::to_string(row.source) + (row.is_checked ? "C" : "");
    }
    return out;
  }
  // The stand-in's voice updates so far, as "<agent>:<tone>/<source>".
  std::vector<std::string> Updates() {
    std::vector<std::string> out;
    for (const base::json::JsonValue& entry : standin_.Entries(kUpdatePath)) {
      const base::json::JsonValue& body = entry["body"];
      out.push_back(body["agentId"].AsString() + ":" +
                    body["ttsConfig"]["toneId"].AsString() + "/" +
                    std::to_string(body["ttsConfig"]["source"].AsInteger()));
    }
    return out;
  }
  bool UpdatesReach(size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return standin_.Entries(kUpdatePath).size() >= count; }, 20000);
  }

  ::tv::test::ScopedTestRuntime runtime_;
  // Made, used and ended on the main looper.
  std::unique_ptr<kevda::AsyncScope> scope_;
};

// In a call: the page names the agent, the tone name shows the call's
// configured voice once the call's configuration arrives; the voice list
// shows the call's voices with it checked and turns the name's arrow up; a
// pick reaches the server for the call's agent and the name follows it;
// closing the list turns the arrow down.
TEST_F(ToneViewModelsOverTonesTest, TheCallPagesVoiceListAndName) {
  void* name = Open(ToneName::kViewModelTypeId);
  EXPECT_FALSE(StateOf<bool>(name, ToneName::kStateIsVisible));
  Act(name, ToneName::kActionSetAgentID, R"({"agent_id": "agent-1"})");
  ASSERT_TRUE(RunUntil([&] {
    return StateOf<bool>(name, ToneName::kStateIsVisible);
  })) << log_.Text();
  Configure("agent-1");
  ASSERT_TRUE(RunUntil([&] { return NameOf(name) == "Two"; })) << log_.Text();
  EXPECT_EQ(static_cast<int64_t>(
                StateOf<Call::ToneUIStyle>(name, ToneName::kStateUiStyle)),
            1);
  EXPECT_FALSE(StateOf<bool>(name, ToneName::kStateIsArrowPointsUp));

  void* list = Open(CallSelector::kViewModelTypeId);
  EXPECT_EQ(Rows(StateOf<Call::ToneList>(list, CallSelector::kStateToneList)),
            "oc-1/1 oc-2/2C oc-3/3");
  EXPECT_EQ(
      StateOf<Call::CurrentTone>(list, CallSelector::kStateCurrentTone).tone_id,
      "oc-2");
  EXPECT_TRUE(StateOf<bool>(name, ToneName::kStateIsArrowPointsUp));

  Act(list, CallSelector::kActionSelectTone,
      R"({"tone_key": {"tone_id": "oc-3", "source": 3}})");
  ASSERT_TRUE(UpdatesReach(1)) << log_.Text();
  EXPECT_EQ(Updates(), std::vector<std::string>{"agent-1:oc-3/3"});
  ASSERT_TRUE(RunUntil([&] { return NameOf(name) == "Three"; }));
  EXPECT_EQ(Rows(StateOf<Call::ToneList>(list, CallSelector::kStateToneList)),
            "oc-1/1 oc-2/2 oc-3/3C");

  Close(list);
  EXPECT_FALSE(StateOf<bool>(name, ToneName::kStateIsArrowPointsUp));
}

// Outside the call: the selector loads the main agent's voices and its
// saved voice, lists the user's voices first with the saved one checked,
// and a pick reaches the server for the main agent and becomes the user's
// voice at once.
TEST_F(ToneViewModelsOverTonesTest, TheVoicePageOfTheMainAgent) {
  MainAgent("agent-1");
  void* selector = Open(VoiceSelector::kViewModelTypeId);
  ASSERT_TRUE(RunUntil([&] {
    return Rows(StateOf<ToneList>(selector, VoiceSelector::kStateToneList)) ==
           "user-s/4 tts-b/1C tts-x/1";
  })) << log_.Text();
  EXPECT_EQ(Chosen(), "tts-b/1");
  EXPECT_EQ(StateOf<CurrentTone>(selector, VoiceSelector::kStateCurrentTone)
                .tone_name,
            "Bright");

  Act(selector, VoiceSelector::kActionSelectTone,
      R"({"tone_key": {"tone_id": "user-s", "source": "4"}})");
  EXPECT_EQ(Chosen(), "user-s/4");
  EXPECT_EQ(Rows(StateOf<ToneList>(selector, VoiceSelector::kStateToneList)),
            "user-s/4C tts-b/1 tts-x/1");
  ASSERT_TRUE(UpdatesReach(1)) << log_.Text();
  EXPECT_EQ(Updates(), std::vector<std::string>{"agent-1:user-s/4"});
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return log_.Count("UpdateTtsConfig OnResult") == 1; }, 20000));
}

}  // namespace
}  // namespace tone_view_models_over_tones_test
}  // namespace tv::Tones
