// The call page's camera button (view-model type 28), made and driven on
// kevda's main looper as the page does it, over the recording call models:
// the legacy "kCall" answers the call status and the video switch as each
// case scripts them and fires its events on cue, and only records the
// camera's switching; the typed "kCall" records the reports and raises the
// toasts; the scripted tones model names the call's voice. "kVideo" is the
// real one, which never lets the camera be opened while the user speaks.
#include "quenmark/models/call/call_video_view_model_impl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant.h"
#include "quenmark/models/call/call_control_page_for_test.h"
#include "quenmark/models/call/call_voice_events.h"
#include "quenmark/models/call/recording_call_models_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_video_view_model_impl_test {
namespace {

using base::variant::Variant;
using test::RecordingCallBizModel;
using test::RecordingCallTypeModel;
using Impl = CallVideoViewModelImpl;
using LegacyCall = biz_methods::Call;
using Properties = std::unordered_map<std::string, std::string>;

constexpr uint64_t kTestToken = 0x71de0;
constexpr char kCameraClick[] = "OnPageClick#VoiceCallPage#main_mod#camera";
constexpr char kVideoPageMod[] = "OnPageMod#VoiceCallPage#main_mod#null";
constexpr char kPageEnter[] = "OnPageEnter#VoiceCallPage#main_mod#null";
constexpr char kGuide[] = "OnPageMod#AllAgentPage#main_mod#tutorial_videocall";

// Legacy call statuses.
constexpr int32_t kDisconnected = 0;
constexpr int32_t kConnecting = 1;
constexpr int32_t kConnected = 2;

class VideoProbe : public CallVideoViewModelImpl {
 public:
  using kevda::ViewModel::GetTypedState;
};

class CallVideoTest : public test::CallControlPageTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    ASSERT_TRUE(bindings.BindBizModel(
        tv::test::StandInBizModel<RecordingCallBizModel>("kCall")));
    ASSERT_TRUE(
        bindings.BindTypeModel(RegisterTypeModel<RecordingCallTypeModel>()));
    ASSERT_TRUE(
        bindings.BindTypeModel(RegisterTypeModel<test::ScriptedTonesModel>()));
  }

  void SetUp() override {
    CallControlPageTest::SetUp();
    if (HasFatalFailure())
      return;
    // The call's voice is known; the camera is only recorded.
    SetAgent("agent-1");
    OnMain([] {
      test::ScriptedTonesModel::Current()->SetSelectedTone("tone-7");
      RecordingCallBizModel* legacy = RecordingCallBizModel::Current();
      ASSERT_NE(legacy, nullptr);
      legacy->Script(LegacyCall::Sync::kSetVideoOn, true);
      ScriptVideoOn(*legacy, false);
    });
  }

  void TearDown() override {
    Release(vm_);
    CallControlPageTest::TearDown();
  }

  static void ScriptVideoOn(RecordingCallBizModel& m, bool on) {
    Variant video(base::variant::kVariantTypeMap);
    video.Set("video_on", Variant(on));
    m.Script(LegacyCall::Sync::kGetVideoOn, true, video);
  }
  void On(const std::function<void(RecordingCallBizModel&)>& act) {
    OnMain([&] { act(*RecordingCallBizModel::Current()); });
  }

  // The view model as the page makes it, every value of its states noted
  // from then on.
  void Make() {
    vm_ = Create<VideoProbe>();
    OnMain([&] {
      for (int32_t state : {Impl::kStateVideoEnable, Impl::kStateGuideIfNeeded,
                            Impl::kStateCheckPermissionForAutoOpenState}) {
        vm_->GetTypedState<bool>(state)->mutable_impl()->Observe(
            kTestToken, [this, state](const bool& value) {
              seen_[state].push_back(value);
            });
      }
    });
  }
  std::vector<bool> Seen(int32_t state) {
    return FromMain([&] { return seen_[state]; });
  }

  // The legacy model's events, as it fires them.
  void Status(int32_t status) {
    On([&](RecordingCallBizModel& m) { m.ChangeStatus(status); });
  }
  void Voice(CallVoiceEventType type) {
    On([&](RecordingCallBizModel& m) {
      Variant payload(base::variant::kVariantTypeMap);
      payload.Set("type", Variant(static_cast<int32_t>(type)));
      m.Fire(LegacyCall::Event::kVoiceEvent, &payload);
    });
  }
  // The camera's video switch became `on`, announced by `event` (8 or 9).
  void VideoSwitch(bool on, unsigned event) {
    On([&](RecordingCallBizModel& m) {
      ScriptVideoOn(m, on);
      Variant payload(base::variant::kVariantTypeMap);
      m.Fire(event, &payload);
    });
  }

  void OpenVideo(int64_t scene) {
    Impl::OpenVideoArgs args;
    args.scene = scene;
    Act(*vm_, Impl::kActionOpenVideo, std::move(args));
  }
  void MarkAutoOpen() {
    Act(*vm_, Impl::kActionMarkAutoOpenFlag, Impl::MarkAutoOpenFlagArgs());
  }

  // The value of each camera switch asked of the legacy model (method 6).
  std::vector<bool> Switches() {
    return FromMain([] {
      std::vector<bool> out;
      for (const Variant& args : RecordingCallBizModel::Current()->ArgsOf(
               LegacyCall::Sync::kSetVideoOn))
        out.push_back(args.AsBoolean());
      return out;
    });
  }
  std::vector<Properties> Reports(const std::string& code) {
    return FromMain([&] {
      std::vector<Properties> out;
      for (const auto& report : RecordingCallTypeModel::Get()->reports) {
        if (report.code == code)
          out.push_back(report.properties);
      }
      return out;
    });
  }

  std::shared_ptr<VideoProbe> vm_;

 private:
  // Main looper.
  std::unordered_map<int32_t, std::vector<bool>> seen_;
};

