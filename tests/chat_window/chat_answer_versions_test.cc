// An answer's text through Continue and Regenerate, in the real tavelin
// against the service stand-in: a stopped answer taken up again keeps its
// words and adds the rest under them; a regenerated answer stays one answer
// whose versions the reader pages through, live and when the conversation
// is opened again after a restart. Then the pages around the chat: a saved
// answer is listed by its own words, the favorites' empty text stands
// under the tabs, and a project's templates and prompt say what they are,
// with times in the session's clock. One shell run (the test's
// accessibility client stays with the first run's bus), read through the
// window's accessible tree; screenshots at 1600x1000 and 800x600 under
// <build>/artifacts/chat_window/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "window_harness.h"
#include "window_run_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

const std::string kMarkdownRecording =
    std::string(TAVELIN_SOURCE_DIR) +
    "/tests/fixtures/chat_window/markdown_answer.txt";
const std::string kCodeRecording =
    std::string(TAVELIN_SOURCE_DIR) + "/tools/service_standin/answers/code.txt";
constexpr char kQuestion[] = "How do I start a small garden";
// The markdown recording's words within its first 40 events, and its last.
constexpr char kEarlyWords[] = "square metres";
constexpr char kLastWords[] = "garden@example.org";
constexpr char kCodeHeading[] = "Reading a file line by line in Python";
constexpr char kContinuePath[] = "/api/user/agent/conversation/continue";

