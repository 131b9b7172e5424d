// "kTones" in the module runtime as the call page meets it: bound by
// RegisterTonesModels beside the call models, over the real media service
// and its tones controller, with the stand-in's call road answering the
// voice lists, the voice updates and the call configuration over TLS on
// 127.0.0.1. The call's configuration reaches kTones as it does in a call:
// through the typed "kCall"'s fetch and its configuration event.
#include "quenmark/models/tones/tones_biz_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/services/media/tones_controller_impl.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/call/call_models_registration.h"
#include "quenmark/models/tones/tones_models_registration.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "quenmark/platform/desktop/user_tones.h"

namespace tv::Tones {
// Named: the unity build puts several test files into one unit.
namespace tones_biz_model_impl_test {
namespace {

using Stub = TonesBizModelStub;
using CallStub = Call::CallBizModelStub;

constexpr char kConfigPath[] = "/api/voicecall/getCallConfig";
constexpr char kTonesPath[] = "/api/user/agent/getUserTTSTones";
constexpr char kUpdatePath[] = "/api/user/agent/update";
constexpr int32_t kMediaServiceId = 7;

// Voice lists whose on-call voices differ in UI type and call tag, with
// catalogue and user voices that lead to them by call category: "tts-e"
// has no category among the catalogue voices, its user voice of the same
// id has one.
constexpr char kCatalogue[] = R"({"code": 0, "message": "ok",
  "onCallTones": [
    {"order": 1, "toneId": "oc-1", "toneName": "One", "onCallUiType": 0,
     "source": 1, "speed": 1.5, "callTag": "warm", "updateOnSelect": true},
    {"order": 2, "toneId": "oc-2", "toneName": "Two", "onCallUiType": 1,
     "source": 2, "callTag": "bright"},
    {"order": 3, "toneId": "oc-3", "toneName": "Three", "onCallUiType": 0,
     "source": 3, "callTag": "story"}],
  "ttsTones": [
    {"order": 1, "toneId": "tts-b", "source": 1, "callType": "bright",
     "speed": 1.25},
    {"order": 2, "toneId": "tts-x", "source": 1, "callType": "none"},
    {"order": 3, "toneId": "tts-e", "source": 1, "callType": ""}],
  "userTtsTones": [
    {"id": 7, "toneId": "user-s", "source": 4, "callType": "story"},
    {"id": 8, "toneId": "tts-e", "source": 4, "callType": "story"}],
  "agentTtsTones": [{"toneId": "oc-2", "source": 2, "toneName": "Two"}],
  "grayGuideWords": {"indexPageWords": "i", "onCallWords": "o",
                     "redDot": true, "toneIds": ["oc-1"],
                     "replaceRules": [{"text": "call", "color": "#1",
                                       "darkColor": "#2"}]}})";

// The agent's call configuration, configured with voice `tone_id`.
std::string ConfigReply(const std::string& tone_id) {
  return R"({"status": 200, "body": {"code": 0, "message": "ok",
      "voiceCall": {"voice_call_id": "vc-1", "toneId": ")" +
         tone_id + R"(", "toneName": "n", "source": 1}}})";
}

// A voice's key, as "<tone id>/<source>".
template <typename Tone>
std::string Key(const Tone& tone) {
  return tone.tone_id + "/" + std::to_string(tone.source);
}

