// The homework check of the photo-answer page as a person sees it: the real
// tavelin and libquenmark.so under Xvfb against the service stand-in and its
// long connection. Signed in on the chat page (whose input bar follows the
// picture-edit mode), the person opens the photo-answer page; once the
// photo's answer is finished the page asks for its evaluation, the stand-in
// has none yet, refuses the first request to make one as busy and makes it
// on the repeat, then announces it on the long connection; the evaluation's
// text shows under the answer as text, also in a small window. Screenshots
// in artifacts/chat_window/.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "window_harness.h"
#include "window_run_test.h"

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

constexpr char kGetPath[] =
    "/api/user/agent/conversation/message/getHomeworkEvaluation";
constexpr char kCreatePath[] =
    "/api/user/agent/conversation/message/createHomeworkEvaluation";
// The page's sample photo, as the library is handed it.
constexpr char kPicture[] = "https://127.0.0.1/photo-answer/sample.png";
// The evaluation's text with markup in it, which must show as text.
constexpr char kValue[] =
    "<b>Correct</b>: the ramp is 5 m long <img src=x "
    "onerror=\"document.title='owned'\">";
// What of it a reader is sure to be told (the rest may be cut to the
// line the tree's reader takes).
constexpr char kShownValue[] = "<b>Correct</b>: the ramp is 5 m long <img";
constexpr char kTitle[] = "Homework check";
// The service's "busy, try again" answer to a creation request.
constexpr int kBusy = 200501;
constexpr int kNotFound = 200001;

class PhotoCorrectEndToEndTest : public WindowRunTest {
 protected:
  std::vector<JsonValue> Road(const std::string& path) const {
    std::vector<JsonValue> out;
    for (JsonValue& entry : Record()) {
      if (entry["road"].IsString() &&
          entry["road"].AsString() == "photo_correct" &&
          entry["path"].AsString() == path)
        out.push_back(std::move(entry));
    }
    return out;
  }

  // The node that shows the evaluation's text.
  static const AccessibleNode* Correction(const AccessibleNode& tree) {
    return FindNode(tree, [](const AccessibleNode& node) {
      const std::string text = TextOf(node);
      return node.role == "paragraph" && text.rfind("Checked", 0) == 0 &&
             text.find(kShownValue) != std::string::npos;
    });
  }
};

