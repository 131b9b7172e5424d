// "kCall" through the real exports, as the page reaches it: by name and
// method number with JSON arguments, its events heard through the subscribe
// export. Without a kevda runtime there is no media service, and every
// method that needs a controller refuses with its own line; with the
// runtime the model stands over the real media service and its call and
// audio controllers.
#include "quenmark/models/call/call_biz_model.h"

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/av/channel_controller_interface.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/audio/audio_controller_impl.h"
#include "kevda/services/media/call/call_controller_impl.h"
#include "kevda/services/media/media_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/audio/media_config_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
// Named: the unity build puts several test files into one unit.
namespace call_biz_model_test {
namespace {

using kevda::Variant;
using Methods = biz_methods::Call;

constexpr uint64_t kSubscriber = 131;

constexpr char kConnectArgs[] =
    R"({"trace_id": "trace-1", "agent_id": "agent-1", "tone_id": "tone-1",
        "tone_source": 1, "voice_call_id": "vc-1", "voice_share": 0,
        "is_temporary": 0, "voice_interrupt": "1"})";

// An empty `json` is a call without an argument, as the page makes it.
bool CallModel(int method, const std::string& json, std::string* answer) {
  const char* text = nullptr;
  const bool ok = KEVDABizModelCall(
      "kCall", method, json.empty() ? nullptr : json.c_str(), &text);
  if (answer)
    *answer = text ? text : "";
  return ok;
}

bool CallModel(int method, const std::string& json = "") {
  return CallModel(method, json, nullptr);
}

// `work`'s answer, run on kevda's main looper.
template <typename F>
auto FromMain(F work) {
  decltype(work()) out{};
  RunOnMainLooperAndWait(FROM_HERE, [&] { out = work(); });
  return out;
}

// What the page hears of the model's events, one recorder per event.
class Events {
 public:
  Events() {
    for (unsigned event = 0; event <= Methods::Event::kVosketTransState;
         ++event) {
      recorders_.push_back(std::make_unique<test::Recorder>());
      EXPECT_TRUE(KEVDABizModelSubscribe("kCall", event, kSubscriber,
                                         &test::Recorder::OnText,
                                         recorders_.back()->Descriptor()));
    }
  }
  ~Events() { KEVDABizModelUnSubscribeAll("kCall", kSubscriber); }

  // Events are fired synchronously inside the call: after it, they are here.
  std::vector<std::string> Of(unsigned event) {
    test::ScopedMainLooper::Drain();
    return recorders_[event]->Texts();
  }

 private:
  std::vector<std::unique_ptr<test::Recorder>> recorders_;
};

TEST(CallBizModelArgumentsTest, RequiredFieldsMessage) {
  const std::vector<std::string> keys = {"trace_id", "agent_id"};
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      // An empty text is missing; an integer or a flag is present.
      {R"({"trace_id": "", "agent_id": 5})", "trace_id empty,"},
      {R"({"trace_id": "t", "agent_id": true})", ""},
      {R"({"agent_id": "a"})", "trace_id empty,"},
      {R"({"trace_id": null, "agent_id": [1]})",
       "trace_id empty,agent_id empty,"},
      {"{}", "trace_id empty,agent_id empty,"},
      // Not a map: every key fails.
      {"\"trace_id\"", "trace_id empty,agent_id empty,"},
  };
  for (const Case& c : cases) {
    const Variant args = base::json::JsonStrToVariant(c.json);
    EXPECT_EQ(CallBizModel::RequiredFieldsMessage(&args, keys), c.message)
        << c.json;
  }
  EXPECT_EQ(CallBizModel::RequiredFieldsMessage(nullptr, keys),
            "trace_id empty,agent_id empty,");
}

