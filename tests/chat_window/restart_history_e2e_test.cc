// What a user's conversations and account look like across a restart of
// scripts/run.sh, in the real shell's window against the service stand-in:
// a question asked, the application and the stand-in ended and started
// again on the same profile and state, and the conversation is listed and
// opens with its answer. The About page then shows the version and the
// signed-in account with "Sign out" (the developer's rows folded away), and
// the tray's "New conversation" leads to a new conversation, not back into
// the one open before. Each at 1600x1000 and 800x600; screenshots go to
// artifacts/chat_window/restart_*.png.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/threading/looper_test_util.h"
#include "webshell/testing/status_panel_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"
#include "window_x.h"

// The accessibility client and the panel's bus connection keep what they set
// up in glib's allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using base::threading::test::WaitUntil;
using namespace std::chrono_literals;

constexpr char kFirstQuestion[] =
    "How do I read a file line by line in Python?";
constexpr char kSecondQuestion[] =
    "Which trains run from Lisbon to Sintra, and how often?";

bool Capture(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return false;
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
    text.append(buffer, n);
  if (out)
    *out = text;
  return pclose(pipe) == 0;
}

// A window's width as the X server has it, or -1 when it is gone.
long WidthOf(unsigned long window) {
  const std::optional<XRect> geometry = WindowGeometry(window);
  return geometry ? geometry->width : -1;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// The transcript's questions and answers, in order.
struct Transcript {
  std::vector<std::string> questions;
  std::vector<std::string> answers;
  explicit Transcript(const AccessibleNode& tree) {
    const AccessibleNode* transcript =
        FindNode(tree, [](const AccessibleNode& node) {
          return node.role == "landmark" && node.name == "Conversation";
        });
    if (!transcript)
      return;
    for (const AccessibleNode& turn : transcript->children) {
      if (turn.name == "Question")
        questions.push_back(Trim(TextOf(turn)));
      else if (turn.name == "Answer")
        answers.push_back(Trim(TextOf(turn)));
    }
  }
};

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

const AccessibleNode* Box(const AccessibleNode& tree) {
  return FindNode(tree, "entry", "Your question");
}

// The answer has ended: nothing to stop, and its tool bar is there.
bool Finished(const AccessibleNode& tree) {
  return !HasState(FindNode(tree, "push button", "Stop"), "enabled") &&
         FindNode(tree, "push button", "Regenerate") != nullptr;
}

using RestartHistoryTest = WindowRunTest;

TEST_F(RestartHistoryTest, ConversationsAccountAndTrayAcrossARestart) {
  WindowRun::Options options;
  options.screen = "2560x1440x24";
  options.standin_flags = {"--instant"};
  std::string error;
  ASSERT_TRUE(run_.Start(options, &error)) << error;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  webshell::testing::StatusPanelForTest panel(address);
  ASSERT_TRUE(panel.ready());
  ASSERT_TRUE(WaitUntil([&] { return run_.MainWindow() != 0; }, 120000))
      << TailOf(run_.Output());
  ASSERT_TRUE(run_.Resize(1600, 1000));

  // Signed in on the chat page, one question asked and answered.
  ASSERT_TRUE(WaitFor(
      "the sign-in",
      [](const AccessibleNode& t) {
        return HasState(FindNode(t, "push button", "Sign in"), "focused");
      },
      120s));
  ASSERT_TRUE(run_.Key("Return"));
  auto ask = [&](const std::string& question) {
    std::optional<AccessibleNode> tree = WaitFor(
        "the question box",
        [](const AccessibleNode& t) { return HasState(Box(t), "enabled"); });
    ASSERT_TRUE(tree);
    ASSERT_TRUE(run_.Click(*Box(*tree)));
    ASSERT_TRUE(WaitFor("the box focused", [](const AccessibleNode& t) {
      return HasState(Box(t), "focused");
    }));
    ASSERT_TRUE(run_.Type(question));
    ASSERT_TRUE(WaitFor("the question typed", [&](const AccessibleNode& t) {
      return Box(t) && TextOf(*Box(t)) == question;
    }));
    ASSERT_TRUE(run_.Key("Return"));
  };
  ASSERT_NO_FATAL_FAILURE(ask(kFirstQuestion));
  std::optional<AccessibleNode> tree =
      WaitFor("the answer listed", [](const AccessibleNode& t) {
        const Transcript shown(t);
        return shown.questions == std::vector<std::string>{kFirstQuestion} &&
               shown.answers.size() == 1 && !shown.answers[0].empty() &&
               ListedRow(t, kFirstQuestion) && Finished(t);
      });
  ASSERT_TRUE(tree);
  const std::string answer = Transcript(*tree).answers[0];

  // Ctrl+C and scripts/run.sh again: the shell and the stand-in end and
  // start on the same profile and state.
  ASSERT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
  ASSERT_TRUE(run_.RestartStandin(&error)) << error;
  ASSERT_TRUE(run_.StartShell(&error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return run_.MainWindow() != 0; }, 120000))
      << TailOf(run_.Output());
  ASSERT_TRUE(run_.Resize(1600, 1000));
  tree = WaitFor(
      "the conversation listed after the restart",
      [](const AccessibleNode& t) {
        return HasState(Box(t), "enabled") && ListedRow(t, kFirstQuestion);
      },
      120s);
  ASSERT_TRUE(tree) << run_.LogLines("history");
  EXPECT_FALSE(run_.Screenshot("restart_01_listed_1600x1000").empty());
  ASSERT_TRUE(run_.Click(*ListedRow(*tree, kFirstQuestion)));
  tree = WaitFor("the conversation opened", [&](const AccessibleNode& t) {
    const Transcript shown(t);
    return shown.questions == std::vector<std::string>{kFirstQuestion} &&
           shown.answers == std::vector<std::string>{answer};
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("restart_02_opened_1600x1000").empty());
  ASSERT_TRUE(run_.Resize(800, 600));
  ASSERT_TRUE(
      WaitFor("the conversation at 800x600", [&](const AccessibleNode& t) {
        return Transcript(t).answers == std::vector<std::string>{answer};
      }));
  EXPECT_FALSE(run_.Screenshot("restart_02_opened_800x600").empty());

  // About: the version and the account as a user needs them.
  tree = WaitFor("the About link", [](const AccessibleNode& t) {
    return FindNode(t, "link", "About") != nullptr;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "About")));
  auto about = [](const AccessibleNode& t) {
    return ShowsPart(t, "The assistant is ready.") &&
           FindNode(t, "push button", "Sign out") && ShowsPart(t, "Signed in.");
  };
  tree = WaitFor("the About page signed in", about, 90s);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(ShowsPart(*tree, "Version"));
  EXPECT_EQ(FindNode(*tree, "push button", "Sign in"), nullptr);
  for (const char* row : {"Pages", "Network", "Status"}) {
    EXPECT_EQ(FindNode(*tree,
                       [&](const AccessibleNode& n) {
                         return TextOf(n) == row || n.name == row;
                       }),
              nullptr)
        << row << "\n"
        << Describe(*tree);
  }
  EXPECT_FALSE(run_.Screenshot("restart_03_about_800x600").empty());
  ASSERT_TRUE(run_.Resize(1600, 1000));
  ASSERT_TRUE(WaitFor("the About page at 1600x1000", about));
  EXPECT_FALSE(run_.Screenshot("restart_03_about_1600x1000").empty());

  // The tray's "New conversation" from About: the chat page on a new
  // conversation, where the next question starts one of its own.
  ASSERT_TRUE(WaitUntil([&] { return !panel.item().empty(); }, 30000))
      << TailOf(run_.Output());
  const unsigned long main_window = run_.MainWindow();
  ASSERT_TRUE(panel.ContextMenu(300, 150));
  unsigned long menu = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (unsigned long window : run_.VisibleWindows()) {
          if (window != main_window && WidthOf(window) == 200)
            menu = window;
        }
        return menu != 0;
      },
      20000))
      << run_.LogLines("tray");
  auto entry = [](const AccessibleNode& t) -> const AccessibleNode* {
    // The launch page is titled so as well: the menu's is the one with
    // the entry.
    const AccessibleNode* page = FindNode(t, [](const AccessibleNode& n) {
      return n.role == "document web" && n.name == "Tavelin" &&
             FindNode(n, "push button", "New conversation");
    });
    const AccessibleNode* node =
        page ? FindNode(*page, "push button", "New conversation") : nullptr;
    return node && node->width > 0 && node->height > 0 ? node : nullptr;
  };
  tree = WaitFor("the tray's menu",
                 [&](const AccessibleNode& t) { return entry(t) != nullptr; });
  ASSERT_TRUE(tree);
  const AccessibleNode* fresh = entry(*tree);
  ASSERT_TRUE(Capture("xdotool mousemove --window " + std::to_string(menu) +
                      " " + std::to_string(fresh->x + fresh->width / 2) + " " +
                      std::to_string(fresh->y + fresh->height / 2) +
                      " click 1"));
  tree = WaitFor(
      "the chat page on a new conversation", [](const AccessibleNode& t) {
        return FindNode(t, "document web", "Chat · Tavelin") &&
               ShowsPart(t, "What can I help with?") &&
               HasState(Box(t), "enabled") && ListedRow(t, kFirstQuestion);
      });
  ASSERT_TRUE(tree) << run_.LogLines("tray");
  ASSERT_NO_FATAL_FAILURE(ask(kSecondQuestion));
  tree = WaitFor("the new conversation answered", [](const AccessibleNode& t) {
    const Transcript shown(t);
    return !shown.questions.empty() && shown.answers.size() == 1 &&
           !shown.answers[0].empty() && ListedRow(t, kSecondQuestion) &&
           Finished(t);
  });
  ASSERT_TRUE(tree);
  // Only the new question: the conversation open before was not reopened.
  EXPECT_EQ(Transcript(*tree).questions,
            std::vector<std::string>{kSecondQuestion});
  EXPECT_NE(ListedRow(*tree, kFirstQuestion), nullptr);
  EXPECT_FALSE(run_.Screenshot("restart_04_tray_new_1600x1000").empty());
  ASSERT_TRUE(run_.Resize(800, 600));
  ASSERT_TRUE(
      WaitFor("the new conversation at 800x600", [](const AccessibleNode& t) {
        return Transcript(t).questions ==
               std::vector<std::string>{kSecondQuestion};
      }));
  EXPECT_FALSE(run_.Screenshot("restart_04_tray_new_800x600").empty());
  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
}

}  // namespace
}  // namespace chat_window
