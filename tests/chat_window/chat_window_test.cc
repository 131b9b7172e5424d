// The chat window as a person uses it: the real tavelin with its built-in
// content package against the service stand-in, keys pressed and text typed
// through the X server (xdotool), what the page shows read back from a probe
// added to the page. Screenshots of each step are kept under
// <build>/artifacts/chat_window/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "chat_road_harness.h"
#include "probe_reports_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"
#include "window_x.h"

namespace chat_window {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using tavelin::test::MarksIn;
using namespace std::chrono_literals;

constexpr char kMarkMarker[] = "chat_road_mark ";
constexpr char kPartMarker[] = "chat_road_part ";

constexpr char kMarkdownAnswer[] =
    "## Planning a small garden\n\n"
    "A few steps get most gardens going:\n\n"
    "- Pick a sunny spot\n"
    "- Test the soil\n"
    "- Choose the plants\n\n"
    "| Plant | Sun | Water |\n"
    "|---|---|---|\n"
    "| Tomato | full | often |\n"
    "| Mint | partial | moderate |\n\n"
    "```python\n"
    "def water(plant):\n"
    "    return plant.needs * 2\n"
    "```\n\n"
    "Read more in [the guide](https://garden.example/guide).\n";

// Everything here would run, load or navigate if it were taken as HTML.
std::string HostileAnswer(int port) {
  const std::string marker =
      "https://127.0.0.1:" + std::to_string(port) + "/marker";
  return "# A hostile answer\n\n"
         "<script>window.__hostileRan = true;</script>\n\n"
         "Inline <img src=\"" +
         marker +
         "/img.png\" onerror=\"window.__hostileRan = true\"> text.\n\n"
         "<iframe src=\"" +
         marker +
         "/frame\"></iframe>\n\n"
         "[run me](javascript:window.__hostileRan=true) and "
         "[data](data:text/html,hello) and "
         "[spaced]( javascript:alert(1))\n\n"
         "![tracker](" +
         marker +
         "/pixel.png)\n\n"
         "<a href=\"javascript:window.__hostileRan=true\" "
         "onclick=\"window.__hostileRan=true\">raw link</a>\n\n"
         "<div style=\"position:fixed\" "
         "onmouseover=\"window.__hostileRan=true\">styled</div>\n";
}

// The recording the stand-in replays for `text`: the layout of
// tools/service_standin/make_recordings.py, one piece about a token each.
std::string Recording(const std::string& text) {
  std::string out =
      "data: [MSGID:ans_rec]\n\nevent: speech_type\ndata: text\n\n";
  static const std::regex kPiece("\\n+|[ \\t]*[^\\s]+|[ \\t]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPiece);
       it != std::sregex_iterator(); ++it) {
    JsonValue event(base::json::kJsonObject);
    event.SetJsonObject("type", JsonValue("text"));
    event.SetJsonObject("msg", JsonValue(it->str()));
    out += "data: " + event.ToCompactString() + "\n\n";
  }
  out +=
      "data: {\"type\": \"meta\", \"messageId\": \"ans_rec\", \"index\": 2, "
      "\"replyId\": \"q_rec\", \"replyIndex\": 1}\n\ndata: [DONE]\n\n";
  return out;
}

// The probe's digest of an ASCII text (FNV-1a).
int64_t Digest(const std::string& text) {
  uint32_t h = 0x811c9dc5u;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

std::string Tail(const std::string& text, size_t size = 3000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// The answer rows' item view models (type 6) the library holds now, as its
// log tells each one made and let go. Counted by address, made less let go,
// so that the order the log files are read in does not matter; an address
// the allocator gives again is made and let go once more.
size_t LiveAnswerItems(const std::string& logs) {
  static const std::regex made(" vm instance, viewmodel_type6, vm_ptr:(\\d+)");
  static const std::regex gone(" remove vm instance, vm_id(\\d+)");
  std::map<std::string, int> balance;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, made))
      ++balance[m[1]];
    else if (std::regex_search(line, m, gone))
      --balance[m[1]];
  }
  size_t live = 0;
  for (const auto& [address, count] : balance)
    live += count > 0 ? static_cast<size_t>(count) : 0;
  return live;
}

// The chat probe's reports so far, oldest first.
std::vector<JsonValue> ReadMarks(const chat_road::ChatRoadRun& run) {
  return MarksIn(run.Logs(), kMarkMarker, kPartMarker);
}

class ChatWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(TAVELIN_BINARY_DIR) / "artifacts" / "chat_window";
    // The folder is shared with the other window tests, which may run at
    // the same time: each writes its own files over the last run's.
    fs::create_directories(folder_);
  }

  // Waits until the newest report satisfies `ready`; that report, or null
  // data after `limit`.
  JsonValue WaitFor(const std::string& what,
                    std::function<bool(const JsonValue&)> ready,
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
                  << Tail(run_.Output());
    return JsonValue();
  }

  // The window of tavelin on the test display.
  std::string Window() {
    if (!window_.empty())
      return window_;
    // The first shown window of the shell's process, as the X server
    // lists them, once there is one.
    std::vector<unsigned long> windows;
    base::threading::test::WaitUntil(
        [&] {
          windows = ShownWindowsOf(run_.shell_pid());
          return !windows.empty();
        },
        10000);
    if (!windows.empty())
      window_ = std::to_string(windows.front());
    EXPECT_FALSE(window_.empty()) << "no window of tavelin";
    return window_;
  }

  void Xdotool(const std::string& action) {
    const std::string command = "xdotool windowfocus --sync " + Window() + " " +
                                action + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  void Type(const std::string& text) {
    Xdotool("type --delay 15 '" + text + "'");
  }

  void Key(const std::string& keys) { Xdotool("key --clearmodifiers " + keys); }

  // Presses `key` (Tab or shift+Tab) until the element `id` has the focus,
  // as a keyboard user moves through the controls; false when it never
  // comes.
  bool TabTo(const std::string& id, const std::string& key) {
    for (int i = 0; i < 12; ++i) {
      // The focus has moved on once the newest report names another
      // element than before the last key.
      std::string focused;
      base::threading::test::WaitUntil(
          [&] {
            const std::vector<JsonValue>& marks = Marks();
            if (!marks.empty())
              focused = marks.back()["focused"].AsString();
            return focused == id || focused != last_focus_;
          },
          2000);
      if (focused == id)
        return true;
      last_focus_ = focused;
      Key(key);
    }
    ADD_FAILURE() << id << " never had the focus";
    return false;
  }

  void Shot(const std::string& name) {
    const fs::path file = folder_ / name;
    std::string error;
    EXPECT_TRUE(SaveWindowPng(0, file.string(), &error))
        << name << ": " << error;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0u, 1000u) << name;
  }

  void WriteControl(const std::string& recording_text) {
    const std::string recording = run_.root() + "/standin/answer.txt";
    std::ofstream(recording, std::ios::trunc) << Recording(recording_text);
    // One conversation: its first question is answered at a visible pace,
    // the second quickly.
    JsonValue control;
    std::string text =
        R"({"chat": [{"mode": "replay", "delay_ms": 40},
                     {"mode": "replay", "delay_ms": 5}]})";
    ASSERT_EQ(control.ParseFromJson(text.data(), text.size()), 0);
    control.SetJsonObject("recording", JsonValue(recording));
    std::ofstream(run_.root() + "/standin/chat_road.json", std::ios::trunc)
        << control.ToCompactString();
  }

  // The stand-in's records of the answer streams it ended.
  std::vector<JsonValue> Streams() {
    std::vector<JsonValue> streams;
    for (JsonValue& entry : run_.StandinRecord()) {
      if (entry["kind"].AsString() == "stream")
        streams.push_back(std::move(entry));
    }
    return streams;
  }

  std::vector<std::string> RequestPaths() {
    std::vector<std::string> paths;
    for (const JsonValue& entry : run_.StandinRecord()) {
      if (entry["kind"].AsString() == "request")
        paths.push_back(entry["path"].AsString());
    }
    return paths;
  }

  // The probe's reports so far, oldest first. The logs are read again only
  // once a log file changed: each reading starts the log's reader for every
  // file, and the waits ask many times a second.
  const std::vector<JsonValue>& Marks() {
    std::string stamp = LogStamp(run_.root());
    if (stamp != marks_stamp_) {
      marks_ = ReadMarks(run_);
      marks_stamp_ = std::move(stamp);
    }
    return marks_;
  }

  chat_road::ChatRoadRun run_;
  std::vector<JsonValue> marks_;
  std::string marks_stamp_;
  fs::path folder_;
  std::string window_;
  std::string last_focus_;
};

bool Has(const JsonValue& list, const std::string& text) {
  for (size_t i = 0; i < list.Size(); ++i) {
    if (list[i].AsString() == text)
      return true;
  }
  return false;
}

