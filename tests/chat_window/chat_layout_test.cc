// The chat window at every size a person may give it (ChatLayoutTest),
// the real tavelin with its built-in content package against the service
// stand-in, with a probe added to the page that reports where everything
// is; screenshots of each size under <build>/artifacts/chat_window/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "probe_reports_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace chat_window {
// Named: the unity build puts several test files into one unit.
namespace chat_layout_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using tavelin::test::MarksIn;
using namespace std::chrono_literals;

// The chat window at every size a person may give it, on a screen large
// enough for the largest, and what it shows while the answer or an older
// conversation is on its way: the built-in page with a probe added that
// reports where everything is, read from the application's log.
constexpr char kLayoutMark[] = "chat_layout_mark ";
constexpr char kLayoutPart[] = "chat_layout_part ";
constexpr char kDetailPath[] = "/api/user/agent/conversation/v1/detail";

class ChatLayoutTest : public ::testing::Test {
 protected:
  // Waits until the newest report satisfies `ready`; that report, or null
  // data (and a failure naming `what`) after `limit`.
  JsonValue WaitLayout(const std::string& what,
                       const std::function<bool(const JsonValue&)>& ready,
                       std::chrono::milliseconds limit = 30s) {
    JsonValue newest;
    const bool held = base::threading::test::WaitUntil(
        [&] {
          const std::vector<JsonValue>& marks = Marks();
          if (marks.empty())
            return false;
          newest = marks.back();
          return ready(newest);
        },
        limit.count());
    if (held)
      return newest;
    ADD_FAILURE() << "timed out waiting for " << what
                  << "; last report: " << newest.ToCompactString() << "\n"
                  << TailOf(run_.PageLog(), 3000)
                  << TailOf(run_.Output(), 3000);
    return JsonValue();
  }

  // A click at a place the probe reported.
  bool ClickAt(const JsonValue& at) {
    return at.Size() == 2 && run_.Click(static_cast<int>(at[0].AsInteger()),
                                        static_cast<int>(at[1].AsInteger()));
  }

  void Shot(const std::string& name) {
    EXPECT_FALSE(run_.Screenshot(name).empty()) << name;
  }

  // How the stand-in answers from now on (it reads this for every request).
  void Control(const std::string& json) {
    std::ofstream(run_.standin_dir() + "/chat_road.json", std::ios::trunc)
        << json;
  }

  std::vector<std::string> RequestPaths() {
    std::vector<std::string> paths;
    std::ifstream in(run_.standin_dir() + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      JsonValue entry;
      if (entry.ParseFromJson(line.data(), line.size()) == 0 &&
          entry["kind"].AsString() == "request")
        paths.push_back(entry["path"].AsString());
    }
    return paths;
  }

  // An answer's end reloads the conversation's newest page; a question sent
  // before that reload went out can be taken for one the server does not
  // hold. Waits (bounded) for it.
  void AwaitReload() {
    base::threading::test::WaitUntil(
        [&] {
          bool after = true;
          for (const std::string& path : RequestPaths()) {
            if (path.rfind("/api/chat/", 0) == 0)
              after = false;
            else if (path == kDetailPath)
              after = true;
          }
          return after;
        },
        5000);
  }

  // The probe's reports so far, oldest first, read again only once a log
  // file changed: the waits ask many times a second.
  const std::vector<JsonValue>& Marks() {
    std::string stamp = LogStamp(run_.root());
    if (stamp != marks_stamp_) {
      marks_ = MarksIn(run_.LogLines("chat_layout_"), kLayoutMark, kLayoutPart);
      marks_stamp_ = std::move(stamp);
    }
    return marks_;
  }

  WindowRun run_;
  std::vector<JsonValue> marks_;
  std::string marks_stamp_;
};

struct WindowSize {
  int width;
  int height;
  // The theme the row is looked at in ("light", "dark"), or empty: as the
  // window already is.
  std::string theme;
  // The sidebar (with the conversation list) folded away behind its
  // button at this size.
  bool sidebar_folded;
};