std::string Words(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (space && (out.empty() || out.back() == ' '))
      continue;
    out.push_back(space ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// The zone in which it is now within half an hour of noon, as the zone
// database names it ("Etc/GMT-3" is three hours east of Greenwich) so that
// the library and the pages read it alike. The stand-in's project
// conversations were replied to minutes before it started: just after
// midnight they would be yesterday's, listed as "This week" with no time,
// so the shell's day is kept well away from either midnight.
std::string MiddayZone() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long minutes =
      std::chrono::duration_cast<std::chrono::minutes>(since).count() %
      (24 * 60);
  const long east = std::lround((12 * 60 - minutes) / 60.0);
  return "Etc/GMT" + std::string(east > 0 ? "-" : "+") +
         std::to_string(east > 0 ? east : -east);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The transcript's questions and answers, in order.
struct Turns {
  std::vector<const AccessibleNode*> questions;
  std::vector<const AccessibleNode*> answers;
  const AccessibleNode* box = nullptr;

  explicit Turns(const AccessibleNode& tree) {
    box = FindNode(tree, "entry", "Your question");
    const AccessibleNode* transcript =
        FindNode(tree, [](const AccessibleNode& node) {
          return node.role == "landmark" && node.name == "Conversation";
        });
    if (!transcript)
      return;
    for (const AccessibleNode& turn : transcript->children) {
      if (turn.name == "Question")
        questions.push_back(&turn);
      else if (turn.name == "Answer")
        answers.push_back(&turn);
    }
  }
  std::string Answer() const {
    return answers.empty() ? "" : Words(TextOf(*answers.back()));
  }
  bool BoxUsable() const { return box && box->Has("enabled"); }
};

const AccessibleNode* Button(const AccessibleNode& root,
                             const std::string& name) {
  return FindNode(root, [&](const AccessibleNode& node) {
    return (node.role == "push button" || node.role == "toggle button") &&
           node.name == name;
  });
}

bool Enabled(const AccessibleNode& root, const std::string& name) {
  const AccessibleNode* button = Button(root, name);
  return button && button->Has("enabled");
}

// The version an answer shows ("Version 2 of 2"), empty for one that has
// a single version.
std::string VersionOf(const AccessibleNode* answer) {
  if (!answer)
    return "";
  const AccessibleNode* position =
      FindNode(*answer, [](const AccessibleNode& node) {
        return node.name.rfind("Version ", 0) == 0 &&
               node.name.find(" of ") != std::string::npos;
      });
  // A single version's switcher is hidden, and out of the tree.
  return position ? position->name : "";
}

size_t Count(const AccessibleNode& root, const std::string& name) {
  return FindAll(root,
                 [&](const AccessibleNode& node) {
                   return node.role == "push button" && node.name == name &&
                          node.width > 0;
                 })
      .size();
}

const AccessibleNode* ListedRow(const AccessibleNode& tree,
                                const std::string& title) {
  const AccessibleNode* list = FindNode(tree, "list box", "Your conversations");
  if (!list)
    return nullptr;
  for (const AccessibleNode& row : list->children) {
    if (row.name.rfind(title, 0) == 0)
      return &row;
  }
  return nullptr;
}

class ChatAnswerVersionsTest : public WindowRunTest {
 protected:
  void Control(const std::string& json) {
    std::ofstream(run_.standin_dir() + "/chat_road.json", std::ios::trunc)
        << json;
  }

  bool Requested(const std::string& path) const {
    return WaitRecord([&](const JsonValue& e) {
      return e["kind"].AsString() == "request" && e["path"].AsString() == path;
    });
  }

  // Until the answers' ends have been reloaded: a regenerated answer's
  // versions come together with that reload.
  bool Reloaded(size_t details) {
    return WaitRecord(
        [&, seen = size_t{0}](const JsonValue& e) mutable {
          if (e["kind"].AsString() == "request" &&
              e["path"].AsString() == "/api/user/agent/conversation/v1/detail")
            ++seen;
          return seen >= details;
        },
        20s);
  }

  void Press(const std::string& name) {
    std::optional<AccessibleNode> tree = WaitFor(
        name + " offered",
        [&](const AccessibleNode& t) { return Enabled(t, name); }, 30s);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(run_.Click(*Button(*tree, name)));
  }

  void Shot(const std::string& name) {
    EXPECT_FALSE(run_.Screenshot(name).empty()) << name;
  }
};

TEST_F(ChatAnswerVersionsTest, AnswersKeepTheirTextVersionsAndOwnWords) {
  WindowRun::Options options;
  options.screen = "1920x1200x24";
  options.shell_environment["TZ"] = MiddayZone();
  std::string error;
  ASSERT_TRUE(run_.Start(options, &error)) << error;
  ASSERT_TRUE(WaitFor(
      "the sign-in",
      [](const AccessibleNode& t) {
        const AccessibleNode* b = FindNode(t, "push button", "Sign in");
        return b && b->Has("focused");
      },
      90s));
  ASSERT_TRUE(run_.Resize(1600, 1000));
  ASSERT_TRUE(run_.Key("Return"));

  // The answer stops part way: its words so far stay.
  Control(R"({"recording": ")" + kMarkdownRecording +
          R"(", "chat": [{"mode": "silent", "events": 40}],)" +
          R"( "continue": [{"mode": "late_head", "delay_ms": 1500}],)" +
          R"( "repeat": [{"mode": "replay", "delay_ms": 5, "recording": ")" +
          kCodeRecording + R"("}]})");
  std::optional<AccessibleNode> tree = WaitFor(
      "the question box",
      [](const AccessibleNode& t) { return Turns(t).BoxUsable(); }, 30s);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*Turns(*tree).box));
  ASSERT_TRUE(run_.Type(kQuestion));
  ASSERT_TRUE(run_.Key("Return"));
  ASSERT_TRUE(WaitFor("the answer streaming", [](const AccessibleNode& t) {
    return Contains(Turns(t).Answer(), kEarlyWords) && Enabled(t, "Stop");
  }));
  ASSERT_TRUE(run_.Key("Escape"));
  tree = WaitFor("the answer stopped", [](const AccessibleNode& t) {
    return Enabled(t, "Continue") && !Enabled(t, "Stop");
  });
  ASSERT_TRUE(tree);
  const std::string stopped = Turns(*tree).Answer();
  ASSERT_TRUE(Contains(stopped, kEarlyWords)) << stopped;

  // Continue: while the service takes its time the answer keeps its words
  // and thinks under them; the rest follows them.
  ASSERT_TRUE(Reloaded(1));
  Press("Continue");
  ASSERT_TRUE(Requested(kContinuePath));
  tree = WaitFor("the answer taken up", [](const AccessibleNode& t) {
    return Enabled(t, "Stop") && Turns(t).answers.size() == 1;
  });
  ASSERT_TRUE(tree);
  std::string taken_up = Turns(*tree).Answer();
  EXPECT_EQ(taken_up.rfind(stopped.substr(0, 60), 0), 0u)
      << "stopped as:\n"
      << stopped << "\ntaken up as:\n"
      << taken_up;
  EXPECT_TRUE(Contains(taken_up, "Thinking\u2026")) << taken_up;
  Shot("versions_continue_waiting_1600x1000");
  tree = WaitFor("the answer completed", [](const AccessibleNode& t) {
    const Turns turns(t);
    return !Enabled(t, "Stop") && Button(t, "Regenerate") &&
           Contains(turns.Answer(), kLastWords);
  });
  ASSERT_TRUE(tree);
  const std::string completed = Turns(*tree).Answer();
  EXPECT_EQ(completed.rfind(stopped.substr(0, 60), 0), 0u) << completed;
  EXPECT_FALSE(Contains(completed, "Thinking\u2026"));
  EXPECT_EQ(Turns(*tree).answers.size(), 1u);
  Shot("versions_continued_1600x1000");

  // Regenerate: one answer under the question, its second version shown,
  // the first a step back; one tool bar.
  ASSERT_TRUE(Reloaded(2));
  Press("Regenerate");
  tree =
      WaitFor("the regenerated answer's versions", [](const AccessibleNode& t) {
        const Turns turns(t);
        return !Enabled(t, "Stop") && turns.answers.size() == 1 &&
               Contains(turns.Answer(), kCodeHeading) &&
               VersionOf(turns.answers.back()) == "Version 2 of 2";
      });
  ASSERT_TRUE(tree);
  EXPECT_EQ(Turns(*tree).questions.size(), 1u);
  EXPECT_FALSE(Contains(Turns(*tree).Answer(), kLastWords));
  EXPECT_EQ(Count(*tree, "Regenerate"), 1u);
  Shot("versions_regenerated_1600x1000");
  Press("Previous version");
  tree = WaitFor("the first version", [](const AccessibleNode& t) {
    const Turns turns(t);
    return VersionOf(turns.answers.empty() ? nullptr : turns.answers.back()) ==
               "Version 1 of 2" &&
           Contains(turns.Answer(), kLastWords);
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(Contains(Turns(*tree).Answer(), kCodeHeading));
  EXPECT_FALSE(Enabled(*tree, "Previous version"));
  EXPECT_TRUE(Enabled(*tree, "Next version"));
  Shot("versions_first_1600x1000");

  // Reopened after a restart, the conversation holds the same one answer
  // with its two versions, in a small window too.
  ASSERT_TRUE(Reloaded(3));
  ASSERT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
  ASSERT_TRUE(run_.StartShell(&error)) << error;
  tree = WaitFor(
      "the conversation listed",
      [](const AccessibleNode& t) {
        return Turns(t).BoxUsable() && ListedRow(t, kQuestion);
      },
      90s);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*ListedRow(*tree, kQuestion)));
  tree = WaitFor("the reopened answer", [](const AccessibleNode& t) {
    const Turns turns(t);
    return turns.questions.size() == 1 && turns.answers.size() == 1 &&
           Contains(turns.Answer(), kCodeHeading) &&
           VersionOf(turns.answers.back()) == "Version 2 of 2";
  });
  ASSERT_TRUE(tree);
  EXPECT_EQ(Count(*tree, "Regenerate"), 1u);
  Shot("versions_reopened_1600x1000");
  ASSERT_TRUE(run_.Resize(800, 600));
  // A press read from the tree while the page still lays itself out for the
  // new size can land beside the button: pressed again while it is still
  // offered (at the first version it no longer is).
  const auto first_reopened = [](const AccessibleNode& t) {
    const Turns turns(t);
    return turns.answers.size() == 1 &&
           VersionOf(turns.answers.back()) == "Version 1 of 2" &&
           Contains(turns.Answer(), kEarlyWords);
  };
  for (int press = 0; press < 3; ++press) {
    Press("Previous version");
    const std::optional<AccessibleNode> now =
        run_.WaitForTree(first_reopened, 10s);
    if (!now || first_reopened(*now) || !Enabled(*now, "Previous version"))
      break;
  }
  tree = WaitFor("the first version reopened", first_reopened);
  ASSERT_TRUE(tree);
  Shot("versions_reopened_800x600");

  // The shown version saved: listed and shown by its own words. The rest
  // runs in the same shell, whose accessibility bus the test's client
  // keeps.
  // A click in the middle of the first node of `role` named from `name`.
  const auto click = [&](const AccessibleNode& root, const std::string& role,
                         const std::string& name) {
    const AccessibleNode* node = FindNode(root, role, name);
    return node && run_.Click(*node);
  };
  ASSERT_TRUE(run_.Resize(1600, 1000));
  ASSERT_TRUE(WaitFor("the answer's save button", [](const AccessibleNode& t) {
    return Enabled(t, "Add this answer to favorites");
  }));
  Press("Add this answer to favorites");
  ASSERT_TRUE(WaitFor("the answer saved", [](const AccessibleNode& t) {
    const AccessibleNode* saved = Button(t, "Add this answer to favorites");
    return saved && saved->Has("pressed");
  }));

  // The favorites list names the answer by its question and its start,
  // newest first; its detail holds what was saved.
  tree = WaitFor("the favorites link", [](const AccessibleNode& t) {
    return FindNode(t, "link", "Favorites") != nullptr;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(click(*tree, "link", "Favorites"));
  // The newest favorite's button, named by what the row shows.
  const auto saved_row = [](const AccessibleNode& t) {
    const AccessibleNode* list = FindNode(
        t, [](const AccessibleNode& n) { return n.name == "Your favorites"; });
    return list && !list->children.empty()
               ? FindNode(list->children.front(), "push button", "")
               : nullptr;
  };
  tree = WaitFor("the saved answer listed", [&](const AccessibleNode& t) {
    const AccessibleNode* row = saved_row(t);
    return row && row->name.rfind(kQuestion, 0) == 0;
  });
  ASSERT_TRUE(tree);
  const std::string row = saved_row(*tree)->name;
  EXPECT_TRUE(Contains(row, "two square metres")) << row;
  EXPECT_FALSE(Contains(row, "Saved item")) << row;
  ASSERT_TRUE(run_.Click(*saved_row(*tree)));
  tree = WaitFor("the saved answer's detail", [](const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
             return n.role == "paragraph" &&
                    Contains(Words(TextOf(n)), "A garden bed of two square");
           }) != nullptr;
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(ShowsPart(*tree, "as it was saved"));
  Shot("favorites_saved_answer_1600x1000");
  ASSERT_TRUE(run_.Resize(800, 600));
  Shot("favorites_saved_answer_800x600");

  // A kind with nothing saved says so where its rows would begin.
  // The accessible tree places the tabs nowhere: the Agents tab is
  // clicked where the page draws it, the third of the row under the
  // header, which begins with the back link.
  tree = WaitFor("the page at 800x600", [](const AccessibleNode& t) {
    const AccessibleNode* refresh = FindNode(t, "push button", "Refresh");
    return refresh && refresh->width > 0 && refresh->x + refresh->width <= 800;
  });
  ASSERT_TRUE(tree);
  const AccessibleNode* back = FindNode(*tree, "link", "\u2190 Back to chat");
  const AccessibleNode* refresh = FindNode(*tree, "push button", "Refresh");
  ASSERT_TRUE(back && refresh);
  const int header_end = refresh->y + refresh->height;
  const int back_x = back->x + back->width / 2;
  const int back_y = back->y + back->height / 2;
  ASSERT_TRUE(run_.Click(back->x + 237, header_end + 26));
  tree = WaitFor("the empty text", [](const AccessibleNode& t) {
    return FindNode(t, "paragraph", "") &&
           ShowsPart(t, "Nothing saved here yet.");
  });
  ASSERT_TRUE(tree);
  const AccessibleNode* empty = FindNode(*tree, [](const AccessibleNode& n) {
    return n.role == "paragraph" &&
           Contains(TextOf(n), "Nothing saved here yet.");
  });
  ASSERT_NE(empty, nullptr);
  // A kind with nothing in it has no end of a list to speak of.
  EXPECT_FALSE(ShowsPart(*tree, "That is everything saved here."));
  // Under the tabs (some 50 px below the header), not at the page's foot.
  EXPECT_LT(empty->y - header_end, 160)
      << "the empty text is at " << empty->y << ", the header ends at "
      << header_end;
  Shot("favorites_empty_800x600");

  // A project's templates are introduced in their own words, and a saved
  // prompt says it is saved.
  ASSERT_TRUE(run_.Click(back_x, back_y));
  tree = WaitFor("the projects link", [](const AccessibleNode& t) {
    return FindNode(t, "link", "Projects") != nullptr && Turns(t).BoxUsable();
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(click(*tree, "link", "Projects"));
  // The stand-in offers the partner bind entry, which the page puts above
  // the list once the library has said so, after the list shows: a click
  // read before it comes lands where the entry then is.
  tree = WaitFor("a project listed", [](const AccessibleNode& t) {
    const AccessibleNode* list = FindNode(t, "list", "Your projects");
    return FindNode(t, "heading", "Projects") && list &&
           FindNode(*list, "push button", "") != nullptr &&
           FindNode(t, "heading", "Velmo partner") != nullptr;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(
      click(*FindNode(*tree, "list", "Your projects"), "push button", ""));
  tree = WaitFor("the templates", [](const AccessibleNode& t) {
    return ShowsPart(t, "Recommended templates") &&
           ShowsPart(t, "Say where you go");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(ShowsPart(*tree, "A template for"));
  const AccessibleNode* prompt = FindNode(*tree, "entry", "Prompt");
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(run_.Click(*prompt));
  ASSERT_TRUE(run_.Key("ctrl+a"));
  ASSERT_TRUE(run_.Type("Answer in short lists"));
  Press("Save prompt");
  ASSERT_TRUE(WaitFor("the prompt saved", [](const AccessibleNode& t) {
    return ShowsPart(t, "The project prompt is saved.");
  }));
  // Its conversations' times are written as the chat's list writes them
  // (this session's clock: "10:28 AM"), not in 24 hours.
  {
    static const std::regex kTime("\\b\\d{1,2}:\\d{2}\\b( [AP]M)?");
    // The conversations come after the templates, in a request of their own.
    tree = WaitFor("the project's conversations", [](const AccessibleNode& t) {
      return std::regex_search(Words(TextOf(t)), kTime);
    });
    ASSERT_TRUE(tree);
    const std::string page = Words(TextOf(*tree));
    size_t times = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), kTime);
         it != std::sregex_iterator(); ++it, ++times) {
      EXPECT_TRUE((*it)[1].matched) << "a time in 24 hours: " << it->str();
    }
    EXPECT_GT(times, 0u) << page;
  }
  Shot("projects_templates_saved_800x600");
  ASSERT_TRUE(run_.Resize(1600, 1000));
  ASSERT_TRUE(WaitFor("the project at 1600x1000", [](const AccessibleNode& t) {
    return ShowsPart(t, "The project prompt is saved.");
  }));
  Shot("projects_templates_saved_1600x1000");
  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
}

}  // namespace
}  // namespace chat_window
