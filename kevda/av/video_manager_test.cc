#include "kevda/av/video_manager.h"
#include "vomrex/vomrex_test_hooks.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/process_video_manager_for_test.h"
#include "kevda/av/video_manager_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace video_manager_test {
namespace {

using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

// Writes down every notification; main looper only.
class Recorder : public VideoManagerDelegate {
 public:
  void OnConnectStatusChanged(int32_t status, int32_t reason) override {
    calls.push_back("status " + std::to_string(status) + "/" +
                    std::to_string(reason));
  }
  void OnSelectedCameraUpdated(const std::string& camera) override {
    calls.push_back("camera " + camera);
  }
  void OnCameraDeviceUpdated(const std::string& source, bool on) override {
    calls.push_back("device " + source + (on ? " on" : " off"));
  }
  std::vector<std::string> calls;
};

std::string Stored(const std::string& path) {
  vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
  return Dump(value.handle());
}

// The library's test-pattern cameras, names in order with their sub-types,
// from a settings file that a join names: the test transport refuses the
// join, but the library takes the file's cameras all the same.
void UseCameras(const std::string& dir,
                const std::vector<std::pair<std::string, uint32_t>>& cameras) {
  base::json::JsonValue list(base::json::kJsonArray);
  std::string names;
  for (const auto& [name, sub_type] : cameras) {
    base::json::JsonValue camera(base::json::kJsonObject);
    camera.SetJsonObject("name", name);
    camera.SetJsonObject("sub-type", sub_type);
    list.AddaJsonObject(camera);
    names += (names.empty() ? "\"" : ", \"") + name + "\"";
  }
  base::json::JsonValue conf(base::json::kJsonObject);
  conf.SetJsonObject("test-cameras", list);
  const std::string path = dir + "/vomrex.conf";
  std::ofstream(path) << conf.ToCompactString();
  vomrex::vomrex_data join(D({{"tolvik-config", S(path.c_str())}}));
  vomrex_join_channel(kTavelinChannel, join.handle());
  ASSERT_EQ(Stored("device.camera"), "[" + names + "]");
}

// The library started afresh for each case, with managers of the case's
// own (the process's one set aside meanwhile) and their connect timers on
// the manual clock.
class VideoManagerTest : public AvEventsTest {
 protected:
  void SetUp() override {
    AvEventsTest::SetUp();
    ASSERT_TRUE(RunOnMainLooper([&] { process_manager_.SetAside(); }));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      if (manager_)
        manager_->set_delegate(nullptr);
      manager_.reset();
      process_manager_.PutBack();
    }));
    AvEventsTest::TearDown();
  }

  // A new manager with the recorder as its delegate, its stream reported.
  void Make() {
    ASSERT_TRUE(RunOnMainLooper([&] {
      manager_ = VideoManagerTestPeer::Create();
      manager_->set_delegate(&recorder_);
    }));
    Deliver();
  }
  // Lets the manager go on the main looper, its delegate still set.
  void Destroy() {
    ASSERT_TRUE(RunOnMainLooper([&] { manager_.reset(); }));
  }

  template <typename F>
  auto On(F&& f) {
    return OnMainLooper(std::forward<F>(f));
  }
  // What the delegate heard, every event raised so far delivered.
  std::vector<std::string> TakeCalls() {
    Deliver();
    return On([&] { return std::exchange(recorder_.calls, {}); });
  }

  static void StreamEvent(int32_t type,
                          int32_t state = -1,
                          const char* source = kAiVideoStreamId) {
    vomrex_variant_t* e = D({{"type", I32(type)}, {"source", S(source)}});
    if (state >= 0)
      vomrex_variant_dict_set(e, "state",
                              vomrex::vomrex_data(I32(state)).handle());
    Raise("event.stream", e);
    Deliver();
  }
  static void ChannelConnected() {
    Raise("event.channel", D({{"type", I32(2)}, {"state", I32(2)}}));
    Deliver();
  }
  void Advance(int64_t ms) {
    Deliver();
    clock_.Advance(std::chrono::milliseconds(ms));
    Deliver();
  }

  // Installed after the fixture's loopers started, gone before they stop.
  ManualClock clock_;
  Recorder recorder_;                            // main looper
  std::shared_ptr<VideoManager> manager_;        // main looper
  ProcessVideoManagerSetAside process_manager_;  // main looper
};