std::string SizeName(const WindowSize& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) +
         (size.theme.empty() ? "" : "_" + size.theme);
}

// The shell acted through the X server and read from the page's own
// reports: the built-in package with the layout probe added to its chat
// page.
WindowRun::Options ProbedOptions() {
  WindowRun::Options options;
  options.accessibility = false;
  options.screen = "2560x1440x24";
  options.package_source = TAVELIN_CONTENT_DIR;
  options.prepare_package = [](const std::string& dir) {
    fs::copy_file(fs::path(TAVELIN_SOURCE_DIR) / "tests" / "chat_window" /
                      "chat_layout_probe.js",
                  fs::path(dir) / "chat_layout_probe.js",
                  fs::copy_options::overwrite_existing);
    std::ifstream in(dir + "/chat.html");
    std::string html((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    const size_t body_end = html.rfind("</body>");
    ASSERT_NE(body_end, std::string::npos);
    html.insert(body_end, "<script src=\"chat_layout_probe.js\"></script>\n");
    std::ofstream(dir + "/chat.html", std::ios::trunc) << html;
  };
  return options;
}

TEST_F(ChatLayoutTest, FitsEveryWindowSizeAndShowsEachWait) {
  std::string error;
  ASSERT_TRUE(run_.Start(ProbedOptions(), &error)) << error;

  // Signed out, the smallest window offers the sign-in, focused, and
  // nothing of the welcome leaves it.
  JsonValue now = WaitLayout(
      "the sign-in",
      [](const JsonValue& m) {
        return m["signin"].AsBoolean() &&
               m["focused"].AsString() == "standin-sign-in" &&
               m["min_size"].AsString() == "640x480";
      },
      120s);
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(run_.Resize(640, 480));
  now = WaitLayout("the sign-in at 640x480", [](const JsonValue& m) {
    return m["w"].AsInteger() == 640 && m["h"].AsInteger() == 480;
  });
  EXPECT_EQ(now["over_n"].AsInteger(), 0) << now.ToCompactString();
  Shot("layout_640x480_signed_out");
  ASSERT_TRUE(run_.Resize(800, 600));
  now = WaitLayout("the sign-in at 800x600", [](const JsonValue& m) {
    return m["w"].AsInteger() == 800 && m["h"].AsInteger() == 600;
  });
  EXPECT_EQ(now["over_n"].AsInteger(), 0) << now.ToCompactString();
  Shot("layout_800x600_signed_out");
  ASSERT_TRUE(run_.Key("Return"));

  // Signed in, the sidebar's one list shows the conversations the service
  // lists for the user, and says nothing of being empty; there is no
  // second pane with a button of its own.
  now = WaitLayout("the conversation list", [](const JsonValue& m) {
    return !m["signin"].AsBoolean() && m["box_enabled"].AsBoolean() &&
           m["focused"].AsString() == "question" &&
           m["conversations"].AsInteger() > 0;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["list_empty"].AsString(), "") << now.ToCompactString();
  EXPECT_TRUE(now["toggles"]["history-toggle"].IsNull());
  Shot("state_signed_in_list");

  const WindowSize kSizes[] = {
      {640, 480, "", true},        {800, 600, "light", false},
      {800, 600, "dark", false},   {1280, 800, "", false},
      {1600, 1000, "dark", false}, {1600, 1000, "light", false},
      {2560, 1440, "", false},
  };
  for (const WindowSize& size : kSizes) {
    SCOPED_TRACE(SizeName(size));
    const int w = size.width;
    const int h = size.height;
    ASSERT_TRUE(run_.Resize(w, h));
    now = WaitLayout("the window at its size", [&](const JsonValue& m) {
      return m["w"].AsInteger() == w && m["h"].AsInteger() == h;
    });
    ASSERT_TRUE(now.IsObject());
    if (!size.theme.empty() &&
        now["dark"].AsBoolean() != (size.theme == "dark")) {
      ASSERT_TRUE(ClickAt(now["theme_at"][size.theme]));
    }
    // The page settles into the size (and the theme): every element inside
    // the window or the box that scrolls it, the box's controls inside the
    // box, the chat wide enough to read, each pane beside it or folded.
    now = WaitLayout("the page laid out", [&](const JsonValue& m) {
      return m["w"].AsInteger() == w && m["h"].AsInteger() == h &&
             (size.theme.empty() ||
              m["dark"].AsBoolean() == (size.theme == "dark")) &&
             m["over_n"].AsInteger() == 0 && m["out_of_box"].Size() == 0 &&
             (size.sidebar_folded ? m["chat_w"].AsInteger() == w
                                  : m["chat_w"].AsInteger() >= 320) &&
             m["sidebar_shown"].AsBoolean() == !size.sidebar_folded &&
             m["history_shown"].AsBoolean() == !size.sidebar_folded;
    });
    ASSERT_TRUE(now.IsObject());
    EXPECT_GT(now["checked"].AsInteger(), 20);
    EXPECT_GE(now["box_controls"].AsInteger(), 4);  // web, count, stop, send
    const int64_t chat = now["chat_w"].AsInteger();
    if (size.sidebar_folded)
      EXPECT_EQ(chat, w);
    else
      EXPECT_GE(chat, 320);
    EXPECT_EQ(now["toggles"]["sidebar-toggle"].IsNull(), !size.sidebar_folded);
    EXPECT_TRUE(now["toggles"]["history-toggle"].IsNull());
    Shot("layout_" + SizeName(size));

    // A folded sidebar opens from its button over the chat, inside the
    // window, with the focus in it.
    const std::string pane = "sidebar";
    const std::string toggle = "sidebar-toggle";
    if (size.sidebar_folded) {
      ASSERT_TRUE(ClickAt(now["toggles"][toggle]["at"])) << toggle;
      now = WaitLayout(pane + " opened", [&](const JsonValue& m) {
        return m["open"].AsString() == pane && m["pane_in_view"].AsBoolean() &&
               m["focus_in"].AsBoolean() && m["over_n"].AsInteger() == 0 &&
               m["sidebar_shown"].AsBoolean() && m["history_shown"].AsBoolean();
      });
      ASSERT_TRUE(now.IsObject());
      Shot("layout_" + SizeName(size) + "_sidebar_open");
    }
    // The first row's "More actions" button opens its menu inside the
    // window, on its first entry; Escape closes it onto the row (and
    // leaves an opened sidebar open).
    ASSERT_EQ(now["first_menu_at"].Size(), 2u) << now.ToCompactString();
    const std::string first = now["first_row"].AsString();
    ASSERT_TRUE(ClickAt(now["first_menu_at"]));
    now = WaitLayout("the row menu", [&](const JsonValue& m) {
      return m["menu"].AsString() == first && m["menu_in_view"].AsBoolean() &&
             m["menu_focus"].AsString() == "Open" &&
             m["over_n"].AsInteger() == 0;
    });
    ASSERT_TRUE(now.IsObject());
    Shot("layout_" + SizeName(size) + "_row_menu");
    ASSERT_TRUE(run_.Key("Escape"));
    now = WaitLayout("the row menu closed", [&](const JsonValue& m) {
      return m["menu"].AsString().empty() &&
             m["focused_row"].AsString() == first &&
             m["sidebar_shown"].AsBoolean();
    });
    ASSERT_TRUE(now.IsObject());
    if (size.sidebar_folded) {
      EXPECT_EQ(now["open"].AsString(), pane);
      // Escape again folds it and gives the focus back to the button.
      ASSERT_TRUE(run_.Key("Escape"));
      now = WaitLayout(pane + " folded", [&](const JsonValue& m) {
        return m["open"].AsString().empty() &&
               m["focused"].AsString() == toggle &&
               !m["sidebar_shown"].AsBoolean() &&
               m["toggles"][toggle]["expanded"].AsString() == "false";
      });
      ASSERT_TRUE(now.IsObject());
    }
  }

  // A dialog the folded sidebar's list opens over the page (the delete
  // confirmation of its selection) keeps the sidebar open under it.
  ASSERT_TRUE(run_.Resize(640, 480));
  now = WaitLayout("the window at 640x480", [](const JsonValue& m) {
    return m["w"].AsInteger() == 640 &&
           !m["toggles"]["sidebar-toggle"].IsNull();
  });
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(ClickAt(now["toggles"]["sidebar-toggle"]["at"]));
  now = WaitLayout("the sidebar opened", [](const JsonValue& m) {
    return m["open"].AsString() == "sidebar" &&
           m["pane_buttons"]["Select"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(ClickAt(now["pane_buttons"]["Select"]));
  now = WaitLayout("the selection", [](const JsonValue& m) {
    return m["pane_buttons"]["Done"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  // The first conversation of the list, ticked.
  ASSERT_TRUE(ClickAt(now["history_first_at"]));
  now = WaitLayout("a conversation ticked", [](const JsonValue& m) {
    return m["pane_buttons"]["Delete"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(ClickAt(now["pane_buttons"]["Delete"]));
  now = WaitLayout("the question before deleting", [](const JsonValue& m) {
    return m["dialog"].AsBoolean() && m["pane_buttons"]["Cancel"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["open"].AsString(), "sidebar");
  Shot("layout_640x480_list_dialog");
  ASSERT_TRUE(ClickAt(now["pane_buttons"]["Cancel"]));
  now = WaitLayout("the question answered", [](const JsonValue& m) {
    return !m["dialog"].AsBoolean() && m["pane_buttons"]["Done"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["open"].AsString(), "sidebar");
  ASSERT_TRUE(ClickAt(now["pane_buttons"]["Done"]));
  ASSERT_TRUE(run_.Key("Escape"));
  now = WaitLayout("the sidebar folded", [](const JsonValue& m) {
    return m["open"].AsString().empty() && !m["history_shown"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());

  // Between Send and the first words the answer thinks in its place; the
  // first words end it, and so do Stop and a refusal.
  ASSERT_TRUE(run_.Resize(1280, 800));
  now = WaitLayout("the window at 1280x800", [](const JsonValue& m) {
    return m["w"].AsInteger() == 1280 && m["over_n"].AsInteger() == 0;
  });
  ASSERT_TRUE(now.IsObject());
  Control(R"({"recording": ")" + std::string(TAVELIN_SOURCE_DIR) +
          R"(/tests/fixtures/chat_window/markdown_answer.txt", "chat": [)"
          R"({"mode": "late_head", "delay_ms": 2500},)"
          R"({"mode": "silent", "events": 0},)"
          R"({"mode": "status", "code": 500}]})");
  ASSERT_TRUE(ClickAt(now["box_at"]));
  ASSERT_TRUE(run_.Type("How do I start a small garden"));
  ASSERT_TRUE(run_.Key("Return"));
  now = WaitLayout("the answer thinking", [](const JsonValue& m) {
    return m["answers"].AsInteger() == 1 && m["thinking"].AsInteger() == 1;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["answer_len"].AsInteger(), 0);
  EXPECT_EQ(now["thinking_text"].AsString(), "Thinking\u2026");
  EXPECT_EQ(now["thinking_role"].AsString(), "status");
  EXPECT_EQ(now["over_n"].AsInteger(), 0) << now.ToCompactString();
  Shot("state_thinking");
  now = WaitLayout("the answer's words", [](const JsonValue& m) {
    return m["answer_len"].AsInteger() > 0 && m["thinking"].AsInteger() == 0 &&
           !m["stop"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["list_empty"].AsString(), "");
  // The conversation asked is in the list.
  EXPECT_EQ(now["asked_at"].Size(), 2u) << now.ToCompactString();
  AwaitReload();

  // No words before Stop: the thinking goes with the stream.
  ASSERT_TRUE(run_.Type("And then what"));
  ASSERT_TRUE(run_.Key("Return"));
  now = WaitLayout("the second answer thinking", [](const JsonValue& m) {
    return m["answers"].AsInteger() == 2 && m["thinking"].AsInteger() == 1 &&
           m["stop"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(run_.Key("Escape"));
  now = WaitLayout("the answer stopped", [](const JsonValue& m) {
    return m["thinking"].AsInteger() == 0 && !m["stop"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["thinking_added"].AsInteger(), 2);
  Shot("state_stopped_before_words");
  AwaitReload();

  // A refused question: the thinking goes and the error says why.
  ASSERT_TRUE(ClickAt(now["box_at"]));
  ASSERT_TRUE(run_.Key("ctrl+a"));
  ASSERT_TRUE(run_.Key("BackSpace"));
  ASSERT_TRUE(run_.Type("One more"));
  ASSERT_TRUE(run_.Key("Return"));
  now = WaitLayout("the refusal", [](const JsonValue& m) {
    return m["thinking_added"].AsInteger() == 3 &&
           m["thinking"].AsInteger() == 0 && m["failed"].AsBoolean() &&
           !m["ask_error"].AsString().empty();
  });
  ASSERT_TRUE(now.IsObject());
  Shot("state_refused");

  // An older conversation says it loads until its rows are there.
  ASSERT_TRUE(run_.Key("ctrl+n"));
  now = WaitLayout("a new conversation", [](const JsonValue& m) {
    return m["answers"].AsInteger() == 0 && m["asked_at"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  const int64_t loads_before = now["loading_shown"].AsInteger();
  ASSERT_TRUE(ClickAt(now["asked_at"]));
  now = WaitLayout("the conversation reopened", [&](const JsonValue& m) {
    return m["loading_shown"].AsInteger() > loads_before &&
           !m["loading"].AsBoolean() && m["answers"].AsInteger() >= 2;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["thinking"].AsInteger(), 0);
  EXPECT_EQ(now["over_n"].AsInteger(), 0) << now.ToCompactString();
  Shot("state_reopened");
}

// A finished answer's tool bar and the conversation list, in the small
// window and the large one, light and dark: the bar keeps to one line
// inside the column, what it announces is seen whole above the box's
// skill chips, Share leaves the bar in sight; each listed title has its
// line to itself. Then what the list says after a delete goes again, its
// preview follows a regenerated answer, and one control starts a
// conversation.
TEST_F(ChatLayoutTest, AnswerToolBarAndListUseTheirRoom) {
  std::string error;
  ASSERT_TRUE(run_.Start(ProbedOptions(), &error)) << error;
  JsonValue now = WaitLayout(
      "the sign-in",
      [](const JsonValue& m) {
        return m["signin"].AsBoolean() &&
               m["focused"].AsString() == "standin-sign-in";
      },
      120s);
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(run_.Resize(1600, 1000));
  ASSERT_TRUE(run_.Key("Return"));
  now = WaitLayout("the conversation list", [](const JsonValue& m) {
    return !m["signin"].AsBoolean() && m["box_enabled"].AsBoolean() &&
           m["w"].AsInteger() == 1600 && m["conversations"].AsInteger() > 0;
  });
  ASSERT_TRUE(now.IsObject());
  // One control, one name: the sidebar starts a conversation in one place.
  EXPECT_EQ(now["new_buttons"].Size(), 1u) << now.ToCompactString();

  // An answer with a code block, and its tool bar with every button.
  const std::string answers =
      std::string(TAVELIN_SOURCE_DIR) + "/tools/service_standin/answers/";
  Control(R"({"recording": ")" + answers +
          R"(code.txt", "chat": [{"mode": "replay", "delay_ms": 2}],)"
          R"( "repeat": [{"mode": "replay", "delay_ms": 2, "recording": ")" +
          answers + R"(general.txt"}]})");
  ASSERT_TRUE(ClickAt(now["box_at"]));
  ASSERT_TRUE(run_.Type("How do I read a file line by line"));
  ASSERT_TRUE(run_.Key("Return"));
  now = WaitLayout("the answer's tool bar", [](const JsonValue& m) {
    const JsonValue& bar = m["toolbar"];
    return bar.IsObject() && !m["stop"].AsBoolean() &&
           bar["copy_at"].Size() == 2 && bar["share_at"].Size() == 2 &&
           bar["regenerate_at"].Size() == 2 && bar["favorite_at"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  AwaitReload();
  ASSERT_TRUE(ClickAt(now["toolbar"]["favorite_at"]));
  ASSERT_TRUE(WaitLayout("the answer saved", [](const JsonValue& m) {
                return m["toolbar"]["favorite_pressed"].AsBoolean();
              }).IsObject());

  const WindowSize kSizes[] = {
      {800, 600, "light", false},
      {800, 600, "dark", false},
      {1600, 1000, "dark", false},
      {1600, 1000, "light", false},
  };
  for (const WindowSize& size : kSizes) {
    SCOPED_TRACE(SizeName(size));
    const int w = size.width;
    const int h = size.height;
    ASSERT_TRUE(run_.Resize(w, h));
    now = WaitLayout("the window at its size", [&](const JsonValue& m) {
      return m["w"].AsInteger() == w && m["h"].AsInteger() == h;
    });
    ASSERT_TRUE(now.IsObject());
    if (now["dark"].AsBoolean() != (size.theme == "dark"))
      ASSERT_TRUE(ClickAt(now["theme_at"][size.theme]));
    now = WaitLayout("the page laid out", [&](const JsonValue& m) {
      return m["w"].AsInteger() == w && m["h"].AsInteger() == h &&
             m["dark"].AsBoolean() == (size.theme == "dark") &&
             m["toolbar"].IsObject() && m["over_n"].AsInteger() == 0;
    });
    ASSERT_TRUE(now.IsObject());
    // To the answer's end, as a reader scrolls there.
    if (!now["toolbar"]["in_view"].AsBoolean()) {
      const JsonValue& at = now["scroller_at"];
      ASSERT_TRUE(run_.Wheel(static_cast<int>(at[0].AsInteger()),
                             static_cast<int>(at[1].AsInteger()), -40));
    }
    now = WaitLayout("the answer's end in sight", [](const JsonValue& m) {
      return m["toolbar"]["in_view"].AsBoolean();
    });
    ASSERT_TRUE(now.IsObject());
    const JsonValue& bar = now["toolbar"];
    EXPECT_LE(now["page_scroll"].AsInteger(), 1) << now.ToCompactString();
    EXPECT_EQ(bar["lines"].AsInteger(), 1) << now.ToCompactString();
    EXPECT_TRUE(bar["in_column"].AsBoolean()) << now.ToCompactString();
    EXPECT_GE(bar["controls"].AsInteger(), 7) << now.ToCompactString();
    // Each title is cut, if at all, only at the end of its row.
    EXPECT_GE(now["title_room"].AsReal(), 0.95) << now.ToCompactString();

    // Copy says so where the reader looks, whole.
    ASSERT_TRUE(ClickAt(bar["copy_at"]));
    now = WaitLayout("the copy announced", [](const JsonValue& m) {
      return m["toolbar"]["announce"].AsString() == "Copied";
    });
    ASSERT_TRUE(now.IsObject());
    EXPECT_TRUE(now["toolbar"]["announce_seen"].AsBoolean())
        << now.ToCompactString();
    EXPECT_EQ(now["toolbar"]["lines"].AsInteger(), 1) << now.ToCompactString();
    Shot("toolbar_" + SizeName(size) + "_copied");

    // Share asks what to share and leaves the bar where it was seen.
    ASSERT_TRUE(ClickAt(now["toolbar"]["share_at"]));
    now = WaitLayout("the selection", [](const JsonValue& m) {
      return m["editing"].AsBoolean();
    });
    ASSERT_TRUE(now.IsObject());
    now =
        WaitLayout("the bar in sight while selecting", [](const JsonValue& m) {
          return m["editing"].AsBoolean() &&
                 m["toolbar"]["in_view"].AsBoolean();
        });
    ASSERT_TRUE(now.IsObject());
    Shot("toolbar_" + SizeName(size) + "_share");
    ASSERT_TRUE(run_.Key("Escape"));
    ASSERT_TRUE(WaitLayout("the selection left", [](const JsonValue& m) {
                  return !m["editing"].AsBoolean();
                }).IsObject());
  }

  // Opened again from the list, the saved answer says it is saved.
  ASSERT_TRUE(run_.Key("ctrl+n"));
  now = WaitLayout("a new conversation", [](const JsonValue& m) {
    return m["answers"].AsInteger() == 0 && m["asked_at"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(ClickAt(now["asked_at"]));
  now = WaitLayout("the saved answer reopened", [](const JsonValue& m) {
    return m["answers"].AsInteger() == 1 && m["toolbar"].IsObject() &&
           m["toolbar"]["favorite_pressed"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  Shot("favorite_reopened_1600x1000_light");

  // Regenerated, the answer's newest version is what the list's preview
  // shows of the conversation.
  ASSERT_TRUE(run_.Resize(800, 600));
  now = WaitLayout("the small window", [](const JsonValue& m) {
    return m["w"].AsInteger() == 800 &&
           m["toolbar"]["regenerate_at"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  if (!now["toolbar"]["in_view"].AsBoolean()) {
    const JsonValue& at = now["scroller_at"];
    ASSERT_TRUE(run_.Wheel(static_cast<int>(at[0].AsInteger()),
                           static_cast<int>(at[1].AsInteger()), -40));
  }
  now = WaitLayout("the answer's end in sight", [](const JsonValue& m) {
    return m["toolbar"]["in_view"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(ClickAt(now["toolbar"]["regenerate_at"]));
  now = WaitLayout(
      "the preview of the new version",
      [](const JsonValue& m) {
        return m["asked_last"].AsString().rfind("Hello! I am the assistant",
                                                0) == 0;
      },
      60s);
  ASSERT_TRUE(now.IsObject());
  Shot("list_preview_regenerated_800x600_light");

  // A conversation deleted from its row's menu: the list says so, and the
  // word goes again as the chat's notices do.
  AwaitReload();
  now = WaitLayout("the first row's menu button", [](const JsonValue& m) {
    return m["first_menu_at"].Size() == 2 && !m["stop"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  const std::string first = now["first_row"].AsString();
  ASSERT_TRUE(ClickAt(now["first_menu_at"]));
  ASSERT_TRUE(WaitLayout("the row menu", [&](const JsonValue& m) {
                return m["menu"].AsString() == first &&
                       m["menu_focus"].AsString() == "Open";
              }).IsObject());
  ASSERT_TRUE(run_.Key("End"));
  ASSERT_TRUE(WaitLayout("Delete in the menu", [](const JsonValue& m) {
                return m["menu_focus"].AsString() == "Delete\u2026";
              }).IsObject());
  ASSERT_TRUE(run_.Key("Return"));
  now = WaitLayout("the question before deleting", [](const JsonValue& m) {
    return m["dialog"].AsBoolean() && m["pane_buttons"]["Delete"].Size() == 2;
  });
  ASSERT_TRUE(now.IsObject());
  ASSERT_TRUE(ClickAt(now["pane_buttons"]["Delete"]));
  now = WaitLayout("the delete said", [](const JsonValue& m) {
    return m["history_status"].AsString() == "Deleted the conversation.";
  });
  ASSERT_TRUE(now.IsObject());
  Shot("list_deleted_800x600_light");
  now = WaitLayout("the word gone", [](const JsonValue& m) {
    return m["history_status"].AsString().empty();
  });
  ASSERT_TRUE(now.IsObject());
}

}  // namespace
}  // namespace chat_layout_test
}  // namespace chat_window