TEST(CallBizModelArgumentsTest, VariantMapHasField) {
  const Variant map = base::json::JsonStrToVariant(R"({"key": 0})");
  EXPECT_TRUE(VariantMapHasField(&map, "key"));
  EXPECT_FALSE(VariantMapHasField(&map, "other"));
  const Variant text = base::json::JsonStrToVariant("\"key\"");
  EXPECT_FALSE(VariantMapHasField(&text, "key"));
  EXPECT_FALSE(VariantMapHasField(nullptr, "key"));

  // The reason: the missing key by name, or the map check's own for a value
  // that is no map.
  EXPECT_EQ(VariantMapHasFieldEx(&map, "key"),
            base::variant::CheckResult("", true));
  EXPECT_EQ(VariantMapHasFieldEx(&map, "other"),
            base::variant::CheckResult(
                "the field other does not exist in the map", false));
  EXPECT_EQ(VariantMapHasFieldEx(&text, "key"),
            base::variant::IsValidMapEx(&text));
  EXPECT_FALSE(VariantMapHasFieldEx(&text, "key").first.empty());
}

TEST(CallBizModelArgumentsTest, TheControlFrameHeadsTheTextWithItsLength) {
  struct Case {
    std::string text;
    std::string frame;
  } cases[] = {
      {"hello", std::string("ARTC\0\0\0\x05hello", 13)},
      {"", std::string("ARTC\0\0\0\0", 8)},
      {std::string(258, 'x'),
       std::string("ARTC\0\0\x01\x02", 8) + std::string(258, 'x')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallBizModel::BuildCallMessageFrame(c.text), c.frame)
        << c.text.size();
}

// The model over the exports with no kevda runtime: no media service.
class CallBizModelWithoutMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        scoped_.bindings().BindBizModel(RegisterBizModel<CallBizModel>()));
    scoped_.Init("");
    ASSERT_EQ(kevda::QueryMediaService(), nullptr);
    events_ = std::make_unique<Events>();
  }
  void TearDown() override {
    events_.reset();
    test::ScopedMainLooper::Drain();
  }

  size_t LogCount(const std::string& needle) { return log_.Count(needle); }

  kevda::test::LogCaptureForTest log_;
  test::ScopedMainLooper looper_;
  test::ScopedTestRuntime scoped_;
  std::unique_ptr<Events> events_;
};

