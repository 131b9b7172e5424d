// A video call with the assistant through the real shell, library and
// stand-in: tavelin with the real libquenmark.so and its built-in content
// package under an X server of the test's own, the stand-in (with its voice
// service) as scripts/run.sh starts it, and a sound server of the test's
// own. The cameras are the layer's two test-pattern ones that the build's
// vomrex.conf lists for tests ("Test Pattern" facing the front, and
// "rear"): moving colour bars with a frame counter. The camera is pressed
// on the call page as a person presses it; what the page learns is read
// from its "call-state" lines in the application's log, what the voice
// service received (the frames of the call's video stream a second, their
// size, the key frames, and the client's audio beside them) from its
// test-command line's report, and one key frame is decoded there and its
// colours read here. Screenshots (and the decoded key frames) go to
// <build>/artifacts/video_road/.
//
// The cases share one run of the shell (one sign-in, one sound server):
// each starts its own call from the chat and ends it, so that they pass in
// any order; neither relies on which camera the last one left selected.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "call_audio_for_test.h"
#include "road_run_for_test.h"
#include "road_suite_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace call_road {
namespace video_road_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using base::threading::test::WaitUntil;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::ShowsPart;
using chat_window::WindowRun;
using namespace std::chrono_literals;

using namespace call_status;

// The build's test cameras (platform/vomrex/CMakeLists.txt).
constexpr char kFrontCamera[] = "Test Pattern";
constexpr char kRearCamera[] = "rear";
constexpr char kVideoStream[] = "ai-video-stream";
constexpr char kAudioStream[] = "ai-audio-stream";
// What the camera sends unless told otherwise.
constexpr int64_t kWidth = 1280;
constexpr int64_t kHeight = 720;
// Frames keep coming, never faster than the camera's 30 a second. How many
// the encoder keeps up with is the machine's (this build on two cores makes
// 4-9 a second of 1280 x 720): the release build's 25 and more is held by
// bench/call_road/video_bench.cc.
constexpr double kMinFps = 1;
constexpr double kMaxFps = 30;
// How many frames more the pictures must go on for at that rate, and how
// long that may take: as long as the slowest rate allowed needs, and the
// time a reading of the service's report takes beside it. Two busy cores
// make about 2 a second, 20 s for the frames alone.
constexpr int64_t kGoingOnFrames = 40;
constexpr auto kGoingOnLimit =
    std::chrono::seconds(static_cast<int64_t>(kGoingOnFrames / kMinFps)) +
    std::chrono::seconds(30);
// About a second of the microphone's packets (20 ms each): the voice goes
// on while they keep coming.
constexpr int64_t kVoicePackets = 50;
// The page's guide to the camera while it is off.
constexpr char kGuide[] = "Turn the camera on to show the assistant";

// The test pattern's bars from left to right, each as the three channels
// above half (red, green, blue) of its RGB: white, yellow, cyan, green,
// magenta, red, blue, black.
constexpr std::array<int, 8> kBars = {0b111, 0b110, 0b011, 0b010,
                                      0b101, 0b100, 0b001, 0b000};

// A decoded picture: rgb24 rows.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;
};

// A binary PPM of 8-bit channels as the voice service writes it ("P6",
// width, height, 255, one white-space character, the rows); nothing when
// the file is not one.
std::optional<Picture> ReadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Picture p;
  int depth = 0;
  if (!(in >> magic >> p.width >> p.height >> depth) || magic != "P6" ||
      depth != 255 || p.width <= 0 || p.height <= 0) {
    return std::nullopt;
  }
  in.get();
  p.rgb.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  if (p.rgb.size() != static_cast<size_t>(p.width) * p.height * 3)
    return std::nullopt;
  return p;
}

// The colour at (x, y) as the channels above half: 0..7, as kBars.
int ColourAt(const Picture& p, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * p.width + x) * 3;
  int bits = 0;
  for (int c = 0; c < 3; ++c) {
    if (static_cast<unsigned char>(p.rgb[at + c]) > 128)
      bits |= 1 << (2 - c);
  }
  return bits;
}

