// The call page's voice list through the exported view-model functions and
// its adapter, over the tones stand-in, the real typed "kCall" and "kAudio"
// with what they are asked noted in one journal.
#include "quenmark/models/call/call_tone_selector_view_model_impl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/tones/tone_view_models_for_test.h"
#include "util/crypto/crypto.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_tone_selector_view_model_impl_test {
namespace {

using Selector = CallToneSelectorViewModelImpl;
using Tones::test::Clocked;
using Tones::test::ProbeClock;
using Tones::test::TonesModelStandIn;

constexpr char kPickReport[] = "OnPageClick#VoiceCallPage#main_mod#select_tone";
constexpr char kCloseReport[] = "OnPageClick#AllAgentPage#setting_mod#voice";

Tones::OnCallTone Tone(const std::string& id,
                       int32_t source,
                       const std::string& name = "",
                       bool update_on_select = false) {
  Tones::OnCallTone tone;
  tone.tone_id = id;
  tone.source = source;
  tone.tone_name = name.empty() ? "name-" + id : name;
  tone.sample = "https://samples.test/" + id + ".mp3";
  tone.update_on_select = update_on_select;
  return tone;
}

Tones::TonesInfo CallTones(std::vector<Tones::OnCallTone> tones) {
  Tones::TonesInfo info;
  info.on_call_tones = std::move(tones);
  return info;
}

// The rows as "<id>/<source>:" and four marks: checked C, animated A,
// separator S, update on select U ('.' for each one off).
std::string Rows(const ToneList& list) {
  std::string out;
  for (const ToneInfo& row : list.tone_list) {
    if (!out.empty())
      out += " ";
    out += row.tone_id + "/" + std::to_string(row.source) + ":" +
           (row.is_checked ? "C" : ".") + (row.show_animation ? "A" : ".") +
           (row.show_separator_line ? "S" : ".") +
           (row.update_on_select ? "U" : ".");
  }
  return out;
}

// "<id>/<source> <name>"; "" for the initial value.
std::string Current(const CurrentTone& tone) {
  if (tone.tone_id.empty() && tone.tone_name.empty())
    return "";
  return tone.tone_id + "/" + std::to_string(tone.source) + " " +
         tone.tone_name;
}

std::string PickText(const std::string& tone_id, const std::string& source) {
  return R"({"tone_key":{"tone_id":")" + tone_id + R"(","source":)" + source +
         "}}";
}

class CallToneSelectorTest : public Tones::test::ToneViewModelsTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    bindings.BindViewModel(RegisterViewModel<Clocked<Selector>>());
  }
  std::string RowsOf(void* list) {
    return Rows(StateOf<ToneList>(list, Selector::kStateToneList));
  }
  std::string CurrentOf(void* list) {
    return Current(StateOf<CurrentTone>(list, Selector::kStateCurrentTone));
  }
  // The page's pick, and the next turn of the looper, when it is stored.
  void Pick(void* list, const std::string& text) {
    Act(list, Selector::kActionSelectTone, text);
    Settle();
  }
};