// The switch as the legacy model reports it: read at creation, and again at
// every video-state or preview event. Creation reports the button's module.
TEST_F(CallVideoTest, TheVideoSwitchFollowsTheLegacyModel) {
  On([](RecordingCallBizModel& m) { ScriptVideoOn(m, true); });
  Make();
  EXPECT_EQ(Seen(Impl::kStateVideoEnable), std::vector<bool>{true});
  VideoSwitch(false, LegacyCall::Event::kCameraPreviewStateChanged);
  VideoSwitch(true, LegacyCall::Event::kVideoStateChanged);
  VideoSwitch(true, LegacyCall::Event::kCameraPreviewStateChanged);
  EXPECT_EQ(Seen(Impl::kStateVideoEnable),
            (std::vector<bool>{true, false, true}));

  ASSERT_TRUE(base::threading::test::WaitUntil(
      [] { return !ReportsOf("OnPageMod").empty(); }, kWaitMs));
  RunMain();
  const std::vector<test::BusinessReport> modules = ReportsOf("OnPageMod");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].params.at("MV50"), "VoiceCallPage");
  EXPECT_EQ(modules[0].params.at("MV51"), "main_mod");
  EXPECT_EQ(modules[0].params.at("MV52"), "camera");
}

// The page's camera button switches the other way; only the button's scene
// is reported, and only switching on reports the page's entry. The state
// waits for the legacy model's events.
TEST_F(CallVideoTest, OpenVideoSwitchesTheOtherWay) {
  struct Case {
    const char* what;
    int64_t scene;
    bool video_on;
    bool reported;
  };
  const Case cases[] = {
      {"the button, video off", Impl::kSceneCameraButton, false, true},
      {"the button, video on", Impl::kSceneCameraButton, true, true},
      {"no scene", Impl::kSceneNone, false, false},
      {"another scene", 2, true, false},
  };
  Make();
  size_t clicks = 0;
  size_t page_mods = 0;
  size_t enters = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoSwitch(c.video_on, LegacyCall::Event::kVideoStateChanged);
    const size_t failures = LogCount("handle open video failed! this = ");
    OpenVideo(c.scene);
    EXPECT_EQ(Switches().back(), !c.video_on);
    EXPECT_EQ(Seen(Impl::kStateVideoEnable).back(), c.video_on);
    EXPECT_EQ(LogCount("handle open video failed! this = "),
              failures + (c.scene == Impl::kSceneNone ? 1 : 0));
    clicks += c.reported ? 1 : 0;
    page_mods += c.reported ? 1 : 0;
    enters += c.reported && !c.video_on ? 1 : 0;
    const std::vector<Properties> click = Reports(kCameraClick);
    ASSERT_EQ(click.size(), clicks);
    ASSERT_EQ(Reports(kVideoPageMod).size(), page_mods);
    ASSERT_EQ(Reports(kPageEnter).size(), enters);
    if (!c.reported)
      continue;
    EXPECT_EQ(click.back(), (Properties{{"MV59", c.video_on ? "0" : "1"},
                                        {"MV70", "tone-7"},
                                        {"MV71", "chain"},
                                        {"MV86", "rear"}}));
    const Properties mod = Reports(kVideoPageMod).back();
    // The call's video as the legacy model has it right after the switch.
    EXPECT_EQ(mod.at("MV58"), c.video_on ? "1" : "0");
    EXPECT_EQ(mod.at("MV59"), c.video_on ? "1" : "0");
    EXPECT_EQ(mod.at("MV70"), "tone-7");
  }
  EXPECT_EQ(Switches().size(), 4u);
}