// Whether a row across the bars' part of `p` shows the eight bars in their
// order (moved sideways by any amount, so begun at any bar), each about an
// eighth of the width, and the band under them is black but for the
// digits. Empty when it does; else what is wrong.
std::string ShowsTheBars(const Picture& p) {
  constexpr int kSamples = 64;
  // A third of the way down lies well inside the bars (the top three
  // quarters); the bottom rows lie in the band, below the digits.
  const int row = p.height / 3;
  std::vector<int> seen;
  std::string colours;
  for (int i = 0; i < kSamples; ++i) {
    const int x = (2 * i + 1) * p.width / (2 * kSamples);
    const int colour = ColourAt(p, x, row);
    colours += std::to_string(colour);
    if (seen.empty() || seen.back() != colour)
      seen.push_back(colour);
  }
  // A bar cut by the picture's edge shows at both ends of the row.
  if (seen.size() > 1 && seen.front() == seen.back())
    seen.pop_back();
  if (seen.size() != kBars.size())
    return "the row shows " + std::to_string(seen.size()) +
           " runs of colour, not 8: " + colours;
  const auto first = std::find(kBars.begin(), kBars.end(), seen[0]);
  const size_t start = static_cast<size_t>(first - kBars.begin());
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != kBars[(start + i) % kBars.size()])
      return "the bars are out of order: " + colours;
  }
  // Each bar about an eighth: 8 samples, give or take the cut one's.
  for (int colour : kBars) {
    const auto count = std::count(colours.begin(), colours.end(),
                                  static_cast<char>('0' + colour));
    if (count < 6 || count > 10)
      return "a bar is " + std::to_string(count) + " of 64 wide: " + colours;
  }
  int black = 0;
  for (int i = 0; i < kSamples; ++i) {
    if (ColourAt(p, (2 * i + 1) * p.width / (2 * kSamples), p.height - 2) == 0)
      ++black;
  }
  if (black < kSamples - 2)
    return "the band under the bars is not black";
  return "";
}

// What the whole suite shares: the sound server and one run of the shell
// on it with the voice service's command line, signed in.
RoadSuite* shared = nullptr;