TEST_F(CallBizModelWithoutMediaTest, EveryMethodAnswersWithItsLine) {
  constexpr char kNoService[] = "query media service failed";
  struct Case {
    int method;
    const char* args;
    bool answer;
    // The line the method writes; none for the model's own answers.
    const char* line;
  } cases[] = {
      {Methods::Sync::kInitContext, "{}", false, kNoService},
      {Methods::Sync::kConnect, kConnectArgs, false, kNoService},
      {Methods::Sync::kDisconnect, "", false, kNoService},
      {Methods::Sync::kSendMessage, R"({"data": "{}"})", false, kNoService},
      {Methods::Sync::kSetAudioMicOn, "true", false, kNoService},
      {Methods::Sync::kAudioMicOn, "", false, kNoService},
      {Methods::Sync::kSetVideoOn, "true", false, kNoService},
      {Methods::Sync::kSetFrontCamera, "false", false, kNoService},
      {Methods::Sync::kGetCameraId, "", false, kNoService},
      {Methods::Sync::kSetModelPath, R"({"path": "/m"})", false, kNoService},
      {Methods::Sync::kAudioInterrupt, "true", false, kNoService},
      {Methods::Sync::kMuteAudioInStream, "true", false, kNoService},
      {Methods::Sync::kMuteAudioStream, "true", false, kNoService},
      {Methods::Sync::kUpdateTone,
       R"({"tone_id": "t", "tone_source": 1, "voice_interrupt": "1",
           "support_bgm": false})",
       false, kNoService},
      {Methods::Sync::kUnInitContext, "", false, kNoService},
      {Methods::Sync::kPreviewMicDevice, "true", false, kNoService},
      {Methods::Sync::kIsAudioInterrupted, "", false, nullptr},
      {Methods::Sync::kCallStatus, "", true, nullptr},
      {Methods::Sync::kCallError, "", true, nullptr},
      {Methods::Sync::kGetVideoOn, "", false, kNoService},
      {Methods::Sync::kUpdateBgmConfig, R"({"enable": true})", false,
       kNoService},
      {Methods::Sync::kGetBgmEnableState, "", false, kNoService},
      {Methods::Sync::kEnableFlashLight, R"({"enable": true})", false,
       kNoService},
      {Methods::Sync::kStopGenerate, "", false, kNoService},
      {Methods::Sync::kMarkConnectFailed, "", true, nullptr},
      {Methods::Sync::kGetInvokeDisconnect, "", true, nullptr},
      {Methods::Sync::kPlayPreHangupContent, "", false, kNoService},
      {Methods::Sync::kIsCallConnected, "", false, kNoService},
      {Methods::Sync::kClearCallError, "", true, nullptr},
      {Methods::Sync::kSetReportConnectInfo, R"({"trace_id": "t"})", true,
       nullptr},
  };
  static_assert(std::size(cases) == 30);
  for (const Case& c : cases) {
    const size_t before = c.line ? LogCount(c.line) : 0;
    EXPECT_EQ(CallModel(c.method, c.args), c.answer) << c.method;
    if (c.line) {
      EXPECT_EQ(LogCount(c.line), before + 1) << c.method;
    }
  }
  // No controller was there to call: no hang-up, nothing interrupted.
  EXPECT_TRUE(events_->Of(Methods::Event::kCallDisconnected).empty());
  EXPECT_TRUE(events_->Of(Methods::Event::kAudioInterruptionChanged).empty());

  // The asynchronous method answers its failure once, so the page hears.
  test::Recorder answer;
  const size_t before = LogCount(kNoService);
  EXPECT_TRUE(KEVDABizModelAsyncCall(
      "kCall", Methods::Async::kGenerateVoiceCallId, nullptr,
      &test::Recorder::OnText, answer.Descriptor()));
  test::ScopedMainLooper::Drain();
  ASSERT_EQ(answer.Texts().size(), 1u);
  EXPECT_NE(answer.Texts()[0].find("\"success\":false"), std::string::npos)
      << answer.Texts()[0];
  EXPECT_EQ(answer.releases.load(), 1);
  EXPECT_EQ(LogCount(kNoService), before + 1);
}

TEST_F(CallBizModelWithoutMediaTest, NumbersOutsideTheTablesAreRefused) {
  for (int method : {30, -1, 1000})
    EXPECT_FALSE(CallModel(method, "{}")) << method;
  for (int method : {0, 2}) {
    test::Recorder answer;
    EXPECT_FALSE(KEVDABizModelAsyncCall("kCall", method, nullptr,
                                        &test::Recorder::OnText,
                                        answer.Descriptor()));
    test::ScopedMainLooper::Drain();
    EXPECT_TRUE(answer.Texts().empty()) << method;
    EXPECT_EQ(answer.releases.load(), 1) << method;
  }
  std::string answer;
  ASSERT_TRUE(CallModel(Methods::Sync::kCallStatus, "", &answer));
  EXPECT_EQ(answer, R"({"status":0})");
}

