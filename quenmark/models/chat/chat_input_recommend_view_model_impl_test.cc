/*
 * Drives the recommendation strip through the input box's model with canned server replies, and
 * judges it by the lists it publishes, the requests it sends, the events it reports and the lines
 * it logs. The table cases put the input box in a state, drop the values seen so far, make one
 * step and compare what follows. Strip and input model are touched in tasks on the main looper,
 * while reports are collected in a global behind a lock, because the runtime's threads may call
 * the hook. The highlight tests at the end need no fixture and check the search on plain strings.
 */
#include "quenmark/models/chat/chat_input_recommend_view_model_impl.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/view_model.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/util/report_util.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/call/call_type_model.h"
#include "quenmark/models/chat/chat_input_models_fixture_for_test.h"
#include "quenmark/models/chat/chat_input_recommend_highlight.h"
#include "quenmark/module_runtime/model_registry.h"
#include "util/crypto/crypto.h"

namespace tv::Chat {
namespace chat_input_recommend_view_model_impl_test {
namespace {

using Input = ChatInputBizModelStub;
using Strings = std::vector<std::string>;
using test::OnMainLooper;

// The same paths serve to install a canned reply and to count the requests that went out, so a
// case checks exactly the endpoint it answers for.
constexpr char kHot[] = "api/inputguide/hotRecommend";
constexpr char kSug[] = "api/user/agent/conversation/promptSug";
constexpr char kSource[] = "chat_input_recommend_view_model_impl";

// The strip as the page sees it: every published value of
// input_recommend_list as "{type: ids}".
struct Strip : ChatInputRecommendViewModelImpl {
  // The observer keeps the bare `record` pointer, so the record has to outlive the strip.
  void Watch(test::Record* record) {
    input_recommend_list_->Observe(1, [record](const InputRecommendItems& v) {
      // Four hot words come out as "{0: hot0 hot1 hot2 hot3}" and an empty list of type 2 as
      // "{2:}", so a published empty list can be told from no publication at all.
      std::string line = "{" + std::to_string(v.type) + ":";
      for (const InputRecommendItem& item : v.input_recommend_items)
        line += " " + item.text;
      record->Add(line + "}");
    });
  }
  using ChatInputRecommendViewModelImpl::HandleClickInputRecommend;
};

// A JSON array of n entries: HotWords(2) gives [{"id": "h0", "text": "hot0"},{"id": "h1", "text":
// "hot1"}]. With n = 0 it is "[]".
std::string HotWords(int n) {
  std::string words = "[";
  for (int i = 0; i < n; ++i)
    words += (i ? "," : "") + std::string(R"({"id": "h)") + std::to_string(i) +
             R"(", "text": "hot)" + std::to_string(i) + R"("})";
  return words + "]";
}

// Both strings go into the JSON unescaped, so neither may hold a double quote or a backslash. That
// is why the cases write class='h' with single quotes.
std::string Sugs(const std::string& display, const std::string& text) {
  return R"({"sessionId": "ss", "sug": [{"sugId": "g1", "sug": ")" + text +
         R"(", "display": ")" + display + R"("}]})";
}

struct Reported {
  std::string code;
  kevda::utils::ReportParams params;
};
// Guards g_reported, which the reporting hook fills while the test thread reads it.
std::mutex g_reported_lock;
std::vector<Reported> g_reported;
void RecordReport(int32_t,
                  const std::string& code,
                  kevda::utils::ReportParams&& params) {
  std::lock_guard guard(g_reported_lock);
  g_reported.push_back({code, std::move(params)});
}

// The suggestion-latency reports recorded so far.
std::vector<Reported> LatencyReports() {
  // Copies the matches out under the lock, so the caller can look at them at leisure while further
  // reports arrive.
  std::lock_guard guard(g_reported_lock);
  std::vector<Reported> out;
  for (const Reported& r : g_reported) {
    // Other events need not carry this key, hence find and not at, which would throw for them.
    auto element = r.params.find("MV52");
    if (r.code == "OnAgentChat" && element != r.params.end() &&
        element->second == "perf_input_to_sug_response_duration")
      out.push_back(r);
  }
  return out;
}

