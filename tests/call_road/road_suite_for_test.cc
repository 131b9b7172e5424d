/*
 * Drives a call page as a person would and judges it by two sources, the lines the page logs and
 * the sound that comes out. A case first calls Begin, which opens the log and sets the mark
 * `since_`; the waits then take lines from that mark on. A press goes through a click, a wait for
 * the line that proves it landed, and a repeat if none came, and the time of the click becomes the
 * starting point of the next wait. The call steps build on each other, from Press through OpenCall
 * and Connect to ConnectGreeted. The free functions and Speaker need no call: they find answers in
 * the chat's transcript and measure loudness in 20 ms windows.
 */
#include "road_suite_for_test.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/threading/looper_test_util.h"

namespace call_road {

namespace {

using base::json::JsonValue;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;

// How long a click may take to show in the page's lines before it counts
// as lost. The lines reach the log in batches; a loaded machine can hold
// one back for seconds, and a click taken for lost that was only late
// would be pressed twice.
constexpr auto kSeenWithin = 15s;
// Each click gets its own kSeenWithin, so a control that stays silent costs about 45 s of waiting,
// plus the time taken to find it, before the press fails.
constexpr int kClicks = 3;

// The call page's line of a click it took on its button `name` (the
// layer's handlers in shell/content_package/call.js and call-camera.js):
// its own state with the value `value`. The chat's Call opens the layer.
struct PressLine {
  const char* name;
  const char* state;
  const char* value;
};
// Several buttons share a line: a press of "Mute microphone" and one of "Unmute microphone" both
// read mic = pressed. The line proves that a click landed, not which of the two labels was
// showing.
constexpr PressLine kPressLines[] = {
    {"Call", "view", "open"},
    {"Call again", "reconnect", "pressed"},
    {"Hang up", "hang_up", "pressed"},
    {"Back to the chat", "leave", "pressed"},
    {"Hang up and go back to the chat", "leave", "pressed"},
    {"Mute microphone", "mic", "pressed"},
    {"Unmute microphone", "mic", "pressed"},
    {"Turn music on", "music", "pressed"},
    {"Turn music off", "music", "pressed"},
    {"Interrupt", "interrupt", "pressed"},
    {"Continue", "continue", "pressed"},
    {"Leave the call", "exit", "pressed"},
    {"Turn camera on", "camera", "pressed"},
    {"Turn camera off", "camera", "pressed"},
    {"Keep camera off", "camera", "pressed"},
    {"Switch camera", "camera_switch", "pressed"},
    {"Debug", "debug", "pressed"},
    {"Apply IP", "debug_ip", "pressed"},
};

// The name must match in full. The result points into the static table, so it stays valid for the
// whole program.
const PressLine* KnownPress(const std::string& name) {
  for (const PressLine& line : kPressLines) {
    if (name == line.name)
      return &line;
  }
  return nullptr;
}

}  // namespace

void CallRoadCase::Begin(RoadSuite* suite,
                         const std::string& part,
                         std::vector<std::string> kinds) {
  // A failed assertion returns from here before `log_` is set, so begun() stays false and a
  // fixture can tell that the other steps must not run.
  ASSERT_TRUE(suite && suite->error.empty())
      << (suite ? suite->Trouble() : "no suite");
  suite_ = suite;
  log_.emplace(Run(), part, std::move(kinds), 250ms);
  // The mark is compared with the lines' own times, so both are wall clock milliseconds. Lines
  // that earlier cases left in the same shell's log fall before it.
  since_ = WallMs();
}

std::string CallRoadCase::CaseLines(bool with_kind) {
  log_->Refresh();
  std::string lines;
  for (const PageLine& line : Lines()) {
    if (line.t >= since_) {
      lines += (with_kind ? line.kind + " " : std::string()) +
               line.value.ToCompactString() + "\n";
    }
  }
  return lines;
}

std::vector<PageLine> CallRoadCase::States(const std::string& vm,
                                           const std::string& state) {
  return log_->All(
      [&](const PageLine& line) {
        return IsStateOf(line, "call-state", "vm", vm, state);
      },
      since_);
}

// Not bound to the mark: a state written before the case began still counts, which lets CallOpen
// see a layer whose "view" line is older than the case.
JsonValue CallRoadCase::Last(const std::string& vm, const std::string& state) {
  JsonValue last;
  for (const PageLine& line : Lines()) {
    if (IsStateOf(line, "call-state", "vm", vm, state))
      last = line.value["value"];
  }
  return last;
}

int64_t CallRoadCase::WaitLine(
    const std::string& kind,
    const std::string& key,
    const std::string& owner,
    const std::string& state,
    const std::function<bool(const JsonValue&)>& match,
    int64_t after,
    std::chrono::milliseconds limit) {
  const std::optional<PageLine> hit = log_->WaitFor(
      [&](const PageLine& line) {
        // Callers often pass a time slightly before a press, which can lie before the mark. With
        // since_ = 1000 and after = 980, a line at 990 is still refused here.
        return line.t >= since_ && IsStateOf(line, kind, key, owner, state) &&
               match(line.value["value"]);
      },
      after, limit, TestWait());
  if (hit)
    return hit->t;
  std::string seen;
  // `match` is left out on purpose of this list, so that the values that did come, but were not
  // the awaited one, show in the message.
  for (const PageLine& line : log_->All(
           [&](const PageLine& l) {
             return IsStateOf(l, kind, key, owner, state);
           },
           since_))
    seen += line.value.ToCompactString().substr(0, 600) + "\n";
  // Not fatal, since a function that returns a value cannot use gtest's fatal assertions. Callers
  // that must stop check the result with ASSERT_GE(..., 0).
  ADD_FAILURE() << "timed out waiting for " << owner << "." << state
                << "; seen since the case began:\n"
                << seen << chat_window::TailOf(Run().Output());
  return -1;
}

int64_t CallRoadCase::WaitState(
    const std::string& vm,
    const std::string& state,
    const std::function<bool(const JsonValue&)>& match,
    int64_t after,
    std::chrono::milliseconds limit) {
  return WaitLine("call-state", "vm", vm, state, match, after, limit);
}

int64_t CallRoadCase::WaitPage(const std::string& state,
                               const std::string& value,
                               int64_t after,
                               std::chrono::milliseconds limit) {
  return WaitState(
      "CallPage", state,
      [&](const JsonValue& v) { return v.AsString() == value; }, after, limit);
}

int64_t CallRoadCase::WaitStatus(int64_t status,
                                 int64_t after,
                                 std::chrono::milliseconds limit) {
  return WaitState(
      "CallStatusViewModel", "state",
      [status](const JsonValue& v) { return v.AsInteger() == status; }, after,
      limit);
}

void CallRoadCase::PressSeen(
    const std::function<const AccessibleNode*(const AccessibleNode&)>& find,
    const std::string& what,
    const std::function<bool(const PageLine&)>& seen,
    int64_t* clicked,
    std::chrono::milliseconds limit) {
  // Seen since the first click: a late line of an earlier click counts,
  // so that no click follows one the page took.
  PressTaken(
      find, what,
      [&](int64_t first) {
        // Takes lines from 50 ms before the first click on: for a click at 10000, a line stamped
        // 9950 or later counts.
        return log_->WaitFor(seen, first - 50, kSeenWithin, TestWait())
            .has_value();
      },
      clicked, limit);
}

void CallRoadCase::PressTaken(
    const std::function<const AccessibleNode*(const AccessibleNode&)>& find,
    const std::string& what,
    const std::function<bool(int64_t first)>& taken,
    int64_t* clicked,
    std::chrono::milliseconds limit) {
  int64_t first = -1;
  for (int click = 0; click < kClicks; ++click) {
    int64_t at = 0;
    std::string error;
    // A control that cannot be found or clicked ends the press at once; the loop repeats only
    // clicks that went out and were not taken. `limit` starts anew for each click.
    ASSERT_TRUE(suite_->road->Press(find, what, limit, &error, &at)) << error;
    if (clicked)
      *clicked = at;
    // `first` stays at the first click while `clicked` moves on. With clicks at 1000 and 16200,
    // the caller gets 16200, but `taken` still looks from 1000.
    if (first < 0)
      first = at;
    if (taken(first))
      return;
  }
  FAIL() << "the page took none of " << kClicks << " clicks on " << what;
}

std::function<bool(const PageLine&)> CallRoadCase::PressLineOf(
    const std::string& name) {
  const PressLine* known = KnownPress(name);
  if (!known) {
    ADD_FAILURE() << "no line of the call page tells a press of " << name;
    return [](const PageLine&) { return false; };
  }
  // Copied into strings and captured by value, so the matcher can outlive this call.
  const std::string state = known->state;
  const std::string value = known->value;
  return [state, value](const PageLine& line) {
    return IsStateOf(line, "call-state", "vm", "CallPage", state) &&
           line.value["value"].AsString() == value;
  };
}

void CallRoadCase::Press(const std::string& name,
                         int64_t* clicked,
                         std::chrono::milliseconds limit) {
  // Checked before any click, because the matcher PressLineOf gives for an unknown name takes no
  // line and would lead to repeated clicks on a button that may well have worked.
  ASSERT_TRUE(KnownPress(name))
      << "no line of the call page tells a press of " << name;
  const std::function<bool(const PageLine&)> seen = PressLineOf(name);
  // A fatal failure inside a helper returns only from that helper. This macro makes the caller
  // stop too, here and in the steps below.
  ASSERT_NO_FATAL_FAILURE(
      PressSeen([&](const AccessibleNode& t) { return Button(t, name); }, name,
                seen, clicked, limit));
}

void CallRoadCase::OpenCall(int64_t* pressed) {
  int64_t at = 0;
  ASSERT_NO_FATAL_FAILURE(Press("Call", &at));
  // Handed over before the wait, so the caller has the press time even if the layer does not open.
  if (pressed)
    *pressed = at;
  ASSERT_GE(WaitPage("view", "open", at - 50), 0);
}

void CallRoadCase::Connect(int64_t* pressed) {
  int64_t at = 0;
  ASSERT_NO_FATAL_FAILURE(OpenCall(&at));
  if (pressed)
    *pressed = at;
  ASSERT_GE(WaitStatus(call_status::kListening, at - 50, 40s), 0);
}

void CallRoadCase::AwaitGreetingPlayed(size_t record_from, int64_t* played_at) {
  // Entries before `record_from` are skipped, so the greeting of an earlier call in the same suite
  // is not taken for this one.
  const JsonValue played =
      WaitEntry([this] { return suite_->road->Record(); }, record_from,
                [](const JsonValue& e) { return Played(e, "greeting"); }, 40s,
                TestWait());
  ASSERT_FALSE(played.IsNull()) << "the greeting was not played";
  // The record keeps seconds with a fraction and the page's lines use milliseconds: 12.5 becomes
  // 12500.
  const int64_t ended = static_cast<int64_t>(played["time"].AsReal() * 1000.0);
  if (played_at)
    *played_at = ended;
  // The entry says whether the greeting was cut short (by what the service
  // took for speech) and how much of it went out.
  ASSERT_GE(WaitStatus(call_status::kListening, ended, 40s), 0)
      << "after the greeting " << played.ToCompactString();
}

void CallRoadCase::ConnectGreeted() {
  // Counted before the call is made, because the greeting's entry may be written before Connect
  // returns.
  const size_t record_from = suite_->road->Record().size();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(AwaitGreetingPlayed(record_from));
}

void CallRoadCase::HangUp() {
  int64_t pressed = 0;
  ASSERT_NO_FATAL_FAILURE(Press("Hang up", &pressed));
  ASSERT_GE(WaitPage("view", "left", pressed - 50), 0);
}

// Does nothing when the last "view" line is not "open". Otherwise it reads the window once and
// presses the first of the two ways back that is there; a failure here counts against the case
// being torn down.
void CallRoadCase::LeaveOpenCall() {
  if (!CallOpen())
    return;
  std::optional<AccessibleNode> tree = Run().ReadTree();
  for (const char* leave :
       {"Hang up and go back to the chat", "Back to the chat"}) {
    if (tree && Button(*tree, leave, true)) {
      Press(leave, nullptr, 10s);
      break;
    }
  }
  WaitPage("view", "left", since_, 20s);
}

namespace {

const AccessibleNode* Link(const AccessibleNode& t, const std::string& name) {
  return FindNode(t, [&](const AccessibleNode& n) {
    // The width test leaves out links that take up no room in the window and so could not be
    // clicked.
    return n.role == "link" && n.name == name && n.width > 0;
  });
}

}  // namespace

std::string CallRoadCase::SetTheme(const std::string& theme) {
  std::string error;
  std::string before;
  if (!suite_->road->Press(
          [](const AccessibleNode& t) { return Link(t, "Settings"); },
          "the settings", 30s, &error)) {
    // The only path that returns an empty string; later failures are recorded and the steps go on,
    // so that the way back to the chat is still tried.
    ADD_FAILURE() << error;
    return before;
  }
  std::optional<AccessibleNode> tree = Shown(
      Run(),
      [](const AccessibleNode& t) {
        return FindNode(t, "toggle button", "Dark") != nullptr;
      },
      20s);
  // Has to be read before the new theme is pressed, as afterwards the pressed button would be the
  // new one.
  if (const AccessibleNode* chosen =
          tree ? FindNode(*tree,
                          [](const AccessibleNode& n) {
                            return n.role == "toggle button" &&
                                   n.Has("pressed") &&
                                   (n.name == "System" || n.name == "Light" ||
                                    n.name == "Dark");
                          })
               : nullptr) {
    before = chosen->name;
  }
  EXPECT_TRUE(suite_->road->Press(
      [&](const AccessibleNode& t) {
        return FindNode(t, "toggle button", theme);
      },
      theme, 20s, &error))
      << error;
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* b = FindNode(t, "toggle button", theme);
        return b && b->Has("pressed");
      },
      10s));
  EXPECT_TRUE(suite_->road->Press(
      [](const AccessibleNode& t) { return Link(t, "← Back to chat"); },
      "back to the chat", 20s, &error))
      << error;
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) { return Button(t, "Call") != nullptr; },
      20s));
  // When no theme button was seen pressed, "System" is returned, so the result can be passed to
  // SetTheme again to restore it.
  return before.empty() ? "System" : before;
}