// One step of a case: the caller, the library or time.
struct Step {
  enum Kind { kOn, kOff, kStream, kAdvance, kDestroy };
  Kind kind;
  int32_t type = 0;    // kStream: 1 added, 2 updated, 3 removed
  int32_t value = -1;  // kStream: the state (-1 none); kAdvance: ms
  const char* source = kAiVideoStreamId;
};

Step OnStep() {
  return {Step::kOn};
}
Step OffStep() {
  return {Step::kOff};
}
Step Updated(int32_t state, const char* source = kAiVideoStreamId) {
  return {Step::kStream, 2, state, source};
}
Step RemovedStep() {
  return {Step::kStream, 3};
}
Step AdvanceStep(int32_t ms) {
  return {Step::kAdvance, 0, ms};
}
Step DestroyStep() {
  return {Step::kDestroy};
}

// The connect status the delegate hears, step by step.
TEST_F(VideoManagerTest, StatusFollowsTheSwitchTheStreamAndTheTimer) {
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> calls;
    const char* enabled;  // the stream's switch afterwards
  } cases[] = {
      {"switching on connects once the stream runs",
       {OnStep(), Updated(2)},
       {"status 1/0", "status 2/0"},
       R"({"enabled": true})"},
      {"a connected stream that stops is lost",
       {OnStep(), Updated(2), Updated(3)},
       {"status 1/0", "status 2/0", "status 0/-4"},
       R"({"enabled": true})"},
      {"no running stream within 10 s: the time-out switches it off",
       {OnStep(), AdvanceStep(9999), AdvanceStep(1)},
       {"status 1/0", "status 0/-1"},
       R"({"enabled": false})"},
      {"other states while connecting wait for the time-out",
       {OnStep(), Updated(3), Updated(1), AdvanceStep(10000)},
       {"status 1/0", "status 0/-1"},
       R"({"enabled": false})"},
      {"a running stream stops the timer",
       {OnStep(), Updated(2), AdvanceStep(20000)},
       {"status 1/0", "status 2/0"},
       R"({"enabled": true})"},
      {"a stream that runs without a switch-on connects",
       {Updated(2)},
       {"status 2/0"},
       "nullptr"},
      {"switching on while connected sets nothing",
       {Updated(2), OnStep()},
       {"status 2/0"},
       "nullptr"},
      {"switching off while connected is off at once, not a loss",
       {OnStep(), Updated(2), OffStep(), Updated(3)},
       {"status 1/0", "status 2/0", "status 0/0"},
       R"({"enabled": false})"},
      {"switching off while connecting ends the timer",
       {OnStep(), OffStep(), AdvanceStep(20000)},
       {"status 1/0", "status 0/0"},
       R"({"enabled": false})"},
      {"the stream's removal",
       {OnStep(), RemovedStep()},
       {"status 1/0", "status 0/-3"},
       "nullptr"},
      {"another stream's events change nothing",
       {OnStep(), Updated(2, "ai-audio-stream"), AdvanceStep(9000)},
       {"status 1/0"},
       R"({"enabled": true})"},
      {"destruction is off, and its timer never fires",
       {OnStep(), DestroyStep(), AdvanceStep(20000)},
       {"status 1/0", "status 0/-2"},
       "nullptr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t timeouts =
        log_.Count("[video manager] connect timeout, stop connection");
    Make();
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kOn:
        case Step::kOff:
          EXPECT_EQ(
              On([&] { return manager_->SetVideoOn(step.kind == Step::kOn); }),
              0);
          break;
        case Step::kStream:
          // The library drops a stream before it reports it removed.
          if (step.type == 3)
            ASSERT_EQ(vomrex_remove_stream("session", step.source), 0);
          StreamEvent(step.type, step.value, step.source);
          break;
        case Step::kAdvance:
          Advance(step.value);
          break;
        case Step::kDestroy:
          Destroy();
          break;
      }
    }
    EXPECT_EQ(TakeCalls(), c.calls);
    EXPECT_EQ(Stored("stream.ai-video-stream.enabled"), c.enabled);
    const bool timed_out = std::find(c.calls.begin(), c.calls.end(),
                                     "status 0/-1") != c.calls.end();
    EXPECT_EQ(log_.Count("[video manager] connect timeout, stop connection") -
                  timeouts,
              timed_out ? 1u : 0u);
    Destroy();
    TakeCalls();
    // The manager removed the stream it added.
    EXPECT_EQ(vomrex_remove_stream("session", kAiVideoStreamId),
              VOMREX_ERR_NOT_FOUND);
  }
}