// Installs the recording reporter before the runtime starts and takes it
// away after it stopped: the runtime's threads read the hook.
struct RecordingReporter {
  RecordingReporter() {
    previous = kevda::MutableRuntimeHooks().report_event;
    kevda::MutableRuntimeHooks().report_event = &RecordReport;
  }
  ~RecordingReporter() {
    // The old hook goes back first and the list is emptied afterwards. The list is global, so
    // whatever stayed in it would show up in the next test.
    kevda::MutableRuntimeHooks().report_event = previous;
    std::lock_guard guard(g_reported_lock);
    g_reported.clear();
  }
  decltype(kevda::RuntimeHooks::report_event) previous = nullptr;
};

// The order of the bases matters: the reporter is constructed before the models' fixture and
// destroyed after it, so the hook is never exchanged while the fixture's runtime is up.
class InputRecommendTest : private RecordingReporter,
                           public test::ChatInputModelsTest {
 protected:
  // The latency report goes through the typed kCall to kAnalytics, both
  // real.
  InputRecommendTest()
      : ChatInputModelsTest([](ModelBindings& bindings) {
          bindings.BindBizModel(RegisterBizModel<AnalyticsBizModel>());
          bindings.BindTypeModel(RegisterTypeModel<Call::CallBizModelImpl>());
        }) {
    OnMainLooper([&] {
      // The strip is created before it is watched, and is watched before any test step, so that no
      // value of a step can be missed.
      auto strip = std::make_shared<Strip>();
      kevda::ViewModelInternalApi::PerformCreate(*strip, nullptr);
      strip->Watch(&values_);
      strip_ = strip;
    });
    values_.Take();  // the value at observation
  }
  // Drops the strip on the looper it was made on. It also has to happen here: values_ is declared
  // after strip_ and so is destroyed before it, while the strip's observer still points to it.
  ~InputRecommendTest() override {
    OnMainLooper([&] { strip_.reset(); });
  }

  // Runs the steps as one task on the main looper with a proxy made for the occasion. A failed
  // ASSERT_TRUE leaves only the lambda: the steps are skipped and the failure is recorded, but the
  // test body goes on.
  void On(const std::function<void(ChatInputBizModelProxy&)>& steps) {
    OnMainLooper([&] {
      auto input = ChatInputBizModelProxy::Create();
      ASSERT_TRUE(input);
      steps(*input);
    });
  }

  std::shared_ptr<Strip> strip_;
  // Filled by the strip's observer. Take empties it, which is how a test separates the values of
  // its preparation from those it judges.
  test::Record values_;
};

// Steps on kChatInput as the page's input box makes them.
void FirstFocus(ChatInputBizModelProxy& p) {
  p.SetFirstAutoShowKeyboard({});
}
void Focus(ChatInputBizModelProxy& p, uint32_t state = 1) {
  Input::InputFocusChangedArgs args;
  args.new_state = state;
  p.InputFocusChanged(args);
}
// The cases pass 1 for a state in which the strip may show something and 0 for the one that hides
// it.
void Search(ChatInputBizModelProxy& p, uint32_t state) {
  Input::InputSearchStateChangedArgs args;
  args.search_state = state;
  p.InputSearchStateChanged(args);
}
// has_text is derived from the text, so the two cannot contradict each other: "abc" gives true, an
// empty string false.
void Type(ChatInputBizModelProxy& p, const std::string& text) {
  Input::InputTextChangedArgs args;
  args.has_text = !text.empty();
  args.text = text;
  p.InputTextChanged(args);
}
// Only ever switches on; a case that wants an ordinary conversation leaves the call out. Sug below
// works the same way.
void Project(ChatInputBizModelProxy& p) {
  Input::SetIsProjectSessionArgs args;
  args.value = true;
  p.SetIsProjectSession(args);
}
void Sug(ChatInputBizModelProxy& p) {
  Input::SetEnablePromptSugArgs args;
  args.value = true;
  p.SetEnablePromptSug(args);
}

// An empty reply means that none is installed for that path. `values` is the exact sequence
// expected from `step` alone, while the two request counts cover the whole case, `before`
// included.
struct StripCase {
  const char* name;
  std::string hot_reply;
  std::string sug_reply;
  // The input box before the step that is judged; its values are dropped.
  std::function<void(ChatInputBizModelProxy&)> before;
  std::function<void(ChatInputBizModelProxy&)> step;
  Strings values;
  size_t hot_requests;
  size_t sug_requests;
};

class StripStateTest : public InputRecommendTest,
                       public ::testing::WithParamInterface<StripCase> {};

