// The chat window's input bar as a person uses it: the real tavelin and
// libquenmark.so under Xvfb against the service stand-in, acted through
// the X server and read through the accessibility tree and the stand-in's
// record. Focusing the empty box shows the stand-in's hot words; typing
// shows the suggestions for the newest text, never an older answer; a
// click puts an entry into the box; switching web search off hides the
// strip. Screenshots in artifacts/chat_window/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "window_harness.h"

// The accessibility library and the buses it uses keep their process-wide
// state for the life of the process; none of it is ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using base::json::JsonValue;
using base::threading::test::WaitUntil;
using namespace std::chrono_literals;

constexpr char kSugPath[] = "/api/user/agent/conversation/promptSug";
constexpr char kHotPath[] = "/api/inputguide/hotRecommend";
// The stand-in's built-in hot words the first fetch of four shows.
const std::vector<std::string> kHotWords = {
    "What's the weather like this weekend?",
    "Plan a three-day trip to the coast", "Explain quantum computing simply",
    "Write a birthday poem for my sister"};
// Its recorded answer for "wea".
const std::vector<std::string> kWea = {"weather today", "weather this weekend",
                                       "wearable fitness trackers"};
// What the answers for "w" and "we" hold and the one for "wea" does not.
const std::vector<std::string> kOlder = {"write a poem", "weekend plans",
                                         "what is machine learning",
                                         "weather tomorrow"};

// What the input bar's answer model writes to the application's log when
// it asks for no suggestions because web search is off.
constexpr char kSearchOff[] = "CommonRecommendStateChecker: is not net search";

size_t Count(const std::string& lines) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

const AccessibleNode* Button(const AccessibleNode& tree,
                             const std::string& name) {
  return FindNode(tree, [&](const AccessibleNode& node) {
    return (node.role == "push button" || node.role == "toggle button") &&
           node.name == name && node.width > 0;
  });
}

bool ShowsAll(const AccessibleNode& tree,
              const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!Button(tree, name))
      return false;
  }
  return true;
}

bool ShowsAny(const AccessibleNode& tree,
              const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (Button(tree, name))
      return true;
  }
  return false;
}

const AccessibleNode* Box(const AccessibleNode& tree) {
  return FindNode(tree, "entry", "Your question");
}

class ChatInputEndToEndTest : public ::testing::Test {
 protected:
  using Ready = std::function<bool(const AccessibleNode&)>;

  std::optional<AccessibleNode> Wait(const std::string& what,
                                     const Ready& ready,
                                     std::chrono::milliseconds limit = 30s) {
    std::optional<AccessibleNode> tree = run_.WaitForTree(ready, limit);
    if (tree && ready(*tree))
      return tree;
    ADD_FAILURE() << "timed out waiting for " << what << "\n"
                  << (tree ? Describe(*tree, 12000) : "no tree")
                  << "\npage log:\n"
                  << run_.PageLog() << Tail(run_.Output());
    return std::nullopt;
  }

  // The stand-in's input-road entries of `kind`: its requests by default.
  std::vector<JsonValue> InputRecord(std::string kind = "input") {
    std::vector<JsonValue> out;
    std::ifstream in(run_.standin_dir() + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      JsonValue entry;
      if (entry.ParseFromJson(line.data(), line.size()) == 0 &&
          entry["kind"].AsString() == kind)
        out.push_back(std::move(entry));
    }
    return out;
  }

 public:
  // --- The cases, in the order they run. ---
  void SignIn() {
    ASSERT_TRUE(Wait(
        "the sign-in",
        [](const AccessibleNode& t) {
          const AccessibleNode* button = FindNode(t, "push button", "Sign in");
          return button && button->Has("focused");
        },
        90s));
    ASSERT_TRUE(run_.Key("Return"));
  }

  // The box has the focus after sign-in, empty: the hot words come.
  void HotWordsOnFocus() {
    std::optional<AccessibleNode> tree =
        Wait("the hot words", [](const AccessibleNode& t) {
          const AccessibleNode* box = Box(t);
          return box && box->Has("focused") && ShowsAll(t, kHotWords);
        });
    ASSERT_TRUE(tree);
    EXPECT_FALSE(Button(*tree, "Suggestions"));
    size_t hot = 0;
    for (const JsonValue& entry : InputRecord())
      hot += entry["path"].AsString() == kHotPath;
    EXPECT_GE(hot, 1u);
  }

