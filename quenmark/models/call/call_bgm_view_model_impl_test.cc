// The call page's background-music switch over the legacy "kCall", which
// keeps the setting in the real media service's call controller, with and
// without a tones model for the control's UI style.
#include "quenmark/models/call/call_bgm_view_model_impl.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/zkv/zkv.h"
#include "kevda/services/media/video_controller.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/call/call_control_page_for_test.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_bgm_view_model_impl_test {
namespace {

using test::BusinessReport;

struct BgmProbe : CallBgmViewModelImpl {
  using kevda::ViewModel::GetTypedState;
};

using Stub = CallBgmViewModelStub;

// What the page sees.
struct Shown {
  BgmUIStyle style;
  bool music_on;
  bool visible;
  bool video_on;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{style " << static_cast<int64_t>(s.style) << ", music "
             << s.music_on << ", visible " << s.visible << ", video "
             << s.video_on << "}";
}

// The process's shared store keeps the switch across runtimes: each case
// starts with it never stored and leaves it so.
constexpr char kStoredSwitch[] = "call.bgm_enabled_state";

template <typename Base>
class BgmTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure())
      return;
    ForgetSwitch();
  }
  void TearDown() override {
    ForgetSwitch();
    Base::TearDown();
  }
  static void ForgetSwitch() {
    if (std::shared_ptr<base::zkv::ZKV> store = kevda::utils::GetSharedZkv())
      store->Remove(kStoredSwitch);
  }
  // The music clicks reported so far.
  static std::vector<BusinessReport> MusicClicks() {
    std::vector<BusinessReport> out;
    for (const BusinessReport& r : Base::ReportsOf("OnPageClick")) {
      if (r.params.count("MV52") && r.params.at("MV52") == "music")
        out.push_back(r);
    }
    return out;
  }
  Shown Now(BgmProbe& vm) {
    return this->FromMain([&] {
      return Shown{vm.GetTypedState<BgmUIStyle>(Stub::kStateStyle)->value(),
                   vm.GetTypedState<bool>(Stub::kStateIsMusicOn)->value(),
                   vm.GetTypedState<bool>(Stub::kStateIsVisible)->value(),
                   vm.GetTypedState<bool>(Stub::kStateIsVideoOn)->value()};
    });
  }
  void Switch(BgmProbe& vm) {
    this->Act(vm, Stub::kActionSwitchMode, Stub::SwitchModeArgs());
  }
  void InitDefault(BgmProbe& vm, bool on) {
    Stub::InitDefaultValueArgs args;
    args.is_muisc_on = on;
    this->Act(vm, Stub::kActionInitDefaultValue, std::move(args));
  }
  // The stored setting: 1 on, 0 off, -1 never stored.
  static int64_t Stored() {
    std::string answer;
    EXPECT_TRUE(
        Base::Legacy(biz_methods::Call::Sync::kGetBgmEnableState, "", &answer));
    return base::json::JsonStrToVariant(answer).AsInteger();
  }
  // The video controller reports a new state to the legacy model.
  void VideoState(int32_t state) {
    this->OnMain([state] {
      auto* delegate =
          dynamic_cast<kevda::VideoControllerDelegate*>(BizModelOf("kCall"));
      ASSERT_NE(delegate, nullptr);
      delegate->OnVideoStateUpdate(state, 0);
    });
  }
  // Disposes the view model as the page lets it go, keeping the object to
  // look at: its states stay readable.
  std::shared_ptr<BgmProbe> Disposed(std::shared_ptr<BgmProbe> vm) {
    std::shared_ptr<BgmProbe> keep = vm;
    this->Release(vm);
    return keep;
  }
  void Drop(std::shared_ptr<BgmProbe>& vm) {
    this->OnMain([&] { vm.reset(); });
  }
};

using CallBgmViewModelTest = BgmTest<test::CallControlPageTest>;
using CallBgmViewModelWithTonesTest =
    BgmTest<test::CallControlPageWithTonesTest>;

constexpr BgmUIStyle kShown = CallBgmViewModelImpl::kStyleShown;

// The page's default fills a setting that was never stored, and only then;
// a switch shows what the model stored and reports what it asked for.
// Without a tones model the control keeps the shown style and stays
// hidden.
TEST_F(CallBgmViewModelTest, TheStoredSettingIsFilledOnceAndSwitched) {
  auto vm = Create<BgmProbe>();
  EXPECT_EQ(Now(*vm), (Shown{kShown, false, false, false}));
  EXPECT_EQ(Stored(), -1);

  struct Step {
    const char* what;
    std::optional<bool> page_default;  // empty: a switch
    bool music_on;
    int64_t stored;
  };
  const Step steps[] = {
      {"the page's default, never stored", true, true, 1},
      {"the page's default, stored already", false, true, 1},
      {"switched", std::nullopt, false, 0},
      {"switched back", std::nullopt, true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.page_default)
      InitDefault(*vm, *s.page_default);
    else
      Switch(*vm);
    EXPECT_EQ(Now(*vm), (Shown{kShown, s.music_on, false, false}));
    EXPECT_EQ(Stored(), s.stored);
  }
  // A new switch starts from the stored setting.
  auto second = Create<BgmProbe>();
  EXPECT_TRUE(Now(*second).music_on);
  Release(second);

  ASSERT_TRUE(base::threading::test::WaitUntil(
      [] { return MusicClicks().size() >= 2; }, kWaitMs));
  RunMain();
  const std::vector<BusinessReport> clicks = MusicClicks();
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].params.at("MV58"), "0");
  EXPECT_EQ(clicks[1].params.at("MV58"), "1");
  for (const BusinessReport& r : clicks) {
    EXPECT_EQ(r.params.at("MV59"), "0");
    EXPECT_EQ(r.params.at("MV71"), "");
    EXPECT_EQ(r.params.at("MV86"), "rear");
    EXPECT_EQ(r.params.count("MV70"), 0u);
  }
  EXPECT_TRUE(ReportsOf("OnPageMod").empty());
  Release(vm);
}