// While the user speaks "kVideo" does not allow the camera: the switch is
// refused with the toast for the video's state, and nothing is asked of
// the legacy model. Voice events other than speech starting and ending
// leave it so; once the speech ends the switch goes through.
TEST_F(CallVideoTest, WhileTheUserSpeaksTheCameraIsRefused) {
  Make();
  Voice(CallVoiceEventType::kVadStart);
  OpenVideo(Impl::kSceneCameraButton);
  VideoSwitch(true, LegacyCall::Event::kVideoStateChanged);
  Voice(CallVoiceEventType::kVoiceCallStart);
  Voice(CallVoiceEventType::kUnknown);
  OpenVideo(Impl::kSceneCameraButton);
  EXPECT_EQ(Toasts(), (std::vector<int32_t>{Impl::kToastSpeakingVideoOff,
                                            Impl::kToastSpeakingVideoOn}));
  EXPECT_TRUE(Switches().empty());
  EXPECT_TRUE(Reports(kCameraClick).empty());
  EXPECT_EQ(LogCount("[call video vm] not support open video when inputing"),
            2u);
  EXPECT_EQ(LogCount("[call video vm] is_speaking  = 1"), 3u);

  Voice(CallVoiceEventType::kVadEnd);
  OpenVideo(Impl::kSceneCameraButton);
  EXPECT_EQ(Switches(), std::vector<bool>{false});
  EXPECT_EQ(Toasts().size(), 2u);
}

// Without a network the switch is refused with toast 14 before anything
// else, the user's speech included.
TEST_F(CallVideoTest, WithoutNetworkTheCameraIsRefused) {
  Make();
  Voice(CallVoiceEventType::kVadStart);
  Impl::OpenVideoArgs args;
  args.scene = Impl::kSceneCameraButton;
  const bool ran = OfflineOnMain(
      [&] { vm_->Handle(Impl::kActionOpenVideo, std::move(args)); });
  if (!ran)
    GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(Toasts(), std::vector<int32_t>{Impl::kToastNoNetwork});
  EXPECT_TRUE(Switches().empty());
  EXPECT_TRUE(Reports(kCameraClick).empty());
  EXPECT_EQ(LogCount("current network is unavailable, show toast then return"),
            1u);
}

// An automatic camera start asked for before the call connects asks the
// page to check the camera permission at the connection, once: the state
// changes then, and not at later notifications. A call that ends first
// drops the request; a new request arms it again, and the page sees the
// state change each time. Asked while connected, the state is set at once.
TEST_F(CallVideoTest, AnAutomaticStartAsksThePage) {
  constexpr int32_t kCheck = Impl::kStateCheckPermissionForAutoOpenState;
  Status(kConnecting);
  Make();
  MarkAutoOpen();
  EXPECT_EQ(Seen(kCheck), std::vector<bool>{false});
  Status(kConnected);
  EXPECT_EQ(Seen(kCheck), (std::vector<bool>{false, true}));
  Status(kConnected);
  EXPECT_EQ(Seen(kCheck), (std::vector<bool>{false, true}));
  EXPECT_EQ(LogCount("[call video vm] state changed, auto open video true."),
            1u);

  // Dropped by the call's end.
  Status(kConnecting);
  MarkAutoOpen();
  Status(kDisconnected);
  Status(kConnected);
  EXPECT_EQ(Seen(kCheck), (std::vector<bool>{false, true}));

  // Armed again: inverted at the next connection, so the page sees it.
  Status(kConnecting);
  MarkAutoOpen();
  Status(kConnected);
  EXPECT_EQ(Seen(kCheck), (std::vector<bool>{false, true, false}));

  // While connected: set at once; already set, nothing reaches the page.
  MarkAutoOpen();
  MarkAutoOpen();
  EXPECT_EQ(Seen(kCheck), (std::vector<bool>{false, true, false, true}));
}

// The video-call guide: the page may offer it from the call's first
// connection on, and for good; its report goes once per ask.
TEST_F(CallVideoTest, TheVideoCallGuide) {
  Make();
  for (int32_t status :
       {kConnecting, kConnected, kDisconnected, kConnecting, kConnected}) {
    SCOPED_TRACE(status);
    Status(status);
  }
  EXPECT_EQ(Seen(Impl::kStateGuideIfNeeded), (std::vector<bool>{false, true}));
  Act(*vm_, Impl::kActionReportVideoGreetingGuide,
      Impl::ReportVideoGreetingGuideArgs());
  const std::vector<Properties> guide = Reports(kGuide);
  ASSERT_EQ(guide.size(), 1u);
  EXPECT_EQ(guide[0].at("MV71"), "tone-7");

  Act(*vm_, Impl::kActionShowMultiWindowCloseCameraToast,
      Impl::ShowMultiWindowCloseCameraToastArgs());
  EXPECT_EQ(Toasts(), std::vector<int32_t>{Impl::kToastMultiWindowCloseCamera});
}

}  // namespace
}  // namespace call_video_view_model_impl_test
}  // namespace tv::Call
