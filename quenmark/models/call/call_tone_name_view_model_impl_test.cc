// The call page's tone name control through the exported view-model
// functions and its adapter, over the tones stand-in, the real typed "kCall"
// (its reports and toasts kept) and a legacy "kCall" that fires the call's
// video and status events on cue.
#include "quenmark/models/call/call_tone_name_view_model_impl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/tones/tone_view_models_for_test.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_tone_name_view_model_impl_test {
namespace {

using Name = CallToneNameViewModelImpl;
using LegacyEvent = biz_methods::Call::Event;
using Tones::test::Clocked;
using Tones::test::ProbeClock;
using Tones::test::TonesModelStandIn;

constexpr char kClickReport[] =
    "OnPageClick#VoiceCallPage#main_mod#tone_settings";
constexpr char kGuideReport[] = "OnPageMod#AllAgentPage#main_mod#null";

Tones::OnCallTone Tone(const std::string& id,
                       int32_t source,
                       const std::string& name = "") {
  Tones::OnCallTone tone;
  tone.tone_id = id;
  tone.source = source;
  tone.tone_name = name.empty() ? "name-" + id : name;
  return tone;
}

Tones::TonesInfo CallTones(std::vector<Tones::OnCallTone> tones) {
  Tones::TonesInfo info;
  info.on_call_tones = std::move(tones);
  return info;
}

// "<name> <id>/<source>", or "" for a name never written; the theme and the
// presentation are always 0 here.
std::string Shown(const UiData& ui) {
  EXPECT_EQ(ui.theme_type, 0);
  EXPECT_EQ(ui.on_call_ui_type, 0);
  if (ui.tone_id.empty() && ui.tone_name.empty())
    return "";
  return ui.tone_name + " " + ui.tone_id + "/" + std::to_string(ui.source);
}

std::string AgentText(const std::string& agent_id) {
  return R"({"agent_id":")" + agent_id + R"("})";
}

class CallToneNameTest : public Tones::test::ToneViewModelsTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    bindings.BindViewModel(RegisterViewModel<Clocked<Name>>());
  }
  std::string NameOf(void* control) {
    return Shown(StateOf<UiData>(control, Name::kStateUiData));
  }
  bool Flag(void* control, int32_t state) {
    return StateOf<bool>(control, state);
  }
  // Watches `state` through the export; the texts it delivers are read
  // with Texts().
  tv::test::Recorder& Watch(void* control, int32_t state) {
    recorders_.push_back(std::make_unique<tv::test::Recorder>());
    KEVDAViewModelObserveState(control, state, &tv::test::Recorder::OnText,
                               recorders_.back()->Descriptor());
    Settle();
    return *recorders_.back();
  }

  std::vector<std::unique_ptr<tv::test::Recorder>> recorders_;
};

