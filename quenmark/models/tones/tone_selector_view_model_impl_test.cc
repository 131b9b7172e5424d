// The voice selector outside the call through the exported view-model
// functions and its adapter, over the tones and agent-detail stand-ins, the
// real network model and the process-wide user tones.
#include "quenmark/models/tones/tone_selector_view_model_impl.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/tones/tone_view_models_for_test.h"

namespace tv::Tones {
// Named: the unity build puts several test files into one unit.
namespace tone_selector_view_model_impl_test {
namespace {

using Selector = ToneSelectorViewModelImpl;
using test::AgentDetailStandIn;
using test::TonesModelStandIn;

TTSTone General(const std::string& id,
                int32_t source,
                const std::string& name = "") {
  TTSTone tone;
  tone.tone_id = id;
  tone.source = source;
  tone.tone_name = name.empty() ? "name-" + id : name;
  tone.sample = "https://samples.test/" + id + ".mp3";
  tone.order = 4;
  tone.tag = "tag-" + id;
  tone.on_call_ui_type = 1;
  tone.speed = 1.5;
  return tone;
}

UserTTSTone Own(const std::string& id,
                int32_t source,
                const std::string& name = "") {
  UserTTSTone tone;
  tone.tone_id = id;
  tone.source = source;
  tone.tone_name = name.empty() ? "mine-" + id : name;
  tone.sample = "https://samples.test/own/" + id + ".mp3";
  return tone;
}

TonesInfo Voices(std::vector<UserTTSTone> own, std::vector<TTSTone> general) {
  TonesInfo info;
  info.user_tts_tones = std::move(own);
  info.tts_tones = std::move(general);
  return info;
}

// A catalogue where one of the user's voices is also a general one.
TonesInfo Catalogue() {
  return Voices({Own("u1", 5), Own("g1", 1, "mine-g1")},
                {General("g1", 1, "Gen"), General("g2", 2)});
}

// The rows as "<id>/<source>:" and three marks: checked C, animated A,
// separator S ('.' for each one off).
std::string Rows(const ToneList& list) {
  std::string out;
  for (const ToneInfo& row : list.tone_list) {
    if (!out.empty())
      out += " ";
    out += row.tone_id + "/" + std::to_string(row.source) + ":" +
           (row.is_checked ? "C" : ".") + (row.show_animation ? "A" : ".") +
           (row.show_separator_line ? "S" : ".");
  }
  return out;
}

class ToneSelectorTest : public test::ToneViewModelsTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    bindings.BindViewModel(RegisterViewModel<Selector>());
  }
  std::string RowsOf(void* selector) {
    return Rows(StateOf<ToneList>(selector, Selector::kStateToneList));
  }
  CurrentTone CurrentOf(void* selector) {
    return StateOf<CurrentTone>(selector, Selector::kStateCurrentTone);
  }
  static std::string PickText(const std::string& id, int32_t source) {
    return R"({"tone_key":{"tone_id":")" + id + R"(","source":)" +
           std::to_string(source) + "}}";
  }
  static void Detail(bool success, const std::string& id, int32_t source) {
    OnMain([&] {
      AgentDetailStandIn* detail = AgentDetailStandIn::Current();
      ASSERT_NE(detail, nullptr);
      EXPECT_TRUE(detail->AnswerFetch(success, id, source));
    });
  }
};

// The user's voices come first, then the general ones, each checked when
// it is the chosen voice; no row is animated and every row, the last one
// included, has its separator. The description comes from the first list
// that holds the voice, the general one before the user's.
TEST_F(ToneSelectorTest, RowsListTheUsersVoicesThenTheGeneralOnes) {
  struct Case {
    const char* what;
    std::string id;
    int32_t source;
    std::string rows;
    // The description: name, sample, order, tag, presentation, speed.
    std::string current;
  };
  const Case cases[] = {
      {"a voice in both lists", "g1", 1, "u1/5:..S g1/1:C.S g1/1:C.S g2/2:..S",
       "Gen https://samples.test/g1.mp3 4 tag-g1 1 1.5"},
      {"one of the user's voices", "u1", 5,
       "u1/5:C.S g1/1:..S g1/1:..S g2/2:..S",
       "mine-u1 https://samples.test/own/u1.mp3 0  0 0"},
      {"the last general voice", "g2", 2, "u1/5:..S g1/1:..S g1/1:..S g2/2:C.S",
       "name-g2 https://samples.test/g2.mp3 4 tag-g2 1 1.5"},
      {"the same id from another source", "g2", 1,
       "u1/5:..S g1/1:..S g1/1:..S g2/2:..S", ""},
      {"a voice in neither list", "z", 0, "u1/5:..S g1/1:..S g1/1:..S g2/2:..S",
       ""},
  };
  Tones([](TonesModelStandIn& tones) { tones.Hold(Catalogue()); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Choose(c.id, c.source);
    const size_t missing = Logged("not find current_tone in tones list");
    void* selector = Open(Selector::kViewModelTypeId);
    EXPECT_EQ(RowsOf(selector), c.rows);
    const CurrentTone current = CurrentOf(selector);
    if (c.current.empty()) {
      EXPECT_TRUE(current.tone_id.empty());
      EXPECT_EQ(Logged("not find current_tone in tones list"), missing + 1);
    } else {
      EXPECT_EQ(current.tone_id, c.id);
      EXPECT_EQ(current.source, c.source);
      std::string speed = std::to_string(current.speed);
      speed.erase(speed.find_last_not_of('0') + 1);
      if (speed.back() == '.')
        speed.pop_back();
      EXPECT_EQ(current.tone_name + " " + current.sample + " " +
                    std::to_string(current.order) + " " + current.tag + " " +
                    std::to_string(current.on_call_ui_type) + " " + speed,
                c.current);
      EXPECT_TRUE(current.call_tag.empty());
      EXPECT_TRUE(current.update_on_select);
    }
    Close(selector);
  }
}

// Creation asks for the main agent's detail, then for its tones. A fetched
// voice becomes the user's choice and is checked, unless the detail has no
// usable voice or the fetch failed. Without a main agent nothing is asked.
TEST_F(ToneSelectorTest, CreationLoadsTheTonesAndTheSavedChoice) {
  Tones([](TonesModelStandIn& tones) { tones.Hold(Catalogue()); });
  void* selector = Open(Selector::kViewModelTypeId);
  EXPECT_TRUE(Noted().empty());
  EXPECT_EQ(Logged("main_agent_id = "), 2u);
  Close(selector);

  MainAgent("a-1");
  Choose("u1", 5);
  struct Case {
    const char* what;
    bool success;
    std::string id;
    int32_t source;
    std::string chosen;
    const char* line;  // written once; null for none
  };
  const Case cases[] = {
      {"a failed fetch", false, "", 0, "u1/5",
       "fetch user agent detail result failed"},
      {"a detail without a voice", true, "", 2, "u1/5",
       "tone_id = , source = 2"},
      {"a voice of no source", true, "g2", -1, "u1/5", nullptr},
      {"the agent's voice", true, "g2", 2, "g2/2", "tone_id = g2, source = 2"},
      {"a voice of source 0", true, "g1", 0, "g1/0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    selector = Open(Selector::kViewModelTypeId);
    EXPECT_EQ(Noted(), (std::vector<std::string>{"agent.fetch=a-1",
                                                 "tones.request=a-1"}));
    const size_t lines = c.line ? Logged(c.line) : 0;
    Detail(c.success, c.id, c.source);
    EXPECT_EQ(Chosen(), c.chosen);
    if (c.line)
      EXPECT_EQ(Logged(c.line), lines + 1);
    Close(selector);
  }
  // The chosen voice is checked once the detail says so.
  Choose("u1", 5);
  selector = Open(Selector::kViewModelTypeId);
  Noted();
  EXPECT_EQ(RowsOf(selector), "u1/5:C.S g1/1:..S g1/1:..S g2/2:..S");
  Detail(true, "g2", 2);
  EXPECT_EQ(RowsOf(selector), "u1/5:..S g1/1:..S g1/1:..S g2/2:C.S");
  EXPECT_EQ(CurrentOf(selector).tone_id, "g2");
  // The tones' answer refreshes the rows through the model's event.
  Tones([](TonesModelStandIn& tones) {
    EXPECT_TRUE(tones.AnswerTonesRequest(true, Voices({}, {General("g2", 2)})));
  });
  EXPECT_EQ(RowsOf(selector), "g2/2:C.S");
  EXPECT_GE(Logged("SubscribeOnTonesInfoChangedEvent"), 1u);
}

// A pick is sent for the main agent as it stands (also while it is not
// known) and checked at once; the model's acceptance refreshes the rows
// again, its refusal refreshes nothing and logs nothing.
TEST_F(ToneSelectorTest, APickIsSentForTheMainAgentAndCheckedAtOnce) {
  Tones([](TonesModelStandIn& tones) { tones.Hold(Catalogue()); });
  struct Case {
    const char* what;
    std::string agent;
    std::string noted;
    bool accepted;
  };
  const Case cases[] = {
      {"the main agent", "a-1", "tones.update=a-1/0/g2/2", true},
      {"no main agent yet", "", "tones.update=/0/g2/2", true},
      {"a refused pick", "a-1", "tones.update=a-1/0/g2/2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MainAgent(c.agent);
    Choose("u1", 5);
    void* selector = Open(Selector::kViewModelTypeId);
    tv::test::Recorder rows;
    KEVDAViewModelObserveState(selector, Selector::kStateToneList,
                               &tv::test::Recorder::OnText, rows.Descriptor());
    Settle();
    Noted();
    Act(selector, Selector::kActionSelectTone, PickText("g2", 2));
    EXPECT_EQ(Noted(), std::vector<std::string>{c.noted});
    EXPECT_EQ(Chosen(), "g2/2");
    EXPECT_EQ(RowsOf(selector), "u1/5:..S g1/1:..S g1/1:..S g2/2:C.S");
    EXPECT_EQ(CurrentOf(selector).tone_id, "g2");
    const size_t heard = rows.Texts().size();
    const size_t answers = Logged("UpdateTtsConfig OnResult");
    Tones([&](TonesModelStandIn& tones) {
      EXPECT_TRUE(tones.AnswerUpdate(c.accepted));
    });
    const size_t refreshes = c.accepted ? 1u : 0u;
    EXPECT_EQ(Logged("UpdateTtsConfig OnResult"), answers + refreshes);
    EXPECT_EQ(rows.Texts().size(), heard + refreshes);
    EXPECT_EQ(Chosen(), "g2/2");
    Close(selector);
    EXPECT_EQ(rows.releases, 1);
  }
}

// The page's Dispose is accepted and changes nothing: the rows stay and the
// model's events still reach the view model.
TEST_F(ToneSelectorTest, DisposeIsAcceptedAndChangesNothing) {
  Choose("g2", 2);
  Tones([](TonesModelStandIn& tones) { tones.Hold(Catalogue()); });
  void* selector = Open(Selector::kViewModelTypeId);
  const std::string before = RowsOf(selector);
  Act(selector, Selector::kActionDispose, "{}");
  EXPECT_EQ(Logged("HandleVmActionInternal error;"), 0u);
  EXPECT_EQ(RowsOf(selector), before);
  Tones([](TonesModelStandIn& tones) {
    tones.AnnounceTones(Voices({}, {General("g2", 2)}));
  });
  EXPECT_EQ(RowsOf(selector), "g2/2:C.S");
}

// The network's and the connection's return reload what is still missing,
// at most three times in all; a change without a network and a lost
// connection do not count.
TEST_F(ToneSelectorTest, ReloadsAtMostThreeTimesOnTheNetworksReturn) {
  MainAgent("a-1");
  void* selector = Open(Selector::kViewModelTypeId);
  Noted();
  auto connection = [](bool connected) {
    return [connected] {
      Tones([&](TonesModelStandIn& t) { t.AnnounceConnection(connected); });
    };
  };
  const std::vector<std::string> both = {"tones.request=a-1",
                                         "agent.fetch=a-1"};
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> noted;
  };
  const Step steps[] = {
      {"a change without a network",
       [&] {
         if (!NetworkLostForTheMainLooper())
           ADD_FAILURE() << "no network namespace here";
       },
       {}},
      {"the connection is lost", connection(false), {}},
      {"the network is back", [&] { NetworkChanged(); }, both},
      {"the connection is back", connection(true), {"tones.request=a-1"}},
      {"the network is back again", [&] { NetworkChanged(); }, both},
      {"a fourth time", [&] { NetworkChanged(); }, {}},
      {"and the connection", connection(true), {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    Settle();
    EXPECT_EQ(Noted(), step.noted);
  }
  // Lines name their function too: the message is the one after "] ".
  EXPECT_EQ(Logged("] OnNetworkConnectivityChanged"), 2u);
  EXPECT_EQ(Logged("try to get tones info."), 1u);
  // Nothing was answered: the selector still shows nothing.
  EXPECT_EQ(RowsOf(selector), "");
}

// Over a filled list only the missing description is fetched again, and the
// connection's return, which has nothing to reload, uses up no attempt.
TEST_F(ToneSelectorTest, AFilledListReloadsOnlyTheChoice) {
  MainAgent("a-1");
  Choose("z", 0);
  Tones([](TonesModelStandIn& tones) { tones.Hold(Catalogue()); });
  void* selector = Open(Selector::kViewModelTypeId);
  Noted();
  for (int i = 0; i < 4; ++i) {
    Tones([](TonesModelStandIn& t) { t.AnnounceConnection(true); });
    EXPECT_TRUE(Noted().empty()) << i;
  }
  for (int i = 0; i < 4; ++i) {
    NetworkChanged();
    EXPECT_EQ(Noted(), i < Selector::kMaxRetries
                           ? std::vector<std::string>{"agent.fetch=a-1"}
                           : std::vector<std::string>{})
        << i;
  }
  EXPECT_EQ(RowsOf(selector), "u1/5:..S g1/1:..S g1/1:..S g2/2:..S");
}

// Another thread changes the main agent and the chosen voice while the
// view model reads them at every refresh: every read goes through the
// holder's lock (the thread sanitizer build tells a read that does not).
TEST_F(ToneSelectorTest, TheChoiceIsReadUnderTheHoldersLock) {
  MainAgent("a-1");
  Tones([](TonesModelStandIn& tones) { tones.Hold(Catalogue()); });
  void* selector = Open(Selector::kViewModelTypeId);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      Choose(i % 2 ? "g1" : "g2", i % 2 ? 1 : 2);
      MainAgent(i % 2 ? "a-1" : "a-2");
    }
  });
  for (int i = 0; i < 50; ++i) {
    Tones([](TonesModelStandIn& t) { t.AnnounceTones(Catalogue()); });
    Act(selector, Selector::kActionSelectTone, PickText("u1", 5));
  }
  done = true;
  writer.join();
  EXPECT_EQ(
      StateOf<ToneList>(selector, Selector::kStateToneList).tone_list.size(),
      4u);
}

class ToneSelectorWithoutTonesTest : public ToneSelectorTest {
 protected:
  bool WithTones() const override { return false; }
};

// Without a tones model the lists stay empty and a pick changes nothing,
// not even the user's choice.
TEST_F(ToneSelectorWithoutTonesTest, APickChangesNothing) {
  MainAgent("a-1");
  Choose("u1", 5);
  void* selector = Open(Selector::kViewModelTypeId);
  EXPECT_EQ(Noted(), std::vector<std::string>{"agent.fetch=a-1"});
  Act(selector, Selector::kActionSelectTone, PickText("g2", 2));
  EXPECT_TRUE(Noted().empty());
  EXPECT_EQ(Chosen(), "u1/5");
  EXPECT_EQ(RowsOf(selector), "");
  // A fetched voice is not taken either: nothing could show it.
  Detail(true, "g2", 2);
  EXPECT_EQ(Chosen(), "u1/5");
}

}  // namespace
}  // namespace tone_selector_view_model_impl_test
}  // namespace tv::Tones