TEST_F(CallBizModelWithoutMediaTest, WrongArgumentsAreReportedAsEvent5) {
  struct Case {
    int method;
    const char* args;
    const char* line;
    const char* event;  // none: the refusal is only logged
  } cases[] = {
      {Methods::Sync::kSetAudioMicOn, "\"true\"",
       "invoke set audio mic on failed! params data error!",
       R"({"type":1,"code":100,"msg":"send audio mic on params error"})"},
      {Methods::Sync::kSetVideoOn, "1",
       "invoke set video on failed! params data error!",
       R"({"type":1,"code":100,"msg":"send video on params error"})"},
      {Methods::Sync::kSetFrontCamera, "",
       "invoke set front camera failed! params data error!",
       R"({"type":1,"code":100,"msg":"set front camera params error"})"},
      {Methods::Sync::kSendMessage, R"({"data": ""})",
       "invoke send message failed! params exist data field empty!",
       R"({"type":1,"code":100,"msg":"send message params error"})"},
      {Methods::Sync::kAudioInterrupt, "\"yes\"",
       "invoke audio interrupt failed! params data error!", nullptr},
      {Methods::Sync::kUpdateTone,
       R"({"tone_id": "t", "tone_source": 1, "voice_interrupt": "1"})",
       "invoke update tone failed! params data error, msg = support_bgm "
       "empty,",
       nullptr},
  };
  size_t errors = 0;
  for (const Case& c : cases) {
    EXPECT_FALSE(CallModel(c.method, c.args)) << c.method;
    EXPECT_EQ(LogCount(c.line), 1u) << c.line;
    const std::vector<std::string> heard =
        events_->Of(Methods::Event::kCallErrorOccurred);
    if (c.event) {
      ASSERT_EQ(heard.size(), ++errors) << c.method;
      EXPECT_EQ(heard.back(), c.event);
    } else {
      EXPECT_EQ(heard.size(), errors) << c.method;
    }
  }
  // None of these touched the call's error pair or status.
  std::string answer;
  ASSERT_TRUE(CallModel(Methods::Sync::kCallError, "", &answer));
  EXPECT_EQ(answer, R"({"type":0,"code":0})");
  EXPECT_TRUE(events_->Of(Methods::Event::kCallStatusChanged).empty());
}

TEST_F(CallBizModelWithoutMediaTest, ARefusedConnectSetsTheErrorPair) {
  // The connect's keys without "voice_share".
  EXPECT_FALSE(CallModel(Methods::Sync::kConnect,
                         R"({"trace_id": "trace-1", "agent_id": "agent-1",
                             "tone_id": "tone-1", "tone_source": 1,
                             "voice_call_id": "vc-1", "is_temporary": 0,
                             "voice_interrupt": "1"})"));
  EXPECT_EQ(LogCount("invoke connect failed! params data error, msg = "
                     "voice_share empty,"),
            1u);
  EXPECT_EQ(events_->Of(Methods::Event::kCallErrorOccurred),
            std::vector<std::string>{
                R"({"type":2,"code":200,"msg":"connect params error"})"});
  // The forced status event follows the error.
  EXPECT_EQ(events_->Of(Methods::Event::kCallStatusChanged),
            std::vector<std::string>{R"({"status":0})"});
  EXPECT_TRUE(events_->Of(Methods::Event::kConnectStarted).empty());

  std::string answer;
  ASSERT_TRUE(CallModel(Methods::Sync::kCallError, "", &answer));
  EXPECT_EQ(answer, R"({"type":4,"code":200})");
  ASSERT_TRUE(CallModel(Methods::Sync::kClearCallError));
  ASSERT_TRUE(CallModel(Methods::Sync::kCallError, "", &answer));
  EXPECT_EQ(answer, R"({"type":0,"code":0})");

  // A connect that is not tried: the error pair again and event 2 twice,
  // with and without arguments; with a trace id its report is looked for
  // (none was made here).
  struct NotTried {
    const char* json;
    size_t reports_looked_for;
  } not_tried[] = {{"", 0}, {R"({"trace_id": "trace-2"})", 1}};
  for (const NotTried& c : not_tried) {
    const std::string json = c.json;
    ASSERT_TRUE(CallModel(Methods::Sync::kClearCallError));
    const size_t before =
        events_->Of(Methods::Event::kCallStatusChanged).size();
    EXPECT_TRUE(CallModel(Methods::Sync::kMarkConnectFailed, json));
    EXPECT_EQ(events_->Of(Methods::Event::kCallStatusChanged).size(),
              before + 2)
        << json;
    EXPECT_EQ(LogCount("find call data item failed! trace = trace-2"),
              c.reports_looked_for);

    ASSERT_TRUE(CallModel(Methods::Sync::kCallError, "", &answer));
    EXPECT_EQ(answer, R"({"type":4,"code":200})");
  }
}