TEST_F(PhotoCorrectEndToEndTest, TheEvaluationShowsUnderThePhotosAnswer) {
  WindowRun::Options options;
  options.long_connection = true;
  options.standin_flags = {"--instant"};
  // The first request to make the evaluation is answered busy; the
  // evaluation's text has markup in it.
  JsonValue busy(base::json::kJsonObject);
  busy.SetJsonObject("code", JsonValue(kBusy));
  JsonValue create_steps(base::json::kJsonArray);
  create_steps.AddaJsonObject(busy);
  JsonValue road(base::json::kJsonObject);
  road.SetJsonObject("create", create_steps);
  road.SetJsonObject("value", JsonValue(kValue));
  JsonValue control(base::json::kJsonObject);
  control.SetJsonObject("photo_correct", road);
  options.control_json = control.ToCompactString();
  std::string error;
  ASSERT_TRUE(run_.Start(options, &error)) << error;

  // Signed in on the chat page: its input bar made its view models, the
  // picture-edit mode's among them, and says nothing of a picture (no
  // page has entered that mode).
  std::optional<AccessibleNode> tree = WaitFor(
      "the sign-in",
      [](const AccessibleNode& t) {
        const AccessibleNode* button = FindNode(t, "push button", "Sign in");
        return button && button->Has("focused");
      },
      120s);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Key("Return"));
  tree = WaitFor("the signed-in chat page", [](const AccessibleNode& t) {
    const AccessibleNode* box = FindNode(t, "entry", "Your question");
    return box && box->Has("enabled") && FindNode(t, "link", "About");
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(WaitUntil(
      [&] { return !run_.LogLines("vm instance, viewmodel_type46,").empty(); },
      30000))
      << run_.PageLog();
  EXPECT_FALSE(ShowsPart(*tree, "Editing the picture"));
  EXPECT_FALSE(run_.Screenshot("photo_correct_00_chat").empty());

  // "About" leads to the launch page, its "Photo answer" link to the page.
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "About")));
  tree = WaitFor("the launch page", [](const AccessibleNode& t) {
    return FindNode(t, "link", "Photo answer") != nullptr;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "Photo answer")));

  // The answer streams, then its check shows under it.
  tree = WaitFor(
      "the photo's check",
      [](const AccessibleNode& t) { return Correction(t) != nullptr; }, 120s);
  ASSERT_TRUE(tree) << run_.PageLog();
  // Shown as the text it is: no picture made of it, its handler never ran;
  // the title is the library's to log, not the page's to show.
  EXPECT_EQ(FindNode(*tree,
                     [](const AccessibleNode& n) {
                       return n.role == "image" &&
                              n.name.find("ramp") == std::string::npos;
                     }),
            nullptr);
  EXPECT_EQ(FindNode(*tree, "frame", "owned"), nullptr);
  EXPECT_FALSE(ShowsPart(*tree, kTitle));
  EXPECT_FALSE(run_.Screenshot("photo_correct_01_checked").empty());

  // The smallest window (the main window's own minimum): the line wraps
  // inside it, and a reader at the end still sees it.
  ASSERT_TRUE(run_.Resize(800, 600));
  tree = WaitFor("the check in a small window", [](const AccessibleNode& t) {
    const AccessibleNode* line = Correction(t);
    return line && line->x >= 0 && line->x + line->width <= 800 &&
           line->y >= 0 && line->y + line->height <= 600;
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("photo_correct_02_800x600").empty());

  // At the stand-in: the page's ask found nothing, so the library asked for
  // the evaluation to be made; the busy answer was repeated once, and the
  // push of the made evaluation was fetched.
  const std::vector<JsonValue> gets = Road(kGetPath);
  const std::vector<JsonValue> creates = Road(kCreatePath);
  ASSERT_GE(gets.size(), 2u);
  EXPECT_EQ(gets[0]["code"].AsInteger(), kNotFound);
  EXPECT_EQ(gets.back()["code"].AsInteger(), 0);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0]["code"].AsInteger(), kBusy);
  EXPECT_EQ(creates[1]["code"].AsInteger(), 0);
  const JsonValue& asked = gets[0]["body"];
  const std::string conversation = asked["conversationId"].AsString();
  const std::string message = asked["msgId"].AsString();
  EXPECT_EQ(conversation.rfind("photo-", 0), 0u) << conversation;
  EXPECT_FALSE(message.empty());
  for (const JsonValue& create : creates) {
    EXPECT_EQ(create["body"]["conversationId"].AsString(), conversation);
    EXPECT_EQ(create["body"]["msgId"].AsString(), message);
    EXPECT_EQ(create["body"]["imageUrl"].AsString(), kPicture);
    EXPECT_TRUE(create["body"]["chatTraceId"].IsString());
  }
  for (const JsonValue& get : gets) {
    EXPECT_EQ(get["body"]["conversationId"].AsString(), conversation);
    EXPECT_EQ(get["body"]["msgId"].AsString(), message);
  }
  // The stand-in notes its push once it went out, which may be after the
  // client already acted on it.
  EXPECT_TRUE(WaitRecord([&](const JsonValue& entry) {
    return entry["kind"].AsString() == "photo_correct_push" &&
           entry["sent"].AsBoolean() && entry["msg_id"].AsString() == message;
  }));
  EXPECT_FALSE(run_.LogLines("createEvaluation error hasRetry:0").empty());
  EXPECT_TRUE(run_.LogLines("createEvaluation error hasRetry:1").empty());

  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
}

}  // namespace
}  // namespace chat_window
