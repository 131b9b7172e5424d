// The camera preview of a video call (view-model type 27), made and driven on
// kevda's main looper as the page does it, over the recording call models:
// the legacy "kCall" answers the camera id, the video switch and the camera
// selection as each case scripts them, and its video events come through its
// own delegate entries, as the video controller raises them. The switch's
// 2000 ms wait runs on the loopers' manual clock.
#include "quenmark/models/call/call_video_preview_view_model_impl.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/services/media/video_controller.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/models/call/recording_call_models_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_video_preview_view_model_impl_test {
namespace {

using base::threading::test::ManualClock;
using base::variant::Variant;
using std::chrono::milliseconds;
using test::RecordingCallBizModel;
using test::RecordingCallTypeModel;
using Impl = CallVideoPreviewViewModelImpl;
using LegacyCall = biz_methods::Call;
using Properties = std::unordered_map<std::string, std::string>;

constexpr uint64_t kTestToken = 0x9e7e;
constexpr int64_t kWait = static_cast<int64_t>(Impl::kSwitchTimeoutMs);

class PreviewProbe : public CallVideoPreviewViewModelImpl {
 public:
  using kevda::ViewModel::GetTypedState;
};

// What the page sees.
struct Shown {
  std::string device_id;
  bool mirror;
  bool flashlight_visible;
  bool video_enable;
  bool guide_if_needed;
  bool flashlight_enable;
  bool loading;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{" << s.device_id << ", mirror " << s.mirror
             << ", flash visible " << s.flashlight_visible << ", video "
             << s.video_enable << ", guide " << s.guide_if_needed << ", flash "
             << s.flashlight_enable << ", loading " << s.loading << "}";
}

class CallVideoPreviewTest : public test::CallPageTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    ASSERT_TRUE(bindings.BindBizModel(
        tv::test::StandInBizModel<RecordingCallBizModel>("kCall")));
    ASSERT_TRUE(
        bindings.BindTypeModel(RegisterTypeModel<RecordingCallTypeModel>()));
  }

  void SetUp() override {
    CallPageTest::SetUp();
    if (HasFatalFailure())
      return;
    // The rear camera in use, the video off; a camera switch is accepted.
    On([](RecordingCallBizModel& m) {
      Variant id(base::variant::kVariantTypeMap);
      id.Set("id", Variant("cam-rear"));
      m.Script(LegacyCall::Sync::kGetCameraId, true, id);
      ScriptVideoOn(m, false);
      m.Script(LegacyCall::Sync::kSetFrontCamera, true);
    });
    clock_.emplace();
  }

  void TearDown() override {
    Release(vm_);
    CallPageTest::TearDown();
  }

  static void ScriptVideoOn(RecordingCallBizModel& m, bool on) {
    Variant video(base::variant::kVariantTypeMap);
    video.Set("video_on", Variant(on));
    m.Script(LegacyCall::Sync::kGetVideoOn, true, video);
  }
  void On(const std::function<void(RecordingCallBizModel&)>& act) {
    OnMain([&] {
      RecordingCallBizModel* legacy = RecordingCallBizModel::Current();
      ASSERT_NE(legacy, nullptr);
      act(*legacy);
    });
  }
  // The legacy model's video delegate, as the video controller calls it.
  static kevda::VideoControllerDelegate& Camera(RecordingCallBizModel& m) {
    return m;
  }

