// The text marker in the real shell: the launch page's switch clicked, a
// drag in another application (the text app) on the same X server, the
// tool bar shown beside the selection, "Copy" putting the selection on the
// clipboard, "Ask" opening the note with the selection, whose question
// goes to the chat and is answered there, and "Not in this app" keeping the
// tool bar away afterwards while the launch page lists the application.
// Screenshots of the whole screen go to
// <build>/artifacts/chat_window/text_marker_*.png.
#include <gtest/gtest.h>

#include <string>

#include "text_marker_e2e_fixture_for_test.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

TEST_F(TextMarkerEndToEnd, ASelectionElsewhereShowsTheToolBarAndCopies) {
  ASSERT_NO_FATAL_FAILURE(SwitchOnAndStartTheTextApp({}, /*sign_in=*/true));
  const std::string& app_log = app_log_;
  auto about = About;
  auto toggle = Toggle;
  std::string error;
  std::optional<AccessibleNode> tree;

  // Inside the text, below the window manager's title bar.
  const int y = 588;
  Drag(50, 260, y);
  std::optional<Geometry> bar = WaitForToolBar(kFirstToolBar);
  Shot("01_tool_bar");
  if (!bar)
    run_.StopShell();  // its log is complete once it ends
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 12000) << ReadAll(app_log);
  // Beside the selection: centred on the release point's x, above or
  // below it within the screen.
  EXPECT_NEAR(bar->x + bar->width / 2, 260, 2);
  EXPECT_LT(std::abs(bar->y - y), 120);
  // The text was read by a copy of its own; the user's clipboard is back.
  EXPECT_EQ(run_.Clipboard().value_or(""), "copied earlier");

  // "Copy": the tool bar's page lays its buttons out from the left: the
  // text, then "Copy". Its place is read from the accessible tree.
  tree = run_.WaitForTree(
      [](const AccessibleNode& t) {
        return FindNode(t, "push button", "Copy") != nullptr;
      },
      10s);
  ASSERT_TRUE(tree) << Tail(run_.Output());
  const AccessibleNode* copy = FindNode(*tree, "push button", "Copy");
  ASSERT_NE(copy, nullptr) << Describe(*tree);
  ClickAt(bar->x + copy->x + copy->width / 2,
          bar->y + copy->y + copy->height / 2);
  // The clipboard still holds the earlier copy until the click lands, so
  // only a changed one ends the wait.
  std::optional<std::string> clip;
  WaitUntil(
      [&] {
        clip = run_.Clipboard();
        return clip && !clip->empty() && *clip != "copied earlier";
      },
      10000);
  Shot("02_copied");
  ASSERT_TRUE(clip);
  EXPECT_NE(clip->find("words for the marker"), std::string::npos) << *clip;

  // The tool bar had the focus; a click gives it back to the text, as a
  // person does, and hides the tool bar.
  const auto back_to_the_text = [&] {
    ClickAt(400, y + 40);
    return WaitUntil(
        [&] { return !ToolBar() && ActiveWindow() == app_window_; }, 10000);
  };
  EXPECT_TRUE(back_to_the_text())
      << "the tool bar " << (ToolBar() ? "stayed" : "went")
      << ", the window in front: " << ActiveWindow();

  // A shown control by its name, whatever role the toolkit gives it.
  auto button = [this](const char* name) {
    auto match = [name](const AccessibleNode& m) {
      return m.name == name && m.width > 0;
    };
    std::optional<AccessibleNode> t = run_.WaitForTree(
        [&](const AccessibleNode& n) { return FindNode(n, match) != nullptr; },
        10s);
    const AccessibleNode* found = t ? FindNode(*t, match) : nullptr;
    return found ? std::optional<AccessibleNode>(*found) : std::nullopt;
  };

  // "Ask": the note beside the tool bar quotes the selection; a question
  // typed there goes to the chat with the selection, and the answer streams
  // into the note (the stand-in answers a question it has no recording for
  // with its note, which restates what it was asked: the selection too).
  Drag(50, 260, y);
  bar = WaitForToolBar(10s);
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 6000);
  {
    // The tool bar's own "Ask" (the note has a button of that name too).
    const auto bar_ask = [](const AccessibleNode& t) -> const AccessibleNode* {
      const AccessibleNode* tools = FindNode(t, "tool bar", "Selected text");
      const AccessibleNode* ask =
          tools ? FindNode(*tools, "push button", "Ask") : nullptr;
      return ask && ask->width > 0 ? ask : nullptr;
    };
    tree = run_.WaitForTree(
        [&](const AccessibleNode& t) { return bar_ask(t) != nullptr; }, 10s);
    ASSERT_TRUE(tree && bar_ask(*tree))
        << (tree ? Describe(*tree, 20000) : "no tree");
    const AccessibleNode ask = *bar_ask(*tree);
    ClickAt(bar->x + ask.x + ask.width / 2, bar->y + ask.y + ask.height / 2);
  }
  ASSERT_TRUE(WaitUntil([&] { return Note().has_value(); }, 10000))
      << Tail(MarkerLog(), 6000);
  // The note shows the selection, with the question box ready.
  const auto question_box = [](const AccessibleNode& t) {
    return FindNode(t, "entry", "Question");
  };
  const auto quotes_the_selection = [&](const AccessibleNode& t) {
    const AccessibleNode* quote = FindNode(t, "block quote", "");
    return quote && question_box(t) &&
           TextOf(*quote).find("words for the marker") != std::string::npos;
  };
  tree = run_.WaitForTree(quotes_the_selection, 10s);
  Shot("06_note_with_the_selection");
  ASSERT_TRUE(tree && quotes_the_selection(*tree))
      << (tree ? Describe(*tree, 20000) : "no tree");
  // The tool bar made way for the note.
  EXPECT_TRUE(WaitUntil([&] { return !ToolBar(); }, 5000));
  // Into the question box where the note is now: it fits its height to
  // the quote, and above the tool bar it keeps its bottom edge, so it may
  // have moved since it first showed.
  ASSERT_NO_FATAL_FAILURE(ClickIn([&] { return Note(); },
                                  [&]() -> std::optional<AccessibleNode> {
                                    std::optional<AccessibleNode> t =
                                        run_.ReadTree();
                                    const AccessibleNode* box =
                                        t ? question_box(*t) : nullptr;
                                    if (!box)
                                      return std::nullopt;
                                    return *box;
                                  }));
  // A level drag puts the note above the tool bar, its bottom edge on the
  // bar's, from where it grows upward.
  const auto bottom_on_the_bar = [&](const std::optional<Geometry>& n) {
    return n && std::abs(n->y + n->height - (bar->y + bar->height)) <= 2;
  };
  std::optional<Geometry> placed = Note();
  EXPECT_TRUE(bottom_on_the_bar(placed))
      << "the note at " << (placed ? placed->y : 0) << " is "
      << (placed ? placed->height : 0) << " px tall, the tool bar at " << bar->y
      << " " << bar->height;
  ASSERT_EQ(
      Tool({"xdotool", "type", "--delay", "15", "What does this passage mean?"},
           run_.root()),
      0);
  ASSERT_EQ(Tool({"xdotool", "key", "Return"}, run_.root()), 0);
  // The answer's first words, under the note's question; the stand-in's
  // restatement holds the selection, so it went out with the question.
  const auto answered = [](const AccessibleNode& t) {
    const AccessibleNode* answer = FindNode(t, [](const AccessibleNode& m) {
      return m.name == "Answer" && m.role != "heading";
    });
    if (!answer)
      return false;
    const std::string text = TextOf(*answer);
    return text.find("This is the local stand-in") != std::string::npos &&
           text.find("words for the marker") != std::string::npos &&
           text.find("What does this passage mean") != std::string::npos;
  };
  tree = run_.WaitForTree(answered, 30s);
  EXPECT_TRUE(tree && answered(*tree))
      << (tree ? Describe(*tree, 20000) : "no tree") << Tail(run_.Output());
  // The note grows with its answer instead of clipping it in the size it
  // was made with: the stand-in's long note takes it to its largest, and
  // upward, its bottom edge staying on the bar's (each step moves it, then
  // sizes it: the wait is for where it ends).
  std::optional<Geometry> grown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return (grown = Note()) && grown->height > 400 &&
               bottom_on_the_bar(grown);
      },
      20000))
      << "the note stayed " << (grown ? grown->height : 0) << " px tall at "
      << (grown ? grown->y : 0) << ", the tool bar at " << bar->y << " "
      << bar->height;
  Shot("07_note_answered");

  // "Not in this app", always: the next drag there shows nothing, and the
  // launch page lists the application. Back in the text first; the note,
  // not pinned, goes once the user looks elsewhere.
  EXPECT_TRUE(back_to_the_text())
      << "the tool bar " << (ToolBar() ? "stayed" : "went")
      << ", the window in front: " << ActiveWindow();
  EXPECT_TRUE(WaitUntil([&] { return !Note(); }, 10000));
  Drag(50, 300, y);
  bar = WaitForToolBar(10s);
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 6000);
  std::optional<AccessibleNode> off = button("Not in this app");
  ASSERT_TRUE(off) << Describe(*run_.ReadTree(), 20000);
  ClickAt(bar->x + off->x + off->width / 2, bar->y + off->y + off->height / 2);
  std::optional<AccessibleNode> always = button("Always");
  Shot("03_not_in_this_app");
  ASSERT_TRUE(always) << Describe(*run_.ReadTree());
  ClickAt(bar->x + always->x + always->width / 2,
          bar->y + always->y + always->height / 2);
  EXPECT_TRUE(WaitUntil([&] { return !ToolBar(); }, 3000))
      << Tail(MarkerLog(), 12000);
  // The text app in front again before the drag: the marker asks which
  // application a selection is in when the button is released, and a drag
  // that starts while the menu's window still has the focus is in ours.
  EXPECT_TRUE(back_to_the_text())
      << "the tool bar " << (ToolBar() ? "stayed" : "went")
      << ", the window in front: " << ActiveWindow();
  // The marker decides on the release: once it has refused it, no tool bar
  // comes for this drag.
  const size_t refused = Refusals();
  Drag(50, 200, y);
  EXPECT_TRUE(WaitUntil([&] { return Refusals() > refused; }, 10000))
      << Tail(MarkerLog(), 6000);
  EXPECT_FALSE(ToolBar());
  Shot("04_switched_off");
  // The page names the application on its "Not offered in:" line.
  const auto lists_the_app = [](const AccessibleNode& n) {
    return FindNode(n, [](const AccessibleNode& m) {
             const std::string text = TextOf(m);
             return text.rfind("Not offered in:", 0) == 0 &&
                    text.find("text_app") != std::string::npos;
           }) != nullptr;
  };
  std::optional<AccessibleNode> listed = run_.WaitForTree(lists_the_app, 15s);
  EXPECT_TRUE(listed && lists_the_app(*listed))
      << (listed ? Describe(*listed) : "no tree") << Tail(MarkerLog(), 6000);

  // After a restart the switch is still on and the application still
  // switched off.
  run_.StopShell();
  ASSERT_TRUE(run_.StartShell(&error)) << error;
  tree = run_.WaitForTree(
      [&](const AccessibleNode& t) { return about(t) != nullptr; }, 90s);
  ASSERT_TRUE(tree && about(*tree)) << Tail(run_.Output());
  ASSERT_TRUE(run_.Click(*about(*tree)));
  const auto still_off = [&](const AccessibleNode& n) {
    return HasState(toggle(n), "checked") && lists_the_app(n);
  };
  listed = run_.WaitForTree(still_off, 60s);
  EXPECT_TRUE(listed && still_off(*listed))
      << (listed ? Describe(*listed) : "no tree");
  Shot("05_restarted");
}

