// The chat window end to end, as a person and an assistive tool meet it:
// the real tavelin and libquenmark.so with the built-in content package
// under Xvfb, HOME and XDG_* in a temporary folder, the service stand-in as
// scripts/run.sh starts it. Keys, text and clicks go in through the X
// server; what the window shows is read back from its accessible tree
// (roles, names, text) on the run's own accessibility bus, and the stand-in's
// record tells what reached the service. The cases run in order on one
// window, each after the one before it, with a screenshot after each under
// <build>/artifacts/chat_window/.
#include "chat_window_e2e_fixture_for_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace e2e_test {

// Signed out, the page offers the stand-in's sign-in with the focus on
// it; Enter signs in and leads to the question box.
void ChatWindowEndToEndTest::SignIn() {
  ASSERT_TRUE(Wait(
      "the sign-in",
      [](const Screen&, const AccessibleNode& t) {
        const AccessibleNode* button = FindNode(t, "push button", "Sign in");
        return button && button->Has("focused");
      },
      90s));
  ASSERT_TRUE(run_.Key("Return"));
  std::optional<AccessibleNode> tree =
      Wait("the question box", [](const Screen& s, const AccessibleNode&) {
        return s.box && s.box->Has("focused") && s.BoxUsable();
      });
  ASSERT_TRUE(tree);
  EXPECT_EQ(Screen(*tree).document->name, kTitle);
  EXPECT_EQ(FindNode(*tree, "push button", "Sign in"), nullptr);
  EXPECT_FALSE(Enabled(*tree, "Send"));  // nothing typed yet
}

// A restarted tavelin on the same folders and stand-in lists both
// conversations; opening one shows its history from the detail page.
void ChatWindowEndToEndTest::Restart() {
  ASSERT_EQ(run_.StopShell(), 0) << Tail(run_.Output());
  const size_t before = Record().size();
  std::string error;
  ASSERT_TRUE(RestartShell(&error)) << error;
  std::optional<AccessibleNode> tree = Wait(
      "both conversations listed",
      [](const Screen& s, const AccessibleNode& t) {
        return s.BoxUsable() && ListedRow(t, kShadeQuestion) &&
               ListedRow(t, kGardenQuestion);
      },
      90s);
  ASSERT_TRUE(tree);
  // Newest first, each listed once, as the service's list has them.
  size_t shade = 0, garden = 0;
  ASSERT_NE(ListedRow(*tree, kShadeQuestion, &shade), nullptr);
  ASSERT_NE(ListedRow(*tree, kGardenQuestion, &garden), nullptr);
  EXPECT_LT(shade, garden);
  const AccessibleNode* list =
      FindNode(*tree, "list box", "Your conversations");
  EXPECT_EQ(std::count_if(list->children.begin(), list->children.end(),
                          [](const AccessibleNode& row) {
                            return row.name.rfind(kGardenQuestion, 0) == 0;
                          }),
            1);
  ASSERT_TRUE(run_.Click(*ListedRow(*tree, kGardenQuestion)));
  // Each answer row binds its own view models, so the rows fill in no
  // fixed order: the first answer may still be empty when the last is whole.
  // The regenerated first answer is one answer, its newest version shown.
  tree = Wait("the history", [](const Screen& s, const AccessibleNode&) {
    return s.Question(0) == kGardenQuestion &&
           s.LastQuestion() == kWateringQuestion && s.answers.size() == 2 &&
           Contains(s.LastAnswerText(), kLastWords) &&
           !Texts(*s.answers[0], "heading").empty() &&
           Texts(*s.answers[0], "heading").front() ==
               "Reading a file line by line in Python";
  });
  ASSERT_TRUE(tree);
  const Screen screen(*tree);
  EXPECT_NE(FindNode(*screen.answers[0],
                     [](const AccessibleNode& n) {
                       return n.name == "Version 2 of 2";
                     }),
            nullptr)
      << Describe(*screen.answers[0]);
  bool detail = false;
  const std::vector<JsonValue> record = Record();
  for (size_t i = before; i < record.size(); ++i) {
    detail = detail || record[i]["path"].AsString() ==
                           "/api/user/agent/conversation/v1/detail";
  }
  EXPECT_TRUE(detail) << "the history did not come from the detail page";
}

