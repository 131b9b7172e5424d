// The launch page's notices in the real shell, against the service stand-in
// with its long connection as scripts/run.sh starts it: after the stand-in
// sign-in its pushes bring a welcome notification and a banner push, whose
// banner list the page shows; closing the banner reaches the service, and a
// removal sent down the long connection takes the notification away. A
// notice's button is there only when its link leads somewhere, and then it
// goes there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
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

constexpr char kMarkPath[] = "/api/v5/banner/activity_banner_mark";
constexpr char kListPath[] = "/api/v5/msg_service/get_banner_message";
constexpr char kTaskId[] = "standin-banner-task-1";
constexpr char kWelcome[] = "Welcome to Tavelin";
constexpr char kBanner[] = "Projects are here";

// A notification as the long connection's type 3 push carries it.
std::string NotificationPush(const std::string& id,
                             const std::string& title,
                             const std::string& button,
                             const std::string& link) {
  JsonValue push(base::json::kJsonObject);
  push.SetJsonObject("msgType", JsonValue(1));
  push.SetJsonObject("notificationId", JsonValue(id));
  push.SetJsonObject("title", JsonValue(title));
  push.SetJsonObject("content", JsonValue("Pushed by the test."));
  push.SetJsonObject("button_text", JsonValue(button));
  push.SetJsonObject("urlScheme", JsonValue(link));
  return push.ToCompactString();
}

std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// A directed push (field 1 the type, field 2 the content) in hex, as the
// long connection's control line takes it.
std::string DirectedPushHex(uint32_t type, const std::string& content) {
  const std::string body =
      "\x08" + Varint(type) + "\x12" + Varint(content.size()) + content;
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : body) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// One command on the control line; true once the stand-in said "ok".
bool SendControl(int port, const std::string& line) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const std::string text = line + "\n";
  ok = ok && send(fd, text.data(), text.size(), 0) ==
                 static_cast<ssize_t>(text.size());
  char answer[8] = {};
  ok = ok && recv(fd, answer, sizeof(answer) - 1, 0) > 0 &&
       std::string(answer).rfind("ok", 0) == 0;
  close(fd);
  return ok;
}

using NoticesPageTest = WindowRunTest;