class VideoRoadTest : public CallRoadCase {
 protected:
  static void SetUpTestSuite() {
    shared = new RoadSuite;
    WindowRun::Options options;
    options.artifacts = "video_road";
    shared->Start(
        "video-road", options, nullptr,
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
    ASSERT_TRUE(Run().Resize(1200, 800));
    since_ = WallMs();
  }

  void TearDown() override {
    if (!begun())
      return;
    Voice(R"({"cmd": "hold_joins", "on": false})");
    if (HasFailure()) {
      ADD_FAILURE() << "the page's lines of the case (since " << since_
                    << "):\n"
                    << chat_window::TailOf(CaseLines(), 8000)
                    << "\nwhat the voice service reports:\n"
                    << chat_window::TailOf(
                           Voice(R"({"cmd": "report"})").ToCompactString(),
                           6000)
                    << "\nthe library's camera lines:\n"
                    << chat_window::TailOf(
                           Run().LogLines("video") + Run().LogLines("camera"),
                           16000);
    }
    // A case that failed halfway leaves no call behind for the next one.
    LeaveOpenCall();
    if (!theme_.empty()) {
      SetTheme(theme_);
      theme_.clear();
    }
  }

  // --- What the page wrote -------------------------------------------------

  int64_t WaitFlag(const std::string& vm,
                   const std::string& state,
                   bool value,
                   int64_t after,
                   std::chrono::milliseconds limit = 30s) {
    return WaitState(
        vm, state,
        [value](const JsonValue& v) {
          return v.IsBoolean() && v.AsBoolean() == value;
        },
        after, limit);
  }

  // --- What the voice service received ----------------------------------

  JsonValue Voice(const std::string& command) { return shared->Voice(command); }

  // The newest live session's entry of the client stream `id` in the
  // service's report; null when there is none.
  JsonValue StreamIn(const std::string& id) {
    const JsonValue sessions = Voice(R"({"cmd": "report"})")["sessions"];
    for (size_t i = sessions.Size(); i-- > 0;) {
      const JsonValue& session = sessions[i];
      if (session["ended"].AsBoolean())
        continue;
      const JsonValue& streams = session["streams_in"];
      for (size_t s = 0; s < streams.Size(); ++s) {
        if (streams[s]["id"].AsString() == id &&
            !streams[s]["removed"].AsBoolean())
          return streams[s];
      }
      return JsonValue();
    }
    return JsonValue();
  }

  // Waits for the video stream's entry to satisfy `done`; the entry, or
  // the last one seen with a test failure naming `what`.
  JsonValue WaitVideo(const std::string& what,
                      const std::function<bool(const JsonValue&)>& done,
                      std::chrono::milliseconds limit = 30s) {
    JsonValue video;
    const bool met = WaitUntil(
        [&] {
          video = StreamIn(kVideoStream);
          return !video.IsNull() && done(video);
        },
        limit);
    EXPECT_TRUE(met) << "the voice service never saw " << what
                     << "; its video stream: " << video.ToCompactString();
    return video;
  }

  static bool AtFullRate(const JsonValue& video) {
    const double fps = video["fps"].AsReal();
    return fps >= kMinFps && fps <= kMaxFps &&
           video["width"].AsInteger() == kWidth &&
           video["height"].AsInteger() == kHeight;
  }

  // The camera's pictures reach the service at 1280 x 720, at a rate up to
  // the camera's, for kGoingOnFrames more after the first such reading.
  JsonValue ExpectFullRate(const std::string& what) {
    SCOPED_TRACE(what);
    const JsonValue first =
        WaitVideo("frames at 1280 x 720 up to 30 a second", AtFullRate, 30s);
    const int64_t frames = first["frames"].AsInteger();
    return WaitVideo(
        "the frames going on at that rate",
        [&](const JsonValue& v) {
          return v["frames"].AsInteger() >= frames + kGoingOnFrames &&
                 AtFullRate(v);
        },
        kGoingOnLimit);
  }

  int64_t AudioPackets() {
    return StreamIn(kAudioStream)["packets"].AsInteger();
  }

  // The voice goes on: the client's microphone keeps sending.
  void ExpectVoiceFlows(const std::string& when) {
    const int64_t before = AudioPackets();
    int64_t now = before;
    EXPECT_TRUE(WaitUntil(
        [&] {
          now = AudioPackets();
          return now >= before + kVoicePackets;
        },
        10s))
        << "the voice stopped " << when << ": " << before << " audio packets, "
        << "then " << now;
  }

  // The last key frame the service received, decoded: it shows the bars.
  // The picture is kept beside the screenshots as `name`.ppm.
  void ExpectBarsInKeyFrame(const std::string& name) {
    const JsonValue key = Voice(
        R"({"cmd": "video_key_frame", "stream": "ai-video-stream",
            "which": "last"})");
    ASSERT_TRUE(key["ok"].AsBoolean()) << key.ToCompactString();
    EXPECT_EQ(key["width"].AsInteger(), kWidth);
    EXPECT_EQ(key["height"].AsInteger(), kHeight);
    const std::string path = key["path"].AsString();
    const std::optional<Picture> picture = ReadPpm(path);
    ASSERT_TRUE(picture) << "no picture in " << path;
    std::error_code ignored;
    fs::copy_file(path, fs::path(Shot(name)).parent_path() / (name + ".ppm"),
                  fs::copy_options::overwrite_existing, ignored);
    EXPECT_EQ(ShowsTheBars(*picture), "") << path;
  }

  // --- The call ----------------------------------------------------------

