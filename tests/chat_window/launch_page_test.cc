// The launch page's network line in the real shell: the library's network
// model read when the page loads, shown as "connected" or "not connected"
// and the type of the active network, as the base library sees it from the
// same machine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "util/networkinfo/network_info.h"
#include "window_harness.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using namespace std::chrono_literals;

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

bool IsNetworkLine(const std::string& text) {
  return text.rfind("connected, ", 0) == 0 ||
         text.rfind("not connected, ", 0) == 0;
}

TEST(LaunchPageTest, ShowsTheActiveNetwork) {
  WindowRun run;
  std::string error;
  ASSERT_TRUE(run.Start({}, &error)) << error;
  auto network_line = [](const AccessibleNode& tree) {
    return FindNode(tree, [](const AccessibleNode& node) {
      return IsNetworkLine(TextOf(node)) || IsNetworkLine(node.name);
    });
  };
  // The main window opens on the chat page; its "About" link leads to the
  // launch page.
  auto about = [](const AccessibleNode& t) {
    return FindNode(t, "link", "About");
  };
  std::optional<AccessibleNode> first = run.WaitForTree(
      [&](const AccessibleNode& t) { return about(t) != nullptr; }, 90s);
  ASSERT_TRUE(first && about(*first))
      << "no About link\n"
      << (first ? Describe(*first) : "") << Tail(run.Output());
  ASSERT_TRUE(run.Click(*about(*first)));
  std::optional<AccessibleNode> tree = run.WaitForTree(
      [&](const AccessibleNode& t) { return network_line(t) != nullptr; },
      120s);
  ASSERT_TRUE(tree) << "tavelin never reached the accessibility bus\n"
                    << Tail(run.Output());
  const AccessibleNode* line = network_line(*tree);
  ASSERT_NE(line, nullptr) << Describe(*tree) << Tail(run.Output());
  std::string text = TextOf(*line);
  if (!IsNetworkLine(text))
    text = line->name;
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  const std::string expected =
      std::string(info->IsConnected() ? "connected" : "not connected") + ", " +
      util::networkinfo::GetNetworkTypeStr();
  EXPECT_EQ(text, expected);
  EXPECT_FALSE(run.Screenshot("launch_network").empty());
}

}  // namespace
}  // namespace chat_window