TEST_F(CallBizModelWithoutMediaTest, EachContextRaisesTheCounter) {
  EXPECT_FALSE(CallModel(Methods::Sync::kInitContext, "{}"));
  EXPECT_EQ(LogCount("[call bizmodel] seq = 1, query media service failed"),
            1u);
  EXPECT_FALSE(CallModel(Methods::Sync::kInitContext, ""));
  EXPECT_EQ(LogCount("[call bizmodel] seq = 2, query media service failed"),
            1u);
}

// The model over the real media service of a running kevda runtime.
class CallBizModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetMediaConfigStepForTest();
    ASSERT_TRUE(
        scoped_.bindings().BindBizModel(RegisterBizModel<CallBizModel>()));
    scoped_.Init("");
    media_ = FromMain([] { return kevda::QueryMediaService(); });
    ASSERT_NE(media_, nullptr);
    events_ = std::make_unique<Events>();
  }
  void TearDown() override {
    events_.reset();
    scoped_.UnInit();
    test::ScopedMainLooper::Drain();
  }

  kevda::CallControllerDelegate* CallDelegate() {
    return FromMain([this] {
      return static_cast<kevda::CallControllerImpl*>(
                 media_->GetCallController())
          ->delegate();
    });
  }
  kevda::AudioControllerDelegate* AudioDelegate() {
    return FromMain([this] {
      return static_cast<kevda::AudioControllerImpl*>(
                 media_->GetAudioController())
          ->delegate();
    });
  }
  CallBizModel* Model() {
    return FromMain(
        [] { return dynamic_cast<CallBizModel*>(BizModelOf("kCall")); });
  }

  test::BizModelEnvForTest env_;
  test::ScopedTestRuntime scoped_;
  kevda::MediaService* media_ = nullptr;
  std::unique_ptr<Events> events_;
};

TEST_F(CallBizModelTest, InitConfiguresTheMediaAndTakesTheDelegates) {
  CallBizModel* model = Model();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(CallDelegate(), static_cast<kevda::CallControllerDelegate*>(model));
  EXPECT_EQ(AudioDelegate(),
            static_cast<kevda::AudioControllerDelegate*>(model));
  // The settings file beside the library reached the media service, once.
  const std::string path = MediaConfigFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(
      env_.log().Count("[media service] set media config info, path = " + path),
      1u);
  RunOnMainLooperAndWait(FROM_HERE, [] { RunMediaConfigStepOnce(); });
  EXPECT_EQ(env_.log().Count("[media service] set media config info"), 1u);

  // The runtime's end withdraws the model from the controllers.
  scoped_.UnInit();
  EXPECT_EQ(CallDelegate(), nullptr);
  EXPECT_EQ(AudioDelegate(), nullptr);
}

TEST_F(CallBizModelTest, TheDestructorClearsOnlyItsOwnDelegates) {
  // Made and released outside the provider, as a shut-down without UnInit
  // releases it.
  auto first = env_.Make<CallBizModel>("kCall");
  auto second = env_.Make<CallBizModel>("kCall");
  EXPECT_EQ(CallDelegate(),
            static_cast<kevda::CallControllerDelegate*>(second.get()));
  RunOnMainLooperAndWait(FROM_HERE, [&] { first.reset(); });
  // The first is gone; the second still hears the controllers.
  EXPECT_EQ(CallDelegate(),
            static_cast<kevda::CallControllerDelegate*>(second.get()));
  RunOnMainLooperAndWait(FROM_HERE, [&] { second.reset(); });
  EXPECT_EQ(CallDelegate(), nullptr);
  EXPECT_EQ(AudioDelegate(), nullptr);
  // A controller report now reaches nobody (under ASan: no freed memory).
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    auto* call =
        static_cast<kevda::CallControllerImpl*>(media_->GetCallController());
    EXPECT_EQ(call->delegate(), nullptr);
  });
}

