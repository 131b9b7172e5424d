// The video controller as the media service makes it, on the real runtime
// (kevda's main looper on a thread of its own, as in production): the
// channel joined against the test voice service with a settings file of the
// case's own, which gives the library two test-pattern cameras, a front one
// and "rear". The user's choice lies in the shared key-value store, which
// outlives a restart of the runtime.
#include "kevda/services/media/video_controller_impl.h"
#include "vomrex/vomrex_test_hooks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper.h"
#include "base/zkv/zkv.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace video_controller_impl_test {
namespace {

using base::json::JsonValue;

constexpr char kFront[] = "Front Test";
constexpr char kRear[] = "rear";

std::string Stored(const std::string& path) {
  vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
  return av::test::Dump(value.handle());
}

// Writes down what the controller reports, and whether it came on the main
// looper.
class Recorder : public VideoControllerDelegate {
 public:
  void OnVideoStateUpdate(int32_t state, int32_t error_code) override {
    Note("state " + std::to_string(state) + "/" + std::to_string(error_code));
  }
  void OnSelectedCameraUpdate(const std::string& camera_id) override {
    Note("camera " + camera_id);
  }
  void OnPreviewCamera(const std::string& source, bool preview_on) override {
    Note("preview " + source + (preview_on ? " on" : " off"));
  }
  std::vector<std::string> calls;

 private:
  void Note(const std::string& call) {
    auto main = base::threading::LooperThread::MainLooper();
    calls.push_back(main && main->IsCurrent() ? call : call + " elsewhere");
  }
};

class VideoControllerTest : public test::MediaServiceTest {
 protected:
  void SetUp() override {
    MediaServiceTest::SetUp();
    // The store is the process's: the choice starts as never made.
    std::shared_ptr<base::zkv::ZKV> store = utils::GetSharedZkv();
    ASSERT_NE(store, nullptr);
    store->Remove(kFrontCameraKey);
    ASSERT_TRUE(WriteSettings());
  }

  void TearDown() override {
    if (service_ != nullptr)
      SetDelegate(nullptr);
    MediaServiceTest::TearDown();
  }

  // The installed settings file with the two cameras, beside the stand-in's
  // files.
  bool WriteSettings() {
    std::ifstream in(test::InstalledVomrexConf());
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    JsonValue conf;
    if (conf.ParseFromJson(text.data(), text.size()) != 0)
      return false;
    JsonValue cameras(base::json::kJsonArray);
    JsonValue front(base::json::kJsonObject);
    front.SetJsonObject("name", kFront);
    front.SetJsonObject("sub-type", 2);
    JsonValue rear(base::json::kJsonObject);
    rear.SetJsonObject("name", kRear);
    cameras.AddaJsonObject(front);
    cameras.AddaJsonObject(rear);
    conf.SetJsonObject("test-cameras", cameras);
    settings_ = standin_dir_.Path("vomrex.conf");
    std::ofstream(settings_) << conf.ToCompactString();
    return std::filesystem::file_size(settings_) > 0;
  }

  // Signs in with the settings file and waits until the channel is joined
  // (`joins` accepted so far) and the library shows both cameras.
  void JoinWithCameras(size_t joins) {
    MediaService* service = Service();
    const std::string path = settings_;
    OnMain([service, path] { service->SetMediaConfigInfo(path); });
    SignIn("user-1", "token-1");
    ASSERT_TRUE(JoinedTimes(joins));
    ASSERT_TRUE(RunUntil([] {
      return Stored("device.camera") ==
             std::string(R"([")") + kFront + R"(", ")" + kRear + R"("])";
    })) << Stored("device.camera");
    SetDelegate(&recorder_);
  }

  // The runtime shut down and started again in the process, the way a
  // restart of the application starts it (signed out).
  void RestartRuntime() {
    SetDelegate(nullptr);
    PlatformLogout();
    RunMain();
    Runtime::ShutdownRuntime();
    RunMain();
    service_ = nullptr;
    StartRuntime();
    // The runtime's start gave the API its usual domain back.
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(standin_.port()));
  }