class TonesModelTest : public kevda::test::MediaServiceTest {
 protected:
  void SetUp() override {
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    SignIn("user-1", "token-1");
    BeforeModels();
    RegisterCallModels(runtime_.bindings());
    RegisterTonesModels(runtime_.bindings());
    runtime_.bindings().BindBizModel(RegisterBizModel<AnalyticsBizModel>());
    runtime_.Init("");
    OnMain([this] {
      scope_ = std::make_unique<kevda::AsyncScope>();
      model_ = TypeModelOf("kTones");
      call_ = TypeModelOf("kCall");
      ASSERT_NE(model_, nullptr);
      ASSERT_NE(call_, nullptr);
      TonesBizModelProxy tones(model_);
      tones.SubscribeOnTonesInfoChangedEvent(
          *scope_, [this](const Stub::OnTonesInfoChangedEvent&) {
            events_.push_back("tones");
          });
      tones.SubscribeOnSelectToneChangedEvent(
          *scope_, [this](const Stub::OnSelectToneChangedEvent&) {
            events_.push_back("select");
          });
      tones.SubscribeOnCallTonesSelectorExpandStateChangedEvent(
          *scope_,
          [this](const Stub::OnCallTonesSelectorExpandStateChangedEvent& e) {
            events_.push_back(std::string("expand:") + (e.expand ? "1" : "0"));
          });
      tones.SubscribeOnUiStyleChangedEvent(
          *scope_, [this](const Stub::OnUiStyleChangedEvent& e) {
            events_.push_back("style:" + std::to_string(e.ui_style));
          });
      tones.SubscribeOnPbConnnectedEvent(
          *scope_, [this](const Stub::OnPbConnnectedEvent& e) {
            // Kept apart: the long connection of the test's runtime comes
            // and goes on its own.
            connection_events_.push_back(e.connected);
          });
      tones.SubscribeOnSelectToneResponseEvent(
          *scope_, [this](const Stub::OnSelectToneResponseEvent& e) {
            events_.push_back("response:" + std::to_string(e.success) + "/" +
                              std::to_string(e.status_code) + "/" +
                              std::to_string(e.code) + "/" + e.msg);
          });
    });
  }

  void TearDown() override {
    OnMain([this] { scope_.reset(); });
    runtime_.UnInit();
    UserTones::SetToneFetcher(nullptr);
    MediaServiceTest::TearDown();
  }

  // What a case changes before the models are made.
  virtual void BeforeModels() {}

  // The stand-in's scripted answers; an empty one is the road's own.
  void Script(const std::string& config,
              const std::string& tones,
              const std::string& update = "") {
    std::string replies;
    for (const auto& [path, reply] :
         {std::pair{kConfigPath, config}, std::pair{kTonesPath, tones},
          std::pair{kUpdatePath, update}}) {
      if (reply.empty())
        continue;
      replies += (replies.empty() ? "\"" : ", \"") + std::string(path) +
                 "\": " + reply;
    }
    standin_.Control(R"({"replies": {)" + replies + "}}");
  }
  void ScriptTones(const std::string& tones) {
    Script("", R"({"body": )" + tones + "}");
  }

  // A job's answer, once the main looper has it; empty when it never
  // comes within the wait.
  template <typename Result, typename Start>
  std::optional<Result> Await(Start start) {
    auto answer = std::make_shared<std::optional<Result>>();
    OnMain([&] {
      auto job = start();
      ASSERT_NE(job, nullptr);
      job->OnResult([answer](const Result& result) { *answer = result; });
    });
    EXPECT_TRUE(RunUntil([&] {
      return FromMain([&] { return bool(*answer); });
    })) << log_.Text();
    return *answer;
  }

  Stub::RequestTonesInfoResult Request(const std::string& agent_id) {
    return Await<Stub::RequestTonesInfoResult>([&] {
             Stub::RequestTonesInfoArgs args;
             args.agent_id = agent_id;
             return TonesBizModelProxy(model_).RequestTonesInfo(
                 *scope_, std::move(args));
           })
        .value_or(Stub::RequestTonesInfoResult());
  }