// An application without accessibility: the selection can only be read by
// the copy stroke, and the user's earlier copy is back afterwards.
TEST_F(TextMarkerEndToEnd, WithoutAccessibilityTheCopyRoadReadsAndRestores) {
  ASSERT_NO_FATAL_FAILURE(SwitchOnAndStartTheTextApp({"--no-accessibility"}));
  const int y = 588;
  Drag(50, 260, y);
  std::optional<Geometry> bar = WaitForToolBar(kFirstToolBar);
  Shot("11_copy_road_tool_bar");
  if (!bar)
    run_.StopShell();
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 12000) << ReadAll(app_log_);
  EXPECT_NEAR(bar->x + bar->width / 2, 260, 2);
  EXPECT_EQ(run_.Clipboard().value_or(""), "copied earlier");

  // The tool bar's page shows the text it was handed.
  std::optional<AccessibleNode> tree = run_.WaitForTree(
      [](const AccessibleNode& t) {
        return FindNode(t, "push button", "Copy") != nullptr;
      },
      10s);
  ASSERT_TRUE(tree) << Tail(run_.Output());
  EXPECT_NE(Describe(*tree, 40000).find("words for the marker"),
            std::string::npos);
  const AccessibleNode* copy = FindNode(*tree, "push button", "Copy");
  ASSERT_NE(copy, nullptr) << Describe(*tree);
  ClickAt(bar->x + copy->x + copy->width / 2,
          bar->y + copy->y + copy->height / 2);
  std::optional<std::string> clip;
  WaitUntil(
      [&] {
        clip = run_.Clipboard();
        return clip && clip->find("words for the marker") != std::string::npos;
      },
      10000);
  Shot("12_copy_road_copied");
  ASSERT_TRUE(clip);
  EXPECT_NE(clip->find("words for the marker"), std::string::npos) << *clip;

  run_.StopShell();
  const std::string log = MarkerLog();
  EXPECT_NE(log.find("get_text_by_clipboard:"), std::string::npos)
      << Tail(log, 6000);
  EXPECT_EQ(log.find("get_text_by_automation:"), std::string::npos);
}

}  // namespace
}  // namespace chat_window
