// Tests only: the chat window's end-to-end fixture (ChatWindowEndToEndTest)
// around one run of the shell: what the cases read off the window's
// accessible tree, the stand-in's record and the shell's log, and the steps
// the one case runs in order. The steps are defined by what they try:
// chat_window_e2e_test.cc (sign-in, restart, theme and the case itself),
// chat_window_e2e_answers_test.cc (answers asked, stopped, continued and
// reloaded), chat_window_e2e_feedback_test.cc (likes, skills, sharing and
// copying).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace chat_window {
namespace e2e_test {

namespace fs = std::filesystem;
using base::json::JsonValue;
using base::threading::test::WaitUntil;
using namespace std::chrono_literals;

const std::string kFixtures =
    std::string(TAVELIN_SOURCE_DIR) + "/tests/fixtures/chat_window/";
const std::string kAnswers =
    std::string(TAVELIN_SOURCE_DIR) + "/tools/service_standin/answers/";
// An answer the stand-in's history marks as not to be shared.
const std::string kShareDisabled =
    std::string(TAVELIN_SOURCE_DIR) +
    "/tools/service_standin/recordings/share_disabled.txt";
constexpr char kPrivateQuestion[] = "Keep this one between us";
constexpr char kPrivateAnswer[] =
    "Some answers may not be passed on. This one is kept to this "
    "conversation, so sharing it is switched off.";
constexpr char kShareRefused[] = "This answer cannot be shared";
const std::string kShortAnswer =
    std::string(TAVELIN_SOURCE_DIR) +
    "/tools/service_standin/recordings/short_answer.txt";
constexpr char kDetailPath[] = "/api/user/agent/conversation/v1/detail";
constexpr char kContinuePath[] = "/api/user/agent/conversation/continue";
// An answer with a security notice, which the notice's markup must not
// reach the page as markup.
const std::string kSecurityNotice =
    std::string(TAVELIN_SOURCE_DIR) +
    "/tools/service_standin/recordings/security_notice.txt";
constexpr char kNoticeText[] =
    "Ask a doctor or pharmacist before changing a dose. "
    "<b>Not medical advice.</b>";
constexpr char kMedicineQuestion[] = "How should I take my tablets";
constexpr char kMedicineLastWords[] = "with water.";
constexpr char kReloadQuestion[] = "Plan a garden for a windy balcony";
constexpr char kReloadFailed[] = "Could not reload the answer";

constexpr char kGardenQuestion[] = "How do I start a small garden";
constexpr char kWateringQuestion[] = "Tell me more about watering";
constexpr char kShadeQuestion[] = "What grows in the shade";
constexpr char kOddQuestion[] = "Show me something odd";
// An answer that does not end (the stand-in's endless mode after the short
// recording), and what the window keeps of it and says about it.
constexpr char kEndlessQuestion[] = "Tell me everything about moss";
constexpr char kShortAnswerText[] = "Here is a short answer, ready to share.";
constexpr char kEndlessLine[] =
    "The stand-in's answer goes on and on without an end.";
constexpr char kTooLongNote[] =
    "The answer was stopped here: it grew beyond 4 MiB.";
// An answer whose stream ends in the service's error after its text.
constexpr char kErrorQuestion[] = "What grows in deep shade";
constexpr char kErrorAnswerText[] =
    "Mint grows in deep shade and needs little care.";
// Its markup is the service's text, shown as written.
constexpr char kServiceError[] =
    "The service could not finish this answer: <b>it is busy</b> now.";
constexpr char kAskAgain[] = " Ask again, or regenerate it.";
constexpr char kTitle[] = "Chat · Tavelin";

// What the markdown recording (markdown_answer.md) shows as elements.
const std::vector<std::string> kHeadings = {
    "Planning a small garden", "What to plant", "How much sun each needs",
    "Keeping a log"};
const std::vector<std::string> kItems = {
    "Salad leaves, which grow in four weeks.",
    "Bush beans, which need no support.",
    "Herbs such as basil and parsley.",
    "Water in the morning.",
    "Mulch once the seedlings are up.",
    "Straw works well.",
    "So do dry leaves."};
const std::vector<std::string> kCells = {
    "Plant",   "Sun a day", "Days to harvest", "Salad leaves",
    "4 hours", "30",        "Bush beans",      "6 hours",
    "55",      "Basil",     "6 hours",         "60"};
constexpr char kCode[] =
    "harvest = {\"salad\": 1.2, \"beans\": 3.5}\n"
    "print(sum(harvest.values()), \"kg\")";
// The recording's last words, there only once the answer is whole.
constexpr char kLastWords[] = "garden@example.org";

inline std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

inline std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  while (!text.empty() && (text.front() == '\n' || text.front() == ' '))
    text.erase(0, 1);
  return text;
}

