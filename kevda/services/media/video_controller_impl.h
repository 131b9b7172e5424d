// The media service's video controller: a thin controller over the
// process-wide video manager. It switches the video stream on and off,
// selects the front or the other camera and remembers the user's choice
// across runs ("front_camera" in the shared key-value store), answers
// questions about the cameras and the stream, applies the capture size of
// "audio_video.quarne.video_camera_capture_resolution_map" (1280 x 720 at 30
// by default) and passes the manager's notifications to one delegate.
//
// Made by the media service and kept until the service is destroyed. Lives
// on kevda's main looper: the business model calls it there, the
// configuration service reports changes there and the manager's
// notifications arrive there. Every entry checks it; no lock is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/video_manager.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/media/video_controller.h"

namespace kevda {

inline constexpr char kVideoCaptureResolutionKey[] =
    "audio_video.quarne.video_camera_capture_resolution_map";
inline constexpr char kFrontCameraKey[] = "front_camera";

// The largest capture the camera layer takes (it refuses the whole setting
// beyond it): 4K UHD at 60 frames a second, far above what a call's video
// needs and what a desktop camera gives. A side under 16 pixels is no
// picture the encoder codes.
inline constexpr int64_t kVideoMinCaptureSide = 16;
inline constexpr int64_t kVideoMaxCaptureWidth = 3840;
inline constexpr int64_t kVideoMaxCaptureHeight = 2160;
inline constexpr int64_t kVideoMaxCaptureFps = 60;

struct VideoCaptureSize {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
};

// The capture size the configured `text` asks for, over the defaults; none
// when it is no JSON. A member is taken when it is an integer within the
// bounds above, or not above 0 (which the video manager reads as "the
// default size"); anything else keeps its default, so that one bad member
// does not cost the others.
std::optional<VideoCaptureSize> ReadVideoCaptureConfig(const std::string& text);

class VideoControllerImpl : public VideoController,
                            public OnConfigChangeListener,
                            public av::VideoManagerDelegate {
 public:
  // Becomes the video manager's delegate, applies the configured capture
  // size and follows the key when there is a network configuration service.
  VideoControllerImpl();
  ~VideoControllerImpl() override;
  VideoControllerImpl(const VideoControllerImpl&) = delete;
  VideoControllerImpl& operator=(const VideoControllerImpl&) = delete;

  // VideoController.
  void SetDelegate(VideoControllerDelegate* delegate) override;
  void ClearDelegate(VideoControllerDelegate* delegate) override;
  // The delegate now set, so that a registrant going away can clear it only
  // while it is still its own.
  VideoControllerDelegate* delegate() const;
  int32_t UpdateFrontCamera(bool front) override;
  bool IsFrontCamera(const std::string& camera_id) override;
  bool IsSelectedCamera(const std::string& camera_id) override;
  std::string GetCameraId() override;
  bool IsFrontCameraPreferred() override;
  // Switching on first selects the stored choice's camera.
  int32_t SetVideoOn(bool on) override;
  bool IsVideoOn() override;
  int32_t EnableFlashLight(bool on) override;
  int32_t GetVideoState() override;

  // OnConfigChangeListener: the capture size.
  void OnConfigChanged(const std::string& key) override;

  // av::VideoManagerDelegate: forwarded while a delegate is set.
  void OnConnectStatusChanged(int32_t status, int32_t reason) override;
  void OnSelectedCameraUpdated(const std::string& camera) override;
  void OnCameraDeviceUpdated(const std::string& source, bool on) override;

 private:
  // Reads the key; an empty value leaves the manager's size, invalid JSON
  // changes nothing, a member that is missing or no int32 keeps its default.
  void UpdateCameraCaptureConfig();

  VideoControllerDelegate* delegate_ = nullptr;
  bool listening_ = false;
  base::threading::LooperChecker checker_{"VideoControllerImpl"};
};

}  // namespace kevda
