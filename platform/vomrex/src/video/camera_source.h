// What captures one camera's pictures: the test pattern (test_pattern.h) or
// a V4L2 device (v4l2_camera.h). A source runs a thread of its own while it
// is started and hands each frame to its sink there.
//
// Threads: Start and Stop on one thread at a time (the camera registry's
// callers, under its lock); the sink on the source's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "video/video_frame.h"

namespace vomrex::video {

// The capture size and rate "device.camera.%s.setting" asks for.
struct CaptureFormat {
  int width = 1280;
  int height = 720;
  int fps = 30;

  bool operator==(const CaptureFormat&) const = default;
};

using FrameSink = std::function<void(std::shared_ptr<const VideoFrame>)>;

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  // Starts capturing in `format` (a device gives the nearest it can, and its
  // frames say what it gave); false, logged, when the device cannot.
  virtual bool Start(const CaptureFormat& format, FrameSink sink) = 0;
  // Once it returns the sink is not called any more. Also from the
  // destructor.
  virtual void Stop() = 0;
};

// Moving colour bars with the frame number, at the format's size and rate.
std::unique_ptr<CameraSource> CreateTestPatternSource();

}  // namespace vomrex::video