// How many lines `text` holds.
inline size_t Count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// `text` with every run of white space as one space: an answer's accessible
// text has a blank line more or less between blocks depending on whether
// the page had rendered them when it was read.
inline std::string Collapsed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return out;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `text` with every run of white space as one space: the line breaks
// between blocks depend on how many frames the answer took to render.
inline std::string Words(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space && (out.empty() || out.back() == ' '))
      continue;
    out.push_back(space ? ' ' : c);
  }
  return out;
}

// A stand-in step repeated for every request of its kind, whichever
// conversation and however many came before.
inline std::string Every(const std::string& step) {
  std::string out = "[";
  for (int i = 0; i < 12; ++i)
    out += (i ? "," : "") + step;
  return out + "]";
}

// What the window shows of the chat, read from one accessible tree.
struct Screen {
  const AccessibleNode* document = nullptr;
  const AccessibleNode* transcript = nullptr;
  const AccessibleNode* box = nullptr;
  std::vector<const AccessibleNode*> questions;  // in order
  std::vector<const AccessibleNode*> answers;
  std::vector<std::string> notices;

  explicit Screen(const AccessibleNode& tree) {
    document = FindNode(tree, "document web", "");
    box = FindNode(tree, "entry", "Your question");
    transcript = FindNode(tree, [](const AccessibleNode& node) {
      return node.role == "landmark" && node.name == "Conversation";
    });
    if (!transcript)
      return;
    for (const AccessibleNode& turn : transcript->children) {
      if (turn.name == "Question")
        questions.push_back(&turn);
      else if (turn.name == "Answer")
        answers.push_back(&turn);
      else if (turn.role != "separator")
        notices.push_back(Trim(TextOf(turn)));
    }
  }

  std::string Question(size_t i) const {
    return i < questions.size() ? Trim(TextOf(*questions[i])) : "";
  }
  std::string LastQuestion() const {
    return questions.empty() ? "" : Question(questions.size() - 1);
  }
  const AccessibleNode* LastAnswer() const {
    return answers.empty() ? nullptr : answers.back();
  }
  std::string LastAnswerText() const {
    return answers.empty() ? "" : Trim(TextOf(*answers.back()));
  }
  std::string BoxText() const { return box ? box->text : ""; }
  bool BoxUsable() const { return box && box->Has("enabled"); }
};

// How many of the transcript's notices begin with `text` (an interrupted
// answer's notice holds its tip's button after the text).
inline size_t NoticesBeginning(const Screen& screen, const std::string& text) {
  return std::count_if(
      screen.notices.begin(), screen.notices.end(),
      [&](const std::string& notice) { return notice.rfind(text, 0) == 0; });
}

inline const AccessibleNode* Button(const AccessibleNode& tree,
                                    const std::string& name) {
  return FindNode(tree, [&](const AccessibleNode& node) {
    return (node.role == "push button" || node.role == "toggle button") &&
           node.name == name;
  });
}

inline bool Enabled(const AccessibleNode& tree, const std::string& name) {
  const AccessibleNode* button = Button(tree, name);
  return button && button->Has("enabled");
}

// The row of the sidebar's conversation list whose name (its title first)
// begins with `title`, or null; `index` gets its place.
inline const AccessibleNode* ListedRow(const AccessibleNode& tree,
                                       const std::string& title,
                                       size_t* index = nullptr) {
  const AccessibleNode* list = FindNode(tree, "list box", "Your conversations");
  if (!list)
    return nullptr;
  for (size_t i = 0; i < list->children.size(); ++i) {
    if (list->children[i].name.rfind(title, 0) == 0) {
      if (index)
        *index = i;
      return &list->children[i];
    }
  }
  return nullptr;
}