// ---- The chat and the speaker -----------------------------------------------

std::optional<size_t> AnswerTo(const AccessibleNode& tree,
                               const std::string& question) {
  const AccessibleNode* transcript = Transcript(tree);
  if (!transcript)
    return std::nullopt;
  size_t answers = 0;
  bool asked = false;
  for (const AccessibleNode& turn : transcript->children) {
    // Set anew at each question, so a question left without an answer does not claim the answer to
    // the next. The text need only contain `question`, and the first answered match wins.
    if (turn.name == "Question")
      asked = chat_window::TextOf(turn).find(question) != std::string::npos;
    if (turn.name != "Answer")
      continue;
    // The count so far is the index: for question A, answer, question B, answer, asking for B
    // returns 1.
    if (asked)
      return answers;
    ++answers;
  }
  return std::nullopt;
}

size_t AskInChat(chat_window::WindowRun& run, const std::string& question) {
  std::optional<AccessibleNode> tree = Shown(
      run, [](const AccessibleNode& t) { return QuestionBox(t) != nullptr; },
      30s);
  EXPECT_TRUE(tree) << "no question box";
  if (!tree)
    return 0;
  const AccessibleNode* box = QuestionBox(*tree);
  EXPECT_TRUE(box && run.Click(*box));
  EXPECT_TRUE(run.Type(question, 5));
  EXPECT_TRUE(run.Key("Return"));
  // Its answer is the one after it, wherever the transcript has it.
  size_t index = 0;
  const auto answered = [&](const AccessibleNode& t) {
    const std::optional<size_t> found = AnswerTo(t, question);
    if (!found || !InAnswer(t, *found, "Read aloud"))
      return false;
    index = *found;
    return true;
  };
  tree = Shown(run, answered, 60s);
  // Run once more on the tree that came back, so that `index` belongs to that tree.
  EXPECT_TRUE(tree && answered(*tree))
      << "the answer shows no Read aloud\n"
      << chat_window::Describe(run.ReadTree().value_or(AccessibleNode()),
                               12000);
  return index;
}