TEST_F(CallBizModelTest, AConnectWaitsForTheChannelAndAHangUpDropsIt) {
  ASSERT_FALSE(FromMain(
      [this] { return media_->GetChannelController()->IsChannelConnected(); }));
  Variant args = base::json::JsonStrToVariant(kConnectArgs);
  args.Set("reconnect_if_not_join", Variant(true));
  EXPECT_TRUE(
      CallModel(Methods::Sync::kConnect, base::json::VariantToJsonStr(args)));
  // Put off: nothing started, no trace kept.
  EXPECT_TRUE(events_->Of(Methods::Event::kConnectStarted).empty());

  // The hang-up drops the waiting connect: a channel join afterwards finds
  // nothing to run. No call was up, so the controller had nothing to hang
  // up and the answer is false; the model's part is done even so.
  EXPECT_FALSE(CallModel(Methods::Sync::kDisconnect, R"({"need_fire_event":
      false})"));
  EXPECT_TRUE(events_->Of(Methods::Event::kCallDisconnected).empty());
  CallBizModel* model = Model();
  RunOnMainLooperAndWait(FROM_HERE, [&] { model->OnChannelConnected(); });
  test::ScopedMainLooper::Drain();
  EXPECT_TRUE(events_->Of(Methods::Event::kConnectStarted).empty());
  std::string answer;
  ASSERT_TRUE(CallModel(Methods::Sync::kGetInvokeDisconnect, "", &answer));
  EXPECT_EQ(answer, R"({"invoke":true})");

  // Waiting again, the join runs the connect with the kept arguments.
  EXPECT_TRUE(
      CallModel(Methods::Sync::kConnect, base::json::VariantToJsonStr(args)));
  RunOnMainLooperAndWait(FROM_HERE, [&] { model->OnChannelConnected(); });
  test::ScopedMainLooper::Drain();
  const std::vector<std::string> started =
      events_->Of(Methods::Event::kConnectStarted);
  ASSERT_EQ(started.size(), 1u);
  const Variant heard = base::json::JsonStrToVariant(started[0]);
  EXPECT_EQ(heard.GetString("trace_id"), "trace-1");
  EXPECT_FALSE(heard.GetBoolean("reconnect_if_not_join", true));
  EXPECT_EQ(env_.log().Count("reconnect when channel joined"), 1u);
  ASSERT_TRUE(CallModel(Methods::Sync::kGetInvokeDisconnect, "", &answer));
  EXPECT_EQ(answer, R"({"invoke":false})");

  // Without "need_fire_event" the hang-up is heard. Its answer is the
  // controller's: true only while it had a call to end (the connect went
  // ahead without a voice service here), asked in the same turn of the
  // main looper so that the call cannot end in between.
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    const bool had_call = media_->GetCallController()->GetCallStatus() != 0;
    EXPECT_EQ(model->Call(Methods::Sync::kDisconnect, nullptr, nullptr),
              had_call);
  });
  EXPECT_EQ(events_->Of(Methods::Event::kCallDisconnected).size(), 1u);
  EXPECT_TRUE(CallModel(Methods::Sync::kUnInitContext));
}