// The node of `role` named `name` within a row (null for no row).
inline const AccessibleNode* InRow(const AccessibleNode* row,
                                   const std::string& role,
                                   const std::string& name) {
  if (!row)
    return nullptr;
  return FindNode(*row, [&](const AccessibleNode& node) {
    return node.role == role && node.name == name;
  });
}
inline bool Usable(const AccessibleNode* node) {
  return node && node->Has("enabled") && node->width > 0;
}
// Whether a row's node is wholly in view: below the top of the page and
// above the question box's frame, where the transcript ends.
inline bool InView(const Screen& screen, const AccessibleNode* node) {
  return node && screen.document && screen.box && node->width > 0 &&
         node->height > 0 && node->y >= screen.document->y &&
         node->y + node->height <= screen.box->y - 12;
}
// A like or dislike mark of a row, as its toggle button shows it.
inline bool Marked(const AccessibleNode* row, const std::string& name) {
  const AccessibleNode* button = InRow(row, "toggle button", name);
  return button && button->Has("pressed");
}
// A row's multi-select check box, when it is shown and ticked.
inline bool Ticked(const AccessibleNode* row, const std::string& name) {
  const AccessibleNode* box = InRow(row, "check box", name);
  return box && box->Has("checked");
}
// The row before the last (null when there is none).
inline const AccessibleNode* Previous(
    const std::vector<const AccessibleNode*>& rows) {
  return rows.size() >= 2 ? rows[rows.size() - 2] : nullptr;
}
inline bool AnyCheckBox(const AccessibleNode& tree) {
  return FindNode(tree, [](const AccessibleNode& node) {
           return node.role == "check box";
         }) != nullptr;
}
// Whether some node of the window reads exactly `text`.
inline bool Shows(const AccessibleNode& tree, const std::string& text) {
  return FindNode(tree, [&](const AccessibleNode& node) {
           return node.children.empty() && Trim(TextOf(node)) == text;
         }) != nullptr;
}

// The texts of the nodes of `role` under `root`.
inline std::vector<std::string> Texts(const AccessibleNode& root,
                                      const std::string& role) {
  std::vector<std::string> out;
  for (const AccessibleNode* node :
       FindAll(root, [&](const AccessibleNode& n) { return n.role == role; })) {
    out.push_back(Trim(node->name.empty() ? TextOf(*node) : node->name));
  }
  return out;
}

class ChatWindowEndToEndTest : public WindowRunTest {
 protected:
  using Ready = std::function<bool(const Screen&, const AccessibleNode&)>;

  // Reads the window until `ready` holds; the tree it held for, or a
  // failure naming `what` with the last tree read.
  std::optional<AccessibleNode> Wait(const std::string& what,
                                     const Ready& ready,
                                     std::chrono::milliseconds limit = 30s) {
    std::optional<AccessibleNode> tree = run_.WaitForTree(
        [&](const AccessibleNode& t) { return ready(Screen(t), t); }, limit);
    if (tree && ready(Screen(*tree), *tree))
      return tree;
    std::string paths;
    for (const std::string& path : RequestPaths())
      paths += path + "\n";
    ADD_FAILURE() << "timed out waiting for " << what << "\n"
                  << paths << (tree ? Describe(*tree, 12000) : "no tree")
                  << "\npage log:\n"
                  << run_.PageLog() << Tail(run_.Output());
    return std::nullopt;
  }

  std::vector<std::string> RequestPaths() {
    std::vector<std::string> out;
    for (const JsonValue& entry : Record()) {
      if (entry["kind"].AsString() == "request")
        out.push_back(entry["path"].AsString());
    }
    return out;
  }
  // How the stand-in answers from now on (it reads this for every
  // request).
  void Control(const std::string& json) {
    std::ofstream(run_.standin_dir() + "/chat_road.json", std::ios::trunc)
        << json;
  }