  // The view model as the page makes it, with every value of `loading`
  // noted from then on.
  void Make() {
    vm_ = Create<PreviewProbe>();
    OnMain([&] {
      vm_->GetTypedState<bool>(Impl::kStateLoading)
          ->mutable_impl()
          ->Observe(kTestToken,
                    [this](const bool& value) { loading_.push_back(value); });
    });
  }
  Shown Now() {
    return FromMain([&] {
      auto flag = [&](int32_t id) {
        return vm_->GetTypedState<bool>(id)->value();
      };
      return Shown{
          vm_->GetTypedState<std::string>(Impl::kStateDeviceId)->value(),
          flag(Impl::kStateMirror),
          flag(Impl::kStateFlashlightVisible),
          flag(Impl::kStateVideoEnable),
          flag(Impl::kStateGuideIfNeeded),
          flag(Impl::kStateFlashlightEnable),
          flag(Impl::kStateLoading)};
    });
  }
  std::vector<bool> LoadingSeen() {
    return FromMain([&] { return loading_; });
  }
  void SwitchClick() {
    Act(*vm_, Impl::kActionClickSwitchCamera, Impl::ClickSwitchCameraArgs());
  }
  void FlashClick() {
    Act(*vm_, Impl::kActionClickFlashLight, Impl::ClickFlashLightArgs());
  }
  // The media service reports the camera `id` selected, then its preview.
  void Selected(const std::string& id) {
    On([&](RecordingCallBizModel& m) { Camera(m).OnSelectedCameraUpdate(id); });
  }
  void Preview(const std::string& source, bool on) {
    On([&](RecordingCallBizModel& m) {
      Camera(m).OnPreviewCamera(source, on);
    });
  }
  void VideoState(int32_t state) {
    On([&](RecordingCallBizModel& m) {
      ScriptVideoOn(m, state == 2);
      Camera(m).OnVideoStateUpdate(state, 0);
    });
  }
  void Advance(int64_t ms) { clock_->Advance(milliseconds(ms)); }