TEST_F(VideoManagerTest, TheStreamIsAddedWithItsCodecAndAgainAfterItsLoss) {
  // One that exists already counts as added and still gets its codec mode.
  ASSERT_EQ(vomrex_add_stream("session", kAiVideoStreamId, nullptr), 0);
  Deliver();
  Make();
  EXPECT_EQ(Stored("stream.ai-video-stream.codec.setting"), R"({"mode": 1})");
  EXPECT_EQ(log_.Count("[video manager] init video stream complete"), 1u);
  Destroy();
  // It never heard the stream added, so it leaves it.
  ASSERT_EQ(vomrex_remove_stream("session", kAiVideoStreamId), 0);

  Make();
  EXPECT_EQ(log_.Count("[video manager] on send stream add: "), 1u);
  // A connected channel while the stream is there adds nothing.
  ChannelConnected();
  EXPECT_EQ(log_.Count("[video manager] init video stream complete"), 2u);
  // The library dropped it: the next connected channel brings it back.
  ASSERT_EQ(vomrex_remove_stream("session", kAiVideoStreamId), 0);
  StreamEvent(3);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  ChannelConnected();
  EXPECT_EQ(log_.Count("[video manager] init video stream complete"), 3u);
  EXPECT_EQ(Stored("stream.ai-video-stream.codec.setting"), R"({"mode": 1})");
  // Other channel events do not.
  ASSERT_EQ(vomrex_remove_stream("session", kAiVideoStreamId), 0);
  StreamEvent(3);
  Raise("event.channel", D({{"type", I32(2)}, {"state", I32(1)}}));
  Raise("event.channel", D({{"type", I32(1)}, {"state", I32(2)}}));
  Deliver();
  EXPECT_EQ(log_.Count("[video manager] init video stream complete"), 3u);
}

