// A call whose media leg falls silent, through the real shell, library and
// stand-in (the call road's run: road_run_for_test.h, road_suite_for_test.h):
// the voice service stops sending on its media port mid-call, as a peer
// that stopped or a path that drops its packets would, while the control
// leg stays up. The layer finds the silence out by its receive time-out
// (5 s, platform/vomrex/PROTOCOL.md) and says the call's audio transport is
// lost; the call fails with the network as its reason, the page says so,
// the call sends its report of the lost audio, and the layer's record of
// what it received reaches the library's exception manager (both read from
// the application's log: the run's stand-in serves no analytics port).
// With the media back the call listens again. Screenshots go to
// <build>/artifacts/silent_media_road/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "road_run_for_test.h"
#include "road_suite_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace call_road {
namespace silent_media_road_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using chat_window::AccessibleNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;

using namespace call_status;

// The layer's receive time-out, and what the page may take beyond it to
// show the end on two busy cores.
constexpr int64_t kReceiveTimeoutMs = 5000;
constexpr int64_t kShowSlackMs = 10000;
constexpr char kLostText[] = "The connection was lost";
// What the page says of a call that comes back by itself, and what it says
// only of one that does not.
constexpr char kComesBackText[] =
    "The call goes on by itself as soon as it is back";
constexpr char kCallAgainText[] = "Go back to the chat to call again.";
// The call's quality report of an audio stream that lost its transport
// ("call_audio_send_vosket_error"), as the report manager logs it.
constexpr char kAudioLostReportLine[] =
    "[call report] begin report audio send vosket error, trace = ";
// The exception manager's line for each of the layer's records it passes
// on; the receive record is the one a silent leg and a session's end make.
constexpr char kReceiveRecordLine[] =
    "vomrex report event_name: [e#ai_audio_stream_recv_info]";

RoadSuite* shared = nullptr;

