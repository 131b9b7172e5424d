// The launch page's "What's new" entry and its tip in the real shell,
// against the service stand-in with its long connection as scripts/run.sh
// starts it: after the stand-in sign-in the entry's red dot shows the
// server's count and the tip its text; a click clears the dot on the server
// and it goes, and the tip's close reaches the server too.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "window_harness.h"
#include "window_run_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kResetPath[] = "/api/msg/reddot/reset";
constexpr char kActionPath[] = "/api/v5/msg-service/action-on-tips";
constexpr char kNewsPath[] = "standin.launch.news";
constexpr char kTipType[] = "standin_launch_tip";
constexpr char kTip[] = "New: the tips and red dots of the launch page.";

using ReddotPageTest = WindowRunTest;

TEST_F(ReddotPageTest, TheDotAndTheTipComeAndGo) {
  std::string error;
  WindowRun::Options options;
  options.long_connection = true;
  ASSERT_TRUE(run_.Start(options, &error)) << error;

  auto about = [](const AccessibleNode& t) {
    return FindNode(t, "link", "About");
  };
  std::optional<AccessibleNode> tree = WaitFor(
      "the About link", [&](const AccessibleNode& t) { return about(t); },
      120s);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*about(*tree)));
  auto sign_in = [](const AccessibleNode& t) {
    return FindNode(t, "push button", "Sign in");
  };
  tree = WaitFor("the launch page", [&](const AccessibleNode& t) {
    return sign_in(t) && ShowsPart(t, "The assistant is ready.");
  });
  ASSERT_TRUE(tree);
  // Nothing of either before the sign-in.
  EXPECT_EQ(FindNode(*tree, "push button", "What's new"), nullptr);
  EXPECT_FALSE(ShowsPart(*tree, kTip));

  ASSERT_TRUE(run_.Click(*sign_in(*tree)));
  auto dotted = [](const AccessibleNode& t) {
    return FindNode(t, "push button", "What's new, 3 unread");
  };
  tree = WaitFor("the red dot and the tip", [&](const AccessibleNode& t) {
    return dotted(t) && ShowsPart(t, kTip) &&
           FindNode(t, "push button", "Close tip");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("reddot_shown").empty());

  // A click clears the dot on the server; it goes once the server answered.
  // A click that lands while the section is still being laid out (the tip
  // above it has just appeared) misses the button: it is tried again on a
  // fresh reading, each retry logged.
  const auto reset_sent = [](const JsonValue& e) {
    return e["path"].AsString() == kResetPath &&
           e["body"].ToCompactString() ==
               std::string(R"({"path":")") + kNewsPath + "\"}";
  };
  bool reset = false;
  for (int attempt = 0; attempt < 3 && !reset; ++attempt) {
    if (attempt > 0) {
      std::cerr << "the dot's click was not heard; clicking again\n";
      tree = WaitFor("the red dot", [&](const AccessibleNode& t) {
        return dotted(t) != nullptr;
      });
      if (!tree)
        break;
    }
    ASSERT_TRUE(run_.Click(*dotted(*tree)));
    reset = WaitRecord(reset_sent, attempt < 2 ? 5s : 20s);
  }
  EXPECT_TRUE(reset) << TailOf(run_.Output());
  tree = WaitFor("the dot to go", [&](const AccessibleNode& t) {
    return !dotted(t) && FindNode(t, "push button", "What's new");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("reddot_reset").empty());

  // Closing the tip tells the server.
  const AccessibleNode* close = FindNode(*tree, "push button", "Close tip");
  ASSERT_NE(close, nullptr);
  ASSERT_TRUE(run_.Click(*close));
  EXPECT_TRUE(WaitRecord([](const JsonValue& e) {
    const JsonValue& body = e["body"];
    return e["path"].AsString() == kActionPath &&
           body["tips_type"].AsString() == kTipType &&
           body["action"].AsString() == "close" && body.Size() == 2;
  })) << TailOf(run_.Output());
  tree = WaitFor("the tip to go",
                 [&](const AccessibleNode& t) { return !ShowsPart(t, kTip); });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("reddot_tip_closed").empty());
}

}  // namespace
}  // namespace chat_window