TEST_F(VideoManagerTest, UpdateFrontCameraSelectsTheFirstOfItsKind) {
  const std::vector<std::pair<std::string, uint32_t>> four = {
      {"Integrated Camera", 1},
      {"USB2.0 Front.Cam", 2},
      {"Back two", 1},
      {"Front two", 2}};
  const struct {
    const char* what;
    std::vector<std::pair<std::string, uint32_t>> cameras;
    bool front;
    int32_t result;
    const char* selected;  // "" none
  } cases[] = {
      {"the first front camera, a name with dots", four, true, 0,
       "USB2.0 Front.Cam"},
      {"the first other camera", four, false, 0, "Integrated Camera"},
      {"no front camera", {{"Integrated Camera", 1}}, true, -1, ""},
      {"no other camera", {{"Front", 2}}, false, -1, ""},
      {"no camera at all", {}, false, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vomrex_test_reset();
    ASSERT_EQ(StartUp(), 0);
    ASSERT_EQ(
        vomrex_test_transport_answer("join", VOMREX_ERR_UNSUPPORTED, nullptr),
        0);
    if (!c.cameras.empty())
      UseCameras(log_.temp().Path(""), c.cameras);
    Make();
    const std::string missing_line =
        std::string("[video manager] cannot find camera of front[") +
        (c.front ? "1" : "0") + "]";
    const size_t missing = log_.Count(missing_line);
    EXPECT_EQ(On([&] { return manager_->UpdateFrontCamera(c.front); }),
              c.result);
    EXPECT_EQ(On([&] { return manager_->GetSelectedCamera(); }), c.selected);
    if (*c.selected != '\0') {
      EXPECT_EQ(TakeCalls(),
                std::vector<std::string>{std::string("camera ") + c.selected});
      EXPECT_EQ(Stored("stream.ai-video-stream.input"),
                std::string(R"([")") + c.selected + R"("])");
      EXPECT_TRUE(On([&] { return manager_->IsSelectedCamera(c.selected); }));
      EXPECT_EQ(On([&] { return manager_->IsFrontCamera(c.selected); }),
                c.front);
    } else {
      EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
      EXPECT_EQ(Stored("stream.ai-video-stream.input"), "nullptr");
      EXPECT_EQ(log_.Count(missing_line) - missing, 1u);
    }
    Destroy();
  }
}

// A choice that found no camera is made again when cameras are added while
// none is selected (the test-pattern cameras come with the first join), and
// only then.
TEST_F(VideoManagerTest, AChoiceThatFoundNoCameraIsMadeWhenOneIsAdded) {
  ASSERT_EQ(
      vomrex_test_transport_answer("join", VOMREX_ERR_UNSUPPORTED, nullptr), 0);
  Make();
  EXPECT_EQ(On([&] { return manager_->UpdateFrontCamera(true); }), -1);
  const std::string missing_line =
      "[video manager] cannot find camera of front[1]";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, uint32_t>> cameras;
    std::vector<std::string> calls;
    const char* selected;
    size_t misses;  // the missing line again
  } steps[] = {
      {"a camera of the other side: still none", {{"Back", 1}}, {}, "", 1},
      {"a front one",
       {{"Back", 1}, {"Front", 2}},
       {"camera Front"},
       "Front",
       0},
      {"one more once chosen: the choice stays",
       {{"Back", 1}, {"Front", 2}, {"Front two", 2}},
       {},
       "Front",
       0},
  };
  const std::string added_line = "[video manager] camera added: ";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t missing = log_.Count(missing_line);
    const size_t added = log_.Count(added_line);
    UseCameras(log_.temp().Path(""), step.cameras);
    // The library's added events reach the manager after the join returns,
    // one for the new camera of each step.
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return log_.Count(added_line) > added; }, 20000));
    EXPECT_EQ(TakeCalls(), step.calls);
    EXPECT_EQ(On([&] { return manager_->GetSelectedCamera(); }), step.selected);
    EXPECT_EQ(log_.Count(missing_line) - missing, step.misses);
  }
  EXPECT_EQ(Stored("stream.ai-video-stream.input"), R"(["Front"])");
}

TEST_F(VideoManagerTest, TheFrontTestAsksTheListAndLongNamesAreSkipped) {
  // A name too long for the library's paths would be cut, and a cut path
  // could name another camera's.
  const std::string long_name(250, 'x');
  UseCameras(log_.temp().Path(""), {{long_name, 1}, {"Back", 1}, {"Front", 2}});
  Make();
  EXPECT_EQ(On([&] { return manager_->UpdateFrontCamera(false); }), 0);
  EXPECT_EQ(On([&] { return manager_->GetSelectedCamera(); }), "Back");
  EXPECT_EQ(log_.Count("[video manager] camera name too long, skipped"), 1u);
  EXPECT_TRUE(On([&] { return manager_->IsFrontCamera("Front"); }));
  EXPECT_FALSE(On([&] { return manager_->IsFrontCamera("Back"); }));
  EXPECT_FALSE(On([&] { return manager_->IsFrontCamera("Nobody"); }));
  EXPECT_FALSE(On([&] { return manager_->IsFrontCamera(""); }));
  EXPECT_FALSE(On([&] { return manager_->IsFrontCamera(long_name); }));
}

