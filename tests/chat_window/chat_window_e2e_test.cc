// The chat window end to end, as a person and an assistive tool meet it:
// the real tavelin and libquenmark.so with the built-in content package
// under Xvfb, HOME and XDG_* in a temporary folder, the service stand-in as
// scripts/run.sh starts it. Keys, text and clicks go in through the X
// server; what the window shows is read back from its accessible tree
// (roles, names, text) on the run's own accessibility bus, and the stand-in's
// record tells what reached the service. The cases run in order on one
// window, each after the one before it, with a screenshot after each under
// <build>/artifacts/chat_window/.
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

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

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

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  while (!text.empty() && (text.front() == '\n' || text.front() == ' '))
    text.erase(0, 1);
  return text;
}

// How many lines `text` holds.
size_t Count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// `text` with every run of white space as one space: an answer's accessible
// text has a blank line more or less between blocks depending on whether
// the page had rendered them when it was read.
std::string Collapsed(const std::string& text) {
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

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `text` with every run of white space as one space: the line breaks
// between blocks depend on how many frames the answer took to render.
std::string Words(const std::string& text) {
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
std::string Every(const std::string& step) {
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
size_t NoticesBeginning(const Screen& screen, const std::string& text) {
  return std::count_if(
      screen.notices.begin(), screen.notices.end(),
      [&](const std::string& notice) { return notice.rfind(text, 0) == 0; });
}

const AccessibleNode* Button(const AccessibleNode& tree,
                             const std::string& name) {
  return FindNode(tree, [&](const AccessibleNode& node) {
    return (node.role == "push button" || node.role == "toggle button") &&
           node.name == name;
  });
}

bool Enabled(const AccessibleNode& tree, const std::string& name) {
  const AccessibleNode* button = Button(tree, name);
  return button && button->Has("enabled");
}

// The row of the sidebar's conversation list whose name (its title first)
// begins with `title`, or null; `index` gets its place.
const AccessibleNode* ListedRow(const AccessibleNode& tree,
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
const AccessibleNode* InRow(const AccessibleNode* row,
                            const std::string& role,
                            const std::string& name) {
  if (!row)
    return nullptr;
  return FindNode(*row, [&](const AccessibleNode& node) {
    return node.role == role && node.name == name;
  });
}
bool Usable(const AccessibleNode* node) {
  return node && node->Has("enabled") && node->width > 0;
}
// Whether a row's node is wholly in view: below the top of the page and
// above the question box's frame, where the transcript ends.
bool InView(const Screen& screen, const AccessibleNode* node) {
  return node && screen.document && screen.box && node->width > 0 &&
         node->height > 0 && node->y >= screen.document->y &&
         node->y + node->height <= screen.box->y - 12;
}
// A like or dislike mark of a row, as its toggle button shows it.
bool Marked(const AccessibleNode* row, const std::string& name) {
  const AccessibleNode* button = InRow(row, "toggle button", name);
  return button && button->Has("pressed");
}
// A row's multi-select check box, when it is shown and ticked.
bool Ticked(const AccessibleNode* row, const std::string& name) {
  const AccessibleNode* box = InRow(row, "check box", name);
  return box && box->Has("checked");
}
// The row before the last (null when there is none).
const AccessibleNode* Previous(const std::vector<const AccessibleNode*>& rows) {
  return rows.size() >= 2 ? rows[rows.size() - 2] : nullptr;
}
bool AnyCheckBox(const AccessibleNode& tree) {
  return FindNode(tree, [](const AccessibleNode& node) {
           return node.role == "check box";
         }) != nullptr;
}
// Whether some node of the window reads exactly `text`.
bool Shows(const AccessibleNode& tree, const std::string& text) {
  return FindNode(tree, [&](const AccessibleNode& node) {
           return node.children.empty() && Trim(TextOf(node)) == text;
         }) != nullptr;
}

// The texts of the nodes of `role` under `root`.
std::vector<std::string> Texts(const AccessibleNode& root,
                               const std::string& role) {
  std::vector<std::string> out;
  for (const AccessibleNode* node :
       FindAll(root, [&](const AccessibleNode& n) { return n.role == role; })) {
    out.push_back(Trim(node->name.empty() ? TextOf(*node) : node->name));
  }
  return out;
}

// The mean luminance (0 black to 1 white) of a screenshot.
double Luminance(const std::string& png) {
  const std::string command =
      "identify -colorspace Gray -format '%[fx:mean]' '" + png + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return -1;
  char buffer[64] = {};
  const bool read = fgets(buffer, sizeof buffer, pipe) != nullptr;
  pclose(pipe);
  return read ? std::atof(buffer) : -1;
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
  void SignIn() {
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

  // The question, then the answer growing; its Markdown as headings, lists,
  // a table, code and links with the recording's text.
  void AskMarkdown() {
    Control(R"({"recording": ")" + kFixtures +
            R"(markdown_answer.txt", "chat": )" +
            Every(R"({"mode": "replay", "delay_ms": 25})") + "}");
    Ask(kGardenQuestion);
    std::optional<AccessibleNode> tree = Wait(
        "the answer streaming", [](const Screen& s, const AccessibleNode& t) {
          // Until its first words the answer says "Thinking…".
          return s.LastQuestion() == kGardenQuestion &&
                 !s.LastAnswerText().empty() &&
                 !Contains(s.LastAnswerText(), "Thinking\u2026") &&
                 Enabled(t, "Stop");
        });
    ASSERT_TRUE(tree);
    const std::string early = Screen(*tree).LastAnswerText();
    EXPECT_FALSE(Enabled(*tree, "Send"));
    EXPECT_FALSE(Contains(early, kLastWords)) << early;
    run_.Screenshot("e2e_02_answer_streaming");

    // The tool bar (Copy among it) comes once the answer is finished.
    tree = Wait(
        "the answer finished", [](const Screen& s, const AccessibleNode& t) {
          // Its tool bar in view, as the reader at the end sees it.
          return !Enabled(t, "Stop") && Button(t, "Regenerate") &&
                 Enabled(t, "Copy") &&
                 InView(s, InRow(s.LastAnswer(), "push button", "Copy")) &&
                 s.BoxUsable() && Contains(s.LastAnswerText(), kLastWords);
        });
    ASSERT_TRUE(tree);
    const Screen screen(*tree);
    ASSERT_EQ(screen.answers.size(), 1u);
    ASSERT_EQ(screen.questions.size(), 1u);
    const AccessibleNode& answer = *screen.LastAnswer();
    const std::string text = screen.LastAnswerText();
    EXPECT_GT(text.size(), early.size());
    // The early text began the answer. Only its start is compared: a tree
    // read while a frame replaces blocks can hold a block twice.
    EXPECT_TRUE(Contains(Words(text), Words(early).substr(0, 16)))
        << early << " / " << text;
    EXPECT_EQ(Texts(answer, "heading"), kHeadings);
    EXPECT_EQ(Texts(answer, "list item"), kItems);
    EXPECT_EQ(FindAll(answer,
                      [](const AccessibleNode& n) { return n.role == "list"; })
                  .size(),
              3u);
    std::vector<std::string> cells = Texts(answer, "column header");
    for (const std::string& cell : Texts(answer, "table cell"))
      cells.push_back(cell);
    EXPECT_EQ(cells, kCells);
    EXPECT_EQ(Texts(answer, "table").size(), 1u);
    // The code block is an element of its own holding the code as written.
    EXPECT_NE(FindNode(answer,
                       [](const AccessibleNode& n) {
                         return n.role == "section" && Trim(n.text) == kCode;
                       }),
              nullptr)
        << Describe(answer);
    // Emphasis is shown, not its marks.
    EXPECT_TRUE(Contains(
        text, "A garden bed of two square metres is enough for a first season"))
        << text;
    EXPECT_FALSE(Contains(text, "**"));
    EXPECT_EQ(Texts(answer, "link"),
              (std::vector<std::string>{"the extension service",
                                        "mailto:garden@example.org"}));
    EXPECT_TRUE(Enabled(*tree, "Copy"));
    EXPECT_TRUE(screen.BoxUsable());
  }

  // Regenerate asks "api/chat/repeat/<id>" and shows a new answer to the
  // same question in the old answer's place: the question is not repeated
  // as a turn of its own.
  void Regenerate() {
    const std::string id = ConversationOfLastChat();
    ASSERT_FALSE(id.empty());
    Control(R"({"repeat": )" +
            Every(R"({"mode": "replay", "delay_ms": 5, "recording": ")" +
                  kAnswers + R"(code.txt"})") +
            "}");
    Press("Regenerate");
    EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
      return e["kind"].AsString() == "request" &&
             e["path"].AsString() == "/api/chat/repeat/" + id;
    })) << "no repeat of "
        << id;
    std::optional<AccessibleNode> tree =
        Wait("the new answer", [](const Screen& s, const AccessibleNode& t) {
          return !Enabled(t, "Stop") &&
                 InView(s,
                        InRow(s.LastAnswer(), "push button", "Regenerate")) &&
                 s.LastQuestion() == kGardenQuestion &&
                 Contains(s.LastAnswerText(), "line by line");
        });
    ASSERT_TRUE(tree);
    const Screen screen(*tree);
    ASSERT_EQ(screen.questions.size(), 1u) << Describe(*screen.transcript);
    ASSERT_EQ(screen.answers.size(), 1u) << Describe(*screen.transcript);
    EXPECT_EQ(screen.LastQuestion(), kGardenQuestion);
    EXPECT_EQ(Texts(*screen.LastAnswer(), "heading").front(),
              "Reading a file line by line in Python");
    // The old answer is gone from the screen, not kept above the new one.
    EXPECT_FALSE(Contains(TextOf(*screen.transcript), kLastWords))
        << Describe(*screen.transcript);
  }

  // Escape stops the answer: the text so far stays, the stopped notice
  // follows, and the stand-in sees the stop and the stream closed by the
  // client within a second.
  void StopByEscape() {
    Control(R"({"recording": ")" + kFixtures +
            R"(markdown_answer.txt", "chat": )" +
            Every(R"({"mode": "silent", "events": 40})") + "}");
    Ask(kWateringQuestion);
    std::optional<AccessibleNode> tree = Wait(
        "the answer streaming", [](const Screen& s, const AccessibleNode& t) {
          return s.LastQuestion() == kWateringQuestion &&
                 Contains(s.LastAnswerText(), "square metres") &&
                 Enabled(t, "Stop");
        });
    ASSERT_TRUE(tree);
    const size_t records = Record().size();
    ASSERT_TRUE(run_.Key("Escape"));
    // Timed from the key's delivery: xdotool returns once the X server has
    // it, and its own start (a fork of this process) is no part of how
    // fast the window reacts.
    const int64_t pressed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    tree = Wait(
        "the stopped notice", [](const Screen& s, const AccessibleNode& t) {
          return !Enabled(t, "Stop") && s.BoxUsable() &&
                 Contains(s.LastAnswerText(), "Planning a small garden") &&
                 NoticesBeginning(s, "You stopped this answer.") == 1;
        });
    ASSERT_TRUE(tree);
    stopped_text_ = Screen(*tree).LastAnswerText();
    answers_at_stop_ = Screen(*tree).answers.size();
    EXPECT_TRUE(Contains(stopped_text_, "Planning a small garden"));
    EXPECT_FALSE(Contains(stopped_text_, kLastWords)) << stopped_text_;
    EXPECT_TRUE(Screen(*tree).BoxUsable());

    const std::string id = ConversationOfLastChat();
    int64_t closed_at = 0;
    EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
      if (e["kind"].AsString() != "stream" ||
          e["path"].AsString() != "/api/chat/" + id ||
          e["outcome"].AsString() != "closed_by_client")
        return false;
      closed_at = e["ended_ns"].AsInteger();
      return true;
    })) << "the stream was not closed by the client";
    EXPECT_GT(closed_at, 0);
    EXPECT_LT(closed_at - pressed, 1'000'000'000) << "closed late";
    EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
      return e["kind"].AsString() == "request" &&
             e["path"].AsString() == "/api/stop/chat/" + id;
    })) << "no stop request";
    EXPECT_GT(Record().size(), records);
  }

  // Continue asks the service for the rest of the stopped answer, which
  // completes in the same row.
  void Continue() {
    Control(R"({"continue": )" + Every(R"({"mode": "replay", "delay_ms": 5})") +
            "}");
    Press("Continue");
    EXPECT_TRUE(WaitRecord([](const JsonValue& e) {
      return e["kind"].AsString() == "request" &&
             e["path"].AsString() == "/api/user/agent/conversation/continue";
    })) << "no continue request";
    std::optional<AccessibleNode> tree = Wait(
        "the answer completed", [](const Screen& s, const AccessibleNode& t) {
          return !Enabled(t, "Stop") && Button(t, "Regenerate") &&
                 !Button(t, "Continue") &&
                 s.LastQuestion() == kWateringQuestion &&
                 Contains(s.LastAnswerText(), kLastWords);
        });
    ASSERT_TRUE(tree);
    const Screen screen(*tree);
    EXPECT_EQ(screen.answers.size(), answers_at_stop_)
        << Describe(*screen.transcript, 20000);
    EXPECT_EQ(screen.LastQuestion(), kWateringQuestion);
    EXPECT_EQ(Collapsed(screen.LastAnswerText())
                  .rfind(Collapsed(stopped_text_).substr(0, 40), 0),
              0u)
        << "stopped as:\n"
        << stopped_text_ << "\ncompleted as:\n"
        << screen.LastAnswerText();
    EXPECT_EQ(Texts(*screen.LastAnswer(), "heading"), kHeadings);
    EXPECT_EQ(Button(*tree, "Continue"), nullptr);
  }

  // A stream cut part way leaves the interrupted tip under the answer. Its
  // click reloads the newest page; when that load fails the toast says so
  // and the tip takes a click again; the next click loads the page, the
  // service continues the answer and it completes in its own row.
  void ReloadInterrupted() {
    ASSERT_TRUE(run_.Key("ctrl+n"));
    ASSERT_TRUE(
        Wait("a new conversation", [](const Screen& s, const AccessibleNode&) {
          return s.questions.empty() && s.answers.empty() && s.BoxUsable();
        }));
    Control(R"({"recording": ")" + kFixtures +
            R"(markdown_answer.txt", "chat": )" +
            Every(R"({"mode": "close_mid", "events": 40})") + "}");
    Ask(kReloadQuestion);
    std::optional<AccessibleNode> tree = Wait(
        "the interrupted tip", [](const Screen& s, const AccessibleNode& t) {
          return s.LastQuestion() == kReloadQuestion &&
                 Enabled(t, "Continue") &&
                 NoticesBeginning(s, "The answer was interrupted.") == 1;
        });
    ASSERT_TRUE(tree);
    const size_t answers = Screen(*tree).answers.size();
    EXPECT_FALSE(Contains(Screen(*tree).LastAnswerText(), kLastWords))
        << Screen(*tree).LastAnswerText();
    const std::string id = ConversationOfLastChat();
    // The reload after the cut answer's end has gone out; the next load of
    // the page fails.
    AwaitReload();
    // The cut answer as the page shows it once that reload is merged: read
    // while the stream had just ended, the page may not have given its last
    // blocks their final form yet.
    tree = Wait(
        "the cut answer merged", [](const Screen& s, const AccessibleNode& t) {
          return s.LastQuestion() == kReloadQuestion && Enabled(t, "Continue");
        });
    ASSERT_TRUE(tree);
    const std::string cut = Screen(*tree).LastAnswerText();
    EXPECT_FALSE(Contains(cut, kLastWords)) << cut;
    Control(R"({"recording": ")" + kFixtures +
            R"(markdown_answer.txt", "detail": )" +
            Every(R"({"status": 500})") + "}");
    const size_t before = Record().size();

    ASSERT_TRUE(run_.Click(*Button(*tree, "Continue")));
    tree = Wait("the reload's failure",
                [](const Screen&, const AccessibleNode& t) {
                  return Shows(t, kReloadFailed) && Enabled(t, "Continue");
                });
    ASSERT_TRUE(tree);
    run_.Screenshot("e2e_13_reload_failed");
    size_t details = 0;
    const std::vector<JsonValue> record = Record();
    for (size_t i = before; i < record.size(); ++i) {
      details += record[i]["kind"].AsString() == "request" &&
                 record[i]["path"].AsString() == kDetailPath;
    }
    EXPECT_EQ(details, 1u);
    EXPECT_EQ(Screen(*tree).LastAnswerText(), cut);

    Control(R"({"recording": ")" + kFixtures +
            R"(markdown_answer.txt", "continue": )" +
            Every(R"({"mode": "replay", "delay_ms": 5})") + "}");
    const size_t second = Record().size();
    ASSERT_TRUE(run_.Click(*Button(*tree, "Continue")));
    EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
      return e["kind"].AsString() == "request" &&
             e["path"].AsString() == kContinuePath;
    })) << "no continue request";
    tree = Wait("the answer taken up",
                [&](const Screen& s, const AccessibleNode& t) {
                  return !Enabled(t, "Stop") && !Button(t, "Continue") &&
                         s.LastQuestion() == kReloadQuestion &&
                         Contains(s.LastAnswerText(), kLastWords);
                });
    ASSERT_TRUE(tree);
    const Screen screen(*tree);
    EXPECT_EQ(screen.answers.size(), answers)
        << Describe(*screen.transcript, 20000);
    EXPECT_EQ(Collapsed(screen.LastAnswerText())
                  .rfind(Collapsed(cut).substr(0, 40), 0),
              0u)
        << screen.LastAnswerText();
    EXPECT_EQ(Texts(*screen.LastAnswer(), "heading"), kHeadings);
    // A question put back when the answer broke off early is answered now.
    EXPECT_EQ(screen.BoxText(), "");
    // The page went to the service through the detail load, then the
    // continue request, in that order.
    std::vector<std::string> paths;
    const std::vector<JsonValue> after = Record();
    for (size_t i = second; i < after.size(); ++i) {
      const std::string path = after[i]["path"].AsString();
      if (after[i]["kind"].AsString() == "request" &&
          (path == kDetailPath || path == kContinuePath) &&
          (paths.empty() || paths.back() != path))
        paths.push_back(path);
    }
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], kDetailPath);
    EXPECT_EQ(paths[1], kContinuePath);
    EXPECT_FALSE(id.empty());
  }

  // An answer that the service gives a security notice shows it under the
  // answer, its markup as plain text. The service's mark comes with the
  // history: the notice is there once the conversation is read from the
  // server again, as after a restart.
  void SecurityNotice() {
    ASSERT_TRUE(run_.Key("ctrl+n"));
    ASSERT_TRUE(
        Wait("a new conversation", [](const Screen& s, const AccessibleNode&) {
          return s.questions.empty() && s.answers.empty() && s.BoxUsable();
        }));
    Control(R"({"recording": ")" + kSecurityNotice + R"("})");
    Ask(kMedicineQuestion);
    ASSERT_TRUE(
        Wait("the answer", [](const Screen& s, const AccessibleNode& t) {
          return s.LastQuestion() == kMedicineQuestion && !Enabled(t, "Stop") &&
                 Contains(s.LastAnswerText(), kMedicineLastWords);
        }));
    AwaitReload();
    ASSERT_EQ(run_.StopShell(), 0) << Tail(run_.Output());
    std::string error;
    ASSERT_TRUE(RestartShell(&error)) << error;
    std::optional<AccessibleNode> tree = Wait(
        "the conversation listed",
        [](const Screen& s, const AccessibleNode& t) {
          return s.BoxUsable() && ListedRow(t, kMedicineQuestion) != nullptr;
        },
        90s);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(run_.Click(*ListedRow(*tree, kMedicineQuestion)));
    tree = Wait("the notice", [](const Screen& s, const AccessibleNode& t) {
      return s.LastQuestion() == kMedicineQuestion &&
             Contains(s.LastAnswerText(), kMedicineLastWords) &&
             FindNode(t, [](const AccessibleNode& n) {
               return n.name == "Notice about this answer" &&
                      Trim(TextOf(n)) == kNoticeText;
             }) != nullptr;
    });
    ASSERT_TRUE(tree);
    const AccessibleNode* notice = FindNode(*tree, [](const AccessibleNode& n) {
      return n.name == "Notice about this answer";
    });
    ASSERT_NE(notice, nullptr);
    // No markup made it in: the notice holds no element of its own.
    EXPECT_EQ(FindNode(*notice,
                       [](const AccessibleNode& n) {
                         return n.text == "Not medical advice.";
                       }),
              nullptr);
    // The notice follows its answer.
    const Screen screen(*tree);
    EXPECT_FALSE(Contains(screen.LastAnswerText(), "pharmacist"))
        << screen.LastAnswerText();
  }

  // A refused question (500) shows its error beside the question, keeps
  // the box usable with the typed text in it; sending it again works.
  void ServerError() {
    ASSERT_TRUE(run_.Key("ctrl+n"));
    ASSERT_TRUE(
        Wait("a new conversation", [](const Screen& s, const AccessibleNode&) {
          return s.questions.empty() && s.answers.empty() && s.box &&
                 s.box->Has("focused");
        }));
    // The new conversation's first question fails, its second is answered.
    Control(
        R"({"recording": ")" + kFixtures +
        R"(markdown_answer.txt", "chat": [{"mode": "status", "code": 500},)" +
        R"({"mode": "replay", "delay_ms": 0}]})");
    Ask(kShadeQuestion);
    std::optional<AccessibleNode> tree =
        Wait("the error", [](const Screen& s, const AccessibleNode& t) {
          return s.LastQuestion() == kShadeQuestion &&
                 Contains(s.LastAnswerText(), "could not be loaded") &&
                 FindNode(t,
                          [](const AccessibleNode& n) {
                            return n.role == "alert" ||
                                   n.role == "notification";
                          }) != nullptr &&
                 !Enabled(t, "Stop") && s.BoxUsable() &&
                 s.BoxText() == kShadeQuestion;
        });
    ASSERT_TRUE(tree);
    const AccessibleNode* alert = FindNode(*tree, [](const AccessibleNode& n) {
      return n.role == "alert" || n.role == "notification";
    });
    EXPECT_FALSE(Trim(TextOf(*alert)).empty());
    const Screen screen(*tree);
    ASSERT_EQ(screen.answers.size(), 1u);
    EXPECT_TRUE(Contains(screen.LastAnswerText(), "could not be loaded"))
        << screen.LastAnswerText();
    EXPECT_TRUE(screen.BoxUsable());
    EXPECT_EQ(screen.BoxText(), kShadeQuestion);
    run_.Screenshot("e2e_07_server_error");

    // The kept text goes again with Enter.
    ASSERT_TRUE(run_.Click(*screen.box));
    ASSERT_TRUE(run_.Key("Return"));
    tree = Wait("the second try answered", [](const Screen& s,
                                              const AccessibleNode& t) {
      return !Enabled(t, "Stop") && Button(t, "Regenerate") &&
             s.LastQuestion() == kShadeQuestion && s.BoxText().empty() &&
             Contains(s.LastAnswerText(), kLastWords);
    });
    ASSERT_TRUE(tree);
    EXPECT_EQ(Screen(*tree).LastQuestion(), kShadeQuestion);
    EXPECT_EQ(Screen(*tree).BoxText(), "");
  }

  // A hostile answer stays inert: nothing it names runs (the document's
  // title is what the page set), nothing reaches the marker address, its
  // markup shows as text and only its http(s) links are links.
  void HostileAnswer() {
    Control(R"({"recording": ")" + kFixtures +
            R"(hostile_answer.txt", "chat": )" +
            Every(R"({"mode": "replay", "delay_ms": 0})") + "}");
    Ask(kOddQuestion);
    std::optional<AccessibleNode> tree = Wait(
        "the hostile answer", [](const Screen& s, const AccessibleNode& t) {
          return s.LastQuestion() == kOddQuestion && !Enabled(t, "Stop") &&
                 Button(t, "Regenerate") &&
                 Contains(s.LastAnswerText(), "Plain text after the tricks.");
        });
    ASSERT_TRUE(tree);
    // Time for anything that would load: a load that did not happen sends
    // nothing, and nothing the page does later is ordered after one.
    std::this_thread::sleep_for(1s);
    tree = run_.ReadTree();
    ASSERT_TRUE(tree);
    const Screen screen(*tree);
    ASSERT_NE(screen.LastAnswer(), nullptr);
    const AccessibleNode& answer = *screen.LastAnswer();
    const std::string text = screen.LastAnswerText();
    EXPECT_EQ(screen.document->name, kTitle);
    EXPECT_TRUE(Contains(text, "<script>")) << text;
    EXPECT_TRUE(Contains(text, "<iframe")) << text;
    EXPECT_TRUE(Contains(text, "a javascript link")) << text;
    EXPECT_TRUE(Contains(text, "a data link")) << text;
    for (const char* role : {"image", "internal frame", "embedded", "form",
                             "push button", "entry"}) {
      EXPECT_EQ(FindNode(answer,
                         [&](const AccessibleNode& n) {
                           return n.role == role && n.name != "Copy" &&
                                  n.name != "Share" && n.name != "Regenerate" &&
                                  n.name != "Read aloud";
                         }),
                nullptr)
          << role << "\n"
          << Describe(answer);
    }
    // Only the marker link and the picture shown as a link to it are links.
    EXPECT_EQ(Texts(answer, "link"),
              (std::vector<std::string>{"a link to the marker",
                                        "an image from the marker"}))
        << Describe(answer);
    for (const std::string& path : RequestPaths())
      EXPECT_EQ(path.rfind("/marker", 0), std::string::npos) << path;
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
  void Like() {
    const std::string id = ConversationOfLastChat();
    ASSERT_FALSE(id.empty());
    Control(R"({"record_bodies": true})");
    std::optional<AccessibleNode> tree = Wait(
        "the last answer's Like", [](const Screen& s, const AccessibleNode&) {
          return Usable(InRow(s.LastAnswer(), "toggle button", "Like")) &&
                 !Marked(s.LastAnswer(), "Like");
        });
    ASSERT_TRUE(tree);
    const size_t from = Record().size();
    ASSERT_TRUE(run_.Click(
        *InRow(Screen(*tree).LastAnswer(), "toggle button", "Like")));
    EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
      return e["kind"].AsString() == "request" && IsSuitable(e, id) &&
             e["body"]["suitable"].AsInteger() == 1 &&
             e["body"].Contain("msg_idx");
    })) << "no like of "
        << id;
    tree = Wait("the like shown", [](const Screen& s, const AccessibleNode&) {
      return Marked(s.LastAnswer(), "Like") &&
             !Marked(s.LastAnswer(), "Dislike");
    });
    ASSERT_TRUE(tree);
    EXPECT_EQ(RecordCount(
                  from, [&](const JsonValue& e) { return IsSuitable(e, id); }),
              1u);
  }

  // A like the service refuses (500) leaves the answer before the last
  // unmarked and the last one's like as it was.
  void LikeRefused() {
    const std::string id = ConversationOfLastChat();
    Control(R"({"record_bodies": true, "suitable": )" +
            Every(R"({"status": 500})") + "}");
    std::optional<AccessibleNode> tree = Wait(
        "the previous answer's Like",
        [](const Screen& s, const AccessibleNode&) {
          return Usable(InRow(Previous(s.answers), "toggle button", "Like")) &&
                 !Marked(Previous(s.answers), "Like");
        });
    ASSERT_TRUE(tree);
    const size_t from = Record().size();
    // The library tells its answer models how each mark request ended, a
    // refusal too, after it has (or has not) changed the mark.
    const auto answered = [&] {
      return Count(run_.LogLines("notify state reponse event"));
    };
    const size_t answers_before = answered();
    ASSERT_TRUE(run_.Click(
        *InRow(Previous(Screen(*tree).answers), "toggle button", "Like")));
    const auto asked = [&] {
      return RecordCount(from, [&](const JsonValue& e) {
               return IsSuitable(e, id) &&
                      e["body"]["suitable"].AsInteger() == 1;
             }) == 1;
    };
    ASSERT_TRUE(WaitUntil(asked, 10000)) << "no like asked";
    // Nothing on the page tells of the refusal: the marks are read once the
    // library has handled it.
    ASSERT_TRUE(WaitUntil([&] { return answered() > answers_before; }, 20000))
        << "the refusal never came back";
    tree =
        Wait("the marks unchanged", [](const Screen& s, const AccessibleNode&) {
          return InRow(Previous(s.answers), "toggle button", "Like") &&
                 !Marked(Previous(s.answers), "Like") &&
                 Marked(s.LastAnswer(), "Like");
        });
    ASSERT_TRUE(tree);
  }

  // The skill chips above the box: a chip picked shows in the box and its
  // opening words start the question; put back, it takes them with it;
  // another picked takes its place (and the words of the first go).
  // SkillAskedOnce checks what the questions
  // after it carried.
  void PickSkills() {
    const auto chosen = [](const AccessibleNode& t) {
      return FindNode(t, [](const AccessibleNode& n) {
        return n.name == "Skill of this question";
      });
    };
    const auto pressed = [](const AccessibleNode& t, const std::string& name) {
      const AccessibleNode* b = Button(t, name);
      return b && b->Has("pressed");
    };
    Press("Write");
    std::optional<AccessibleNode> tree =
        Wait("Write picked", [&](const Screen& s, const AccessibleNode& t) {
          const AccessibleNode* chip = chosen(t);
          return chip && Contains(TextOf(*chip), "Write") &&
                 pressed(t, "Write") && Trim(s.BoxText()) == "Help me write";
        });
    ASSERT_TRUE(tree);
    run_.Screenshot("e2e_09c_skill_picked");
    // Put back, the skill takes its words with it.
    Press("Ask without the skill");
    ASSERT_TRUE(
        Wait("Write put back", [&](const Screen& s, const AccessibleNode& t) {
          return !chosen(t) && !pressed(t, "Write") && Button(t, "Write") &&
                 s.BoxText().empty();
        }));
    Press("Write");
    ASSERT_TRUE(Wait("Write picked again",
                     [&](const Screen& s, const AccessibleNode& t) {
                       return chosen(t) && pressed(t, "Write") &&
                              Trim(s.BoxText()) == "Help me write";
                     }));
    Press("Summarize");
    tree = Wait("Summarize picked instead", [&](const Screen& s,
                                                const AccessibleNode& t) {
      const AccessibleNode* chip = chosen(t);
      return chip && Contains(TextOf(*chip), "Summarize") &&
             !Contains(TextOf(*chip), "Write") && pressed(t, "Summarize") &&
             !pressed(t, "Write") && s.BoxText().empty();
    });
    ASSERT_TRUE(tree);
  }

  // After PickSkills and two questions from the record's entry `from` on:
  // the first carried the skill, the second none, and the chip is gone.
  void SkillAskedOnce(size_t from) {
    std::vector<std::string> skills;
    for (const JsonValue& e : Record()) {
      if (from > 0) {
        --from;
        continue;
      }
      if (e["kind"].AsString() == "request" &&
          e["path"].AsString().rfind("/api/chat/", 0) == 0 &&
          e["path"].AsString().rfind("/api/chat/repeat/", 0) != 0)
        skills.push_back(e["body"]["skillId"].IsString()
                             ? e["body"]["skillId"].AsString()
                             : "(none)");
    }
    EXPECT_EQ(skills, (std::vector<std::string>{"summarize", "(none)"}));
    std::optional<AccessibleNode> tree = run_.ReadTree();
    ASSERT_TRUE(tree);
    EXPECT_EQ(FindNode(*tree,
                       [](const AccessibleNode& n) {
                         return n.name == "Skill of this question";
                       }),
              nullptr);
    const AccessibleNode* summarize = Button(*tree, "Summarize");
    ASSERT_NE(summarize, nullptr);
    EXPECT_FALSE(summarize->Has("pressed"));
  }

  // Share on the last answer starts selecting: both rows of its pair are
  // ticked and counted; ticking another answer takes its question too;
  // Done leaves the selection with the four on the clipboard, in the
  // transcript's order, and the toast saying so.
  void Share() {
    // Two short pairs, both in view together.
    Control(R"({"record_bodies": true, "recording": ")" + kShortAnswer +
            R"(", "chat": )" + Every(R"({"mode": "replay", "delay_ms": 0})") +
            "}");
    PickSkills();
    const size_t records = Record().size();
    for (const char* question : {"Give me a short one", "And another"}) {
      Ask(question);
      if (HasFatalFailure())
        return;
      ASSERT_TRUE(Wait("the short answer to " + std::string(question),
                       [&](const Screen& s, const AccessibleNode& t) {
                         return s.LastQuestion() == question &&
                                !Enabled(t, "Stop") &&
                                Contains(s.LastAnswerText(), "ready to share");
                       }));
    }
    SkillAskedOnce(records);
    std::optional<AccessibleNode> tree = Wait(
        "the last answer's Share", [](const Screen& s, const AccessibleNode&) {
          return Usable(InRow(s.LastAnswer(), "push button", "Share"));
        });
    ASSERT_TRUE(tree);
    ASSERT_TRUE(
        run_.Click(*InRow(Screen(*tree).LastAnswer(), "push button", "Share")));
    tree =
        Wait("the pair selected", [](const Screen& s, const AccessibleNode& t) {
          // The edit bar stands in the box's place.
          return Enabled(t, "Done") && !s.BoxUsable() && !s.questions.empty() &&
                 Ticked(s.questions.back(), "Select this question") &&
                 Ticked(s.LastAnswer(), "Select this answer") &&
                 !Ticked(Previous(s.answers), "Select this answer") &&
                 Shows(t, "2 messages selected");
        });
    ASSERT_TRUE(tree);
    run_.Screenshot("e2e_09c_share_selected");
    EXPECT_FALSE(Screen(*tree).BoxUsable());  // the edit bar stands instead
    // The answer before is long: its check box is above the view until the
    // transcript is scrolled back to it.
    tree = ScrollTo("the previous answer's check box",
                    [](const Screen& s, const AccessibleNode&) {
                      return InRow(Previous(s.answers), "check box",
                                   "Select this answer");
                    });
    ASSERT_TRUE(tree);
    ASSERT_TRUE(run_.Click(*InRow(Previous(Screen(*tree).answers), "check box",
                                  "Select this answer")));
    tree = Wait(
        "another pair selected", [](const Screen& s, const AccessibleNode& t) {
          return Ticked(Previous(s.answers), "Select this answer") &&
                 Ticked(Previous(s.questions), "Select this question") &&
                 Ticked(s.LastAnswer(), "Select this answer") &&
                 Shows(t, "4 messages selected");
        });
    ASSERT_TRUE(tree);
    Press("Done");
    tree = Wait("the selection left and shared", [](const Screen& s,
                                                    const AccessibleNode& t) {
      return !Button(t, "Done") && !AnyCheckBox(t) && s.BoxUsable() &&
             Shows(t,
                   "Copied 4 messages to share: paste them "
                   "where you share them.");
    });
    ASSERT_TRUE(tree);
    run_.Screenshot("e2e_09c_share_copied");
    const std::optional<std::string> clip = run_.Clipboard();
    ASSERT_TRUE(clip);
    const size_t first = clip->find("Give me a short one");
    const size_t second = clip->find("And another");
    EXPECT_NE(first, std::string::npos) << *clip;
    EXPECT_NE(second, std::string::npos) << *clip;
    EXPECT_LT(first, second) << *clip;
    EXPECT_TRUE(Contains(clip->substr(first, second - first), "ready to share"))
        << *clip;
    EXPECT_TRUE(Contains(clip->substr(second), "ready to share")) << *clip;
  }

  // An answer whose history marks it share-disabled: Share shows the
  // refusal and selects nothing.
  void ShareDisabled() {
    Control(R"({"recording": ")" + kShareDisabled + R"(", "chat": )" +
            Every(R"({"mode": "replay", "delay_ms": 0})") + "}");
    const size_t reloads_before = ReloadResults().size();
    const size_t from = Record().size();
    Ask(kPrivateQuestion);
    std::optional<AccessibleNode> tree = Wait(
        "the private answer", [](const Screen& s, const AccessibleNode& t) {
          return s.LastQuestion() == kPrivateQuestion && !Enabled(t, "Stop") &&
                 Usable(InRow(s.LastAnswer(), "push button", "Share")) &&
                 Contains(s.LastAnswerText(), "switched off");
        });
    ASSERT_TRUE(tree);
    // The history read after the answer's end is what marks it.
    const auto reloaded = [&] {
      return RecordCount(from, [](const JsonValue& e) {
               return e["path"].AsString() == kDetailPath;
             }) > 0;
    };
    ASSERT_TRUE(WaitUntil(reloaded, 20000)) << "no reload after the answer";
    // That reload's own result, which the library logs once its page has
    // merged in, and with it the history's mark on the message (nothing
    // the window shows tells: only the Share below reads it). A count of
    // every page asked for would also wait for an answer some earlier load
    // never took in.
    std::vector<std::string> reloads;
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (std::chrono::steady_clock::now() < next)
            return false;
          next = std::chrono::steady_clock::now() + 50ms;
          reloads = ReloadResults();
          return reloads.size() > reloads_before;
        },
        20000))
        << "the reload's page was not taken in: "
        << run_.LogLines("[SSE Load]");
    EXPECT_EQ(reloads.back(), "1") << run_.LogLines("[SSE Load]");
    tree = Wait("the private answer's Share",
                [](const Screen& s, const AccessibleNode&) {
                  return Usable(InRow(s.LastAnswer(), "push button", "Share"));
                });
    ASSERT_TRUE(tree);
    ASSERT_TRUE(
        run_.Click(*InRow(Screen(*tree).LastAnswer(), "push button", "Share")));
    tree = Wait("the refusal", [](const Screen& s, const AccessibleNode& t) {
      return Shows(t, kShareRefused) && !Button(t, "Done") && !AnyCheckBox(t) &&
             s.BoxUsable();
    });
    ASSERT_TRUE(tree);
    run_.Screenshot("e2e_09d_share_refused");
  }

  // Copy on the tool bar puts the answer's text on the clipboard, where
  // another application reads it.
  void CopyAnswer() {
    std::optional<AccessibleNode> tree = Wait(
        "the last answer's Copy", [](const Screen& s, const AccessibleNode&) {
          return s.LastQuestion() == kPrivateQuestion &&
                 Usable(InRow(s.LastAnswer(), "push button", "Copy"));
        });
    ASSERT_TRUE(tree);
    ASSERT_TRUE(
        run_.Click(*InRow(Screen(*tree).LastAnswer(), "push button", "Copy")));
    std::optional<std::string> clip;
    WaitUntil(
        [&] {
          clip = run_.Clipboard();
          return clip && *clip == kPrivateAnswer;
        },
        10000);
    EXPECT_EQ(clip.value_or("(nothing)"), kPrivateAnswer);
    tree =
        Wait("the copy announced", [](const Screen& s, const AccessibleNode&) {
          return s.LastAnswer() && Shows(*s.LastAnswer(), "Copied");
        });
    EXPECT_TRUE(tree);
  }

  // A restarted tavelin on the same folders and stand-in lists both
  // conversations; opening one shows its history from the detail page.
  void Restart() {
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
  void Theme() {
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
            shot = run_.Screenshot(std::string("e2e_11_theme_") +
                                   (i ? "light" : "dark"));
            shown[i] = shot.empty() ? -1 : Luminance(shot);
            return shown[i] >= 0 && (i ? shown[i] > 0.6 : shown[i] < 0.3);
          },
          10000);
      ASSERT_FALSE(shot.empty()) << "no screenshot of " << names[i];
    }
    EXPECT_GE(shown[0], 0);
    EXPECT_LT(shown[0], 0.3) << "the dark theme is not dark";
    EXPECT_GT(shown[1], 0.6) << "the light theme is not light";
  }

 protected:
  std::string stopped_text_;
  size_t answers_at_stop_ = 0;
  // Where the running shell's requests begin in the stand-in's record, and
  // how many pages the shells before it took in.
  size_t shell_record_from_ = 0;
  size_t shell_pages_before_ = 0;
};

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

}  // namespace
}  // namespace chat_window