  // How many pages of the server's history the library has taken in: it
  // says so as it starts, and merges the page into the conversation in that
  // same task on its main looper, ahead of anything asked of it later.
  size_t PagesTaken() {
    size_t taken = 0;
    std::istringstream lines(run_.LogLines("[SSE Load] cgi callback ["));
    for (std::string line; std::getline(lines, line);)
      taken += line.find(", success : ") != std::string::npos;
    return taken;
  }
  // The results of the reloads an answer's end asks for, oldest first: "1"
  // once the page has merged in, "5" when a running load refused it.
  std::vector<std::string> ReloadResults() {
    static const std::string kResult =
        "HandleMessageSateChange LoadConversationResult : ";
    std::vector<std::string> results;
    std::istringstream lines(run_.LogLines(kResult));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(kResult);
      results.push_back(
          std::to_string(std::atoi(line.c_str() + at + kResult.size())));
    }
    return results;
  }
  // Waits (bounded) until the running shell has taken in a page for every
  // request for one the stand-in saw from it. Each look starts the log's
  // reader: not more often than every 50 ms.
  bool AwaitPagesTaken(std::chrono::milliseconds limit) {
    const size_t asked = RecordCount(
        shell_record_from_,
        [](const JsonValue& e) { return e["path"].AsString() == kDetailPath; });
    auto next = std::chrono::steady_clock::now();
    return WaitUntil(
        [&] {
          if (std::chrono::steady_clock::now() < next)
            return false;
          next = std::chrono::steady_clock::now() + 50ms;
          return PagesTaken() >= shell_pages_before_ + asked;
        },
        limit);
  }
  // Starts the shell again (after StopShell): its pages are counted from
  // here, so that a request the ended one never had answered is not waited
  // for.
  bool RestartShell(std::string* error) {
    shell_record_from_ = Record().size();
    shell_pages_before_ = PagesTaken();
    return run_.StartShell(error);
  }

  // An answer's end reloads the conversation's newest page. A question sent
  // before that reload is answered can be taken for a message the server
  // does not hold, and go: wait (bounded) until the last answer's reload
  // went out, and its page was merged.
  void AwaitReload() {
    const auto reloaded = [&] {
      bool after = false;
      bool any = false;
      for (const JsonValue& e : Record()) {
        if (e["kind"].AsString() != "request")
          continue;
        const std::string path = e["path"].AsString();
        if (path.rfind("/api/chat/", 0) == 0 ||
            path == "/api/user/agent/conversation/continue") {
          any = true;
          after = false;
        } else if (path == kDetailPath) {
          after = true;
        }
      }
      return !any || after;
    };
    WaitUntil(reloaded, 5000);
    AwaitPagesTaken(5000ms);
  }

  // Types `text` into the box and sends it with Enter; a click puts the
  // focus there first when a button had it.
  void Ask(const std::string& text) {
    AwaitReload();
    // On a loaded machine a click can land while the page is still laying
    // out the row above the box and miss it; the keys then go to whatever
    // held the focus. The box is clicked again until it takes the focus and
    // the whole question, as a person would.
    for (int attempt = 1;; ++attempt) {
      std::optional<AccessibleNode> tree = Wait(
          "the box usable",
          [](const Screen& s, const AccessibleNode&) { return s.BoxUsable(); });
      ASSERT_TRUE(tree);
      const Screen screen(*tree);
      // Always clicked: the tree's focus mark can lag a button that took
      // the focus (the tool bar's), and the typing would go there.
      ASSERT_TRUE(run_.Click(*screen.box));
      const bool last = attempt == 3;
      const auto in_box = [](const AccessibleNode& t) {
        const Screen s(t);
        return s.box && s.box->Has("focused");
      };
      const std::optional<AccessibleNode> now = run_.WaitForTree(in_box, 5s);
      const bool focused = now && in_box(*now);
      if (!focused && !last) {
        std::fprintf(stderr, "the box did not take the focus (try %d)\n",
                     attempt);
        continue;
      }
      // What an earlier try left in the box goes first.
      if (focused && !Screen(*now).BoxText().empty()) {
        ASSERT_TRUE(run_.Key("ctrl+a") && run_.Key("BackSpace"));
      }
      ASSERT_TRUE(run_.Type(text));
      const auto typed = [&](const Screen& s, const AccessibleNode&) {
        return s.BoxText() == text && s.box->Has("focused");
      };
      if (!last) {
        const std::optional<AccessibleNode> done = run_.WaitForTree(
            [&](const AccessibleNode& t) { return typed(Screen(t), t); }, 10s);
        if (!done || !typed(Screen(*done), *done)) {
          std::fprintf(stderr, "the question was not typed (try %d)\n",
                       attempt);
          ASSERT_TRUE(run_.Key("ctrl+a") && run_.Key("BackSpace"));
          continue;
        }
      } else {
        ASSERT_TRUE(Wait("the question typed", typed, 10s));
      }
      ASSERT_TRUE(run_.Key("Return"));
      return;
    }
  }

  // Turns the wheel over the transcript until the node `find` gives is in
  // view (shown with a size, inside the transcript's area); the tree it is
  // in view in.
  std::optional<AccessibleNode> ScrollTo(
      const std::string& what,
      const std::function<const AccessibleNode*(const Screen&,
                                                const AccessibleNode&)>& find) {
    std::optional<AccessibleNode> tree = run_.ReadTree();
    for (int step = 0; step < 40; ++step) {
      if (!tree) {
        tree = run_.ReadTree();
        continue;
      }
      const Screen screen(*tree);
      const AccessibleNode* node = find(screen, *tree);
      // The transcript scrolls above the question box (or the edit bar
      // that stands in its place), within the page.
      const AccessibleNode* page = screen.document;
      const AccessibleNode* below =
          screen.box ? screen.box : Button(*tree, "Done");
      if (!node || !page || !below) {
        tree = run_.ReadTree();
        continue;
      }
      const int top = page->y;
      const int bottom = below->y - 40;
      if (node->width > 0 && node->height > 0 && node->y >= top &&
          node->y + node->height <= bottom)
        return tree;
      const bool above = node->width == 0 || node->y < top;
      run_.Wheel(page->x + page->width / 2, (top + bottom) / 2, above ? 3 : -3);
      // The turn has landed once the node has moved (or shows a size); a
      // page at its end leaves it, and the next turn is read anyway.
      const int was_y = node->y, was_width = node->width;
      tree = run_.WaitForTree(
          [&](const AccessibleNode& t) {
            const AccessibleNode* now = find(Screen(t), t);
            return !now || now->y != was_y || now->width != was_width;
          },
          2s);
    }
    std::string seen = "nothing read";
    if (std::optional<AccessibleNode> tree = run_.ReadTree()) {
      const Screen screen(*tree);
      const AccessibleNode* node = find(screen, *tree);
      const AccessibleNode* below =
          screen.box ? screen.box : Button(*tree, "Done");
      seen = std::string("node ") +
             (node ? std::to_string(node->x) + "," + std::to_string(node->y) +
                         " " + std::to_string(node->width) + "x" +
                         std::to_string(node->height)
                   : "missing") +
             ", page " +
             (screen.document ? std::to_string(screen.document->y) : "-") +
             ", below " + (below ? std::to_string(below->y) : "-");
    }
    ADD_FAILURE() << "could not scroll to " << what << " (" << seen << ")";
    return std::nullopt;
  }

  // Clicks the button named `name` once it is there and enabled.
  void Press(const std::string& name) {
    std::optional<AccessibleNode> tree =
        Wait(name + " offered", [&](const Screen&, const AccessibleNode& t) {
          return Enabled(t, name);
        });
    ASSERT_TRUE(tree);
    ASSERT_TRUE(run_.Click(*Button(*tree, name)));
  }

  // The chat road's conversation id of the newest question sent.
  std::string ConversationOfLastChat() {
    std::string id;
    for (const std::string& path : RequestPaths()) {
      if (path.rfind("/api/chat/", 0) == 0 &&
          path.rfind("/api/chat/repeat/", 0) != 0)
        id = path.substr(std::strlen("/api/chat/"));
    }
    return id;
  }

 public:
  // --- The cases, in the order they run. ---

  // Signed out, the page offers the stand-in's sign-in with the focus on
  // it; Enter signs in and leads to the question box.
  void SignIn();

  // The question, then the answer growing; its Markdown as headings, lists,
  // a table, code and links with the recording's text.
  void AskMarkdown();

  // Regenerate asks "api/chat/repeat/<id>" and shows a new answer to the
  // same question in the old answer's place: the question is not repeated
  // as a turn of its own.
  void Regenerate();

  // Escape stops the answer: the text so far stays, the stopped notice
  // follows, and the stand-in sees the stop and the stream closed by the
  // client within a second.
  void StopByEscape();

  // Continue asks the service for the rest of the stopped answer, which
  // completes in the same row.
  void Continue();

  // A stream cut part way leaves the interrupted tip under the answer. Its
  // click reloads the newest page; when that load fails the toast says so
  // and the tip takes a click again; the next click loads the page, the
  // service continues the answer and it completes in its own row.
  void ReloadInterrupted();

  // An answer that the service gives a security notice shows it under the
  // answer, its markup as plain text. The service's mark comes with the
  // history: the notice is there once the conversation is read from the
  // server again, as after a restart.
  void SecurityNotice();

  // A refused question (500) shows its error beside the question, keeps
  // the box usable with the typed text in it; sending it again works.
  void ServerError();

  // A hostile answer stays inert: nothing it names runs (the document's
  // title is what the page set), nothing reaches the marker address, its
  // markup shows as text and only its http(s) links are links.
  void HostileAnswer();

  // An answer that grows without end is stopped at its bound: the window
  // keeps what it showed, says under it why it ends there (also in a small
  // window), and the line above the box gives that reason, not the one of
  // an answer that could not be loaded.
  void EndlessAnswer();

  // An answer whose stream ends in the service's error after its text
  // keeps that text and shows the service's words under it.
  void ErrorAfterText();

  // The note under the last answer whose text is `note`, or null.
  static const AccessibleNode* NoteOf(const Screen& screen,
                                      const std::string& note) {
    const AccessibleNode* answer = screen.LastAnswer();
    if (!answer)
      return nullptr;
    return FindNode(*answer, [&](const AccessibleNode& n) {
      return n.children.empty() && Trim(TextOf(n)) == note;
    });
  }
  // The text of the line above the box (the page's alert), or "".
  static std::string AlertText(const AccessibleNode& tree) {
    const AccessibleNode* alert = FindNode(tree, [](const AccessibleNode& n) {
      return n.role == "alert" || n.role == "notification";
    });
    return alert ? Trim(TextOf(*alert)) : "";
  }

  // The requests of the stand-in's record from entry `from` on for which
  // `match` holds.
  size_t RecordCount(size_t from,
                     const std::function<bool(const JsonValue&)>& match) {
    const std::vector<JsonValue> record = Record();
    size_t count = 0;
    for (size_t i = from; i < record.size(); ++i)
      count += record[i]["kind"].AsString() == "request" && match(record[i]);
    return count;
  }
  bool IsSuitable(const JsonValue& e, const std::string& id) {
    return e["path"].AsString() == "/api/ai/suitable/" + id;
  }

  // Like on the last answer's tool bar: the stand-in sees the like of its
  // conversation's answer, and the mark shows.
  void Like();

  // A like the service refuses (500) leaves the answer before the last
  // unmarked and the last one's like as it was.
  void LikeRefused();

  // The skill chips above the box: a chip picked shows in the box and its
  // opening words start the question; put back, it takes them with it;
  // another picked takes its place (and the words of the first go).
  // SkillAskedOnce checks what the questions
  // after it carried.
  void PickSkills();

  // After PickSkills and two questions from the record's entry `from` on:
  // the first carried the skill, the second none, and the chip is gone.
  void SkillAskedOnce(size_t from);

  // Share on the last answer starts selecting: both rows of its pair are
  // ticked and counted; ticking another answer takes its question too;
  // Done leaves the selection with the four on the clipboard, in the
  // transcript's order, and the toast saying so.
  void Share();

  // An answer whose history marks it share-disabled: Share shows the
  // refusal and selects nothing.
  void ShareDisabled();

  // Copy on the tool bar puts the answer's text on the clipboard, where
  // another application reads it.
  void CopyAnswer();

  // A restarted tavelin on the same folders and stand-in lists both
  // conversations; opening one shows its history from the detail page.
  void Restart();

  // The dark setting, chosen on the page, paints the window dark; light
  // paints it light again.
  void Theme();

 protected:
  std::string stopped_text_;
  size_t answers_at_stop_ = 0;
  // Where the running shell's requests begin in the stand-in's record, and
  // how many pages the shells before it took in.
  size_t shell_record_from_ = 0;
  size_t shell_pages_before_ = 0;
};

}  // namespace e2e_test
}  // namespace chat_window