  // The call page's steps through the typed "kCall": the call's agent, then
  // its configuration fetched, whose event kTones follows.
  void Configure(const std::string& agent_id) {
    OnMain([&] {
      CallStub::SetCurrentCallAgentIdArgs args;
      args.agent_id = agent_id;
      Call::CallBizModelProxy(call_).SetCurrentCallAgentId(std::move(args));
    });
    std::optional<CallStub::FetchCallConfigResult> fetched =
        Await<CallStub::FetchCallConfigResult>([&] {
          CallStub::FetchCallConfigArgs args;
          args.agent_id = agent_id;
          return Call::CallBizModelProxy(call_).FetchCallConfig(
              *scope_, std::move(args));
        });
    ASSERT_TRUE(fetched && fetched->result.success) << log_.Text();
  }
  void DisposeCall() {
    OnMain([&] { Call::CallBizModelProxy(call_).MarkCallDisposed({}); });
  }

  void Pick(const std::string& tone_id,
            int32_t source,
            bool autoplay = false,
            const std::string& name = "") {
    OnMain([&] {
      Stub::SetUserSelectToneArgs args;
      args.tts_config.tone_id = tone_id;
      args.tts_config.source = source;
      args.tts_config.autoplay = autoplay;
      args.tts_config.tone_name = name;
      ASSERT_NE(TonesBizModelProxy(model_).SetUserSelectTone(std::move(args)),
                nullptr);
    });
  }
  TTSConfig Selected() {
    return FromMain([&] {
      auto result = TonesBizModelProxy(model_).GetSelectTone({});
      EXPECT_NE(result, nullptr);
      return result ? result->tts_config : TTSConfig();
    });
  }
  int64_t Style() {
    return FromMain([&] {
      auto result = TonesBizModelProxy(model_).GetUIStyle({});
      EXPECT_NE(result, nullptr);
      return result ? result->ui_style : -1;
    });
  }
  TonesInfo All() {
    return FromMain([&] {
      auto result = TonesBizModelProxy(model_).GetAllTones({});
      EXPECT_NE(result, nullptr);
      return result ? result->tones_info : TonesInfo();
    });
  }

  // The events since the last call.
  std::vector<std::string> TakeEvents() {
    return FromMain([this] { return std::exchange(events_, {}); });
  }
  bool LogReaches(const std::string& needle, size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return log_.Count(needle) >= count; }, 20000);
  }
  // Waits until the stand-in has `count` updates and gives the last body.
  base::json::JsonValue UpdateBody(size_t count) {
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return standin_.Entries(kUpdatePath).size() >= count; }, 20000));
    const auto entries = standin_.Entries(kUpdatePath);
    return entries.empty() ? base::json::JsonValue() : entries.back()["body"];
  }

  ::tv::test::ScopedTestRuntime runtime_;
  kevda::TypeModel* model_ = nullptr;
  kevda::TypeModel* call_ = nullptr;
  std::unique_ptr<kevda::AsyncScope> scope_;
  std::vector<std::string> events_;
  std::vector<bool> connection_events_;
};

