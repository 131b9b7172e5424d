// The select-text note in the real shell, on the small and the large
// screen in either theme: its window shows the note and nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "text_marker_e2e_fixture_for_test.h"

namespace chat_window {
namespace {

// The note on the small and the large screen, in either theme: its window
// is the note and nothing more, as tall as its content needs, with the
// selection and again with its answer. The window is opaque on an X
// server without a compositing manager, so a window taller than the note
// covered the window beneath with an empty block; the window's edge rows
// are read from the screen and must be the note's border.
struct NoteScreen {
  const char* name;
  const char* screen;
  std::optional<std::pair<int, int>> main_size;
  const char* theme;
  // The note's border in that theme (the tool palette's), and its
  // answer's code blocks' background.
  uint32_t border;
  uint32_t code;
  int app_y;
};

void PrintTo(const NoteScreen& screen, std::ostream* out) {
  *out << screen.name;
}

// Whether the screen's pixel `got` is the colour `want`, give or take
// the rounding of a blend.
bool Near(std::optional<uint32_t> got, uint32_t want) {
  if (!got)
    return false;
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((*got >> shift) & 0xff);
    const int b = static_cast<int>((want >> shift) & 0xff);
    if (std::abs(a - b) > 12)
      return false;
  }
  return true;
}

// The note's largest height, past which its answer scrolls.
constexpr int kNoteLargest = 560;

class TextMarkerNoteFits : public TextMarkerEndToEnd,
                           public ::testing::WithParamInterface<NoteScreen> {
 protected:
  // The note's window is its note: the screen's rows along its top and
  // bottom edges are the note's border, and below its last part there is
  // no more than the note's padding and border. Waits for the note to
  // settle there, then keeps a screenshot as `shot`.
  void ExpectTheNoteOnly(const std::string& shot) {
    const uint32_t border = GetParam().border;
    std::optional<Geometry> note;
    std::optional<uint32_t> top, bottom;
    int content_bottom = 0;
    const bool fits = WaitUntil(
        [&] {
          note = Note();
          if (!note)
            return false;
          const int middle = note->x + note->width / 2;
          top = PixelAt(middle, note->y);
          bottom = PixelAt(middle, note->y + note->height - 1);
          std::optional<AccessibleNode> t = run_.ReadTree();
          content_bottom = 0;
          if (t) {
            // The note's lowest part shown: the question's row, or the
            // answer under it.
            for (const AccessibleNode* part :
                 FindAll(*t, [](const AccessibleNode& m) {
                   return m.width > 0 &&
                          (m.name == "Question" ||
                           (m.name == "Answer" && m.role != "heading"));
                 }))
              content_bottom = std::max(content_bottom, part->y + part->height);
          }
          // The padding (10 px) and border (1 px) below the last part,
          // with a pixel for rounding; at its largest the answer scrolls
          // down to the note's padding.
          return Near(top, border) && Near(bottom, border) &&
                 content_bottom > 0 &&
                 (note->height >= kNoteLargest ||
                  note->height - content_bottom <= 10 + 1 + 2) &&
                 Note() == note;
        },
        20000);
    Shot(shot);
    EXPECT_TRUE(fits) << "the note " << (note ? note->width : 0) << "x"
                      << (note ? note->height : 0) << " at "
                      << (note ? note->x : 0) << "," << (note ? note->y : 0)
                      << ": its top row " << std::hex << top.value_or(0)
                      << ", its bottom row " << bottom.value_or(0)
                      << ", the border " << border << std::dec
                      << "; its content ends at " << content_bottom;
  }
};

TEST_P(TextMarkerNoteFits, TheNoteWindowShowsOnlyTheNote) {
  const NoteScreen& screen = GetParam();
  options_.screen = screen.screen;
  main_size_ = screen.main_size;
  theme_ = screen.theme;
  app_y_ = screen.app_y;
  ASSERT_NO_FATAL_FAILURE(SwitchOnAndStartTheTextApp({}, /*sign_in=*/true));
  const std::string name = std::string("note_") + screen.name;

  // Inside the text, below the window manager's title bar.
  const int y = app_y_ + 28;
  Drag(50, 260, y);
  std::optional<Geometry> bar = WaitForToolBar(kFirstToolBar);
  if (!bar)
    run_.StopShell();
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 12000) << ReadAll(app_log_);
  const auto bar_ask = [](const AccessibleNode& t) -> const AccessibleNode* {
    const AccessibleNode* tools = FindNode(t, "tool bar", "Selected text");
    const AccessibleNode* ask =
        tools ? FindNode(*tools, "push button", "Ask") : nullptr;
    return ask && ask->width > 0 ? ask : nullptr;
  };
  std::optional<AccessibleNode> tree = run_.WaitForTree(
      [&](const AccessibleNode& t) { return bar_ask(t) != nullptr; }, 10s);
  ASSERT_TRUE(tree && bar_ask(*tree))
      << (tree ? Describe(*tree, 20000) : "no tree");
  const AccessibleNode ask = *bar_ask(*tree);
  ClickAt(bar->x + ask.x + ask.width / 2, bar->y + ask.y + ask.height / 2);