double LoudestBetween(const std::vector<int16_t>& samples,
                      int rate,
                      double from_ms,
                      double to_ms) {
  // A fiftieth of a second in samples, 960 at 48000 Hz.
  const size_t window = static_cast<size_t>(rate) / 50;
  double loudest = 0;
  const size_t begin =
      static_cast<size_t>(std::max(0.0, from_ms) * rate / 1000);
  for (size_t at = begin; at + window <= samples.size(); at += window) {
    // Only windows that end by `to_ms` count: from 0 to 50 ms, those ending at 20 and 40 are
    // measured and the one ending at 60 is not. If none fits, the result is 0.
    if (static_cast<double>(at + window) * 1000.0 / rate > to_ms)
      break;
    double sum = 0;
    for (size_t i = at; i < at + window; ++i)
      sum += static_cast<double>(samples[i]) * samples[i];
    loudest = std::max(loudest, std::sqrt(sum / static_cast<double>(window)));
  }
  return loudest;
}

bool Speaker::WaitPast(int64_t t, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        // HeardMs moves only when CatchUp takes in samples, so each poll has to call it first.
        CatchUp();
        return HeardMs() >= At(t);
      },
      limit);
}

bool Speaker::WaitQuietAfterSound(int64_t t,
                                  double quiet_ms,
                                  std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        CatchUp();
        const SoundSpan heard = SoundSince(At(t));
        // Silence before the first sound does not count. If the last loud window ends at 1200 ms
        // and `quiet_ms` is 500, this holds once 1700 ms have been taken in.
        return heard.last >= 0 && HeardMs() - heard.last >= quiet_ms;
      },
      limit);
}