// The page's default "off" is stored as well when nothing was.
TEST_F(CallBgmViewModelTest, ThePagesDefaultOffIsStored) {
  auto vm = Create<BgmProbe>();
  InitDefault(*vm, false);
  EXPECT_EQ(Stored(), 0);
  EXPECT_FALSE(Now(*vm).music_on);
  EXPECT_EQ(LogCount("default bgm on state from ui: 0, from kevda:-1"), 1u);
  Release(vm);
}

// The call's video state, as the video controller reports it: on exactly
// for state 2. A disposed switch no longer hears it.
TEST_F(CallBgmViewModelTest, TheVideoStateFollowsTheController) {
  auto vm = Create<BgmProbe>();
  for (const auto& [state, on] : std::vector<std::pair<int32_t, bool>>{
           {2, true}, {1, false}, {2, true}, {0, false}}) {
    SCOPED_TRACE(state);
    VideoState(state);
    EXPECT_EQ(Now(*vm).video_on, on);
  }
  std::shared_ptr<BgmProbe> gone = Disposed(vm);
  VideoState(2);
  EXPECT_FALSE(Now(*gone).video_on);
  Drop(gone);
}

// With a tones model: the style it answers at creation is taken, but the
// control stays hidden until the model says the style changed; a change to
// the shown style reports the control's exposure. After dispose its
// events no longer reach the switch.
TEST_F(CallBgmViewModelWithTonesTest, TheControlFollowsTheTonesUiStyle) {
  for (const int64_t at_creation : {int64_t{0}, int64_t{1}}) {
    SCOPED_TRACE(at_creation);
    Tones([&](test::ScriptedTonesModel& t) { t.SetUiStyle(at_creation); });
    auto vm = Create<BgmProbe>();
    const BgmUIStyle first = static_cast<BgmUIStyle>(at_creation);
    EXPECT_EQ(Now(*vm), (Shown{first, false, false, false}));
    const size_t exposures = ReportsOf("OnPageMod").size();

    struct Step {
      int64_t style;
      bool visible;
    };
    for (const Step& s : {Step{1, true}, Step{0, false}, Step{1, true}}) {
      Tones([&](test::ScriptedTonesModel& t) { t.ChangeStyle(s.style); });
      EXPECT_EQ(Now(*vm), (Shown{static_cast<BgmUIStyle>(s.style), false,
                                 s.visible, false}));
    }
    // One exposure per change to the shown style.
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return ReportsOf("OnPageMod").size() >= exposures + 2; },
        kWaitMs));
    std::shared_ptr<BgmProbe> gone = Disposed(vm);
    Tones([](test::ScriptedTonesModel& t) { t.ChangeStyle(0); });
    EXPECT_EQ(Now(*gone), (Shown{kShown, false, true, false}));
    Drop(gone);
    RunMain();
    const std::vector<BusinessReport> shown = ReportsOf("OnPageMod");
    ASSERT_EQ(shown.size(), exposures + 2);
    EXPECT_EQ(shown.back().params.at("MV58"), "1");
    EXPECT_EQ(shown.back().params.at("MV50"), "VoiceCallPage");
    EXPECT_EQ(shown.back().params.at("MV51"), "main_mod");
  }
  EXPECT_EQ(LogCount("bgm vm OnUIStyleChanged, visible: 1 style: 1"), 4u);
  EXPECT_EQ(LogCount("bgm vm OnUIStyleChanged, visible: 0 style: 0"), 2u);
}

// The click report names the call's selected voice under "MV71".
TEST_F(CallBgmViewModelWithTonesTest, AClickReportsTheSelectedVoice) {
  SetAgent("agent-1");
  Tones([](test::ScriptedTonesModel& t) { t.SetSelectedTone("tone-7"); });
  auto vm = Create<BgmProbe>();
  Switch(*vm);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [] { return !MusicClicks().empty(); }, kWaitMs));
  const auto params = MusicClicks().back().params;
  EXPECT_EQ(params.at("MV71"), "tone-7");
  EXPECT_EQ(params.at("MV20"), "agent-1");
  EXPECT_EQ(params.count("MV70"), 0u);
  Release(vm);
}

}  // namespace
}  // namespace call_bgm_view_model_impl_test
}  // namespace tv::Call