TEST_F(TonesModelTest, ARequestFillsTheListsOfTheAgentAskedFor) {
  // Nothing before the first answer.
  EXPECT_TRUE(All().on_call_tones.empty());
  EXPECT_TRUE(All().gray_guide_words.tone_ids.empty());

  // The road's own lists carry the voice each agent chose: one agent's
  // choice shows in that agent's lists only.
  const Stub::RequestTonesInfoResult first = Request("agent-1");
  ASSERT_TRUE(first.result.success) << log_.Text();
  ASSERT_FALSE(first.tones_info.agent_tts_tones.empty());
  ASSERT_FALSE(first.tones_info.tts_tones.empty());
  const TTSConfig chosen_before = first.tones_info.agent_tts_tones.front();
  const TTSTone* other = nullptr;
  for (const TTSTone& tone : first.tones_info.tts_tones) {
    if (tone.tone_id != chosen_before.tone_id)
      other = &tone;
  }
  ASSERT_NE(other, nullptr);
  const std::optional<Stub::UpdateTtsConfigResult> updated =
      Await<Stub::UpdateTtsConfigResult>([&] {
        Stub::UpdateTtsConfigArgs args;
        args.agent_id = "agent-2";
        args.tone_id = other->tone_id;
        args.source = other->source;
        return TonesBizModelProxy(model_).UpdateTtsConfig(*scope_,
                                                          std::move(args));
      });
  ASSERT_TRUE(updated && updated->result.success) << log_.Text();
  EXPECT_EQ(Key(Request("agent-2").tones_info.agent_tts_tones.at(0)),
            Key(*other));
  EXPECT_EQ(Key(Request("agent-1").tones_info.agent_tts_tones.at(0)),
            Key(chosen_before));
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"tones", "tones", "tones"}));

  // Every list and the guide words as the server sent them, in order.
  ScriptTones(kCatalogue);
  const Stub::RequestTonesInfoResult scripted = Request("agent-1");
  ASSERT_TRUE(scripted.result.success);
  const TonesInfo all = All();
  ASSERT_EQ(all.on_call_tones.size(), 3u);
  EXPECT_EQ(all.on_call_tones[0].tone_id, "oc-1");
  EXPECT_DOUBLE_EQ(all.on_call_tones[0].speed, 1.5);
  EXPECT_TRUE(all.on_call_tones[0].update_on_select);
  EXPECT_EQ(all.on_call_tones[2].call_tag, "story");
  ASSERT_EQ(all.tts_tones.size(), 3u);
  EXPECT_DOUBLE_EQ(all.tts_tones[0].speed, 1.25);
  ASSERT_EQ(all.user_tts_tones.size(), 2u);
  EXPECT_EQ(all.user_tts_tones[0].id, 7);
  EXPECT_EQ(all.user_tts_tones[1].call_type, "story");
  ASSERT_EQ(all.agent_tts_tones.size(), 1u);
  EXPECT_EQ(Key(all.agent_tts_tones[0]), "oc-2/2");
  EXPECT_TRUE(all.gray_guide_words.red_dot);
  EXPECT_EQ(all.gray_guide_words.on_call_words, "o");
  ASSERT_EQ(all.gray_guide_words.replace_rules.size(), 1u);
  EXPECT_EQ(all.gray_guide_words.replace_rules[0].dark_color, "#2");
  EXPECT_EQ(scripted.tones_info.on_call_tones.size(), 3u);
  // The list getters answer the same lists.
  OnMain([&] {
    TonesBizModelProxy tones(model_);
    EXPECT_EQ(tones.GetOnCallTones({})->tones.size(), 3u);
    EXPECT_EQ(tones.GetTtsTones({})->tones.size(), 3u);
    EXPECT_EQ(tones.GetUserTtsTones({})->tones.size(), 2u);
    auto agent = model_->Call(Stub::kMethodGetAgentTtsTones,
                              Stub::GetAgentTtsTonesArgs());
    auto* typed = dynamic_cast<Stub::GetAgentTtsTonesResult*>(agent.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->tones.size(), 1u);
  });
  // No call configuration yet: no voice is in effect.
  EXPECT_EQ(Key(Selected()), "/0");
  EXPECT_TRUE(LogReaches("[tones bizmodel] remote tone id is empty.", 4));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"tones"});
}

TEST_F(TonesModelTest, AFailedRequestKeepsTheListsAndTellsOnlyTheCaller) {
  ScriptTones(kCatalogue);
  ASSERT_TRUE(Request("agent-1").result.success);
  Script(ConfigReply("oc-2"), R"({"body": )" + std::string(kCatalogue) + "}");
  Configure("agent-1");
  ASSERT_EQ(Key(Selected()), "oc-2/2");
  TakeEvents();

  const struct {
    const char* what;
    const char* reply;
    int32_t status;
    const char* msg;
  } failures[] = {
      {"server error", R"({"status": 500, "body": {}})", 500, "http error"},
      {"not JSON", R"({"status": 200, "text": "<html>"})", 200, ""},
  };
  for (const auto& failure : failures) {
    Script(ConfigReply("oc-2"), failure.reply);
    const Stub::RequestTonesInfoResult result = Request("agent-1");
    EXPECT_FALSE(result.result.success) << failure.what;
    EXPECT_EQ(result.result.status_code, failure.status) << failure.what;
    if (failure.status != 200)
      EXPECT_EQ(result.result.msg, failure.msg) << failure.what;
    EXPECT_TRUE(result.tones_info.on_call_tones.empty()) << failure.what;
    // The pages keep the voices they had, and the voice in effect stays.
    EXPECT_EQ(All().on_call_tones.size(), 3u) << failure.what;
    EXPECT_EQ(All().user_tts_tones.size(), 2u) << failure.what;
    EXPECT_EQ(Key(Selected()), "oc-2/2") << failure.what;
    EXPECT_TRUE(TakeEvents().empty()) << failure.what;
  }
}

