// The process-wide video manager: the camera side of a video call. It owns
// the send stream "ai-video-stream" on the audio/video library, chooses the
// camera that feeds it (the first front camera or the first other one),
// applies the capture size, switches the stream and the camera's preview on
// and off, follows the stream's state to a connect status (0 off, 1
// connecting, 2 connected) with a 10-second connect time-out, and reports
// the status, the selected camera and camera device changes to one delegate
// (the video controller).
//
// Lives on kevda's main looper: the library's events reach it there through
// the media event manager, the video controller calls it there and the
// connect timer fires there. Every entry checks it; no lock is taken.
// GetInstance may be called from any thread (the manager then joins the
// dispatchers on the main looper). The connect timer holds the manager
// weakly: nothing runs once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/event_dispatchers.h"

namespace kevda::av {

namespace internal {
class ConnectTimer;
}  // namespace internal

inline constexpr char kAiVideoStreamId[] = "ai-video-stream";

// The reasons sent with a connect status.
enum VideoConnectReason : int32_t {
  kVideoReasonOk = 0,
  kVideoReasonConnectTimeout = -1,
  kVideoReasonManagerDestroyed = -2,
  kVideoReasonStreamRemoved = -3,
  kVideoReasonStreamLost = -4,
};

class VideoManagerDelegate {
 public:
  virtual ~VideoManagerDelegate() = default;
  // The connect status changed (0 off, 1 connecting, 2 connected), with the
  // reason of VideoConnectReason.
  virtual void OnConnectStatusChanged(int32_t status, int32_t reason) = 0;
  // Another camera was selected.
  virtual void OnSelectedCameraUpdated(const std::string& camera) = 0;
  // A camera device was updated (its preview started or stopped); `on` when
  // its state is running (2).
  virtual void OnCameraDeviceUpdated(const std::string& source, bool on) = 0;
};

class VideoManager : public IStreamEventListener,
                     public IChannelEventListener,
                     public IDeviceEventListener,
                     public std::enable_shared_from_this<VideoManager> {
 public:
  // Made on the first call and kept until the process ends.
  static std::shared_ptr<VideoManager> GetInstance();
  // The process's manager, or null before the first GetInstance.
  static std::shared_ptr<VideoManager> GetInstanceIfExists();
  // Tests make managers of their own (Make), with the same stream as the
  // process's, and see them destroyed.
  friend class VideoManagerTestPeer;

  ~VideoManager() override;
  VideoManager(const VideoManager&) = delete;
  VideoManager& operator=(const VideoManager&) = delete;

  // Enables or disables the send stream and sets the selected camera's
  // preview; the library's result of the stream. Switching on while
  // connected does nothing and returns 0. Switching off leaves the status
  // to the stream's next state or the time-out.
  int32_t SetVideoOn(bool on);
  // Makes the first front camera (or the first camera that is not a front
  // one) of "device.camera" the stream's input and the selected camera; -1
  // when there is none, else the library's result of the input. A choice
  // that found none is made again when a camera is added while none is
  // selected: the test-pattern cameras come with the first join, which may
  // come after the page asked, and a camera may be plugged in later.
  int32_t UpdateFrontCamera(bool front);
  // A camera of that name is listed and its sub-type is 2 (front).
  bool IsFrontCamera(const std::string& name);
  bool IsSelectedCamera(const std::string& name);
  std::string GetSelectedCamera();
  // The send stream runs (its last state is 2).
  bool IsVideoStreamConnected();
  int32_t GetConnectStatus();
  // Stores the size and applies it to the selected camera; any value not
  // above 0 gives 1280 x 720 at 30 frames a second.
  void SetCaptureResolution(int32_t width, int32_t height, int32_t fps);

  // The library stopped (the media service's uninit) and took the stream,
  // the camera's settings and its preview with it, without a word: the
  // manager leaves the dispatchers, reports the status off (-3, the stream
  // is gone) and forgets the stream and the selected camera.
  void OnEngineStopped();
  // The library started again (a runtime restarted in this process): the
  // manager forgets the earlier start as above (if it has not), joins the
  // dispatchers again (each once), adds the stream and makes its connect
  // timer anew on the calling (main) looper. The media service calls it
  // after the library's start, for a manager that exists.
  void OnEngineStarted();

  // Not owned: the video controller sets itself when it is made and clears
  // it before it goes.
  void set_delegate(VideoManagerDelegate* delegate);
  VideoManagerDelegate* delegate() const;

  // Added, updated and removed events of "ai-video-stream".
  void OnStreamEvent(vomrex::vomrex_data& event) override;
  // A channel connected again while the stream is not added adds it.
  void OnChannelEvent(vomrex::vomrex_data& event) override;
  // Camera updates (class 1, type 2), and cameras added (class 1, type 1)
  // for a choice that found none.
  void OnDeviceEvent(vomrex::vomrex_data& event) override;

 private:
  VideoManager();
  static std::shared_ptr<VideoManager> Make();
  // Joins the three dispatchers (each once), adds the stream and makes the
  // connect timer; on the main looper.
  void AttachToMainLooper();
  void Leave();
  // Forgets what belonged to a start of the library: the stream, its state
  // (reported off, -3) and the selected camera.
  void ForgetEngine();

  int32_t InitializeVideoStream();
  void CleanVideoStream();
  // Enables or disables the stream and the selected camera's preview; the
  // stream's result. The connect status is the caller's to change.
  int32_t SwitchStream(bool on);
  void UpdateSelectedCamera(const std::string& name);
  void SetupCameraSetting();
  int32_t SetPreview(bool on);
  void UpdateConnectStatus(int32_t status, int32_t reason);
  void OnConnectTimeout();

  void OnStreamAdded(vomrex::vomrex_data& event);
  void OnStreamUpdated(vomrex::vomrex_data& event);
  void OnStreamRemoved();

  VideoManagerDelegate* delegate_ = nullptr;
  bool send_stream_added_ = false;
  int32_t connect_status_ = 0;
  // The last state of the send stream the library reported (2 runs).
  int32_t stream_state_ = 1;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t fps_ = 0;
  std::string camera_;
  // The side of the last UpdateFrontCamera that found no camera; cleared by
  // a choice that found one and by the library's stop.
  std::optional<bool> unmet_front_;
  // Null until the manager joins the main looper.
  std::unique_ptr<internal::ConnectTimer> connect_timer_;
  const int32_t connect_timeout_ms_ = 10000;
  base::threading::LooperChecker checker_{"VideoManager"};
};

}  // namespace kevda::av
