// The window-reading harness on the real shell: the launch page's accessible
// tree (its title, a button's name) read over the accessibility bus, a key
// sent and a screenshot kept, and nothing of the run left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "window_harness.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using namespace std::chrono_literals;

constexpr char kSignIn[] = "Sign in";

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

TEST(ChatWindowHarnessTest, ReadsTheFirstPageOfTheRealShell) {
  std::vector<pid_t> ours;
  {
    WindowRun run;
    std::string error;
    ASSERT_TRUE(run.Start({}, &error)) << error;

    // The page's button, named by its text (the line break in the markup is
    // white space to the name).
    auto has_button = [](const AccessibleNode& tree) {
      return FindNode(tree, [](const AccessibleNode& node) {
               return node.role == "push button" &&
                      node.name.rfind(kSignIn, 0) == 0;
             }) != nullptr;
    };
    std::optional<AccessibleNode> tree = run.WaitForTree(has_button, 90s);
    ASSERT_TRUE(tree) << "tavelin never reached the accessibility bus\n"
                      << Tail(run.Output());
    ASSERT_TRUE(has_button(*tree)) << Describe(*tree);
    const AccessibleNode* button = FindNode(*tree, "push button", "Sign in");
    ASSERT_NE(button, nullptr);
    std::string name = button->name;
    for (size_t at; (at = name.find("  ")) != std::string::npos;)
      name.erase(at, 1);
    EXPECT_EQ(name, kSignIn);
    // The chat page's title names the document, and its welcome heading
    // and the conversation list are there.
    EXPECT_NE(FindNode(*tree, "document web", "Chat · Tavelin"), nullptr)
        << Describe(*tree);
    EXPECT_NE(FindNode(*tree,
                       [](const AccessibleNode& node) {
                         return node.role == "heading" &&
                                (node.name == "Welcome to Tavelin" ||
                                 node.text == "Welcome to Tavelin");
                       }),
              nullptr)
        << Describe(*tree);
    EXPECT_NE(FindNode(*tree, "list box", "Your conversations"), nullptr)
        << Describe(*tree);

    const unsigned long main_window = run.MainWindow();
    EXPECT_NE(main_window, 0u);
    // A button's tooltip is a mapped window of the process as well; with
    // the main window raised above it, it is listed first, and keys or
    // clicks aimed through it would be lost.
    const AccessibleNode* titled =
        FindNode(*tree, "push button", "New conversation");
    ASSERT_NE(titled, nullptr) << Describe(*tree);
    ASSERT_TRUE(run.Hover(*titled));
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return run.VisibleWindows().size() >= 2; }, 5000))
        << "no tooltip was shown";
    ASSERT_TRUE(run.Raise(main_window));
    EXPECT_NE(run.VisibleWindows().front(), main_window);
    EXPECT_EQ(run.MainWindow(), main_window);
    EXPECT_TRUE(run.Key("Tab"));
    const std::string shot = run.Screenshot("first_page");
    ASSERT_FALSE(shot.empty());
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);

    // The shell, the stand-in, the session bus, the launcher and its bus
    // daemon at least.
    ours = run.RunProcesses();
    EXPECT_GE(ours.size(), 5u);
    EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
  }
  // The run ended every process it started, and those they started.
  for (pid_t pid : ours) {
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [pid] { return !ProcessRuns(pid); }, 5000))
        << "pid " << pid << " still runs";
  }
}

}  // namespace
}  // namespace chat_window