TEST_F(TonesModelTest, TheVoiceInEffectIsTheConfiguredOneFoundInTheLists) {
  ScriptTones(kCatalogue);
  ASSERT_TRUE(Request("agent-1").result.success);
  TakeEvents();
  const struct {
    const char* configured;
    const char* in_effect;
    int64_t style;
  } cases[] = {
      {"oc-2", "oc-2/2", 1},     // offered in calls, its own UI
      {"oc-1", "oc-1/1", 0},     // offered in calls, the default UI
      {"tts-b", "oc-2/2", 1},    // a catalogue voice: its call category
      {"tts-e", "oc-3/3", 0},    // no category there: the user voice's
      {"user-s", "oc-3/3", 0},   // a user voice: its call category
      {"tts-x", "oc-1/1", 0},    // a category nothing offers: the first
      {"nowhere", "oc-1/1", 0},  // in no list: the first offered
  };
  for (const auto& c : cases) {
    // Each case a call of its own.
    DisposeCall();
    EXPECT_EQ(Key(Selected()), "/0");
    EXPECT_EQ(Style(), 0);
    Script(ConfigReply(c.configured),
           R"({"body": )" + std::string(kCatalogue) + "}");
    Configure("agent-1");
    EXPECT_EQ(Key(Selected()), c.in_effect) << c.configured;
    EXPECT_EQ(Style(), c.style) << c.configured;
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{
                                "style:" + std::to_string(c.style), "select"}))
        << c.configured;
  }

  // The same voice worked out again announces nothing.
  const size_t same = log_.Count("[tones bizmodel] tone not found.");
  ASSERT_TRUE(Request("agent-1").result.success);
  EXPECT_EQ(Key(Selected()), "oc-1/1");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"tones"});
  EXPECT_TRUE(LogReaches("[tones bizmodel] tone not found.", same + 1));

  // An agent configured with no call voice has none in effect, not even a
  // voice the user picked.
  DisposeCall();
  Script(ConfigReply(""), R"({"body": )" + std::string(kCatalogue) + "}",
         R"({"body": {"code": 0}})");
  Pick("oc-3", 3);
  const size_t empty = log_.Count("[tones bizmodel] remote tone id is empty.");
  Configure("agent-1");
  EXPECT_EQ(Key(Selected()), "/0");
  EXPECT_TRUE(
      LogReaches("[tones bizmodel] remote tone id is empty.", empty + 1));
  ASSERT_TRUE(RunUntil([&] { return !events_.empty(); }));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"response:1/200/0/success"});
  Script(ConfigReply("nowhere"),
         R"({"body": )" + std::string(kCatalogue) + "}");
  Configure("agent-1");
  EXPECT_EQ(Key(Selected()), "oc-3/3");
  DisposeCall();
  TakeEvents();
  Configure("agent-1");
  ASSERT_EQ(Key(Selected()), "oc-1/1");
  TakeEvents();

  // Without voices offered in calls nothing is in effect; the UI style
  // stays, since no voice of the call asks for another.
  ScriptTones(R"({"code": 0, "onCallTones": [],
                  "ttsTones": [{"toneId": "tts-b", "callType": "bright"}]})");
  ASSERT_TRUE(Request("agent-1").result.success);
  EXPECT_EQ(Key(Selected()), "/0");
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"tones", "select"}));
  EXPECT_EQ(Style(), 0);
}