bool Speaker::WaitSoundFor(int64_t t,
                           double ms,
                           std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        CatchUp();
        const SoundSpan heard = SoundSince(At(t));
        // Measures from the start of the first loud window to the end of the last, so pauses
        // between them are included.
        return heard.first >= 0 && heard.last - heard.first >= ms;
      },
      limit);
}

void Speaker::CatchUp() {
  const std::vector<int16_t> fresh = recording_->SamplesFrom(heard_);
  heard_ += fresh.size();
  if (window_ == 0)
    return;
  // Fresh samples rarely fill whole windows, so the rest waits for the next look. With windows of
  // 960, 100 pending and 2000 fresh samples give two windows and leave 180.
  pending_.insert(pending_.end(), fresh.begin(), fresh.end());
  size_t at = 0;
  for (; at + window_ <= pending_.size(); at += window_) {
    double sum = 0;
    for (size_t i = at; i < at + window_; ++i)
      sum += static_cast<double>(pending_[i]) * pending_[i];
    // Indices are appended in rising order, which the binary search in SoundSince depends on.
    if (std::sqrt(sum / static_cast<double>(window_)) >= sound_rms_)
      loud_.push_back(windows_);
    ++windows_;
  }
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<ptrdiff_t>(at));
}

SoundSpan Speaker::SoundSince(double from_ms) const {
  SoundSpan span;
  if (window_ == 0 || loud_.empty())
    return span;
  // Rounds down to the window that holds `from_ms`, so the span may start up to a window early: at
  // 48000 Hz, 30 ms is sample 1440, in window 1, which begins at 20 ms.
  const size_t begin =
      static_cast<size_t>(std::max(0.0, from_ms) * rate() / 1000) / window_;
  const auto first = std::lower_bound(loud_.begin(), loud_.end(), begin);
  if (first == loud_.end())
    return span;
  const double window_ms = 1000.0 * static_cast<double>(window_) / rate();
  span.first = static_cast<double>(*first) * window_ms;
  // One is added to reach the end of the last loud window. With loud windows 3, 4 and 9 of 20 ms,
  // a search from 30 ms gives 60 to 200.
  span.last = static_cast<double>(loud_.back() + 1) * window_ms;
  return span;
}

}  // namespace call_road