// The selection moves the preview and carries the capture size.
TEST_F(VideoManagerTest, SelectionMovesThePreviewAndAppliesTheCaptureSize) {
  UseCameras(log_.temp().Path(""), {{"Back", 1}, {"Front", 2}});
  Make();
  const std::string back = "device.camera.Back.";
  const std::string front = "device.camera.Front.";
  const char* kDefault =
      R"({"auto-rotate": true, "width": 1280, "height": 720, "fps": 30})";
  // Selected while off: its setting, no preview.
  ASSERT_EQ(On([&] { return manager_->UpdateFrontCamera(false); }), 0);
  EXPECT_EQ(Stored(back + "setting"), kDefault);
  EXPECT_EQ(Stored(back + "preview"), "nullptr");
  // Selecting it again changes nothing and tells nobody.
  TakeCalls();
  ASSERT_EQ(On([&] { return manager_->UpdateFrontCamera(false); }), 0);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(log_.Count("[video manager] selected camera updated to Back"), 1u);

  // On: the selected camera previews (the library reports it); a switch
  // moves the preview.
  ASSERT_EQ(On([&] { return manager_->SetVideoOn(true); }), 0);
  EXPECT_EQ(Stored(back + "preview"), "true");
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"status 1/0", "device Back on"}));
  ASSERT_EQ(On([&] { return manager_->UpdateFrontCamera(true); }), 0);
  EXPECT_EQ(Stored(back + "preview"), "false");
  EXPECT_EQ(Stored(front + "preview"), "true");
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"camera Front", "device Back off",
                                      "device Front on"}));

  // The capture size: applied to the selected camera, kept for the next
  // one; a value not above 0 gives the default size.
  const struct {
    int32_t width, height, fps;
    const char* setting;
  } sizes[] = {
      {640, 480, 15,
       R"({"auto-rotate": true, "width": 640, "height": 480, "fps": 15})"},
      {0, 720, 30, kDefault},
      {640, -1, 30, kDefault},
      {320, 240, 0, kDefault},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.setting);
    ASSERT_TRUE(RunOnMainLooper(
        [&] { manager_->SetCaptureResolution(s.width, s.height, s.fps); }));
    EXPECT_EQ(Stored(front + "setting"), s.setting);
  }
  ASSERT_TRUE(
      RunOnMainLooper([&] { manager_->SetCaptureResolution(960, 540, 24); }));
  ASSERT_EQ(On([&] { return manager_->UpdateFrontCamera(false); }), 0);
  EXPECT_EQ(Stored(back + "setting"),
            R"({"auto-rotate": true, "width": 960, "height": 540, "fps": 24})");

  // Off stops the preview of the selected camera.
  ASSERT_EQ(On([&] { return manager_->SetVideoOn(false); }), 0);
  EXPECT_EQ(Stored(back + "preview"), "false");
}

TEST_F(VideoManagerTest, CameraUpdatesReachTheDelegate) {
  Make();
  const struct {
    const char* what;
    vomrex_variant_t* event;
    std::vector<std::string> calls;
  } cases[] = {
      {"a camera's preview runs",
       D({{"class", I32(1)},
          {"type", I32(2)},
          {"source", S("Front")},
          {"state", I32(2)}}),
       {"device Front on"}},
      {"and stops",
       D({{"class", I32(1)},
          {"type", I32(2)},
          {"source", S("Front")},
          {"state", I32(3)}}),
       {"device Front off"}},
      {"without source or state",
       D({{"class", I32(1)}, {"type", I32(2)}}),
       {"device  off"}},
      {"a camera added",
       D({{"class", I32(1)},
          {"type", I32(1)},
          {"source", S("Front")},
          {"state", I32(2)}}),
       {}},
      {"a microphone updated",
       D({{"class", I32(5)},
          {"type", I32(2)},
          {"source", S("mic")},
          {"state", I32(2)}}),
       {}},
      {"an event that is no dictionary", I32(1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raise("event.device", c.event);
    Deliver();
    EXPECT_EQ(TakeCalls(), c.calls);
  }
  // Without a delegate they are consumed.
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->set_delegate(nullptr); }));
  Raise("event.device", D({{"class", I32(1)}, {"type", I32(2)}}));
  StreamEvent(2, 2);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_TRUE(On([&] { return manager_->IsVideoStreamConnected(); }));
  EXPECT_EQ(On([&] { return manager_->GetConnectStatus(); }), 2);
}