TEST_F(TonesModelTest, APickDuringTheCallWinsAndReachesTheServer) {
  // A pick before the call's configuration waits for it; the server is
  // asked at once, for the call's agent.
  ScriptTones(kCatalogue);
  ASSERT_TRUE(Request("agent-1").result.success);
  OnMain([&] {
    CallStub::SetCurrentCallAgentIdArgs args;
    args.agent_id = "agent-1";
    Call::CallBizModelProxy(call_).SetCurrentCallAgentId(std::move(args));
  });
  TakeEvents();
  Script(ConfigReply("oc-2"), R"({"body": )" + std::string(kCatalogue) + "}",
         R"({"body": {"code": 0, "message": "ok"}})");
  Pick("p-9", 4, /*autoplay=*/true, "Mine");
  EXPECT_EQ(Key(Selected()), "/0");
  base::json::JsonValue body = UpdateBody(1);
  EXPECT_EQ(body["agentId"].AsString(), "agent-1");
  EXPECT_EQ(body["ttsConfig"]["toneId"].AsString(), "p-9");
  EXPECT_EQ(body["ttsConfig"]["source"].AsInteger(), 4);
  EXPECT_TRUE(body["top"].IsNull());
  ASSERT_TRUE(RunUntil([&] { return events_.size() >= 1; }));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"response:1/200/0/success"});

  // The configuration comes: the pick is in effect, not an offered voice,
  // so no UI style is told; only its key is answered.
  Configure("agent-1");
  const TTSConfig selected = Selected();
  EXPECT_EQ(Key(selected), "p-9/4");
  EXPECT_FALSE(selected.autoplay);
  EXPECT_TRUE(selected.tone_name.empty());
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"select"});

  // A pick among the offered voices replaces it, and the server's refusal
  // is told as it came.
  Script(ConfigReply("oc-2"), R"({"body": )" + std::string(kCatalogue) + "}",
         R"({"body": {"code": 1001, "message": "unknown tone"}})");
  Pick("oc-3", 3);
  EXPECT_EQ(Key(Selected()), "oc-3/3");
  EXPECT_EQ(Style(), 0);
  UpdateBody(2);
  ASSERT_TRUE(RunUntil([&] { return events_.size() >= 3; }));
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"style:0", "select",
                                      "response:0/200/1001/unknown tone"}));

  // The call ends: pick and voice go, silently; the next call starts from
  // its configuration.
  DisposeCall();
  EXPECT_EQ(Key(Selected()), "/0");
  EXPECT_TRUE(TakeEvents().empty());
  Configure("agent-1");
  EXPECT_EQ(Key(Selected()), "oc-2/2");
  EXPECT_EQ(Style(), 1);
}

