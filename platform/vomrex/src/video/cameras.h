// The process's cameras, as the library shows them: "device.camera" (their
// names), "device.camera.%s.sub-type" (2 front, 1 any other), and device
// events of class 1: "added" (state 1) and "removed" when a camera appears
// or goes, "updated" with state 2 when its preview starts and 1 when it
// stops. The preview ("device.camera.%s.preview") runs the capture in the
// format "device.camera.%s.setting" gives (1280 × 720 at 30 by default);
// the frames go to whoever subscribed to the camera's name (the video send
// streams that take it as input).
//
// Two kinds of camera: the machine's V4L2 devices, named by their card
// names (a second device of the same name gets " (2)" and so on), listed at
// the start and again when a device node comes or goes under /dev; and the
// test-pattern cameras the join's settings file lists ("test-cameras"),
// which a shipped settings file does not.
//
// Threads: the calls below on any thread, one lock inside; the paths'
// writes on the caller's thread (as store listener); each running capture
// on a thread of its own, which calls the subscribers' sinks; the device
// watcher on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/camera_source.h"

namespace vomrex::video {

inline constexpr uint32_t kCameraFront = 2;
inline constexpr uint32_t kCameraOther = 1;

struct TestCamera {
  std::string name;
  uint32_t sub_type = kCameraOther;

  bool operator==(const TestCamera&) const = default;
};

// vomrex_startup: the V4L2 cameras, the watcher and the paths.
void StartCameras();
// vomrex_shutdown: every capture has ended and every camera is forgotten
// when it returns.
void StopCameras();
// The join's settings: the test-pattern cameras from now on. Those no
// longer listed go (their capture with them), those newly listed come; a
// name another camera has is refused and logged.
void SetTestCameras(const std::vector<TestCamera>& cameras);

// While it lives, the frames of the camera of that name (whenever it
// captures; it need not be there yet) go to `sink`, on the capture's
// thread. Once it is destroyed the sink is not called any more.
class CameraSubscription {
 public:
  virtual ~CameraSubscription() = default;
};
std::unique_ptr<CameraSubscription> SubscribeCamera(const std::string& name,
                                                    FrameSink sink);

// For tests: whether the camera of that name captures now.
bool CameraCaptures(const std::string& name);

}  // namespace vomrex::video