TEST_F(NoticesPageTest, PushedNoticesAppearAndGo) {
  std::string error;
  WindowRun::Options options;
  options.long_connection = true;
  ASSERT_TRUE(run_.Start(options, &error)) << error;
  ASSERT_GT(run_.lc_control_port(), 0);

  // The main window opens on the chat page; "About" leads to the launch
  // page, whose notices start empty.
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
    return sign_in(t) && ShowsPart(t, "No notices right now.") &&
           ShowsPart(t, "The assistant is ready.");
  });
  ASSERT_TRUE(tree);

  // Signed in, the long connection brings the welcome notification and the
  // banner push; the banner list comes from the stand-in. Neither carries a
  // link, so neither offers its button ("Start a chat", "Try it"): a button
  // that leads nowhere is not shown.
  ASSERT_TRUE(run_.Click(*sign_in(*tree)));
  tree = WaitFor("the notice", [&](const AccessibleNode& t) {
    return ShowsPart(t, kWelcome);
  });
  ASSERT_TRUE(tree);
  tree = WaitFor("the banner", [&](const AccessibleNode& t) {
    return ShowsPart(t, kBanner) &&
           FindNode(t, "push button", std::string("Dismiss ") + kBanner);
  });
  ASSERT_TRUE(tree);
  EXPECT_EQ(FindNode(*tree, "push button", "Start a chat"), nullptr);
  EXPECT_EQ(FindNode(*tree, "push button", "Try it"), nullptr);
  EXPECT_EQ(FindNode(*tree, "push button", kWelcome), nullptr);
  EXPECT_FALSE(run_.Screenshot("notices_shown").empty());
  EXPECT_TRUE(WaitRecord([](const JsonValue& e) {
    return e["path"].AsString() == kListPath &&
           e["body"]["message_type"].AsString() == "11";
  }));
  // Showing the banner told the service it was seen.
  EXPECT_TRUE(WaitRecord([](const JsonValue& e) {
    return e["path"].AsString() == kMarkPath &&
           e["body"]["action"].AsInteger() == 1 &&
           e["body"]["task_id"][0].AsString() == kTaskId;
  }));

  // The sign-in fetches the banner list twice (the page's own fetch at the
  // sign-in, and the banner push's with its task id), and each list shown
  // shows the banner again: once the push's list was fetched, every list so
  // far is shown when the service heard as many views as lists. A list
  // still on its way when the banner is closed would bring it back.
  size_t lists = 0;
  size_t views = 0;
  bool pushed = false;
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] {
        lists = views = 0;
        pushed = false;
        for (const JsonValue& e : Record()) {
          if (e["path"].AsString() == kListPath) {
            ++lists;
            pushed = pushed || e["body"]["task_id"].AsString() == kTaskId;
          } else if (e["path"].AsString() == kMarkPath &&
                     e["body"]["action"].AsInteger() == 1) {
            ++views;
          }
        }
        return pushed && views >= lists;
      },
      20000))
      << lists << " lists, " << views << " views, the push's list "
      << (pushed ? "fetched" : "not fetched");

  // Closing the banner: the service hears action 3 for its task, and the
  // banner goes. The button is clicked where it is now, once it has its
  // place (the banner may still be laid out when it first shows).
  tree = WaitFor("the banner's close button", [&](const AccessibleNode& t) {
    const AccessibleNode* button =
        FindNode(t, "push button", std::string("Dismiss ") + kBanner);
    return button && button->width > 0 && button->height > 0;
  });
  ASSERT_TRUE(tree);
  const AccessibleNode* dismiss =
      FindNode(*tree, "push button", std::string("Dismiss ") + kBanner);
  ASSERT_NE(dismiss, nullptr);
  ASSERT_TRUE(run_.Click(*dismiss));
  EXPECT_TRUE(WaitRecord([](const JsonValue& e) {
    const JsonValue& body = e["body"];
    return e["path"].AsString() == kMarkPath &&
           body["action"].AsInteger() == 3 && body["task_id"].Size() == 1 &&
           body["task_id"][0].AsString() == kTaskId &&
           !body.Contain("banner_id");
  })) << TailOf(run_.Output());
  tree = WaitFor("the banner to go", [&](const AccessibleNode& t) {
    return !ShowsPart(t, kBanner) && ShowsPart(t, kWelcome);
  });
  ASSERT_TRUE(tree);

  // A removal of the notification, sent down the long connection.
  const std::string removal =
      R"({"msgType":2,"notificationId":"standin-welcome-1"})";
  ASSERT_TRUE(SendControl(
      run_.lc_control_port(),
      R"({"push": {"cmd": "directed", "msg_id": "standin-removal-1", )"
      R"("body_hex": ")" +
          DirectedPushHex(3, removal) + R"("}})"));
  tree = WaitFor("the notice to go", [&](const AccessibleNode& t) {
    return !ShowsPart(t, kWelcome) && ShowsPart(t, "No notices right now.");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("notices_cleared").empty());

  // Pushed markup is shown as the text it is, never run or rendered.
  const std::string hostile =
      "<img src=x onerror=\"document.title='owned'\"><b>Maintenance</b>";
  ASSERT_TRUE(SendControl(
      run_.lc_control_port(),
      R"({"push": {"cmd": "directed", "msg_id": "standin-common-1", )"
      R"("body_hex": ")" +
          DirectedPushHex(10, hostile) + R"("}})"));
  tree = WaitFor("the common notification", [&](const AccessibleNode& t) {
    return ShowsPart(t, "<img src=x onerror=") &&
           ShowsPart(t, "<b>Maintenance</b>");
  });
  ASSERT_TRUE(tree);
  // No picture was made of it and its handler never ran.
  EXPECT_EQ(FindNode(*tree,
                     [](const AccessibleNode& n) { return n.role == "image"; }),
            nullptr);
  EXPECT_EQ(FindNode(*tree, "frame", "owned"), nullptr);
  EXPECT_NE(FindNode(*tree, "frame", "Tavelin"), nullptr);
  EXPECT_FALSE(run_.Screenshot("notices_common").empty());
  const AccessibleNode* put_away =
      FindNode(*tree, "push button", "Dismiss notice");
  ASSERT_NE(put_away, nullptr);
  ASSERT_TRUE(run_.Click(*put_away));
  EXPECT_TRUE(
      WaitFor("the common notification to go", [&](const AccessibleNode& t) {
        return ShowsPart(t, "No notices right now.");
      }));

  // Links a notification may carry: only a page of the application opens,
  // in this window; a script, a file of the package that is no page and
  // another application's address give no button (nor a clickable notice).
  struct Pushed {
    const char* title;
    const char* button;
    const char* link;
    bool offered;
  };
  const Pushed pushes[] = {
      {"A script link", "Run it", "javascript:document.title='owned'", false},
      {"A package file", "Read it", "vendor/marked.copyright.txt", false},
      {"Another scheme", "Dial it", "tel:+100200300", false},
      {"Another host's page", "Visit it", "halvenor://elsewhere/chat.html",
       false},
      {"Projects to try", "Open projects", "projects.html", true},
  };
  int index = 0;
  for (const Pushed& push : pushes) {
    const std::string id = "standin-linked-" + std::to_string(++index);
    ASSERT_TRUE(SendControl(
        run_.lc_control_port(),
        R"({"push": {"cmd": "directed", "msg_id": ")" + id +
            R"(", "body_hex": ")" +
            DirectedPushHex(
                3, NotificationPush(id, push.title, push.button, push.link)) +
            R"("}})"));
  }
  tree = WaitFor("the linked notices", [&](const AccessibleNode& t) {
    for (const Pushed& push : pushes) {
      if (!ShowsPart(t, push.title))
        return false;
    }
    return true;
  });
  ASSERT_TRUE(tree);
  for (const Pushed& push : pushes) {
    SCOPED_TRACE(push.link);
    EXPECT_EQ(FindNode(*tree, "push button", push.button) != nullptr,
              push.offered);
    EXPECT_EQ(FindNode(*tree, "push button", push.title) != nullptr,
              push.offered);
  }
  EXPECT_NE(FindNode(*tree, "frame", "Tavelin"), nullptr);
  EXPECT_FALSE(run_.Screenshot("notices_linked").empty());

  // "Open projects" opens the projects page in the window.
  tree = WaitFor("the button in its place", [&](const AccessibleNode& t) {
    const AccessibleNode* button = FindNode(t, "push button", "Open projects");
    return button && button->width > 0 && button->height > 0;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "push button", "Open projects")));
  EXPECT_TRUE(WaitFor("the projects page", [&](const AccessibleNode& t) {
    return FindNode(t, "document web", "Projects") != nullptr;
  }));
  EXPECT_FALSE(run_.Screenshot("notices_link_followed").empty());
}

}  // namespace
}  // namespace chat_window