TEST_F(TonesModelTest, UpdatesAnswerWithTheServersOutcome) {
  const struct {
    const char* what;
    const char* agent;
    const char* tone;
    int32_t top;
    const char* reply;  // empty: never sent
    bool success;
    int32_t status;
    int32_t code;
  } cases[] = {
      {"stored", "agent-1", "oc-1", 3, R"({"body": {"code": 0}})", true, 200,
       0},
      {"refused", "agent-1", "zz", 0,
       R"({"body": {"code": 1001, "message": "unknown tone"}})", false, 200,
       1001},
      {"server error", "agent-1", "oc-1", 0, R"({"status": 500, "body": {}})",
       false, 500, 0},
      {"no agent", "", "oc-1", 0, "", false, 0, 0},
      {"no tone", "agent-1", "", 0, "", false, 0, 0},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    Script("", "", c.reply);
    const size_t refusals = log_.Count("[tones bizmodel] invalid param");
    auto answer =
        std::make_shared<std::optional<Stub::UpdateTtsConfigResult>>();
    std::shared_ptr<
        kevda::AsyncJob<Stub::UpdateTtsConfigResult, kevda::GenericError>>
        job;
    OnMain([&] {
      Stub::UpdateTtsConfigArgs args;
      args.agent_id = c.agent;
      args.tone_id = c.tone;
      args.top = c.top;
      args.source = 1;
      job =
          TonesBizModelProxy(model_).UpdateTtsConfig(*scope_, std::move(args));
      job->OnResult([answer](const Stub::UpdateTtsConfigResult& result) {
        *answer = result;
      });
    });
    if (!*c.reply) {
      // Refused before anything is sent, and the caller told so.
      EXPECT_TRUE(LogReaches("[tones bizmodel] invalid param", refusals + 1));
      ASSERT_TRUE(RunUntil([&] {
        return FromMain([&] { return bool(*answer); });
      })) << c.what;
      EXPECT_FALSE((*answer)->result.success) << c.what;
      EXPECT_EQ((*answer)->result.msg, "invalid param") << c.what;
      EXPECT_EQ(standin_.Entries(kUpdatePath).size(), sent) << c.what;
      continue;
    }
    ++sent;
    ASSERT_TRUE(RunUntil([&] {
      return FromMain([&] { return bool(*answer); });
    })) << c.what
        << log_.Text();
    EXPECT_EQ((*answer)->result.success, c.success) << c.what;
    EXPECT_EQ((*answer)->result.status_code, c.status) << c.what;
    EXPECT_EQ((*answer)->result.code, c.code) << c.what;
    const base::json::JsonValue body = UpdateBody(sent);
    EXPECT_EQ(body["ttsConfig"]["toneId"].AsString(), c.tone) << c.what;
    EXPECT_EQ(!body["top"].IsNull(), c.top != 0) << c.what;
    if (c.top != 0)
      EXPECT_EQ(body["top"].AsInteger(), c.top) << c.what;
  }
  // A direct update is the caller's own: no pick, no event.
  EXPECT_EQ(Key(Selected()), "/0");
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TonesModelTest, TheSelectorStateIsKeptAndEveryChangeTold) {
  const struct { bool expand; } steps[] = {{true}, {true}, {false}};
  for (const auto& step : steps) {
    OnMain([&] {
      Stub::SetCallTonesSelectorExpandArgs args;
      args.expand = step.expand;
      TonesBizModelProxy(model_).SetCallTonesSelectorExpand(std::move(args));
    });
    EXPECT_EQ(FromMain([&] {
                return TonesBizModelProxy(model_)
                    .GetCallTonesSelectorExpand({})
                    ->expand;
              }),
              step.expand);
    EXPECT_EQ(TakeEvents(),
              std::vector<std::string>{std::string("expand:") +
                                       (step.expand ? "1" : "0")});
  }
  // A call's end leaves it as it is.
  DisposeCall();
  EXPECT_FALSE(FromMain([&] {
    return TonesBizModelProxy(model_).GetCallTonesSelectorExpand({})->expand;
  }));
}

