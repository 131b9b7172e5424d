// The camera of a video call: the video controller that the media service
// hands out, and the delegate it reports the engine's video events to.
//
// The application layer calls the controller on kevda's main looper, and the
// delegate is called there too: the audio/video engine's events reach the
// video manager on that looper before they become notifications.
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

class VideoControllerDelegate {
 public:
  VideoControllerDelegate() = default;
  VideoControllerDelegate(const VideoControllerDelegate&) = default;
  VideoControllerDelegate& operator=(const VideoControllerDelegate&) = default;
  virtual ~VideoControllerDelegate() = default;

  virtual void OnVideoStateUpdate(int32_t state, int32_t error_code) = 0;
  virtual void OnSelectedCameraUpdate(const std::string& camera_id) = 0;
  virtual void OnPreviewCamera(const std::string& source, bool preview_on) = 0;
};

class VideoController {
 public:
  VideoController() = default;
  VideoController(const VideoController&) = default;
  VideoController& operator=(const VideoController&) = default;
  virtual ~VideoController() = default;

  // Not owned; null clears it. The registrant clears it before it goes.
  virtual void SetDelegate(VideoControllerDelegate* delegate) = 0;
  // Clears the delegate only while it is still `delegate`: a registrant
  // that goes never takes a later registrant's delegate away.
  virtual void ClearDelegate(VideoControllerDelegate* delegate) = 0;
  // Stores the choice ("front_camera") and selects the camera.
  virtual int32_t UpdateFrontCamera(bool front) = 0;
  virtual bool IsFrontCamera(const std::string& camera_id) = 0;
  virtual bool IsSelectedCamera(const std::string& camera_id) = 0;
  // The selected camera.
  virtual std::string GetCameraId() = 0;
  // The stored "front_camera" choice.
  virtual bool IsFrontCameraPreferred() = 0;
  virtual int32_t SetVideoOn(bool on) = 0;
  virtual bool IsVideoOn() = 0;
  // The desktop has no flash light: does nothing and returns 0.
  virtual int32_t EnableFlashLight(bool on) = 0;
  virtual int32_t GetVideoState() = 0;
};

}  // namespace kevda
