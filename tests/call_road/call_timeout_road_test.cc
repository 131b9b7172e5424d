// The call page's time-out alert through the real shell, library and
// stand-in (the call road's run: road_run_for_test.h, road_suite_for_test.h):
// a connected call in which nobody speaks is ended by the idle watch at its
// 600th tick, and the page asks whether the user is still there; Continue
// calls again, Leave the call closes the call's layer.
//
// Only the test build has the switch that shortens the watch's tick
// (TAVELIN_CALL_IDLE_TICK_MS, quenmark/models/call/
// call_timeout_logic_view_model_impl.cc): here it ticks every 20 ms, so the
// alert comes after 12 s instead of ten minutes; the count of 600 is the
// shipped one. Screenshots go to <build>/artifacts/call_timeout_road/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "road_run_for_test.h"
#include "road_suite_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace call_road {
namespace call_timeout_road_test {
namespace {

using base::json::JsonValue;
using chat_window::AccessibleNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;

using namespace call_status;

// The watch's tick in this run, and its count (the view model's
// kEmptyDialogueLimit): the alert may not come before the call has been
// connected for their product.
constexpr int kTickMs = 20;
constexpr int64_t kTicks = 600;
constexpr int64_t kQuietMs = kTickMs * kTicks;
// The alert's words and buttons as the page's layer has them
// (shell/content_package/call-layer.js).
constexpr char kAlertTitle[] = "Are you still there?";
constexpr char kAlertText[] =
    "The call was paused after ten minutes without a word.";
constexpr char kContinue[] = "Continue";
constexpr char kLeave[] = "Leave the call";
// The time-out logic's alert type of a time-out.
constexpr int64_t kAlertTimeout = 1;

// The wall-clock ms (as the page's "t") of a line of the application's
// log, whose head "[L][YYYY-MM-DD +8.0 HH:MM:SS.mmm]" is on UTC+8
// (base/log/log.cc); -1 for a line without that head.
int64_t LogLineMs(const std::string& line) {
  char level = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (std::sscanf(line.c_str(), "[%c][%d-%d-%d +8.0 %d:%d:%d.%d]", &level,
                  &year, &month, &day, &hour, &minute, &second, &ms) != 8) {
    return -1;
  }
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return (static_cast<int64_t>(timegm(&t)) - 8 * 3600) * 1000 + ms;
}

// What the idle watch's own lines say of one alert: when it published it,
// and when the count that led to it began (the last timer it started
// before), wall-clock ms on the library's side.
struct WatchAlert {
  int64_t counted_from = -1;
  int64_t alerted = -1;
};

// The first alert the watch published at or after `after`, by its lines.
std::optional<WatchAlert> WatchAlertOf(const std::string& lines,
                                       int64_t after) {
  std::vector<std::pair<int64_t, std::string>> timed;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const int64_t ms = LogLineMs(line);
    if (ms >= 0)
      timed.emplace_back(ms, line);
  }
  // Each log file is in order; a run that spans an hour has two files.
  std::stable_sort(
      timed.begin(), timed.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  int64_t counted_from = -1;
  for (const auto& [ms, line] : timed) {
    if (line.find("] start timeout timer(") != std::string::npos)
      counted_from = ms;
    if (ms >= after &&
        line.find(" update alert info, from ") != std::string::npos &&
        line.find(" to " + std::to_string(kAlertTimeout)) !=
            std::string::npos) {
      return WatchAlert{counted_from, ms};
    }
  }
  return std::nullopt;
}

RoadSuite* shared = nullptr;

class CallTimeoutRoadTest : public CallRoadCase {
 protected:
  static void SetUpTestSuite() {
    shared = new RoadSuite;
    WindowRun::Options options;
    options.artifacts = "call_timeout_road";
    options.shell_environment["TAVELIN_CALL_IDLE_TICK_MS"] =
        std::to_string(kTickMs);
    shared->Start(
        "call-timeout-road", options, nullptr,
        [](const AccessibleNode& t) { return Button(t, "Call") != nullptr; },
        "call button");
  }

  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Begin(
        shared, "call-", std::vector<std::string>{"call-state", "call-event"}));
  }

  void TearDown() override {
    if (!begun())
      return;
    if (HasFailure()) {
      ADD_FAILURE() << "the page's lines of the case:\n"
                    << chat_window::TailOf(CaseLines(), 8000)
                    << "\nthe library's lines of the watch:\n"
                    << chat_window::TailOf(
                           Run().LogLines("[call timeout logic vm]"), 6000);
    }
    // A case that failed halfway leaves no call behind.
    LeaveOpenCall();
  }

  // The time the alert was published at or after `after`.
  int64_t WaitAlert(int64_t after) {
    return WaitState(
        "CallTimeoutLogicViewModel", "show_timeout_alert_info",
        [](const JsonValue& v) {
          return v.IsObject() && v["type"].AsInteger() == kAlertTimeout;
        },
        after, std::chrono::milliseconds(kQuietMs) + 60s);
  }