  const auto question_box = [](const AccessibleNode& t) {
    return FindNode(t, "entry", "Question");
  };
  const auto quotes_the_selection = [&](const AccessibleNode& t) {
    const AccessibleNode* quote = FindNode(t, "block quote", "");
    return quote && question_box(t) &&
           TextOf(*quote).find("words for the marker") != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return Note().has_value(); }, 10000))
      << Tail(MarkerLog(), 6000);
  tree = run_.WaitForTree(quotes_the_selection, 10s);
  ASSERT_TRUE(tree && quotes_the_selection(*tree))
      << (tree ? Describe(*tree, 20000) : "no tree");
  ExpectTheNoteOnly(name + "_1_selection");

  // A question, and its answer in the note.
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
  ASSERT_EQ(
      Tool({"xdotool", "type", "--delay", "15", "What does this passage mean?"},
           run_.root()),
      0);
  ASSERT_EQ(Tool({"xdotool", "key", "Return"}, run_.root()), 0);
  const auto answered = [](const AccessibleNode& t) {
    const AccessibleNode* answer = FindNode(t, [](const AccessibleNode& m) {
      return m.name == "Answer" && m.role != "heading";
    });
    return answer && TextOf(*answer).find("What the stand-in has answers") !=
                         std::string::npos;
  };
  tree = run_.WaitForTree(answered, 30s);
  ASSERT_TRUE(tree && answered(*tree))
      << (tree ? Describe(*tree, 20000) : "no tree") << Tail(run_.Output());
  ExpectTheNoteOnly(name + "_2_answered");

  // The answer's code block is in the theme picked: beside its Copy
  // button, the block's own background.
  std::optional<uint32_t> beside;
  const bool themed = WaitUntil(
      [&] {
        const std::optional<Geometry> note = Note();
        const std::optional<AccessibleNode> t = run_.ReadTree();
        const AccessibleNode* answer =
            t ? FindNode(*t,
                         [](const AccessibleNode& m) {
                           return m.name == "Answer" && m.role != "heading";
                         })
              : nullptr;
        const AccessibleNode* copy =
            answer ? FindNode(*answer, "push button", "Copy") : nullptr;
        if (!note || !copy || copy->width <= 0 ||
            copy->y + copy->height > note->height)
          return false;
        beside = PixelAt(note->x + copy->x - 4,
                         note->y + copy->y + copy->height / 2);
        return Near(beside, screen.code);
      },
      10000);
  EXPECT_TRUE(themed) << "beside the code block's Copy: " << std::hex
                      << beside.value_or(0) << ", its background "
                      << screen.code;
}

INSTANTIATE_TEST_SUITE_P(
    Screens,
    TextMarkerNoteFits,
    ::testing::Values(
        NoteScreen{"1600x1000_light", "1600x1000x24", std::nullopt, "Light",
                   0xd0d7de, 0xecece7, 560},
        NoteScreen{"1600x1000_dark", "1600x1000x24", std::nullopt, "Dark",
                   0x444c56, 0x2d2e32, 560},
        NoteScreen{"800x600_light", "800x600x24", std::pair<int, int>{800, 600},
                   "Light", 0xd0d7de, 0xecece7, 330},
        NoteScreen{"800x600_dark", "800x600x24", std::pair<int, int>{800, 600},
                   "Dark", 0x444c56, 0x2d2e32, 330}),
    [](const ::testing::TestParamInfo<NoteScreen>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace chat_window