  // "w" and "we" are answered late: only the suggestions for "wea" show.
  void TypeSuggestions() {
    std::ofstream(run_.standin_dir() + "/input_road.json", std::ios::trunc)
        << R"({"sug_delay_ms": {"w": 1500, "we": 1500, "W": 1500, "We": 1500}})";
    std::optional<AccessibleNode> tree = run_.ReadTree();
    ASSERT_TRUE(tree && Box(*tree));
    ASSERT_TRUE(run_.Click(*Box(*tree)));
    ASSERT_TRUE(run_.Type("wea", 30));
    tree = Wait("the suggestions for wea", [](const AccessibleNode& t) {
      const AccessibleNode* box = Box(t);
      return box && box->text == "wea" && ShowsAll(t, kWea);
    });
    ASSERT_TRUE(tree);
    EXPECT_FALSE(ShowsAny(*tree, kHotWords));
    run_.Screenshot("input_02_suggestions");
    // The older answers arrive after the newest one, and are dropped: the
    // library gives up the older requests when it sends the newest, so
    // nothing the page shows marks their arrival. The stand-in's record of
    // each answer it wrote (or found the client gone for) does.
    ASSERT_TRUE(WaitUntil(
        [&] {
          size_t asked = 0, answered = 0;
          for (const JsonValue& entry : InputRecord())
            asked += entry["path"].AsString() == kSugPath;
          for (const JsonValue& entry : InputRecord("input_answered"))
            answered += entry["path"].AsString() == kSugPath;
          return asked > 0 && answered >= asked;
        },
        30s))
        << "the stand-in did not answer every suggestion request";
    tree = run_.ReadTree();
    ASSERT_TRUE(tree);
    EXPECT_TRUE(ShowsAll(*tree, kWea)) << Describe(*tree, 8000);
    EXPECT_FALSE(ShowsAny(*tree, kOlder)) << Describe(*tree, 8000);
    // Each keystroke asked for its own text; the stand-in saw lengths only.
    std::vector<int64_t> lengths;
    for (const JsonValue& entry : InputRecord()) {
      if (entry["path"].AsString() == kSugPath)
        lengths.push_back(entry["prompt_length"].AsInteger());
    }
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(lengths.back(), 3);
  }

  void ClickFillsTheBox() {
    std::optional<AccessibleNode> tree = run_.ReadTree();
    ASSERT_TRUE(tree);
    const AccessibleNode* entry = Button(*tree, kWea[1]);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(run_.Click(*entry));
    ASSERT_TRUE(Wait("the entry in the box", [](const AccessibleNode& t) {
      const AccessibleNode* box = Box(t);
      return box && box->text == kWea[1] && box->Has("focused");
    }));
  }

  void SearchOffHidesTheStrip() {
    std::optional<AccessibleNode> tree = run_.ReadTree();
    ASSERT_TRUE(tree);
    const AccessibleNode* toggle = Button(*tree, "Search the web");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->Has("pressed"));
    ASSERT_TRUE(run_.Click(*toggle));
    tree = Wait("the strip hidden", [](const AccessibleNode& t) {
      const AccessibleNode* toggle = Button(t, "Search the web");
      return toggle && !toggle->Has("pressed") && !ShowsAny(t, kWea) &&
             !ShowsAny(t, kHotWords) && !ShowsAny(t, {"weather this weekend"});
    });
    ASSERT_TRUE(tree);
    // Typing on with search off asks for nothing: the library looks at
    // each change of the text (four keys) and turns each down before it
    // would ask.
    const size_t before = InputRecord().size();
    const size_t turned_down = Count(run_.LogLines(kSearchOff));
    ASSERT_TRUE(run_.Click(*Box(*tree)));
    ASSERT_TRUE(run_.Type(" now", 30));
    ASSERT_TRUE(Wait("the text typed", [](const AccessibleNode& t) {
      const AccessibleNode* box = Box(t);
      // Where the click put the caret, the four characters went.
      return box && box->text.size() == kWea[1].size() + 4 &&
             box->text.find("now") != std::string::npos;
    }));
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(run_.LogLines(kSearchOff)) >= turned_down + 4; },
        20000))
        << run_.LogLines("ChatInputRecommendViewModelImpl::");
    size_t sugs = 0;
    const std::vector<JsonValue> record = InputRecord();
    for (size_t i = before; i < record.size(); ++i)
      sugs += record[i]["path"].AsString() == kSugPath;
    EXPECT_EQ(sugs, 0u);
  }

 protected:
  WindowRun run_;
};

TEST_F(ChatInputEndToEndTest, StripFollowsTheBox) {
  std::string error;
  ASSERT_TRUE(run_.Start({}, &error)) << error;
  struct Case {
    const char* shot;
    void (ChatInputEndToEndTest::*run)();
  };
  const Case cases[] = {
      {"input_00_signed_in", &ChatInputEndToEndTest::SignIn},
      {"input_01_hot_words", &ChatInputEndToEndTest::HotWordsOnFocus},
      {"input_03_after_older_answers", &ChatInputEndToEndTest::TypeSuggestions},
      {"input_04_entry_chosen", &ChatInputEndToEndTest::ClickFillsTheBox},
      {"input_05_search_off", &ChatInputEndToEndTest::SearchOffHidesTheStrip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    (this->*c.run)();
    EXPECT_FALSE(run_.Screenshot(c.shot).empty()) << c.shot;
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(run_.StopShell(), 0) << Tail(run_.Output());
}

}  // namespace
}  // namespace chat_window