  // The camera in use as the page's preview says, once it said one.
  std::string Camera() {
    std::string camera;
    WaitUntil(
        [&] {
          camera = Last("CallVideoPreviewViewModel", "device_id").AsString();
          return !camera.empty();
        },
        20s);
    return camera;
  }

  // Waits for the window to show what `ready` holds of; a test failure
  // naming `what` with the tree otherwise.
  bool ExpectShown(const std::string& what,
                   const std::function<bool(const AccessibleNode&)>& ready,
                   std::chrono::milliseconds limit = 20s) {
    const bool shown = Shown(Run(), ready, limit).has_value();
    EXPECT_TRUE(shown) << "the window does not show " << what << "\n"
                       << chat_window::Describe(
                              Run().ReadTree().value_or(AccessibleNode()));
    return shown;
  }

  // The theme to go back to, when a case changed it.
  std::string theme_;
};

// In a call the camera stays off until its button is pressed (the page's
// guide offering it); pressed, the voice service receives frames at 1280 x
// 720 whose key frame shows the test pattern's bars, and
// the page shows which camera it is. Switch camera goes to the other one
// and back (the front one shown mirrored; back by the keyboard), the
// pictures going on with a new key frame each time; pressed again, the
// camera goes off and the frames stop. The voice flows all along. Shown at
// 800 x 600 too.
TEST_F(VideoRoadTest, CameraOnSwitchedAndOffWhileTheVoiceFlows) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string first = Camera();
  ASSERT_TRUE(first == kFrontCamera || first == kRearCamera)
      << "the preview names " << first;
  const std::string other = first == kFrontCamera ? kRearCamera : kFrontCamera;
  // Connected, the page offers the camera with its guide.
  ASSERT_TRUE(
      ExpectShown("the camera's button, off", [](const AccessibleNode& t) {
        const AccessibleNode* camera = Button(t, "Turn camera on");
        return camera != nullptr && ShowsPart(t, kGuide);
      }));
  EXPECT_GE(WaitPage("camera_guide", "shown", since_), 0);
  // Nothing from the camera before the press (the frames of an earlier
  // call, when the voice channel is the same, stay counted).
  const int64_t frames_before = StreamIn(kVideoStream)["frames"].AsInteger();
  ExpectVoiceFlows("before the camera");
  EXPECT_EQ(StreamIn(kVideoStream)["frames"].AsInteger(), frames_before)
      << StreamIn(kVideoStream).ToCompactString();
  Shot("on_01_camera_off");

  int64_t pressed = 0;
  ASSERT_NO_FATAL_FAILURE(Press("Turn camera on", &pressed));
  ASSERT_GE(WaitFlag("CallVideoViewModel", "video_enable", true, pressed - 50),
            0);
  EXPECT_GE(
      WaitFlag("CallVideoPreviewViewModel", "video_enable", true, pressed - 50),
      0);
  ExpectShown("the camera on, and which it is", [&](const AccessibleNode& t) {
    const AccessibleNode* camera = Button(t, "Turn camera off");
    return camera != nullptr && ShowsPart(t, first) && !ShowsPart(t, kGuide) &&
           ShowsPart(t, first == kFrontCamera ? "Front camera, shown mirrored"
                                              : "Rear camera") &&
           Button(t, "Switch camera");
  });
  ExpectFullRate("camera on");
  ExpectBarsInKeyFrame("on_key_frame");
  ExpectVoiceFlows("with the camera on");
  Shot("on_02_camera_on");
  // In the smallest window the shell allows, the camera's controls stay
  // inside it.
  ASSERT_TRUE(Run().Resize(800, 600));
  constexpr const char* kControls[] = {"Turn camera off", "Switch camera",
                                       "Hang up"};
  ExpectShown("the camera's controls inside 800 x 600",
              [&](const AccessibleNode& t) {
                for (const char* name : kControls) {
                  const AccessibleNode* b = Button(t, name);
                  if (!b || b->width <= 0 || b->x < 0 || b->y < 0 ||
                      b->x + b->width > 800 || b->y + b->height > 600)
                    return false;
                }
                return true;
              });
  Shot("on_03_800x600");
  ASSERT_TRUE(Run().Resize(1200, 800));

  // To the other camera and back: the preview is busy until the new
  // camera's picture runs, each camera gets a key frame of its own.
  // The way back by the keyboard: the button kept it through the switch.
  for (const std::string& to : {other, first}) {
    SCOPED_TRACE("switch to " + to);
    const int64_t keys = StreamIn(kVideoStream)["key_frames"].AsInteger();
    if (to == other) {
      ASSERT_NO_FATAL_FAILURE(Press("Switch camera", &pressed));
    } else {
      ASSERT_TRUE(ExpectShown(
          "the switch with the keyboard", [](const AccessibleNode& t) {
            const AccessibleNode* b = Button(t, "Switch camera");
            return b && b->Has("focused");
          }));
      pressed = WallMs();
      ASSERT_TRUE(Run().Key("space"));
    }
    const int64_t busy =
        WaitFlag("CallVideoPreviewViewModel", "loading", true, pressed - 50);
    ASSERT_GE(busy, 0);
    EXPECT_GE(WaitState(
                  "CallVideoPreviewViewModel", "device_id",
                  [&](const JsonValue& v) { return v.AsString() == to; },
                  pressed - 50),
              0);
    const int64_t done =
        WaitFlag("CallVideoPreviewViewModel", "loading", false, busy);
    ASSERT_GE(done, 0);
    // Ended by the new camera's preview, not by the switch's time-out.
    EXPECT_LT(done - busy, 2000);
    EXPECT_EQ(Last("CallVideoPreviewViewModel", "mirror").AsBoolean(),
              to == kFrontCamera);
    ExpectShown("the camera switched to " + to, [&](const AccessibleNode& t) {
      return ShowsPart(t, to) &&
             ShowsPart(t, to == kFrontCamera ? "Front camera, shown mirrored"
                                             : "Rear camera") &&
             Button(t, "Switch camera");
    });
    WaitVideo("a key frame of the new camera", [&](const JsonValue& v) {
      return v["key_frames"].AsInteger() > keys;
    });
    ExpectFullRate("after the switch to " + to);
    ExpectVoiceFlows("after the switch to " + to);
    Shot(to == kFrontCamera ? "switch_front" : "switch_rear");
  }
  ExpectBarsInKeyFrame("switch_key_frame");

  // Off: the button says so, the frames stop, the voice goes on.
  ASSERT_NO_FATAL_FAILURE(Press("Turn camera off", &pressed));
  ASSERT_GE(WaitFlag("CallVideoViewModel", "video_enable", false, pressed - 50),
            0);
  ExpectShown("the camera off", [](const AccessibleNode& t) {
    const AccessibleNode* camera = Button(t, "Turn camera on");
    return camera != nullptr && !Button(t, "Switch camera");
  });
  const JsonValue stopped =
      WaitVideo("the frames stop", [](const JsonValue& v) {
        return v["last_frame_ms_ago"].AsInteger() >= 1000 &&
               v["fps"].AsReal() == 0;
      });
  ExpectVoiceFlows("with the camera off");
  EXPECT_EQ(StreamIn(kVideoStream)["frames"].AsInteger(),
            stopped["frames"].AsInteger())
      << "frames came after the camera went off";
  Shot("off_01_camera_off");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// Pressed while the call still connects (the voice channel's join held),