  // How many times the voice service was told `intent` by the call.
  static size_t Intents(const std::string& intent) {
    size_t n = 0;
    for (const JsonValue& e : shared->road->Record()) {
      n += e["kind"].AsString() == "voice_call" &&
           e["direction"].AsString() == "in" &&
           e["intent"].AsString() == intent;
    }
    return n;
  }

  // The window once it shows the alert with both its buttons: its own
  // words, Continue in reach, and Hang up shown disabled, since the
  // time-out has ended the call and a press would do nothing.
  std::optional<AccessibleNode> AlertShown() {
    return Shown(
        Run(),
        [](const AccessibleNode& t) {
          return chat_window::ShowsPart(t, kAlertTitle) &&
                 chat_window::ShowsPart(t, kAlertText) &&
                 Button(t, kContinue, true) && Button(t, kLeave, true) &&
                 Button(t, "Hang up", false) && !Button(t, "Hang up", true);
        },
        20s);
  }

  // Calls from the chat and waits for the call to listen; then nobody
  // speaks until the watch ends the call: the alert, published no sooner
  // than the watch's 600 ticks after the call listened, shows in the
  // window. The time the call listened.
  void QuietCallMeetsTheAlert(const std::string& shot,
                              int64_t* listened,
                              int64_t* alerted) {
    const size_t ends = Intents("endCall");
    *listened = WaitStatus(kListening, since_, 40s);
    ASSERT_GE(*listened, 0);
    *alerted = WaitAlert(*listened);
    ASSERT_GE(*alerted, 0);
    // Judged by the watch's own lines: the page learns of the listening and
    // of the alert each after its own delay, which on a loaded machine
    // differ by far more than a tick; and the count may begin before the
    // page shows the call listening (a voice event starts it too).
    std::optional<WatchAlert> watch;
    EXPECT_TRUE(TestWait()(
        [&] {
          watch =
              WatchAlertOf(Run().LogLines("[call timeout logic vm]"), since_);
          return watch.has_value();
        },
        30s))
        << "the log has no alert of the watch since the case's mark";
    if (watch) {
      // Of this call: counted from no earlier than its press.
      EXPECT_GE(watch->counted_from, since_);
      // The log's wall clock may be slewed against the steady clock the
      // ticks run on, by far less than a tick over the count.
      EXPECT_GE(watch->alerted - watch->counted_from, kQuietMs - kTickMs)
          << "the alert came before the watch's " << kTicks << " ticks";
    }
    EXPECT_TRUE(AlertShown())
        << "the window does not show the alert\n"
        << chat_window::Describe(Run().ReadTree().value_or(AccessibleNode()));
    Shot(shot);
    // The watch ended the call at the service.
    EXPECT_TRUE(TestWait()([&] { return Intents("endCall") > ends; }, 30s))
        << "the time-out did not end the call";
  }
};

// A quiet call meets the alert; Continue calls again (the service is asked
// for a new call, the call listens, the alert is gone from the window) and
// the watch counts anew: the next alert comes as late as the first, and
// its Leave the call closes the call's layer, the chat's call button
// back.
TEST_F(CallTimeoutRoadTest, ContinueCallsAgainAndLeaveClosesTheCall) {
  int64_t pressed = 0;
  ASSERT_NO_FATAL_FAILURE(OpenCall(&pressed));
  since_ = pressed - 50;
  int64_t listened = 0, alerted = 0;
  ASSERT_NO_FATAL_FAILURE(
      QuietCallMeetsTheAlert("timeout_01_alert", &listened, &alerted));

  const size_t starts = Intents("startCall");
  int64_t continued = 0;
  ASSERT_NO_FATAL_FAILURE(Press(kContinue, &continued));
  EXPECT_GE(WaitPage("continue", "pressed", continued - 50), 0);
  EXPECT_TRUE(TestWait()([&] { return Intents("startCall") > starts; }, 40s))
      << "Continue did not call the service again";
  since_ = continued - 50;
  ASSERT_GE(WaitStatus(kListening, since_, 40s), 0);
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return chat_window::ShowsPart(t, "Listening") &&
               !chat_window::ShowsPart(t, kAlertTitle) &&
               !Button(t, kContinue, false) && Button(t, "Hang up", true);
      },
      20s))
      << "the call does not listen without the alert\n"
      << chat_window::Describe(Run().ReadTree().value_or(AccessibleNode()));
  Shot("timeout_02_continued");

  ASSERT_NO_FATAL_FAILURE(
      QuietCallMeetsTheAlert("timeout_03_alert_again", &listened, &alerted));
  int64_t left = 0;
  ASSERT_NO_FATAL_FAILURE(Press(kLeave, &left));
  EXPECT_GE(WaitPage("exit", "pressed", left - 50), 0);
  ASSERT_GE(WaitPage("view", "left", left - 50), 0);
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Button(t, "Call", true) && !Button(t, "Hang up", false) &&
               !chat_window::ShowsPart(t, kAlertTitle);
      },
      20s))
      << "the call's layer is still there\n"
      << chat_window::Describe(Run().ReadTree().value_or(AccessibleNode()));
  Shot("timeout_04_left");
  // Leaving started no call.
  EXPECT_EQ(Intents("startCall"), starts + 1);
}

}  // namespace
}  // namespace call_timeout_road_test
}  // namespace call_road