  // The arguments of each camera selection so far (method 7).
  std::vector<bool> Selections() {
    return FromMain([] {
      std::vector<bool> out;
      for (const Variant& args : RecordingCallBizModel::Current()->ArgsOf(
               LegacyCall::Sync::kSetFrontCamera))
        out.push_back(args.AsBoolean());
      return out;
    });
  }
  // The "enable" of each flash-light call so far (method 22).
  std::vector<bool> FlashCalls() {
    return FromMain([] {
      std::vector<bool> out;
      for (const Variant& args : RecordingCallBizModel::Current()->ArgsOf(
               LegacyCall::Sync::kEnableFlashLight))
        out.push_back(args.GetBoolean("enable", true));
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

  std::shared_ptr<PreviewProbe> vm_;
  std::optional<ManualClock> clock_;

 private:
  // Main looper.
  std::vector<bool> loading_;
};

// Creation shows the camera the media service has, as the rear one
// ("kVideo" never says front), tells the service to use it and reads the
// video switch.
TEST_F(CallVideoPreviewTest, CreationShowsTheCameraInUse) {
  On([](RecordingCallBizModel& m) { ScriptVideoOn(m, true); });
  Make();
  EXPECT_EQ(Now(), (Shown{"cam-rear", false, true, true, false, false, false}));
  EXPECT_EQ(Selections(), std::vector<bool>{false});
  EXPECT_EQ(LogCount("[call video preview vm] on create, get camera id = "
                     "cam-rear, this = "),
            1u);
}

// The media service reports the new camera, then its preview: the wait ends
// there, long before its time-out. A preview of another camera, or one that
// is off, leaves it waiting.
TEST_F(CallVideoPreviewTest, ASwitchEndsWithTheNewCamerasPreview) {
  Make();
  FlashClick();
  SwitchClick();
  EXPECT_EQ(Selections(), (std::vector<bool>{false, true}));
  EXPECT_EQ(Now(), (Shown{"cam-rear", false, true, false, false, false, true}));

  Selected("cam-front");
  EXPECT_EQ(Now(),
            (Shown{"cam-front", true, false, false, false, false, true}));
  Preview("cam-rear", true);
  Preview("cam-front", false);
  Advance(kWait - 1);
  EXPECT_TRUE(Now().loading);
  Preview("cam-front", true);
  RunMain();
  EXPECT_FALSE(Now().loading);
  EXPECT_EQ(LoadingSeen(), (std::vector<bool>{false, true, false}));
  // Its time-out is gone with it.
  Advance(kWait);
  EXPECT_EQ(LoadingSeen(), (std::vector<bool>{false, true, false}));

  const std::vector<Properties> clicks =
      Reports("OnPageClick#VoiceCallPage#main_mod#switch");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].at("MV58"), "rear");  // the typed model's camera
}

// Without the preview the wait ends at its time-out; the new camera stays
// the one shown by the next events.
TEST_F(CallVideoPreviewTest, ASwitchWithoutPreviewEndsAtItsTimeout) {
  Make();
  SwitchClick();
  Advance(kWait - 1);
  EXPECT_TRUE(Now().loading);
  Advance(1);
  EXPECT_FALSE(Now().loading);
  EXPECT_EQ(LoadingSeen(), (std::vector<bool>{false, true, false}));
  VideoState(2);
  EXPECT_EQ(Now(), (Shown{"cam-rear", true, true, true, false, false, false}));
}

// A second click starts the wait over: the first switch's end never comes,
// and the second ends 2000 ms after its own click.
TEST_F(CallVideoPreviewTest, ASecondClickStartsTheWaitOver) {
  Make();
  SwitchClick();
  Advance(kWait / 2);
  SwitchClick();
  EXPECT_EQ(Selections(), (std::vector<bool>{false, true, false}));
  Advance(kWait - 1);
  EXPECT_TRUE(Now().loading);
  Advance(1);
  EXPECT_FALSE(Now().loading);
  EXPECT_EQ(LoadingSeen(), (std::vector<bool>{false, true, false}));
}

// A preview that ended the first switch while its end was still queued
// does not end the click that came in between.
TEST_F(CallVideoPreviewTest, AQueuedEndDoesNotEndALaterSwitch) {
  Make();
  SwitchClick();
  Selected("cam-front");
  On([&](RecordingCallBizModel& m) {
    Camera(m).OnPreviewCamera("cam-front", true);
    vm_->Handle(Impl::kActionClickSwitchCamera, Impl::ClickSwitchCameraArgs());
  });
  RunMain();
  EXPECT_TRUE(Now().loading);
  Advance(kWait);
  EXPECT_FALSE(Now().loading);
  EXPECT_EQ(LoadingSeen(), (std::vector<bool>{false, true, false}));
}

// A preview raised inside the selection itself comes before the switch
// waits for it: the switch ends at its time-out.
TEST_F(CallVideoPreviewTest, APreviewBeforeTheWaitDoesNotEndIt) {
  Make();
  On([&](RecordingCallBizModel& m) {
    Camera(m).OnPreviewCamera("cam-rear", true);
    vm_->Handle(Impl::kActionClickSwitchCamera, Impl::ClickSwitchCameraArgs());
  });
  RunMain();
  EXPECT_TRUE(Now().loading);
  Advance(kWait);
  EXPECT_FALSE(Now().loading);
}

// A switch the media service refuses (one camera only, a device that cannot
// be opened) changes nothing the page shows and waits for nothing: the
// camera in use stays the selected one, and the flash light stays on.
TEST_F(CallVideoPreviewTest, ARefusedSwitchChangesNothing) {
  Make();
  On([](RecordingCallBizModel& m) {
    m.Script(LegacyCall::Sync::kSetFrontCamera, false);
  });
  FlashClick();
  const Shown before = Now();
  EXPECT_EQ(before,
            (Shown{"cam-rear", false, true, false, false, true, false}));
  for (int click = 0; click < 2; ++click) {
    SCOPED_TRACE(click);
    SwitchClick();
    EXPECT_EQ(Now(), before);
    // Each asks for the front camera again: the rear one is still in use.
    EXPECT_EQ(Selections().back(), true);
  }
  EXPECT_EQ(LoadingSeen(), std::vector<bool>{false});
  EXPECT_EQ(LogCount("[call video preview vm] switch camera refused"), 2u);
  // The next events show the rear camera as before.
  Selected("cam-rear");
  VideoState(2);
  EXPECT_EQ(Now(), (Shown{"cam-rear", false, true, true, false, true, false}));

  // Refused while an accepted switch waits: that switch keeps its wait.
  On([](RecordingCallBizModel& m) {
    m.Script(LegacyCall::Sync::kSetFrontCamera, true);
  });
  SwitchClick();
  On([](RecordingCallBizModel& m) {
    m.Script(LegacyCall::Sync::kSetFrontCamera, false);
  });
  SwitchClick();
  EXPECT_EQ(Selections().back(), false);
  Selected("cam-front");
  EXPECT_TRUE(Now().mirror);
  Preview("cam-front", true);
  RunMain();
  EXPECT_FALSE(Now().loading);
  EXPECT_EQ(LoadingSeen(), (std::vector<bool>{false, true, false}));
}

// The flash light follows the clicks (the desktop has none: the model is
// told all the same); the click reports the state before it, and a video
// that stops turns the light off. Disposing always turns it off.
TEST_F(CallVideoPreviewTest, FlashLightClicksAndDispose) {
  Make();
  FlashClick();
  EXPECT_TRUE(Now().flashlight_enable);
  FlashClick();
  EXPECT_FALSE(Now().flashlight_enable);
  FlashClick();
  VideoState(1);
  EXPECT_FALSE(Now().flashlight_enable);
  EXPECT_EQ(FlashCalls(), (std::vector<bool>{true, false, true}));
  std::vector<std::string> before;
  for (const Properties& p :
       Reports("OnPageClick#VoiceCallPage#main_mod#torch"))
    before.push_back(p.at("MV58"));
  EXPECT_EQ(before, (std::vector<std::string>{"0", "1", "0"}));

  std::shared_ptr<PreviewProbe> keep = vm_;
  Release(vm_);
  EXPECT_EQ(FlashCalls(), (std::vector<bool>{true, false, true, false}));
  OnMain([&] { keep.reset(); });
}

// The video state: on exactly for state 2, which reports the video shown
// each time; any other state also turns the flash light off. The call's
// connection raises the guide once and for good.
TEST_F(CallVideoPreviewTest, VideoStateAndConnection) {
  Make();
  struct Step {
    int32_t video_state;
    bool video_enable;
    size_t shown_reports;
  };
  for (const Step& s : {Step{2, true, 1}, Step{2, true, 2}, Step{0, false, 2},
                        Step{1, false, 2}, Step{2, true, 3}}) {
    SCOPED_TRACE(s.video_state);
    VideoState(s.video_state);
    EXPECT_EQ(Now().video_enable, s.video_enable);
    EXPECT_EQ(Reports("OnPageMod#VoiceCallPage#main_mod#null").size(),
              s.shown_reports);
  }
  const Properties shown =
      Reports("OnPageMod#VoiceCallPage#main_mod#null").back();
  EXPECT_EQ(shown.at("MV58"), "unmute");
  EXPECT_EQ(shown.at("MV59"), "1");
  EXPECT_EQ(shown.at("MV71"), "chain");
  EXPECT_EQ(shown.at("MV86"), "rear");
  EXPECT_EQ(shown.count("MV70"), 1u);

  for (const auto& [status, guide] : std::vector<std::pair<int32_t, bool>>{
           {1, false}, {2, true}, {0, true}, {1, true}}) {
    SCOPED_TRACE(status);
    On([&](RecordingCallBizModel& m) { m.ChangeStatus(status); });
    EXPECT_EQ(Now().guide_if_needed, guide);
  }
}

// Released while a switch waits, or while its end is queued: nothing of the
// switch runs after the view model is gone.
TEST_F(CallVideoPreviewTest, NothingRunsAfterTheViewModelIsGone) {
  Make();
  SwitchClick();
  Release(vm_);
  Advance(kWait);

  Make();
  SwitchClick();
  Selected("cam-front");
  On([&](RecordingCallBizModel& m) {
    Camera(m).OnPreviewCamera("cam-front", true);
    kevda::ViewModelInternalApi::PerformDispose(*vm_);
    vm_.reset();
  });
  RunMain();
  Advance(kWait);
  EXPECT_EQ(LogCount("[call video preview vm] dealloc, this = "), 2u);
}

}  // namespace
}  // namespace call_video_preview_view_model_impl_test
}  // namespace tv::Call