TEST_F(TonesModelTest, TheControllersNotificationsReachThePages) {
  ScriptTones(kCatalogue);
  ASSERT_TRUE(Request("agent-1").result.success);
  TakeEvents();
  // A language change drops the lists (their names are in the old
  // language) and fetches nothing; the next request fills them again.
  const size_t requests = standin_.Entries(kTonesPath).size();
  OnMain([] {
    auto* localization = dynamic_cast<kevda::LocalizationServiceImpl*>(
        kevda::QueryLocalizationService());
    ASSERT_NE(localization, nullptr);
    localization->SetCurrentLanguageTag("en-GB");
  });
  EXPECT_TRUE(LogReaches("[tones bizmodel] on lang change: en-GB", 1));
  EXPECT_TRUE(All().on_call_tones.empty());
  EXPECT_TRUE(All().tts_tones.empty());
  EXPECT_EQ(standin_.Entries(kTonesPath).size(), requests);
  EXPECT_TRUE(TakeEvents().empty());
  ASSERT_TRUE(Request("agent-1").result.success);
  EXPECT_EQ(All().on_call_tones.size(), 3u);
  TakeEvents();

  // The long connection's state, as the controller hears it from the
  // long-connection service, is relayed.
  OnMain([this] {
    auto* controller = dynamic_cast<kevda::TonesControllerImpl*>(
        Service()->GetTonesController());
    ASSERT_NE(controller, nullptr);
    connection_events_.clear();
    controller->OnSignalStateChanged(kevda::signal::kConnected,
                                     kevda::signal::kDisconnected, 0);
    controller->OnSignalStateChanged(kevda::signal::kDisconnected,
                                     kevda::signal::kConnected, 0);
    EXPECT_EQ(connection_events_, (std::vector<bool>{true, false}));
  });
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TonesModelTest, AnAnswerAfterTheModelIsGoneIsDropped) {
  Script("", R"({"delay_ms": 300, "body": )" + std::string(kCatalogue) + "}");
  auto answered = std::make_shared<bool>(false);
  OnMain([&] {
    Stub::RequestTonesInfoArgs args;
    args.agent_id = "agent-1";
    auto job =
        TonesBizModelProxy(model_).RequestTonesInfo(*scope_, std::move(args));
    ASSERT_NE(job, nullptr);
    job->OnResult(
        [answered](const Stub::RequestTonesInfoResult&) { *answered = true; });
  });
  runtime_.UnInit();
  // The controller's answer came on the main looper; whatever it set off
  // has run once the looper has taken the next task.
  EXPECT_TRUE(LogReaches("RequestTonesInfo request sucess: 1", 1));
  OnMain([] {});
  EXPECT_FALSE(FromMain([&] { return *answered; }));
  EXPECT_EQ(log_.Count("[tones bizmodel] RequestTonesInfo success"), 0u);
  EXPECT_TRUE(TakeEvents().empty());
}

class TonesWithoutMediaServiceTest : public TonesModelTest {
 protected:
  void BeforeModels() override { service_.Remove(); }
  ::tv::test::ScopedServiceForTest service_{
      kMediaServiceId, [] { kevda::RegisterMediaServices(); }};
};

TEST_F(TonesWithoutMediaServiceTest, RequestsFailAtOnce) {
  const auto expect_missing = [](const RequestResult& result) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.status_code, -1);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.msg, "tones controller not found");
  };
  OnMain([&] {
    TonesBizModelProxy tones(model_);
    Stub::RequestTonesInfoArgs request;
    request.agent_id = "agent-1";
    bool requested = false;
    tones.RequestTonesInfo(*scope_, std::move(request))
        ->OnResult([&](const Stub::RequestTonesInfoResult& result) {
          requested = true;
          expect_missing(result.result);
        });
    EXPECT_TRUE(requested);
    Stub::UpdateTtsConfigArgs update;
    update.agent_id = "agent-1";
    update.tone_id = "oc-1";
    bool updated = false;
    tones.UpdateTtsConfig(*scope_, std::move(update))
        ->OnResult([&](const Stub::UpdateTtsConfigResult& result) {
          updated = true;
          expect_missing(result.result);
        });
    EXPECT_TRUE(updated);
  });
  EXPECT_TRUE(All().on_call_tones.empty());
  EXPECT_TRUE(TakeEvents().empty());

  // A pick is kept and its failure told to the page.
  OnMain([&] {
    CallStub::SetCurrentCallAgentIdArgs args;
    args.agent_id = "agent-1";
    Call::CallBizModelProxy(call_).SetCurrentCallAgentId(std::move(args));
  });
  Pick("oc-1", 1);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{
                              "response:0/-1/-1/tones controller not found"});
}

}  // namespace
}  // namespace tones_biz_model_impl_test
}  // namespace tv::Tones
