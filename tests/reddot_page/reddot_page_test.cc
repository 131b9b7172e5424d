// The launch page's "What's new" entry and its tip in the real shell,
// against the service stand-in with its long connection as scripts/run.sh
// starts it: after the stand-in sign-in the entry's red dot shows the
// server's count and the tip its text; a click clears the dot on the server
// and it goes, and the tip's close reaches the server too.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "window_harness.h"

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

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

bool Shows(const AccessibleNode& tree, const std::string& part) {
  return FindNode(tree, [&](const AccessibleNode& node) {
           return TextOf(node).find(part) != std::string::npos ||
                  node.text.find(part) != std::string::npos ||
                  node.name.find(part) != std::string::npos;
         }) != nullptr;
}

class ReddotPageTest : public ::testing::Test {
 protected:
  std::vector<JsonValue> Record() {
    std::vector<JsonValue> out;
    std::ifstream in(run_.standin_dir() + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      JsonValue entry;
      if (entry.ParseFromJson(line.data(), line.size()) == 0)
        out.push_back(std::move(entry));
    }
    return out;
  }
  bool WaitRecord(const std::function<bool(const JsonValue&)>& match,
                  std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const JsonValue& entry : Record()) {
        if (match(entry))
          return true;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  std::optional<AccessibleNode> WaitFor(
      const std::string& what,
      const std::function<bool(const AccessibleNode&)>& ready,
      std::chrono::milliseconds limit = 60s) {
    std::optional<AccessibleNode> tree = run_.WaitForTree(ready, limit);
    if (tree && ready(*tree))
      return tree;
    ADD_FAILURE() << "timed out waiting for " << what << "\n"
                  << (tree ? Describe(*tree, 12000) : "no tree")
                  << Tail(run_.Output());
    return std::nullopt;
  }

  WindowRun run_;
};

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
    return FindNode(t, "push button", "Sign in as the stand-in");
  };
  tree = WaitFor("the launch page", [&](const AccessibleNode& t) {
    return sign_in(t) && Shows(t, "The assistant is ready.");
  });
  ASSERT_TRUE(tree);
  // Nothing of either before the sign-in.
  EXPECT_EQ(FindNode(*tree, "push button", "What's new"), nullptr);
  EXPECT_FALSE(Shows(*tree, kTip));

  ASSERT_TRUE(run_.Click(*sign_in(*tree)));
  auto dotted = [](const AccessibleNode& t) {
    return FindNode(t, "push button", "What's new, 3 unread");
  };
  tree = WaitFor("the red dot and the tip", [&](const AccessibleNode& t) {
    return dotted(t) && Shows(t, kTip) &&
           FindNode(t, "push button", "Close tip");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("reddot_shown").empty());

  // A click clears the dot on the server; it goes once the server answered.
  ASSERT_TRUE(run_.Click(*dotted(*tree)));
  EXPECT_TRUE(WaitRecord([](const JsonValue& e) {
    return e["path"].AsString() == kResetPath &&
           e["body"].ToCompactString() ==
               std::string(R"({"path":")") + kNewsPath + "\"}";
  })) << Tail(run_.Output());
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
  })) << Tail(run_.Output());
  tree = WaitFor("the tip to go",
                 [&](const AccessibleNode& t) { return !Shows(t, kTip); });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("reddot_tip_closed").empty());
}

}  // namespace
}  // namespace chat_window