class SilentMediaRoadTest : public CallRoadCase {
 protected:
  static void SetUpTestSuite() {
    shared = new RoadSuite;
    WindowRun::Options options;
    options.artifacts = "silent_media_road";
    shared->Start(
        "silent-media-road", options, nullptr,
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
    std::error_code ignored;
    fs::remove(Run().standin_dir() + "/call_road.json", ignored);
  }

  void TearDown() override {
    if (!begun())
      return;
    // The service sends again for the next case, whatever this one left.
    std::string why;
    shared->road->Voice(R"({"cmd": "stop_media", "on": false})", nullptr, &why);
    if (HasFailure()) {
      ADD_FAILURE() << "the page's lines of the case:\n"
                    << chat_window::TailOf(CaseLines(), 8000)
                    << "\nthe library's lines of the call:\n"
                    << chat_window::TailOf(
                           Run().LogLines("[vomrex media]") +
                               Run().LogLines("[call bizmodel]") +
                               Run().LogLines("[call controller]"),
                           16000);
    }
    LeaveOpenCall();
  }

  JsonValue Voice(const std::string& command) { return shared->Voice(command); }

  // Presses the failed call's Call again and waits for the call to listen.
  void CallAgainAndListen() {
    int64_t pressed = 0;
    ASSERT_NO_FATAL_FAILURE(Press("Call again", &pressed));
    ASSERT_GE(WaitPage("view", "open", since_), 0);
    ASSERT_GE(WaitStatus(kListening, pressed - 50, 40s), 0);
  }

  // How many of the library's log lines hold `part`.
  size_t LogCount(const std::string& part) {
    const std::string lines = Run().LogLines(part);
    size_t n = 0;
    for (size_t at = lines.find(part); at != std::string::npos;
         at = lines.find(part, at + 1))
      ++n;
    return n;
  }
};

// Mid-call the service withholds its media: the page leaves "Listening"
// for the lost connection once the receive time-out has passed (not
// before: nothing else ended the call) and says so in words, with what
// happens next (the call comes back by itself, Hang up still ends it); the
// call
// reports its lost audio and the layer's record of the silence reaches the
// exception manager. With the media back the call listens again by itself
// and the words of the loss go, and after a hang-up the next call listens: the
// lost state of the first does not end it.
TEST_F(SilentMediaRoadTest, ASilentMediaLegEndsTheCallWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The greeting's audio is the service's own media: it has gone out
  // before the service falls silent.
  ASSERT_FALSE(
      WaitEntry([] { return shared->road->Record(); }, 0,
                [](const JsonValue& e) { return Played(e, "greeting"); }, 40s,
                TestWait())
          .IsNull());
  // Sent is not yet played: on a busy machine the page starts replying
  // with the greeting only after that record. Once it listens again after
  // the reply, a change of status is the silence's.
  const int64_t replying = WaitState(
      "CallStatusViewModel", "state",
      [](const JsonValue& v) {
        return v.AsInteger() == kReplying || v.AsInteger() == kReplyingAlt;
      },
      since_, 40s);
  ASSERT_GE(replying, 0);
  ASSERT_GE(WaitStatus(kListening, replying, 40s), 0);
  Shot("silent_01_listening");
  const size_t records_before = LogCount(kReceiveRecordLine);
  const size_t reports_before = LogCount(kAudioLostReportLine);

  const int64_t stopped = WallMs();
  Voice(R"({"cmd": "stop_media", "on": true})");
  const int64_t failed = WaitState(
      "CallStatusViewModel", "state",
      [](const JsonValue& v) { return v.AsInteger() != kListening; }, stopped,
      std::chrono::milliseconds(kReceiveTimeoutMs + kShowSlackMs + 20000));
  ASSERT_GE(failed, 0);
  EXPECT_GE(failed - stopped, kReceiveTimeoutMs - 500)
      << "the call ended before the receive time-out";
  EXPECT_LE(failed - stopped, kReceiveTimeoutMs + kShowSlackMs);
  // Listening, then the lost connection and nothing in between.
  EXPECT_GE(WaitStatus(kConnectionFailed, stopped, 5s), 0);
  // The page says what happens next: the call comes back by itself, and
  // it can still be hung up; not that only a new call helps.
  EXPECT_GE(WaitPage("ended", "audio_lost", since_, 20s), 0);
  std::optional<AccessibleNode> lost = Shown(
      Run(),
      [](const AccessibleNode& t) {
        const std::string text = chat_window::TextOf(t);
        return text.find(kLostText) != std::string::npos &&
               text.find(kComesBackText) != std::string::npos &&
               Button(t, "Hang up", true);
      },
      20s);
  EXPECT_TRUE(lost) << "the page does not say the call comes back by itself";
  if (lost) {
    EXPECT_EQ(chat_window::TextOf(*lost).find(kCallAgainText),
              std::string::npos)
        << "the page says to call again while the call comes back";
  }
  Shot("silent_02_connection_lost");
  EXPECT_TRUE(TestWait()(
      [&] { return LogCount(kAudioLostReportLine) > reports_before; }, 30s))
      << "the call sent no report of its lost audio";
  EXPECT_TRUE(TestWait()(
      [&] { return LogCount(kReceiveRecordLine) > records_before; }, 30s))
      << "the exception manager passed on no record of the silence";

  const int64_t resumed = WallMs();
  Voice(R"({"cmd": "stop_media", "on": false})");
  EXPECT_GE(WaitStatus(kListening, resumed, 30s), 0);
  // Listening again, the words of the lost sound go with it.
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        const std::string text = chat_window::TextOf(t);
        return text.find("Listening") != std::string::npos &&
               text.find(kLostText) == std::string::npos &&
               text.find(kComesBackText) == std::string::npos;
      },
      20s))
      << "the page still says the sound was lost";
  Shot("silent_03_listening_again");
  ASSERT_NO_FATAL_FAILURE(HangUp());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// The service ends the session mid-call: the layer's record of what the
// session received goes to the exception manager as the session ends, and
// the call says the connection was lost.
TEST_F(SilentMediaRoadTest, ASessionThatEndsLeavesItsRecord) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const size_t records_before = LogCount(kReceiveRecordLine);
  const int64_t bye = WallMs();
  Voice(R"({"cmd": "bye", "code": 0, "reason": "done"})");
  ASSERT_GE(WaitState(
                "CallStatusViewModel", "state",
                [](const JsonValue& v) {
                  return v.AsInteger() == kConnectionFailed ||
                         v.AsInteger() == kDisconnected;
                },
                bye, 30s),
            0);
  EXPECT_TRUE(TestWait()(
      [&] { return LogCount(kReceiveRecordLine) > records_before; }, 30s))
      << "the exception manager passed on no record of the session";
  Shot("bye_01_ended");
  ASSERT_NO_FATAL_FAILURE(CallAgainAndListen());
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

}  // namespace
}  // namespace silent_media_road_test
}  // namespace call_road