  VideoController* Controller() {
    MediaService* service = Service();
    return FromMain([service] { return service->GetVideoController(); });
  }
  void SetDelegate(VideoControllerDelegate* delegate) {
    VideoController* controller = Controller();
    ASSERT_NE(controller, nullptr);
    OnMain([controller, delegate] { controller->SetDelegate(delegate); });
  }
  // Waits until the delegate heard `call`.
  bool Heard(const std::string& call) {
    const bool heard = RunUntil([&] {
      return std::find(recorder_.calls.begin(), recorder_.calls.end(), call) !=
             recorder_.calls.end();
    });
    if (!heard) {
      ADD_FAILURE() << "not heard: " << call
                    << "; heard: " << ::testing::PrintToString(FromMain([this] {
                         return recorder_.calls;
                       }));
    }
    return heard;
  }
  std::vector<std::string> TakeCalls() {
    return FromMain([this] { return std::exchange(recorder_.calls, {}); });
  }

  // The capture size the library holds for a camera: "w x h @ fps".
  static std::string CaptureOf(const std::string& camera) {
    const std::string text = Stored("device.camera." + camera + ".setting");
    JsonValue setting;
    if (setting.ParseFromJson(text.data(), text.size()) != 0)
      return text;
    return std::to_string(setting["width"].AsInteger()) + " x " +
           std::to_string(setting["height"].AsInteger()) + " @ " +
           std::to_string(setting["fps"].AsInteger());
  }

  // Changes the key as a pushed configuration does.
  void ChangeCapture(const std::string& text) {
    adapters_.config->Set(kVideoCaptureResolutionKey, text);
    adapters_.config->Fire(kVideoCaptureResolutionKey,
                           kVideoCaptureResolutionKey);
    RunMain();
  }