// The rows are the call's tones in the model's order, the tone in use
// checked by its id and source; none is animated while the list opens, and
// every row but the last has its separator.
TEST_F(CallToneSelectorTest, RowsFollowTheCallsTonesAndTheToneInUse) {
  struct Case {
    const char* what;
    std::vector<Tones::OnCallTone> tones;
    std::string id;
    int32_t source;
    std::string rows;
    std::string current;
  };
  const Case cases[] = {
      {"one tone", {Tone("a", 0, "", true)}, "a", 0, "a/0:C..U", "a/0 name-a"},
      {"three tones",
       {Tone("a", 0), Tone("b", 1), Tone("c", 2)},
       "b",
       1,
       "a/0:..S. b/1:C.S. c/2:....",
       "b/1 name-b"},
      {"the same id from another source",
       {Tone("a", 1), Tone("a", 2)},
       "a",
       2,
       "a/1:..S. a/2:C...",
       "a/2 name-a"},
      {"the same tone twice: the later one describes it",
       {Tone("a", 1, "first"), Tone("a", 1, "second")},
       "a",
       1,
       "a/1:C.S. a/1:C...",
       "a/1 second"},
      {"a tone the call does not offer",
       {Tone("a", 1)},
       "z",
       0,
       "a/1:....",
       ""},
      {"an id that differs in case", {Tone("a", 1)}, "A", 1, "a/1:....", ""},
      {"no tones yet", {}, "a", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tones([&](TonesModelStandIn& tones) {
      tones.Hold(CallTones(c.tones));
      tones.HoldSelection(c.id, c.source);
    });
    void* list = Open(Selector::kViewModelTypeId);
    EXPECT_EQ(RowsOf(list), c.rows);
    EXPECT_EQ(CurrentOf(list), c.current);
    Close(list);
  }
}

// Every field of the tone in use reaches the page's description, and the
// row takes the sample as its address.
TEST_F(CallToneSelectorTest, TheToneInUseIsDescribedFieldByField) {
  Tones::OnCallTone tone = Tone("warm", 3, "Warm", true);
  tone.order = 7;
  tone.tag = "new";
  tone.on_call_ui_type = 1;
  tone.speed = 1.25;
  tone.call_tag = "call-new";
  Tones([&](TonesModelStandIn& tones) {
    tones.Hold(CallTones({tone}));
    tones.HoldSelection("warm", 3);
  });
  void* list = Open(Selector::kViewModelTypeId);
  const CurrentTone current =
      StateOf<CurrentTone>(list, Selector::kStateCurrentTone);
  EXPECT_EQ(current.tone_id, "warm");
  EXPECT_EQ(current.tone_name, "Warm");
  EXPECT_EQ(current.sample, tone.sample);
  EXPECT_EQ(current.source, 3);
  EXPECT_EQ(current.order, 7);
  EXPECT_EQ(current.tag, "new");
  EXPECT_EQ(current.on_call_ui_type, 1);
  EXPECT_DOUBLE_EQ(current.speed, 1.25);
  EXPECT_EQ(current.call_tag, "call-new");
  EXPECT_TRUE(current.update_on_select);
  const ToneList rows = StateOf<ToneList>(list, Selector::kStateToneList);
  ASSERT_EQ(rows.tone_list.size(), 1u);
  EXPECT_EQ(rows.tone_list[0].tone_name, "Warm");
  EXPECT_EQ(rows.tone_list[0].sample_url, tone.sample);
  EXPECT_EQ(Logged("current tone id is ->warm"), 1u);
}

// A pick silences the call (status asked, output and input muted, the
// assistant paused), reaches the tones model on the next turn and checks
// its row, animated from then on; the model's own changes and new tones
// refresh the rows too. Letting the list go without closing it gives the
// call its sound back and reports the close once, with the name of the
// tone described.
TEST_F(CallToneSelectorTest, APickSilencesTheCallUntilTheListGoes) {
  Tones([](TonesModelStandIn& tones) {
    tones.Hold(CallTones({Tone("a", 1), Tone("b", 2)}));
    tones.HoldSelection("a", 1);
  });
  void* list = Open(Selector::kViewModelTypeId);
  EXPECT_EQ(Noted(), std::vector<std::string>{"tones.expand=1"});
  EXPECT_EQ(RowsOf(list), "a/1:C.S. b/2:....");

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> noted;
    std::string rows;
    std::string current;
  };
  const Step steps[] = {
      {"pick b",
       [&] { Pick(list, PickText("b", R"("2")")); },
       {"audio.status", "audio.out=1", "audio.in=1", "call.pause",
        "tones.select=b/2"},
       "a/1:..S. b/2:CA..",
       "b/2 name-b"},
      {"the model goes back to a",
       [] { Tones([](TonesModelStandIn& t) { t.AnnounceSelection("a", 1); }); },
       {},
       "a/1:CAS. b/2:....",
       "a/1 name-a"},
      {"new tones",
       [] {
         Tones([](TonesModelStandIn& t) {
           t.AnnounceTones(CallTones({Tone("c", 0), Tone("a", 1)}));
         });
       },
       {},
       "c/0:..S. a/1:CA..",
       "a/1 name-a"},
      {"pick a tone the call does not offer",
       [&] { Pick(list, PickText("z", "0")); },
       {"audio.status", "audio.out=1", "audio.in=1", "call.pause",
        "tones.select=z/0"},
       "c/0:..S. a/1:....",
       "a/1 name-a"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(Noted(), step.noted);
    EXPECT_EQ(RowsOf(list), step.rows);
    EXPECT_EQ(CurrentOf(list), step.current);
  }
  EXPECT_TRUE(Reports(kCloseReport).empty());

  Close(list);
  EXPECT_EQ(Noted(), (std::vector<std::string>{"tones.expand=0", "audio.in=0",
                                               "call.resume", "audio.out=0"}));
  const auto closed = Reports(kCloseReport);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].properties,
            (std::unordered_map<std::string, std::string>{
                {"MV50", "VoiceCallPage"},
                {"MV51", "setting_mod"},
                {"MV58", util::crypto::Encode64("name-a")},
                {"MV60", "0"}}));
  // The string source was taken as a number.
  EXPECT_EQ(Logged("HandleVmActionInternal error;"), 0u);
}