// Switched off, the video is off at once: the status changes told at the
// switch are read before the library reports the stream's stop, and that
// report changes nothing after.
TEST_F(VideoManagerTest, SwitchedOffTheVideoIsOffBeforeTheStreamStops) {
  UseCameras(log_.temp().Path(""), {{"Back", 1}});
  Make();
  ASSERT_EQ(On([&] { return manager_->UpdateFrontCamera(false); }), 0);
  ASSERT_EQ(On([&] { return manager_->SetVideoOn(true); }), 0);
  StreamEvent(2, 2);
  EXPECT_TRUE(On([&] { return manager_->IsVideoStreamConnected(); }));
  TakeCalls();
  ASSERT_EQ(On([&] { return manager_->SetVideoOn(false); }), 0);
  EXPECT_FALSE(On([&] { return manager_->IsVideoStreamConnected(); }));
  StreamEvent(2, 3);
  EXPECT_FALSE(On([&] { return manager_->IsVideoStreamConnected(); }));
  const std::vector<std::string> calls = TakeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "status 0/0"), 1)
      << ::testing::PrintToString(calls);
}

// A later start of the library (a runtime restarted in the process) lost the
// stream and the camera's settings: the manager forgets them and adds the
// stream again, and its time-out runs on the new main looper.
TEST_F(VideoManagerTest, ANewStartOfTheLibraryStartsTheManagerAfresh) {
  UseCameras(log_.temp().Path(""), {{"Back", 1}});
  Make();
  ASSERT_EQ(On([&] { return manager_->UpdateFrontCamera(false); }), 0);
  ASSERT_EQ(On([&] { return manager_->SetVideoOn(true); }), 0);
  StreamEvent(2, 2);
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"camera Back", "status 1/0",
                                      "device Back on", "status 2/0"}));

  // As the media service stops and starts the library.
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->OnEngineStopped(); }));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"status 0/-3"});
  // Gone from the dispatchers while the library is stopped.
  StreamEvent(2, 2);
  EXPECT_FALSE(On([&] { return manager_->IsVideoStreamConnected(); }));
  vomrex_test_reset();
  ASSERT_EQ(StartUp(), 0);
  ASSERT_EQ(
      vomrex_test_transport_answer("join", VOMREX_ERR_UNSUPPORTED, nullptr), 0);
  UseCameras(log_.temp().Path(""), {{"Back", 1}});
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->OnEngineStarted(); }));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(On([&] { return manager_->GetSelectedCamera(); }), "");
  EXPECT_FALSE(On([&] { return manager_->IsVideoStreamConnected(); }));
  EXPECT_EQ(Stored("stream.ai-video-stream.codec.setting"), R"({"mode": 1})");
  // The same camera is selected anew, with its setting.
  ASSERT_EQ(On([&] { return manager_->UpdateFrontCamera(false); }), 0);
  EXPECT_EQ(Stored("stream.ai-video-stream.input"), R"(["Back"])");
  EXPECT_NE(Stored("device.camera.Back.setting"), "nullptr");
  ASSERT_EQ(On([&] { return manager_->SetVideoOn(true); }), 0);
  Advance(10000);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{
                             "camera Back", "status 1/0", "device Back on",
                             "status 0/-1", "device Back off"}));
}

}  // namespace
}  // namespace video_manager_test
}  // namespace kevda::av