// Checks values, then counts, and takes care that an unexpected extra value has had time to show
// up. A case with no values thus proves silence and not merely slowness.
TEST_P(StripStateTest, ListFollowsTheInputBox) {
  const StripCase& c = GetParam();
  if (!c.hot_reply.empty())
    Reply(kHot, c.hot_reply);
  if (!c.sug_reply.empty())
    Reply(kSug, c.sug_reply);
  On(c.before);
  // From here on only what `step` causes is recorded.
  values_.Take();
  On(c.step);
  Strings values = values_.Wait(c.values.size(), c.values.empty() ? 1 : 20);
  // Let late answers land: nothing more may come.
  base::threading::test::WaitUntil(
      [&] {
        // The sum is just a gate for the wait, whose result is not looked at: if requests are
        // lacking, or go to the wrong path, the separate counts below fail.
        return BodiesTo(kHot).size() + BodiesTo(kSug).size() >=
               c.hot_requests + c.sug_requests;
      },
      5000);
  // An empty task, so that work already queued on the looper gets its turn before the values are
  // read again.
  OnMainLooper([] {});
  // Asks for one value more than expected. With two expected, a third one arriving in this time
  // makes the comparison fail instead of going unnoticed.
  values = values_.Wait(c.values.size() + 1, 1);
  EXPECT_EQ(values, c.values);
  EXPECT_EQ(BodiesTo(kHot).size(), c.hot_requests);
  EXPECT_EQ(BodiesTo(kSug).size(), c.sug_requests);
}