// The dark setting, chosen on the page, paints the window dark; light
// paints it light again.
void ChatWindowEndToEndTest::Theme() {
  double shown[2] = {-1, -1};
  const char* names[2] = {"Dark", "Light"};
  for (int i = 0; i < 2; ++i) {
    Press(names[i]);
    ASSERT_TRUE(Wait(std::string(names[i]) + " pressed",
                     [&](const Screen&, const AccessibleNode& t) {
                       const AccessibleNode* b = Button(t, names[i]);
                       return b && b->Has("pressed");
                     }));
    // The window is painted anew after the press: its picture is taken
    // until it shows the theme (or the time is up; the checks below then
    // fail on the last picture).
    std::string shot;
    WaitUntil(
        [&] {
          shown[i] = -1;
          shot = run_.Screenshot(
              std::string("e2e_11_theme_") + (i ? "light" : "dark"), &shown[i]);
          return shown[i] >= 0 && (i ? shown[i] > 0.6 : shown[i] < 0.3);
        },
        10000);
    ASSERT_FALSE(shot.empty()) << "no screenshot of " << names[i];
  }
  EXPECT_GE(shown[0], 0);
  EXPECT_LT(shown[0], 0.3) << "the dark theme is not dark";
  EXPECT_GT(shown[1], 0.6) << "the light theme is not light";
}

TEST_F(ChatWindowEndToEndTest, TheWindowThroughTheAccessibilityTree) {
  std::string error;
  ASSERT_TRUE(run_.Start({}, &error)) << error;
  struct Case {
    const char* shot;
    void (ChatWindowEndToEndTest::*run)();
  };
  const Case cases[] = {
      {"e2e_01_signed_in", &ChatWindowEndToEndTest::SignIn},
      {"e2e_03_answer", &ChatWindowEndToEndTest::AskMarkdown},
      {"e2e_04_regenerated", &ChatWindowEndToEndTest::Regenerate},
      {"e2e_05_stopped", &ChatWindowEndToEndTest::StopByEscape},
      {"e2e_06_continued", &ChatWindowEndToEndTest::Continue},
      {"e2e_08_answered_after_error", &ChatWindowEndToEndTest::ServerError},
      {"e2e_09_hostile", &ChatWindowEndToEndTest::HostileAnswer},
      {"e2e_09a_liked", &ChatWindowEndToEndTest::Like},
      {"e2e_09b_like_refused", &ChatWindowEndToEndTest::LikeRefused},
      {"e2e_09d_share_disabled", &ChatWindowEndToEndTest::ShareDisabled},
      {"e2e_09e_copied", &ChatWindowEndToEndTest::CopyAnswer},
      {"e2e_09c_shared", &ChatWindowEndToEndTest::Share},
      {"e2e_10_restarted", &ChatWindowEndToEndTest::Restart},
      {"e2e_13_reloaded", &ChatWindowEndToEndTest::ReloadInterrupted},
      {"e2e_14_security_notice", &ChatWindowEndToEndTest::SecurityNotice},
      {"e2e_15_stopped_at_bound", &ChatWindowEndToEndTest::EndlessAnswer},
      {"e2e_16_service_error", &ChatWindowEndToEndTest::ErrorAfterText},
      {"e2e_12_theme", &ChatWindowEndToEndTest::Theme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    (this->*c.run)();
    EXPECT_FALSE(run_.Screenshot(c.shot).empty()) << c.shot;
    // Each case builds on the window the one before it left.
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(run_.StopShell(), 0) << Tail(run_.Output());
}

}  // namespace e2e_test
}  // namespace chat_window