// A page that closes the list first has the sound given back twice: once
// for its action, once at the disposal, which reports the close once.
TEST_F(CallToneSelectorTest, ClosingBeforeLettingGoGivesTheSoundBackTwice) {
  void* list = Open(Selector::kViewModelTypeId);
  Noted();
  Act(list, Selector::kActionDispose, "{}");
  Settle();  // the output stream's turn
  EXPECT_EQ(Noted(), (std::vector<std::string>{"audio.in=0", "call.resume",
                                               "audio.out=0"}));
  EXPECT_TRUE(Reports(kCloseReport).empty());
  Close(list);
  EXPECT_EQ(Noted(), (std::vector<std::string>{"tones.expand=0", "audio.in=0",
                                               "call.resume", "audio.out=0"}));
  const auto closed = Reports(kCloseReport);
  ASSERT_EQ(closed.size(), 1u);
  // Nothing was ever described: the name is empty.
  EXPECT_EQ(closed[0].properties.at("MV58"), "");
}

// Only the one agent's picks are reported, with the call's keys; any pick
// is stored all the same, an empty one too.
TEST_F(CallToneSelectorTest, OnlyTheReportedAgentsPicksAreReported) {
  struct Case {
    const char* what;
    std::string agent;
    std::string pick;
    bool video;
    bool e2e;
    bool front;
    // The report's keys; empty when nothing is reported.
    std::unordered_map<std::string, std::string> report;
  };
  const Case cases[] = {
      {"the reported agent",
       Selector::kReportedAgentId,
       "b",
       true,
       true,
       false,
       {{"MV58", "7"},
        {"MV59", "92"},
        {"MV60", "3"},
        {"MV70", "b"},
        {"MV71", "e2e"},
        {"MV85", "video"},
        {"MV86", "rear"},
        {"MV87", "w-1"}}},
      {"an empty pick names the call's tone",
       Selector::kReportedAgentId,
       "",
       false,
       false,
       true,
       {{"MV58", "7"},
        {"MV59", "91"},
        {"MV60", "3"},
        {"MV70", "t-call"},
        {"MV71", "chain"},
        {"MV85", "voice"},
        {"MV86", "front"},
        {"MV87", "w-1"}}},
      {"another agent", "agent-1", "b", true, true, false, {}},
      {"the agent in other letters", "NAQIVTMSDA", "b", true, true, false, {}},
      {"the agent with more", "naQivTmsDa1", "b", true, true, false, {}},
  };
  constexpr int64_t kTraceTime = 1'700'000'000'000;
  // 7.999 seconds since the trace id: whole seconds only.
  ProbeClock() = kTraceTime + 7999;
  Tones(
      [](TonesModelStandIn& tones) { tones.Hold(CallTones({Tone("b", 2)})); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallCommonInfo info;
    info.agent_id = c.agent;
    info.tone_id = "t-call";
    info.video_on = c.video;
    info.support_miravel_o = c.e2e;
    info.front_camera = c.front;
    info.trace_time = kTraceTime;
    info.report_data.enter_type = 3;
    info.report_data.widget_id = "w-1";
    CallInfo(info);
    void* list = Open(Selector::kViewModelTypeId);
    const size_t before = Reports(kPickReport).size();
    Noted();
    Pick(list, PickText(c.pick, "2"));
    const std::vector<std::string> noted = Noted();
    ASSERT_FALSE(noted.empty());
    EXPECT_EQ(noted.back(), "tones.select=" + c.pick + "/2");
    const auto reports = Reports(kPickReport);
    if (c.report.empty()) {
      EXPECT_EQ(reports.size(), before);
    } else {
      ASSERT_EQ(reports.size(), before + 1);
      EXPECT_EQ(reports.back().properties, c.report);
    }
    Close(list);
  }
}

// A pick whose turn comes after the page let the view model go stores
// nothing; the sound comes back all the same.
TEST_F(CallToneSelectorTest, APickAfterTheViewModelWentIsDropped) {
  OnMain([] {
    auto vm = std::make_shared<Clocked<Selector>>();
    kevda::ViewModelInternalApi::Initialize(*vm, Selector::kViewModelTypeId,
                                            nullptr);
    kevda::ViewModelInternalApi::PerformCreate(*vm, nullptr);
    Selector::SelectToneArgs pick;
    pick.tone_key.tone_id = "b";
    pick.tone_key.source = 2;
    vm->Handle(Selector::kActionSelectTone, std::move(pick));
    kevda::ViewModelInternalApi::PerformDispose(*vm);
  });
  Settle();
  EXPECT_EQ(Noted(), (std::vector<std::string>{
                         "tones.expand=1", "audio.status", "audio.out=1",
                         "audio.in=1", "call.pause", "tones.expand=0",
                         "audio.in=0", "call.resume", "audio.out=0"}));
}

}  // namespace
}  // namespace call_tone_selector_view_model_impl_test
}  // namespace tv::Call