  std::string settings_;
  Recorder recorder_;  // main looper
};

// The first run takes the other camera, which connects once the voice
// service receives its frames; a choice of the front one outlives a restart
// and is what the next switch-on selects. Everything the controller reports
// comes on the main looper.
TEST_F(VideoControllerTest, TheChoiceOfCameraOutlivesARestart) {
  JoinWithCameras(1);
  VideoController* controller = Controller();
  OnMain([controller] {
    EXPECT_FALSE(controller->IsFrontCameraPreferred());
    EXPECT_EQ(controller->SetVideoOn(true), 0);
    EXPECT_EQ(controller->GetCameraId(), kRear);
    EXPECT_TRUE(controller->IsSelectedCamera(kRear));
    EXPECT_FALSE(controller->IsSelectedCamera(kFront));
    EXPECT_FALSE(controller->IsFrontCamera(kRear));
    EXPECT_TRUE(controller->IsFrontCamera(kFront));
    EXPECT_EQ(controller->GetVideoState(), 1);
    EXPECT_FALSE(controller->IsVideoOn());
  });
  EXPECT_EQ(Stored("stream.ai-video-stream.input"),
            std::string(R"([")") + kRear + R"("])");
  ASSERT_TRUE(Heard("preview rear on"));
  ASSERT_TRUE(Heard("state 2/0"));
  OnMain([controller] {
    EXPECT_TRUE(controller->IsVideoOn());
    EXPECT_EQ(controller->GetVideoState(), 2);
    EXPECT_EQ(controller->UpdateFrontCamera(true), 0);
    EXPECT_TRUE(controller->IsFrontCameraPreferred());
    EXPECT_EQ(controller->GetCameraId(), kFront);
  });
  ASSERT_TRUE(Heard("preview Front Test on"));
  OnMain([controller] { EXPECT_EQ(controller->SetVideoOn(false), 0); });
  ASSERT_TRUE(Heard("preview Front Test off"));
  EXPECT_EQ(
      TakeCalls(),
      (std::vector<std::string>{
          "camera rear", "state 1/0", "preview rear on", "state 2/0",
          // The selection is told at once, the previews when the
          // library reports them.
          "camera Front Test", "preview rear off", "preview Front Test on",
          "state 0/0", "preview Front Test off"}));

  RestartRuntime();
  JoinWithCameras(2);
  controller = Controller();
  OnMain([controller] {
    EXPECT_TRUE(controller->IsFrontCameraPreferred());
    // The library that started again has no camera selected.
    EXPECT_EQ(controller->GetCameraId(), "");
    EXPECT_EQ(controller->SetVideoOn(true), 0);
    EXPECT_EQ(controller->GetCameraId(), kFront);
    EXPECT_EQ(controller->EnableFlashLight(true), 0);
  });
  EXPECT_EQ(Stored("stream.ai-video-stream.input"),
            std::string(R"([")") + kFront + R"("])");
  ASSERT_TRUE(Heard("state 2/0"));
}

TEST_F(VideoControllerTest, TheCaptureSizeFollowsTheConfiguration) {
  // Read at the start.
  adapters_.config->Set(kVideoCaptureResolutionKey,
                        R"({"video_camera_capture_resolution_width": 640})");
  JoinWithCameras(1);
  VideoController* controller = Controller();
  OnMain([controller] { EXPECT_EQ(controller->UpdateFrontCamera(false), 0); });
  EXPECT_EQ(CaptureOf(kRear), "640 x 720 @ 30");

  const char* kMarker =
      R"({"video_camera_capture_resolution_width": 320,
          "video_camera_capture_resolution_height": 240,
          "video_camera_capture_resolution_fps": 10})";
  const struct {
    const char* what;
    const char* value;
    const char* capture;
  } cases[] = {
      {"a width alone", R"({"video_camera_capture_resolution_width": 640})",
       "640 x 720 @ 30"},
      {"all three", R"({"video_camera_capture_resolution_width": 960,
                        "video_camera_capture_resolution_height": 540,
                        "video_camera_capture_resolution_fps": 24})",
       "960 x 540 @ 24"},
      {"a width as text keeps 1280",
       R"({"video_camera_capture_resolution_width": "640"})",
       "1280 x 720 @ 30"},
      {"a fraction is no integer",
       R"({"video_camera_capture_resolution_height": 480.5})",
       "1280 x 720 @ 30"},
      {"beyond int32 keeps the default",
       R"({"video_camera_capture_resolution_width": 4294967936})",
       "1280 x 720 @ 30"},
      // What the camera cannot take costs only that member, not the
      // others with it.
      {"a width beyond the camera's keeps 1280",
       R"({"video_camera_capture_resolution_width": 100000,
           "video_camera_capture_resolution_height": 480,
           "video_camera_capture_resolution_fps": 15})",
       "1280 x 480 @ 15"},
      {"a side under 16 pixels keeps the default",
       R"({"video_camera_capture_resolution_height": 8,
           "video_camera_capture_resolution_fps": 15})",
       "1280 x 720 @ 15"},
      {"a rate above 60 keeps 30",
       R"({"video_camera_capture_resolution_width": 640,
           "video_camera_capture_resolution_fps": 1000})",
       "640 x 720 @ 30"},
      {"the largest capture is taken",
       R"({"video_camera_capture_resolution_width": 3840,
           "video_camera_capture_resolution_height": 2160,
           "video_camera_capture_resolution_fps": 60})",
       "3840 x 2160 @ 60"},
      {"a value not above 0 gives the default size",
       R"({"video_camera_capture_resolution_width": 640,
           "video_camera_capture_resolution_fps": 0})",
       "1280 x 720 @ 30"},
      {"another kind of JSON gives the defaults", "[640]", "1280 x 720 @ 30"},
      {"empty leaves the size", "", "320 x 240 @ 10"},
      {"not JSON leaves the size", "width: 640", "320 x 240 @ 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChangeCapture(kMarker);
    ASSERT_EQ(CaptureOf(kRear), "320 x 240 @ 10");
    const size_t refused = LogCount("json parse failed!");
    ChangeCapture(c.value);
    EXPECT_EQ(CaptureOf(kRear), c.capture);
    EXPECT_EQ(LogCount("json parse failed!") - refused,
              std::string(c.value) == "width: 640" ? 1u : 0u);
  }
  // Another key is not this controller's.
  adapters_.config->Set(kVideoCaptureResolutionKey, "[640]");
  adapters_.config->Fire(kVideoCaptureResolutionKey, "another.key");
  RunMain();
  EXPECT_EQ(CaptureOf(kRear), "320 x 240 @ 10");

  // The size stays for the next camera; an empty value at the start of the
  // next runtime leaves it too.
  ChangeCapture(R"({"video_camera_capture_resolution_width": 800,
                   "video_camera_capture_resolution_height": 600})");
  adapters_.config->Set(kVideoCaptureResolutionKey, "");
  RestartRuntime();
  JoinWithCameras(2);
  controller = Controller();
  OnMain([controller] { EXPECT_EQ(controller->UpdateFrontCamera(true), 0); });
  EXPECT_EQ(CaptureOf(kFront), "800 x 600 @ 30");
}

}  // namespace
}  // namespace video_controller_impl_test
}  // namespace kevda