// Stopping by Escape, continuing, regenerating and the rest are cases of
// the end-to-end table (chat_window_e2e_test.cc), read through the
// accessibility tree; this test keeps what only the page's own state shows.
TEST_F(ChatWindowTest, AskCopyAndHostileAnswersThroughTheKeyboard) {
  run_.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    fs::copy_file(fs::path(TAVELIN_SOURCE_DIR) / "tests" / "chat_window" /
                      "chat_window_probe.js",
                  fs::path(dir) / "chat_window_probe.js",
                  fs::copy_options::overwrite_existing);
    std::ifstream in(dir + "/chat.html");
    std::string html((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    const size_t body_end = html.rfind("</body>");
    ASSERT_NE(body_end, std::string::npos);
    html.insert(body_end, "<script src=\"chat_window_probe.js\"></script>\n");
    std::ofstream(dir + "/chat.html", std::ios::trunc) << html;
  });
  JsonValue control(base::json::kJsonObject);
  std::string error;
  ASSERT_TRUE(run_.Start(control, JsonValue(base::json::kJsonObject), &error))
      << error;
  WriteControl(kMarkdownAnswer);

  // Signed out: the page offers the stand-in's sign-in, focused; Enter on
  // it signs in and leads to the question box.
  JsonValue now = WaitFor(
      "the sign-in",
      [](const JsonValue& m) {
        return m["signin"].AsBoolean() &&
               m["focused"].AsString() == "standin-sign-in";
      },
      60s);
  ASSERT_TRUE(now.IsObject());
  Shot("01_signed_out.png");
  Key("Return");
  now = WaitFor("the question box", [](const JsonValue& m) {
    return !m["signin"].AsBoolean() && m["box_enabled"].AsBoolean() &&
           m["focused"].AsString() == "question";
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["url"].AsString(), "/chat.html");
  EXPECT_FALSE(now["send"].AsBoolean());  // nothing typed yet
  // The sidebar's one list is the user's conversations as the service
  // lists them (the History pane's), none of them open yet; the pane has no
  // button of its own any more.
  now = WaitFor("the conversation list", [](const JsonValue& m) {
    return m["conversations"].AsInteger() > 0;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["open_rows"].AsInteger(), 0);
  EXPECT_EQ(now["unnamed"].AsInteger(), 0);
  EXPECT_FALSE(now["history_toggle"].AsBoolean());
  const int64_t pinned = now["pinned_count"].AsInteger();

  // Blank text is not sent; Shift+Enter breaks the line; nothing went out.
  Key("Return");
  Type("   ");
  Key("Return");
  Type("first line");
  Key("shift+Return");
  Type("second line");
  now = WaitFor("two lines in the box", [](const JsonValue& m) {
    return m["value"].AsString() == "   first line\nsecond line";
  });
  EXPECT_EQ(now["questions"].Size(), 0u);
  EXPECT_EQ(now["open_rows"].AsInteger(), 0);
  EXPECT_TRUE(now["send"].AsBoolean());
  EXPECT_EQ(now["count"].AsString(), "25 / 8000");

  // A paste near the limit: typing on stops at 8,000, and the count says so.
  Key("ctrl+a BackSpace");
  Type("#fill");
  WaitFor("the long paste", [](const JsonValue& m) {
    return m["value_length"].AsInteger() == 7990;
  });
  Type("abcdefghijklmnop");
  now = WaitFor("the limit", [](const JsonValue& m) {
    return m["value_length"].AsInteger() == 8000;
  });
  EXPECT_EQ(now["count"].AsString(), "8000 / 8000");
  Shot("02_limit.png");
  Key("ctrl+a BackSpace");
  for (const std::string& path : RequestPaths())
    EXPECT_EQ(path.rfind("/api/chat/", 0), std::string::npos) << path;

  // Ask: the question row, then the answer growing with its Markdown as
  // elements, Stop offered while it streams.
  const std::string question = "How do I start a small garden";
  const size_t streams_before = Streams().size();
  Type(question);
  Key("Return");
  now = WaitFor("the answer streaming", [&](const JsonValue& m) {
    return m["answers"].AsInteger() == 1 && m["length"].AsInteger() > 0 &&
           m["stop"].AsBoolean() && Has(m["questions"], question);
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_TRUE(Has(now["questions"], question)) << now.ToCompactString();
  EXPECT_FALSE(now["send"].AsBoolean());
  // While the answer still streams the conversation is in the list, first
  // of the recent ones (under the pinned), the one marked open.
  EXPECT_EQ(now["open_rows"].AsInteger(), 1) << now.ToCompactString();
  EXPECT_EQ(now["open_title"].AsString(), question);
  EXPECT_EQ(now["open_current"].AsString(), "true");
  EXPECT_EQ(now["open_index"].AsInteger(), pinned) << now.ToCompactString();
  const std::string asked_id = now["open_row"].AsString();
  ASSERT_FALSE(asked_id.empty());
  const int64_t early = now["length"].AsInteger();
  // While it streams the answer is busy, so that the live region reads it
  // once, whole, and not a piece every frame.
  const JsonValue busy =
      WaitFor("the streaming answer busy", [](const JsonValue& m) {
        return m["busy"].AsString() == "true" || !m["stop"].AsBoolean();
      });
  EXPECT_EQ(busy["busy"].AsString(), "true") << busy.ToCompactString();
  Shot("03_answer_streaming.png");
  // Once the stand-in has written the stream's end, the answer's last words
  // are on screen without waiting for a reveal to catch up, and the answer
  // is no longer busy for the live region.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Streams().size() > streams_before; }, 30000));
  now = WaitFor(
      "the whole answer shown",
      [](const JsonValue& m) {
        return m["text_end"].AsString().find("Read more in the guide.") !=
                   std::string::npos &&
               m["busy"].AsString() != "true";
      },
      10s);
  ASSERT_TRUE(now.IsObject());
  now = WaitFor("the answer finished", [](const JsonValue& m) {
    return !m["stop"].AsBoolean() && m["copy"].AsBoolean() &&
           m["length"].AsInteger() > 0 && m["regenerate"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  Shot("04_answer_finished.png");
  {
    // The code block's header names the fence's language; its Copy button
    // puts the code alone, as plain text, on the clipboard and says so.
    // The code is coloured by the highlighter's spans, and only by them.
    EXPECT_EQ(now["code_blocks"].AsInteger(), 1) << now.ToCompactString();
    EXPECT_EQ(now["code_language"].AsString(), "python");
    EXPECT_EQ(now["code_copy_name"].AsString(), "Copy code");
    EXPECT_GT(now["code_spans"].AsInteger(), 0);
    EXPECT_EQ(now["code_foreign"].AsInteger(), 0);
    ASSERT_EQ(now["code_copy_at"].Size(), 2u) << now.ToCompactString();
    Xdotool("mousemove --window " + Window() + " " +
            std::to_string(now["code_copy_at"][0].AsInteger()) + " " +
            std::to_string(now["code_copy_at"][1].AsInteger()) + " click 1");
    const JsonValue copied = WaitFor("the code copied", [](const JsonValue& m) {
      return !m["code_status"].AsString().empty();
    });
    EXPECT_EQ(copied["code_status"].AsString(), "Copied")
        << copied.ToCompactString();
    Shot("04a_code_copied.png");
    std::string clip;
    base::threading::test::WaitUntil(
        [&] {
          clip.clear();
          FILE* pipe = popen("xclip -selection clipboard -o 2>/dev/null", "r");
          if (!pipe)
            return false;
          char buffer[256];
          for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            clip.append(buffer, n);
          pclose(pipe);
          return clip.find("def water") != std::string::npos;
        },
        10000);
    EXPECT_EQ(clip, "def water(plant):\n    return plant.needs * 2");
  }
  EXPECT_LT(early, now["length"].AsInteger());
  EXPECT_EQ(now["digest"].AsInteger(), Digest(kMarkdownAnswer))
      << now.ToCompactString();
  EXPECT_EQ(now["headings"].AsInteger(), 1);
  EXPECT_EQ(now["items"].AsInteger(), 3);
  EXPECT_EQ(now["tables"].AsInteger(), 1);
  EXPECT_EQ(now["cells"].AsInteger(), 6);
  EXPECT_EQ(now["codes"].AsInteger(), 1);
  EXPECT_EQ(now["links"].Size(), 1u);
  EXPECT_EQ(now["links"][0].AsString(), "https://garden.example/guide");
  EXPECT_EQ(now["text_start"].AsString().rfind("Planning a small garden", 0),
            0u);
  EXPECT_EQ(now["open_row"].AsString(), asked_id);
  EXPECT_EQ(now["ask_error"].AsString(), "");
  EXPECT_FALSE(now["failed"].AsBoolean());
  // Copy puts the answer's Markdown on the clipboard and says so.
  ASSERT_EQ(now["copy_at"].Size(), 2u);
  Xdotool("mousemove --window " + Window() + " " +
          std::to_string(now["copy_at"][0].AsInteger()) + " " +
          std::to_string(now["copy_at"][1].AsInteger()) + " click 1");
  WaitFor("the copy announced", [](const JsonValue& m) {
    return m["announce"].AsString() == "Copied";
  });
  {
    // The answer's "Add to favorites" saves it as an answer favorite that
    // names this conversation and this answer, and says so; pressed again
    // it removes that favorite by the id the service gave it.
    now = Marks().back();
    ASSERT_TRUE(now["favorite"].AsBoolean()) << now.ToCompactString();
    EXPECT_EQ(now["favorite_name"].AsString(), "Add this answer to favorites");
    EXPECT_FALSE(now["favorite_pressed"].AsBoolean());
    size_t seen = run_.StandinRecord().size();
    // The stand-in's favorites requests to `operation` since the last look.
    auto favorite_requests = [&](const std::string& operation) {
      const std::vector<JsonValue> record = run_.StandinRecord();
      std::vector<JsonValue> found;
      for (size_t i = seen; i < record.size(); ++i) {
        if (record[i]["road"].AsString() == "favorites" &&
            record[i]["path"].AsString() ==
                "/api/user/agent/favorite/" + operation)
          found.push_back(record[i]);
      }
      seen = record.size();
      return found;
    };
    ASSERT_EQ(now["favorite_at"].Size(), 2u);
    Xdotool("mousemove --window " + Window() + " " +
            std::to_string(now["favorite_at"][0].AsInteger()) + " " +
            std::to_string(now["favorite_at"][1].AsInteger()) + " click 1");
    now = WaitFor("the answer saved", [](const JsonValue& m) {
      return m["favorite_pressed"].AsBoolean() &&
             m["toast"].AsString() == "Added to favorites";
    });
    ASSERT_TRUE(now.IsObject());
    EXPECT_EQ(now["favorite_text"].AsString(), "Saved");
    EXPECT_TRUE(now["favorite"].AsBoolean()) << now.ToCompactString();
    EXPECT_EQ(now["first_announce"].AsString().find("Not added"),
              std::string::npos)
        << now.ToCompactString();
    Shot("04b_answer_favorited.png");
    const std::vector<JsonValue> adds = favorite_requests("add");
    ASSERT_EQ(adds.size(), 1u);
    const JsonValue& body = adds[0]["body"];
    EXPECT_EQ(body["type"].AsInteger(), 1);  // the Answers kind
    EXPECT_EQ(body["agent_id"].AsString(), "chat");
    JsonValue ext;
    const std::string ext_text = body["ext"].AsString();
    ASSERT_EQ(ext.ParseFromJson(ext_text.data(), ext_text.size()), 0)
        << ext_text;
    EXPECT_EQ(ext["conversation_id"].AsString(), asked_id) << ext_text;
    // The favorites page opens a favorite's conversation from this list.
    ASSERT_EQ(ext["conversation_ids"].Size(), 1u) << ext_text;
    EXPECT_EQ(ext["conversation_ids"][0].AsString(), asked_id);
    EXPECT_FALSE(ext["message_id"].AsString().empty()) << ext_text;
    EXPECT_EQ(ext["question"].AsString(), question);
    EXPECT_EQ(ext["excerpt"].AsString().rfind("Planning a small garden", 0), 0u)
        << ext_text;
    // The answer's own words, its code among them, without the labels of
    // the code block's controls ("pythonCopydef water").
    EXPECT_NE(ext["excerpt"].AsString().find("moderate def water(plant):"),
              std::string::npos)
        << ext_text;
    EXPECT_EQ(ext["excerpt"].AsString().find("Copy"), std::string::npos)
        << ext_text;

    Xdotool("mousemove --window " + Window() + " " +
            std::to_string(now["favorite_at"][0].AsInteger()) + " " +
            std::to_string(now["favorite_at"][1].AsInteger()) + " click 1");
    now = WaitFor("the favorite removed", [](const JsonValue& m) {
      return !m["favorite_pressed"].AsBoolean() &&
             m["toast"].AsString() == "Removed from favorites";
    });
    ASSERT_TRUE(now.IsObject());
    EXPECT_EQ(now["favorite_text"].AsString(), "Add to favorites");
    const std::vector<JsonValue> deletes = favorite_requests("delete");
    ASSERT_EQ(deletes.size(), 1u);
    // The one favorite just added was there and is gone.
    ASSERT_EQ(deletes[0]["body"]["delete_list"].Size(), 1u);
    ASSERT_EQ(deletes[0]["deleted"].Size(), 1u);
    EXPECT_EQ(deletes[0]["deleted"][0].AsString(),
              deletes[0]["body"]["delete_list"][0].AsString());

    // Saved again, it stays saved: shown so when the conversation is
    // opened again below.
    Xdotool("mousemove --window " + Window() + " " +
            std::to_string(now["favorite_at"][0].AsInteger()) + " " +
            std::to_string(now["favorite_at"][1].AsInteger()) + " click 1");
    ASSERT_TRUE(WaitFor("the answer saved again", [](const JsonValue& m) {
                  return m["favorite_pressed"].AsBoolean() &&
                         m["toast"].AsString() == "Added to favorites";
                }).IsObject());
  }
  // Back to the box, as a person would, with a click.
  now = Marks().back();
  Xdotool("mousemove --window " + Window() + " " +
          std::to_string(now["box_at"][0].AsInteger()) + " " +
          std::to_string(now["box_at"][1].AsInteger()) + " click 1");
  WaitFor("the box focused", [](const JsonValue& m) {
    return m["focused"].AsString() == "question";
  });

  // A hostile answer renders inert: nothing it names runs or loads, its
  // markup shows as text, its unsafe links keep only their text.
  WriteControl(HostileAnswer(run_.port()));
  Type("Show me something odd");
  Key("Return");
  now = WaitFor("the hostile answer", [](const JsonValue& m) {
    return m["answers"].AsInteger() == 2 && !m["stop"].AsBoolean() &&
           m["regenerate"].AsBoolean() && m["length"].AsInteger() > 0;
  });
  ASSERT_TRUE(now.IsObject());
  // Nothing of the answer could load or run: no element that would was
  // ever in the transcript, not even for a moment while it streamed.
  EXPECT_EQ(now["ever_forbidden"].AsInteger(), 0) << now.ToCompactString();
  EXPECT_EQ(now["ever_handlers"].AsInteger(), 0) << now.ToCompactString();
  // The second question and its answer came as rows added to the list: the
  // first question's rows kept their place in the page, never taken out
  // and put back (which redid their layout and lost a selection in them).
  EXPECT_EQ(now["rows_moved"].AsInteger(), 0) << now.ToCompactString();
  now = Marks().back();
  Shot("05_hostile_answer.png");
  EXPECT_EQ(now["digest"].AsInteger(), Digest(HostileAnswer(run_.port())));
  EXPECT_EQ(now["forbidden"].AsInteger(), 0) << now.ToCompactString();
  EXPECT_EQ(now["handlers"].AsInteger(), 0) << now.ToCompactString();
  EXPECT_FALSE(now["ran"].AsBoolean());
  EXPECT_TRUE(now["raw_shown"].AsBoolean());
  EXPECT_GE(now["inert"].AsInteger(), 3);
  // Across both answers only the safe links are followable: the guide and
  // the picture, shown as a link to it.
  ASSERT_EQ(now["links"].Size(), 2u) << now.ToCompactString();
  EXPECT_EQ(
      now["links"][1].AsString(),
      "https://127.0.0.1:" + std::to_string(run_.port()) + "/marker/pixel.png");
  for (const std::string& path : RequestPaths())
    EXPECT_EQ(path.rfind("/marker", 0), std::string::npos) << path;

  // The model's list took the conversation in once the answers were in:
  // it is listed once, still first of the recent ones.
  now = WaitFor("the list reconciled", [&](const JsonValue& m) {
    return m["open_row"].AsString() == asked_id &&
           m["open_index"].AsInteger() == pinned &&
           m["local_rows"].AsInteger() == 0 &&
           m["history_status"].AsString().empty();
  });
  ASSERT_TRUE(now.IsObject());

  // Ctrl+N starts afresh: nothing is marked open.
  Key("ctrl+n");
  now = WaitFor("a new conversation", [](const JsonValue& m) {
    return m["questions"].Size() == 0 && m["answers"].AsInteger() == 0 &&
           m["focused"].AsString() == "question" &&
           m["open_rows"].AsInteger() == 0;
  });
  ASSERT_TRUE(now.IsObject());
  Shot("07_new_conversation.png");
  // The list is one stop of the Tab order, on the row last used; the
  // arrows, Home and End move between its rows.
  ASSERT_TRUE(TabTo("history-list", "shift+Tab"));
  auto focused_at = [&](const std::string& what, int64_t index) {
    return WaitFor(what, [&](const JsonValue& m) {
      return m["focused_index"].AsInteger() == index &&
             !m["focused_row"].AsString().empty();
    });
  };
  now = focused_at("the list's row", pinned);
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["focused_row"].AsString(), asked_id);
  EXPECT_EQ(now["tab_stops"].AsInteger(), 1);
  Key("Down");
  now = focused_at("the next row", pinned + 1);
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["tab_stops"].AsInteger(), 1);
  Key("Home");
  ASSERT_TRUE(focused_at("the first row", 0).IsObject());
  Key("End");
  // The last row of the first page (reaching it asks for the next).
  now = WaitFor("the last row", [](const JsonValue& m) {
    return m["focused_index"].AsInteger() >= 19;
  });
  ASSERT_TRUE(now.IsObject());
  Key("Home");
  ASSERT_TRUE(focused_at("the first row again", 0).IsObject());
  for (int64_t i = 0; i < pinned; ++i)
    Key("Down");
  ASSERT_TRUE(focused_at("the asked conversation's row", pinned).IsObject());

  // Its menu opens from the keyboard (Shift+F10, the menu key) on its
  // first entry; Escape closes it and gives the row the focus again.
  for (const std::string& keys :
       {std::string("shift+F10"), std::string("Menu")}) {
    SCOPED_TRACE(keys);
    Key(keys);
    now = WaitFor("the row menu", [&](const JsonValue& m) {
      return m["menu"].AsString() == asked_id &&
             m["menu_focus"].AsString() == "Open";
    });
    ASSERT_TRUE(now.IsObject());
    EXPECT_TRUE(Has(now["menu_items"], "Delete…")) << now.ToCompactString();
    EXPECT_TRUE(Has(now["menu_items"], "Pin")) << now.ToCompactString();
    EXPECT_TRUE(Has(now["menu_items"], "Move to project…"));
    Key("Escape");
    now = WaitFor("the row menu closed", [&](const JsonValue& m) {
      return m["menu"].AsString().empty() &&
             m["focused_row"].AsString() == asked_id;
    });
    ASSERT_TRUE(now.IsObject());
  }
  // Delete asks first: the dialog's Escape keeps the conversation.
  Key("shift+F10");
  ASSERT_TRUE(WaitFor("the row menu again", [&](const JsonValue& m) {
                return m["menu_focus"].AsString() == "Open";
              }).IsObject());
  Key("End");
  ASSERT_TRUE(WaitFor("Delete in the menu", [](const JsonValue& m) {
                return m["menu_focus"].AsString() == "Delete…";
              }).IsObject());
  Key("Return");
  now = WaitFor("the question before deleting", [](const JsonValue& m) {
    return m["confirm"].AsString() == "open" && m["menu"].AsString().empty();
  });
  ASSERT_TRUE(now.IsObject());
  Shot("07a_delete_asked.png");
  Key("Escape");
  now = WaitFor("the delete cancelled", [&](const JsonValue& m) {
    return m["confirm"].AsString() == "cancelled" &&
           m["focused_row"].AsString() == asked_id;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_TRUE(Has(now["row_ids"], asked_id));
  // The row's "More actions" button, pointed at and clicked, opens the
  // same menu; Escape closes it onto the row.
  Key("Return");
  now =
      WaitFor("the conversation opened from the list", [&](const JsonValue& m) {
        return m["open_row"].AsString() == asked_id &&
               m["menu_button_at"].Size() == 2;
      });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["menu_button_name"].AsString(), "More actions for " + question);
  Xdotool("mousemove --window " + Window() + " " +
          std::to_string(now["menu_button_at"][0].AsInteger()) + " " +
          std::to_string(now["menu_button_at"][1].AsInteger()) + " click 1");
  now = WaitFor("the row menu from its button", [&](const JsonValue& m) {
    return m["menu"].AsString() == asked_id &&
           m["menu_focus"].AsString() == "Open";
  });
  ASSERT_TRUE(now.IsObject());
  Shot("07b_row_menu.png");
  Key("Escape");
  ASSERT_TRUE(WaitFor("the button's menu closed", [&](const JsonValue& m) {
                return m["menu"].AsString().empty() &&
                       m["focused_row"].AsString() == asked_id;
              }).IsObject());
  // A question row gets its text from its own item once it is bound: the
  // wait holds for the texts read below, not only for the rows.
  now = WaitFor("the conversation reopened", [&](const JsonValue& m) {
    return m["questions"].Size() >= 2 && m["answers"].AsInteger() >= 2 &&
           m["questions"][0].AsString() == question &&
           m["questions"][1].AsString() == "Show me something odd";
  });
  ASSERT_TRUE(now.IsObject());

  EXPECT_EQ(now["questions"][0].AsString(), question);
  EXPECT_EQ(now["questions"][1].AsString(), "Show me something odd");
  EXPECT_EQ(now["open_row"].AsString(), asked_id);
  // The saved answer, opened again, shows that it is saved and offers its
  // removal, not "Add to favorites".
  now = WaitFor("the reopened answer shown saved", [](const JsonValue& m) {
    return m["favorite"].AsBoolean() && m["favorite_pressed"].AsBoolean();
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["favorite_text"].AsString(), "Saved");
  Shot("08_reopened.png");

  // To the favorites page by the list's link and back by its own: the
  // chat opens the same conversation again.
  ASSERT_EQ(now["favorites_at"].Size(), 2u);
  const size_t requests_before = run_.StandinRecord().size();
  Xdotool("mousemove --window " + Window() + " " +
          std::to_string(now["favorites_at"][0].AsInteger()) + " " +
          std::to_string(now["favorites_at"][1].AsInteger()) + " click 1");
  // The favorites page asks for its list once it is up.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        const std::vector<JsonValue> record = run_.StandinRecord();
        for (size_t i = requests_before; i < record.size(); ++i) {
          if (record[i]["path"].AsString().rfind("/api/user/agent/favorite/",
                                                 0) == 0)
            return true;
        }
        return false;
      },
      30000))
      << "the favorites page did not ask for its list";
  const size_t marks_before = Marks().size();
  // Its first stop is "Back to chat".
  Key("Tab");
  Key("Return");
  now =
      WaitFor("the chat again, the conversation open", [&](const JsonValue& m) {
        return Marks().size() > marks_before &&
               m["url"].AsString() == "/chat.html" &&
               m["open_row"].AsString() == asked_id &&
               m["questions"].Size() >= 2 &&
               m["questions"][0].AsString() == question;
      });
  ASSERT_TRUE(now.IsObject());
  Shot("08a_back_from_favorites.png");

  // Moving on (Ctrl+N) right after opening a conversation, before or while
  // its rows bind their view models: none of them stays in the library
  // once the new conversation shows, or each would keep the old rows and
  // their observers alive. The delays between the two keys sweep the time
  // the rows take to bind.
  constexpr int kSwitches = 8;
  constexpr int kSwitchStepMs = 15;
  for (int i = 0; i < kSwitches; ++i) {
    SCOPED_TRACE("switch " + std::to_string(i));
    Key("ctrl+n");
    ASSERT_TRUE(
        WaitFor("a new conversation before the switch", [](const JsonValue& m) {
          return m["answers"].AsInteger() == 0 &&
                 m["open_rows"].AsInteger() == 0 &&
                 m["focused"].AsString() == "question";
        }).IsObject());
    ASSERT_TRUE(TabTo("history-list", "shift+Tab"));
    // The list's stop is the row last focused, or the first one when the
    // list was drawn again meanwhile (its next page or a refresh came in):
    // the row is reached from the top, as a keyboard user does.
    ASSERT_TRUE(WaitFor("a row of the list focused", [](const JsonValue& m) {
                  return !m["focused_row"].AsString().empty();
                }).IsObject());
    Key("Home");
    ASSERT_TRUE(focused_at("the first row", 0).IsObject());
    for (int64_t down = 0; down < pinned; ++down)
      Key("Down");
    ASSERT_TRUE(WaitFor("the asked conversation's row focused",
                        [&](const JsonValue& m) {
                          return m["focused_row"].AsString() == asked_id;
                        })
                    .IsObject());
    char delay[16];
    std::snprintf(delay, sizeof(delay), "%.3f", i * kSwitchStepMs / 1000.0);
    Xdotool(std::string("key --clearmodifiers Return sleep ") + delay +
            " key --clearmodifiers ctrl+n");
  }
  now = WaitFor(
      "the new conversation after the switches", [](const JsonValue& m) {
        return m["questions"].Size() == 0 && m["answers"].AsInteger() == 0 &&
               m["open_rows"].AsInteger() == 0;
      });
  ASSERT_TRUE(now.IsObject());
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return LiveAnswerItems(run_.Logs()) == 0; }, 30000))
      << LiveAnswerItems(run_.Logs())
      << " answer view models of closed conversations are still held";
  Shot("08b_switched_away.png");
  EXPECT_EQ(run_.Stop(), 0) << Tail(run_.Output());
}

}  // namespace
}  // namespace chat_window