// the camera button waits (a second press takes that back, a third asks
// again) and nothing is sent; once the call connects the camera turns on
// by itself, the page having the user's press for it. Hung up with the
// camera on, the camera goes off with the call and the next call starts
// without it. In the dark theme.
TEST_F(VideoRoadTest, CameraAskedForWhileConnectingTurnsOnOnceConnected) {
  theme_ = SetTheme("Dark");
  ASSERT_FALSE(HasFailure());
  // The voice channel joins with the first call: one is made first when
  // no earlier case made it. Then the channel goes and its rejoin waits,
  // and so does the call's wait for it.
  bool joined = false;
  {
    const JsonValue sessions = Voice(R"({"cmd": "report"})")["sessions"];
    for (size_t i = 0; i < sessions.Size(); ++i)
      joined = joined || !sessions[i]["ended"].AsBoolean();
  }
  if (!joined) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(HangUp());
  }
  std::string why;
  ASSERT_TRUE(shared->road->DropVoiceChannel(30s, &why)) << why;
  int64_t opened = 0;
  ASSERT_NO_FATAL_FAILURE(OpenCall(&opened));
  ASSERT_TRUE(ExpectShown("the camera's button while connecting",
                          [](const AccessibleNode& t) {
                            return Button(t, "Turn camera on") != nullptr;
                          }));
  // The page's lines are read a moment behind the window: the new call's
  // state is waited for, not read (the last call's would still be there).
  ASSERT_GE(WaitState(
                "CallStatusViewModel", "state",
                [](const JsonValue& v) { return v.AsInteger() == kConnecting; },
                opened),
            0);
  ASSERT_EQ(Last("CallStatusViewModel", "state").AsInteger(), kConnecting);
  int64_t pressed = 0;
  ASSERT_NO_FATAL_FAILURE(Press("Turn camera on", &pressed));
  ASSERT_GE(WaitPage("camera", "armed", pressed - 50), 0);
  ASSERT_NO_FATAL_FAILURE(Press("Keep camera off", &pressed));
  ASSERT_GE(WaitPage("camera", "disarmed", pressed - 50), 0);
  ASSERT_NO_FATAL_FAILURE(Press("Turn camera on", &pressed));
  ASSERT_GE(WaitPage("camera", "armed", pressed - 50), 0);
  ExpectShown("the camera waiting for the connection",
              [](const AccessibleNode& t) {
                const AccessibleNode* camera = Button(t, "Keep camera off");
                return camera != nullptr;
              });
  Shot("auto_01_waiting_dark");
  EXPECT_FALSE(Last("CallVideoViewModel", "video_enable").AsBoolean());

  Voice(R"({"cmd": "hold_joins", "on": false})");
  ASSERT_GE(WaitState(
                "CallStatusViewModel", "state",
                [](const JsonValue& v) { return v.AsInteger() == kListening; },
                opened, 40s),
            0);
  const int64_t asked = WaitState(
      "CallVideoViewModel", "check_permission_for_auto_open_state",
      [](const JsonValue&) { return true; }, pressed);
  ASSERT_GE(asked, 0);
  EXPECT_GE(WaitPage("camera_auto", "opened", asked - 50), 0);
  ASSERT_GE(WaitFlag("CallVideoViewModel", "video_enable", true, asked - 50),
            0);
  ExpectFullRate("turned on once connected");
  ExpectShown("the camera on", [](const AccessibleNode& t) {
    const AccessibleNode* camera = Button(t, "Turn camera off");
    return camera != nullptr;
  });
  Shot("auto_02_camera_on_dark");
  ExpectVoiceFlows("with the camera on");

  // Hung up with the camera on, the camera goes off with the call, and the
  // next call starts without it.
  ASSERT_NO_FATAL_FAILURE(HangUp());
  JsonValue video;
  EXPECT_TRUE(WaitUntil(
      [&] {
        video = StreamIn(kVideoStream);
        return video.IsNull() || video["last_frame_ms_ago"].AsInteger() >= 1000;
      },
      20s))
      << "frames went on after the hang-up: " << video.ToCompactString();
  since_ = WallMs();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectShown("the next call's camera off", [](const AccessibleNode& t) {
    const AccessibleNode* camera = Button(t, "Turn camera on");
    return camera != nullptr;
  });
  EXPECT_FALSE(Last("CallVideoViewModel", "video_enable").AsBoolean());
  EXPECT_EQ(StreamIn(kVideoStream)["fps"].AsReal(), 0);
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

}  // namespace
}  // namespace video_road_test
}  // namespace call_road