// The suggestion's own text is "weather" in each case; only the marked-up display differs, and
// that is what the strip compares with the typed text.
std::string Sugged(const std::string& display) {
  return test::Envelope(Sugs(display, "weather"));
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    StripStateTest,
    ::testing::Values(
        StripCase{"FocusingTheEmptyBoxShowsFourHotWords",
                  test::Envelope(HotWords(5)),
                  "",
                  [](auto& p) {
                    // Five words are served and four come out. The step first publishes an empty
                    // list of type 1 and then the hot words as type 0, and both values are
                    // expected in that order.
                    FirstFocus(p);
                    Search(p, 1);
                  },
                  [](auto& p) { Focus(p); },
                  {"{1:}", "{0: hot0 hot1 hot2 hot3}"},
                  1,
                  0},
        StripCase{"WithoutTheFirstFocusTheStripHides",
                  test::Envelope(HotWords(5)),
                  "",
                  [](auto& p) { Search(p, 1); },
                  [](auto& p) { Focus(p); },
                  {"{2:}"},
                  0,
                  0},
        StripCase{"NetSearchOffHides",
                  test::Envelope(HotWords(5)),
                  "",
                  [](auto& p) {
                    // The focus belongs to the preparation here, because the change of the search
                    // state is what is judged. No hot words are requested although a reply for
                    // them is ready.
                    FirstFocus(p);
                    Focus(p);
                  },
                  [](auto& p) { Search(p, 0); },
                  {"{2:}"},
                  0,
                  0},
        StripCase{"AProjectConversationHides",
                  test::Envelope(HotWords(5)),
                  "",
                  [](auto& p) {
                    // The same steps as in the hot word case plus Project, so the conversation's
                    // kind alone turns the four words into a hidden strip.
                    FirstFocus(p);
                    Project(p);
                    Search(p, 1);
                  },
                  [](auto& p) { Focus(p); },
                  {"{2:}"},
                  0,
                  0},
        StripCase{"SuggestionHighlightingTheTextIgnoringCaseIsShown",
                  "",
                  Sugged("<span class='h'>hello</span> weather"),
                  [](auto& p) {
                    // The display marks "hello" and the box holds "Hello": they match without
                    // regard to case. The shown item is the suggestion's text, not its display.
                    // One request in all means that the preparation and the step together ask
                    // once.
                    FirstFocus(p);
                    Sug(p);
                    Focus(p);
                    Type(p, "Hello");
                  },
                  [](auto& p) { Search(p, 1); },
                  {"{1: weather}"},
                  0,
                  1},
        StripCase{"SuggestionForAnOlderTextIsDropped",
                  "",
                  Sugged("<span>Hell</span>o weather"),
                  [](auto& p) {
                    // The display marks "Hell" while the box holds "Hello", so the answer belongs
                    // to an earlier text. Nothing is published, not even an empty list, though the
                    // request was made.
                    FirstFocus(p);
                    Sug(p);
                    Focus(p);
                    Type(p, "Hello");
                  },
                  [](auto& p) { Search(p, 1); },
                  {},
                  0,
                  1},
        StripCase{"EmptySuggestionsWithTextHide",
                  "",
                  test::Envelope(R"({"sessionId": "s", "sug": []})"),
                  [](auto& p) {
                    // A valid answer with no entries hides the strip, unlike the mismatched answer
                    // above, which leaves it as it was.
                    FirstFocus(p);
                    Sug(p);
                    Focus(p);
                    Type(p, "abc");
                  },
                  [](auto& p) { Search(p, 1); },
                  {"{2:}"},
                  0,
                  1},
        StripCase{"FailedSuggestionsWithTextHide",
                  "",
                  R"({"status": 500, "body": {}})",
                  [](auto& p) {
                    // The reply is written out whole, without Envelope, since the status itself is
                    // what fails. The outcome is the same as for an empty answer.
                    FirstFocus(p);
                    Sug(p);
                    Focus(p);
                    Type(p, "abc");
                  },
                  [](auto& p) { Search(p, 1); },
                  {"{2:}"},
                  0,
                  1},
        StripCase{"SuggestionsOffWithTextShowNothing",
                  "",
                  "",
                  [](auto& p) {
                    // Without Sug no suggestions are requested, and the list is an empty one of
                    // type 0, not the type 2 of the hidden strip.
                    FirstFocus(p);
                    Focus(p);
                    Type(p, "abc");
                  },
                  [](auto& p) { Search(p, 1); },
                  {"{0:}"},
                  0,
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputRecommendTest, DroppedSuggestionStillReachesTheLatencyStep) {
  // Marks "Hell" where "Hello" will be typed, which makes the strip drop the answer.
  Reply(kSug, Sugged("<span>Hell</span>o"));
  On([](auto& p) {
    FirstFocus(p);
    Sug(p);
    Focus(p);
    Search(p, 1);
    Type(p, "Hello");
  });
  // The drop and the report are waited for separately, as the answer comes in on its own time and
  // each of the two may be seen first.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return LogCount(kSource, "text mismatch") == 1; }, 20000));
  // The latency of the dropped answer is reported all the same, through
  // kCall with its ids.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return !LatencyReports().empty(); }, 20000));
  const std::vector<Reported> latency = LatencyReports();
  // Has to hold before the element is used: the wait above only guarantees that there is at least
  // one.
  ASSERT_EQ(latency.size(), 1u);
  EXPECT_EQ(latency[0].params.at("MV50"), "AllAgentPage");
  EXPECT_EQ(latency[0].params.at("MV51"), "main_mod");
  ASSERT_EQ(latency[0].params.count("MV501"), 1u);
  const std::string& duration = latency[0].params.at("MV501");
  // Needed beside the digit check, which an empty string would pass. The value itself varies from
  // run to run, so only its form is tested: digits, with no sign or fraction.
  EXPECT_FALSE(duration.empty());
  EXPECT_EQ(duration.find_first_not_of("0123456789"), std::string::npos)
      << duration;
  // kCall adds the call's ids, empty while no call set them.
  EXPECT_EQ(latency[0].params.count("MV20"), 1u);
  // Shows that the report took the path over the call model bound in the constructor and did not
  // find it missing.
  EXPECT_EQ(LogCount(kSource, "ReportSugLatency call model is null"), 0u);
  // The highlight is what the user typed: only its length is logged.
  EXPECT_EQ(LogCount(kSource, "highlightedText length: 4"), 1u);
  // Would also catch the typed "Hello", which contains these four letters.
  EXPECT_EQ(LogCount(kSource, "Hell"), 0u);
}

TEST_F(InputRecommendTest, ClicksAreReportedAndRelayed) {
  test::Record clicks;
  // Held by pointer so that the subscription can begin and end on the main looper, although the
  // test body runs outside it.
  std::unique_ptr<kevda::AsyncScope> scope;
  OnMainLooper([&] {
    scope = std::make_unique<kevda::AsyncScope>();
    ChatInputBizModelProxy::Create()->SubscribeRecommendClickedEvent(
        *scope, [&](const Input::RecommendClickedEvent& e) {
          clicks.Add(e.recommend_id + " " + e.recommend_text + " " +
                     std::to_string(e.index) + " " +
                     std::to_string(e.recommend_type));
        });
  });
  // Gives the strip an input text to report: a click on a suggestion carries it, a click on a hot
  // word does not.
  On([](auto& p) { Type(p, "wea"); });
  // Types 1 and 0 are both relayed and reported. Type 5 is known to neither report: its click is
  // still relayed, but leaves just an error line in the log.
  const struct {
    int64_t type;
    const char* code;  // empty: nothing reported
  } cases[] = {{1, "OnClick#ZelunAgentPage#sug#prompt"},
               {0, "OnClick#ZelunAgentPage#hot_search#prompt"},
               {5, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    OnMainLooper([&] {
      // The index counts from zero here and from one outside: 2 becomes 3 in the relayed event and
      // in MV60.
      ChatInputRecommendViewModelStub::ClickInputRecommendArgs args;
      args.index = 2;
      args.recommend_id = "g3";
      args.recommend_text = "weather today";
      args.recommend_type = c.type;
      strip_->HandleClickInputRecommend(std::move(args));
    });
    // No wait comes before this, so the relay has to happen within the click's own call. Take also
    // clears the record for the next type.
    EXPECT_EQ(clicks.Take(),
              Strings{"g3 weather today 3 " + std::to_string(c.type)});
    // Only the click's report: the services report events of their own.
    std::vector<Reported> reported;
    {
      // Picking out and clearing happen under one lock, so no report can arrive between them and
      // be lost. The moved-from entries go with the clear.
      std::lock_guard guard(g_reported_lock);
      for (Reported& r : g_reported) {
        if (r.code == "OnClick")
          reported.push_back(std::move(r));
      }
      g_reported.clear();
    }
    if (!*c.code) {
      EXPECT_TRUE(reported.empty());
      continue;
    }
    ASSERT_EQ(reported.size(), 1u);
    // Not const because operator[] is used below, which adds a missing key as an empty value. MV70
    // is therefore counted before it is ever read that way.
    kevda::utils::ReportParams& params = reported[0].params;
    EXPECT_EQ(params["MV58"], "g3");
    EXPECT_EQ(params["MV59"], util::crypto::Encode64("weather today"));
    EXPECT_EQ(params["MV60"], "3");
    EXPECT_EQ(params["MV51"], c.type == 1 ? "sug" : "hot_search");
    EXPECT_EQ(params.count("MV70"), c.type == 1 ? 1u : 0u);
    if (c.type == 1) {
      EXPECT_EQ(params["MV70"], util::crypto::Encode64("wea"));
    }
  }
  EXPECT_EQ(LogCount(kSource, "recommend_type: 5 error!"), 1u);
  // Ends the subscription on the looper while `clicks`, which its callback refers to, still
  // exists.
  OnMainLooper([&] { scope.reset(); });
}

// The hand-written search gives the regular expression's first capture.
TEST(HighlightTest, MatchesTheSpanSearch) {
  // The cases fix the finer points of the match. The tag's name needs no boundary ("<spanx>"
  // counts), an opening tag runs to the first ">" even across a "<", and content holding another
  // tag is passed over: in "<span>a<b>c</span><span>d</span>" the result is "d".
  const struct {
    const char* style;
    const char* highlight;  // null: no match
  } cases[] = {
      {"<span class=\"h\">Wea</span>ther", "Wea"},
      {"x<span>a</span><span>b</span>", "a"},
      {"<span></span>", ""},
      {"<span>a<b>c</span><span>d</span>", "d"},
      {"<span <span>z</span>", "z"},
      {"<spanx>q</span>", "q"},
      {"<span>a</spa>", nullptr},
      {"<span>a", nullptr},
      {"<span", nullptr},
      {"plain", nullptr},
      {"<span>\nmulti\n</span>", "\nmulti\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    // An empty highlight and no highlight are different results: "<span></span>" gives an empty
    // string, an unclosed tag gives no value.
    std::optional<std::string> got = HighlightFromDisplayStyle(c.style);
    if (!c.highlight) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.highlight);
    }
  }
}

TEST(HighlightTest, LongDisplayStyleDoesNotExhaustTheStack) {
  // The standard library's expressions recurse per character: a text this
  // long overflowed the stack.
  const std::string content(1 << 20, 'a');
  // About a million characters, once as the content and once inside the opening tag, so that both
  // runs the search has to cross are long.
  EXPECT_EQ(HighlightFromDisplayStyle("<span>" + content + "</span>"), content);
  EXPECT_EQ(HighlightFromDisplayStyle("<span " + content + ">x</span>"), "x");
  // 20000 openings of ten characters each, none of them closed. Every one is a new candidate that
  // has to be given up, and the result is still no match.
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += "<span>a<i>";
  EXPECT_FALSE(HighlightFromDisplayStyle(many).has_value());
}

}  // namespace
}  // namespace chat_input_recommend_view_model_impl_test
}  // namespace tv::Chat