// The name is that of the first entry of the tone in use, matched by id and
// source; without one the last name stays. The control shows while the
// call offers tones. The selected tone's own state is never written.
TEST_F(CallToneNameTest, TheNameIsTheFirstEntryOfTheToneInUse) {
  struct Case {
    const char* what;
    std::vector<Tones::OnCallTone> tones;
    std::string id;
    int32_t source;
    std::string name;
    bool visible;
  };
  const Case cases[] = {
      {"the tone in use",
       {Tone("a", 0), Tone("b", 1)},
       "b",
       1,
       "name-b b/1",
       true},
      {"the same tone twice: the first names it",
       {Tone("a", 1, "first"), Tone("a", 1, "second")},
       "a",
       1,
       "first a/1",
       true},
      {"the same id from another source", {Tone("a", 1)}, "a", 2, "", true},
      {"no tones", {}, "a", 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tones([&](TonesModelStandIn& tones) {
      Tones::TonesInfo info = CallTones(c.tones);
      // A tone that asks for its own presentation still shows as 0.
      for (Tones::OnCallTone& tone : info.on_call_tones)
        tone.on_call_ui_type = 1;
      tones.Hold(std::move(info));
      tones.HoldSelection(c.id, c.source);
    });
    void* control = Open(Name::kViewModelTypeId);
    EXPECT_EQ(NameOf(control), c.name);
    EXPECT_EQ(Flag(control, Name::kStateIsVisible), c.visible);
    const ToneItem selected =
        StateOf<ToneItem>(control, Name::kStateSelectedToneInfo);
    EXPECT_TRUE(selected.tone_id.empty());
    EXPECT_EQ(selected.speed, 0.0f);
    Close(control);
  }

  // A later refresh without a match keeps the name it had.
  Tones([](TonesModelStandIn& tones) {
    tones.Hold(CallTones({Tone("a", 1)}));
    tones.HoldSelection("a", 1);
  });
  void* control = Open(Name::kViewModelTypeId);
  Tones([](TonesModelStandIn& tones) { tones.AnnounceSelection("z", 0); });
  EXPECT_EQ(NameOf(control), "name-a a/1");
}

// The call's tones and guide words reach the page field by field, the speed
// as the page's float.
TEST_F(CallToneNameTest, TheCallsTonesAndGuideWordsReachThePage) {
  Tones::TonesInfo info;
  Tones::OnCallTone tone = Tone("warm", 3, "Warm");
  tone.order = 2;
  tone.tag = "new";
  tone.on_call_ui_type = 1;
  tone.speed = 1.25;
  tone.call_tag = "call-new";
  tone.sample = "https://samples.test/warm.mp3";
  tone.update_on_select = true;
  info.on_call_tones = {tone, Tone("calm", 0)};
  info.gray_guide_words.index_page_words = "Try a voice";
  info.gray_guide_words.on_call_words = "Change the voice";
  info.gray_guide_words.replace_rules.push_back({});
  info.gray_guide_words.replace_rules.back().text = "voice";
  info.gray_guide_words.replace_rules.back().color = "#111111";
  info.gray_guide_words.replace_rules.back().dark_color = "#eeeeee";
  info.gray_guide_words.red_dot = true;
  info.gray_guide_words.tone_ids = {"warm", "calm"};
  Tones([&](TonesModelStandIn& tones) { tones.Hold(info); });
  void* control = Open(Name::kViewModelTypeId);
  const OnCallTonesData data =
      StateOf<OnCallTonesData>(control, Name::kStateOnCallTonesData);
  ASSERT_EQ(data.tones.size(), 2u);
  const ToneItem& item = data.tones[0];
  EXPECT_EQ(item.order, 2);
  EXPECT_EQ(item.tone_id, "warm");
  EXPECT_EQ(item.tone_name, "Warm");
  EXPECT_EQ(item.tag, "new");
  EXPECT_EQ(item.on_call_ui_type, 1);
  EXPECT_EQ(item.source, 3);
  EXPECT_EQ(item.speed, 1.25f);
  EXPECT_EQ(item.call_tag, "call-new");
  EXPECT_EQ(item.sample, "https://samples.test/warm.mp3");
  EXPECT_TRUE(item.update_on_select);
  EXPECT_EQ(data.tones[1].tone_id, "calm");
  const GuideWords& guide = data.guide_words;
  EXPECT_EQ(guide.index_page_words, "Try a voice");
  EXPECT_EQ(guide.on_call_words, "Change the voice");
  ASSERT_EQ(guide.replace_rules.size(), 1u);
  EXPECT_EQ(guide.replace_rules[0].text, "voice");
  EXPECT_EQ(guide.replace_rules[0].color, "#111111");
  EXPECT_EQ(guide.replace_rules[0].dark_color, "#eeeeee");
  EXPECT_TRUE(guide.red_dot);
  EXPECT_EQ(guide.tone_ids, (std::vector<std::string>{"warm", "calm"}));
}

// Each refresh writes the name and the tones again, and the page hears
// both every time; the visibility only when it changes. The tones model's
// tones and selection events and the call's configuration each refresh.
TEST_F(CallToneNameTest, RecordsReachThePageOnEveryRefreshFlagsOnChange) {
  Tones([](TonesModelStandIn& tones) {
    tones.Hold(CallTones({Tone("a", 1)}));
    tones.HoldSelection("a", 1);
  });
  void* control = Open(Name::kViewModelTypeId);
  tv::test::Recorder& name = Watch(control, Name::kStateUiData);
  tv::test::Recorder& tones = Watch(control, Name::kStateOnCallTonesData);
  tv::test::Recorder& visible = Watch(control, Name::kStateIsVisible);
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t names;
    size_t tone_lists;
    size_t visibilities;
  };
  const Step steps[] = {
      {"observed", [] {}, 1, 1, 1},
      {"the same tones again",
       [] {
         Tones([](TonesModelStandIn& t) {
           t.AnnounceTones(CallTones({Tone("a", 1)}));
         });
       },
       2, 2, 1},
      {"the same selection again",
       [] { Tones([](TonesModelStandIn& t) { t.AnnounceSelection("a", 1); }); },
       3, 3, 1},
      {"the call's configuration changed",
       [] {
         OnMain([] {
           Tones::test::NotingCallTypeModel::Get()->AnnounceConfigChanged();
         });
       },
       4, 4, 1},
      {"no tones: the name stays unwritten",
       [] { Tones([](TonesModelStandIn& t) { t.AnnounceTones({}); }); }, 4, 5,
       2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    Settle();
    EXPECT_EQ(name.Texts().size(), step.names);
    EXPECT_EQ(tones.Texts().size(), step.tone_lists);
    EXPECT_EQ(visible.Texts().size(), step.visibilities);
  }
  EXPECT_EQ(tv::test::CompactJson(visible.Texts().back()),
            R"({"is_visible":false})");
}

// Each agent the page names is asked for once more, the same one too; an
// empty one is refused with its line. A failed answer only logs; a
// successful one refreshes from what the model then holds.
TEST_F(CallToneNameTest, EachAgentIdAsksForItsTones) {
  void* control = Open(Name::kViewModelTypeId);
  Noted();
  Act(control, Name::kActionSetAgentID, AgentText("a-1"));
  Act(control, Name::kActionSetAgentID, AgentText("a-1"));
  Act(control, Name::kActionSetAgentID, AgentText(""));
  EXPECT_EQ(Noted(), (std::vector<std::string>{"tones.request=a-1",
                                               "tones.request=a-1"}));
  EXPECT_EQ(Logged("handle set agent id -> a-1"), 2u);
  EXPECT_EQ(Logged("request tones data, agent_id is a-1"), 2u);
  EXPECT_EQ(Logged("agent_id is empty."), 1u);

  Tones([](TonesModelStandIn& tones) {
    tones.HoldSelection("b", 2);
    EXPECT_TRUE(tones.AnswerTonesRequest(false));
  });
  EXPECT_EQ(Logged("request tones complete, success ->0"), 1u);
  EXPECT_EQ(NameOf(control), "");
  EXPECT_FALSE(Flag(control, Name::kStateIsVisible));

  // Stored without the model's announcement: only the answer refreshes.
  Tones([](TonesModelStandIn& tones) {
    EXPECT_TRUE(tones.AnswerTonesRequest(true, CallTones({Tone("b", 2)}),
                                         /*announce=*/false));
  });
  EXPECT_EQ(Logged("request tones complete, success ->1"), 1u);
  EXPECT_EQ(NameOf(control), "name-b b/2");
  EXPECT_TRUE(Flag(control, Name::kStateIsVisible));
}

// An answer that comes after the page let the control go reaches nothing.
TEST_F(CallToneNameTest, AnAnswerAfterTheControlWentIsDropped) {
  void* control = Open(Name::kViewModelTypeId);
  Act(control, Name::kActionSetAgentID, AgentText("a-1"));
  Close(control);
  Tones([](TonesModelStandIn& tones) {
    EXPECT_TRUE(tones.AnswerTonesRequest(true, CallTones({Tone("b", 2)}),
                                         /*announce=*/false));
  });
  Settle();
  EXPECT_EQ(Logged("request tones complete"), 0u);
}

// The connection's return asks again for the agent's tones while the call
// has none, at most three times in the control's life; each empty list
// counts, also when no agent is known yet to ask for.
TEST_F(CallToneNameTest, TheConnectionsReturnRetriesAtMostThreeTimes) {
  void* control = Open(Name::kViewModelTypeId);
  Noted();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> noted;
    size_t retries;  // "try to get tones info." so far
  };
  auto connection = [](bool connected) {
    return [connected] {
      Tones([&](TonesModelStandIn& t) { t.AnnounceConnection(connected); });
    };
  };
  const Step steps[] = {
      {"lost", connection(false), {}, 0},
      {"back without an agent", connection(true), {}, 1},
      {"the page names the agent",
       [&] { Act(control, Name::kActionSetAgentID, AgentText("a-1")); },
       {"tones.request=a-1"},
       1},
      {"back with tones: not counted",
       [connection] {
         Tones([](TonesModelStandIn& t) { t.Hold(CallTones({Tone("a", 1)})); });
         connection(true)();
       },
       {},
       1},
      {"back without tones",
       [connection] {
         Tones([](TonesModelStandIn& t) { t.Hold({}); });
         connection(true)();
       },
       {"tones.request=a-1"},
       2},
      {"back again", connection(true), {"tones.request=a-1"}, 3},
      {"a fourth time", connection(true), {}, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    Settle();
    EXPECT_EQ(Noted(), step.noted);
    EXPECT_EQ(Logged("try to get tones info."), step.retries);
  }
  EXPECT_EQ(Logged("request tones data by pb connected event"), 5u);
  EXPECT_EQ(Logged("agent_id is empty."), 1u);
}

// The arrow, the style, the video flag, the guide flag and the refused
// tone's toast follow their models' events.
TEST_F(CallToneNameTest, TheModelsEventsReachTheirStates) {
  Tones([](TonesModelStandIn& tones) {
    tones.HoldStyle(1);
    tones.HoldExpand(true);
  });
  void* control = Open(Name::kViewModelTypeId);
  Noted();
  auto style = [&] {
    return static_cast<int64_t>(
        StateOf<ToneUIStyle>(control, Name::kStateUiStyle));
  };
  EXPECT_EQ(style(), 1);
  EXPECT_TRUE(Flag(control, Name::kStateIsArrowPointsUp));
  EXPECT_FALSE(Flag(control, Name::kStateIsVideoOn));
  EXPECT_FALSE(Flag(control, Name::kStateGuideIfNeeded));

  struct Step {
    const char* what;
    std::function<void()> act;
    int32_t state;  // the flag looked at; -1 for the style
    int64_t value;
    std::vector<std::string> noted = {};
  };
  using Stand = TonesModelStandIn;
  const Step steps[] = {
      {"the list closes",
       [] { Tones([](Stand& t) { t.AnnounceExpand(false); }); },
       Name::kStateIsArrowPointsUp, 0},
      {"the list opens",
       [] { Tones([](Stand& t) { t.AnnounceExpand(true); }); },
       Name::kStateIsArrowPointsUp, 1},
      {"a style", [] { Tones([](Stand& t) { t.AnnounceStyle(2); }); }, -1, 2},
      {"the camera runs",
       [] { Legacy(LegacyEvent::kVideoStateChanged, "state", 2); },
       Name::kStateIsVideoOn, 1},
      {"the camera stops",
       [] { Legacy(LegacyEvent::kVideoStateChanged, "state", 1); },
       Name::kStateIsVideoOn, 0},
      {"the camera runs again",
       [] { Legacy(LegacyEvent::kVideoStateChanged, "state", 2); },
       Name::kStateIsVideoOn, 1},
      {"a video state without its key counts as 0",
       [] { Legacy(LegacyEvent::kVideoStateChanged, "", 0); },
       Name::kStateIsVideoOn, 0},
      {"the call connects",
       [] { Legacy(LegacyEvent::kCallStatusChanged, "status", 2); },
       Name::kStateGuideIfNeeded, 1},
      {"the call ends: the guide stays allowed",
       [] { Legacy(LegacyEvent::kCallStatusChanged, "status", 0); },
       Name::kStateGuideIfNeeded, 1},
      {"a refused tone",
       [] { Tones([](Stand& t) { t.AnnounceToneResponse(false); }); },
       Name::kStateGuideIfNeeded,
       1,
       {"call.toast=8/"}},
      {"an accepted tone",
       [] { Tones([](Stand& t) { t.AnnounceToneResponse(true); }); },
       Name::kStateGuideIfNeeded, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    Settle();
    if (step.state < 0)
      EXPECT_EQ(style(), step.value);
    else
      EXPECT_EQ(Flag(control, step.state), step.value != 0);
    EXPECT_EQ(Noted(), step.noted);
  }
  // The guide flag was raised once only.
  EXPECT_EQ(Watch(control, Name::kStateGuideIfNeeded).Texts().size(), 1u);
}

// The control's exposure at creation goes straight to the reporter; its
// clicks and the guide's exposures go through the call model, a click with
// the call's keys and its age in whole seconds.
TEST_F(CallToneNameTest, TheControlsReports) {
  Tones::test::BusinessEventSink sink;
  constexpr int64_t kTraceTime = 1'700'000'000'000;
  ProbeClock() = kTraceTime + 12999;
  CallCommonInfo info;
  info.agent_id = "agent-1";
  info.tone_id = "t-call";
  info.video_on = true;
  info.support_miravel_o = false;
  info.front_camera = true;
  info.trace_time = kTraceTime;
  info.report_data.enter_type = 4;
  info.report_data.widget_id = "w-2";
  CallInfo(info);
  void* control = Open(Name::kViewModelTypeId);
  const auto shown = sink.Of("OnPageMod");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].params, (std::unordered_map<std::string, std::string>{
                                 {"MV50", "VoiceCallPage"},
                                 {"MV51", "main_mod"},
                                 {"MV52", "tone_settings"}}));

  Act(control, Name::kActionClick, "{}");
  const auto clicks = Reports(kClickReport);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].properties,
            (std::unordered_map<std::string, std::string>{{"MV58", "12"},
                                                          {"MV59", "92"},
                                                          {"MV60", "4"},
                                                          {"MV70", "t-call"},
                                                          {"MV71", "chain"},
                                                          {"MV85", "video"},
                                                          {"MV86", "front"},
                                                          {"MV87", "w-2"}}));
  EXPECT_EQ(Logged("handle click self."), 1u);

  Act(control, Name::kActionShowVoiceGuideReport, "{}");
  Act(control, Name::kActionShowVoiceGuideReport, "{}");
  const auto guides = Reports(kGuideReport);
  ASSERT_EQ(guides.size(), 2u);
  EXPECT_EQ(guides[1].properties,
            (std::unordered_map<std::string, std::string>{{"MV51", "tips"}}));
  EXPECT_EQ(sink.Of("OnPageMod").size(), 1u);
}

}  // namespace
}  // namespace call_tone_name_view_model_impl_test
}  // namespace tv::Call