TEST_F(CallBizModelTest, MediaMethodsOverTheControllers) {
  // Not connected: the interruption is refused and nothing is fired.
  EXPECT_FALSE(CallModel(Methods::Sync::kAudioInterrupt, "true"));
  EXPECT_EQ(env_.log().Count(
                "invoke audio interrupt failed when disconnected state."),
            1u);
  EXPECT_FALSE(CallModel(Methods::Sync::kIsAudioInterrupted));
  EXPECT_TRUE(events_->Of(Methods::Event::kAudioInterruptionChanged).empty());
  // Unchanged: true without looking at the call.
  EXPECT_TRUE(CallModel(Methods::Sync::kAudioInterrupt, "false"));

  // The background sound switch is stored: -1 before it was ever set. The
  // store outlives a case (other cases switch it too), so the installation
  // is made fresh here by taking the stored switch out.
  RunOnMainLooperAndWait(FROM_HERE, [] {
    if (std::shared_ptr<base::zkv::ZKV> store = kevda::utils::GetSharedZkv())
      store->Remove("call.bgm_enabled_state");
  });
  std::string answer;
  ASSERT_TRUE(CallModel(Methods::Sync::kGetBgmEnableState, "", &answer));
  EXPECT_EQ(answer, "-1");
  EXPECT_TRUE(
      CallModel(Methods::Sync::kUpdateBgmConfig, R"({"enable": true})"));
  ASSERT_TRUE(CallModel(Methods::Sync::kGetBgmEnableState, "", &answer));
  EXPECT_EQ(answer, "1");

  EXPECT_TRUE(CallModel(Methods::Sync::kUpdateTone,
                        R"({"tone_id": "t", "tone_source": 1,
                            "voice_interrupt": "1", "support_bgm": false})"));
  EXPECT_TRUE(CallModel(Methods::Sync::kPreviewMicDevice, "false"));
  EXPECT_TRUE(CallModel(Methods::Sync::kSetModelPath, R"({"path": ""})"));
  EXPECT_FALSE(CallModel(Methods::Sync::kIsCallConnected));

  // The video methods reach the media service's video controller. Without
  // a call the camera stays off and none is selected.
  const size_t no_video = env_.log().Count("get video controller failed!");
  ASSERT_TRUE(CallModel(Methods::Sync::kGetVideoOn, "", &answer));
  EXPECT_NE(answer.find("\"video_on\":false"), std::string::npos) << answer;
  ASSERT_TRUE(CallModel(Methods::Sync::kGetCameraId, "", &answer));
  EXPECT_NE(answer.find("\"id\":\"\""), std::string::npos) << answer;
  EXPECT_TRUE(
      CallModel(Methods::Sync::kEnableFlashLight, R"({"enable": true})"));
  // The stored choice is the process's: the default one is asked for.
  CallModel(Methods::Sync::kSetFrontCamera, "false");
  CallModel(Methods::Sync::kSetVideoOn, "false");
  EXPECT_EQ(env_.log().Count("get video controller failed!"), no_video);
}

TEST_F(CallBizModelTest, AMessageGoesOutFramedAndItsTextStaysOutOfLevel6) {
  base::log::SetLogLevel(6);
  const std::string text = R"({"intent":"x","data":{"sessionId":"s"}})";
  Variant args;
  args.Set("data", Variant(text));
  CallModel(Methods::Sync::kSendMessage, base::json::VariantToJsonStr(args));
  // The controller handed the frame to the model before writing it: event 1
  // carries the text without its 8-byte head.
  EXPECT_EQ(events_->Of(Methods::Event::kMessageSent).size(), 1u);
  EXPECT_EQ(env_.log().Count("invoke send message, intent = x"), 1u);
  EXPECT_EQ(env_.log().Count("data length = " + std::to_string(text.size())),
            1u);
  EXPECT_EQ(env_.log().Count("sessionId"), 0u);
  // Another call's session is only reported.
  EXPECT_EQ(env_.log().Count("session_id not equal trace_id, session_id = s"),
            1u);

  base::log::SetLogLevel(7);
  CallModel(Methods::Sync::kSendMessage, base::json::VariantToJsonStr(args));
  EXPECT_GE(env_.log().Count("data = " + text), 1u);
}

}  // namespace
}  // namespace call_biz_model_test
}  // namespace tv
