/*
 * Runs the process's single outgoing camera stream on the vomrex library and tells a delegate
 * whether the video is off, connecting or connected. Callers choose a camera and switch the video
 * on or off. The library answers through the channel, stream and device dispatchers, and both
 * paths meet in UpdateConnectStatus, which drives the connect timer and the delegate. State is
 * kept without locks, because the public calls and event handlers check that they run on the
 * manager's looper. Attaching to the dispatchers comes before the stream is added, and an engine
 * stop or restart forgets what was recorded about the library's objects.
 */
#include "kevda/av/video_manager.h"

#include <atomic>
#include <mutex>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/vomrex_handlers/connect_timer.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"

namespace kevda::av {
namespace {

constexpr char kVideoSession[] = "session";
constexpr int32_t kVideoStreamType = 2;
constexpr int32_t kVideoCameraSourceType = 1;
constexpr int32_t kVideoStreamRunning = 2;
constexpr int32_t kVideoFrontCameraSubType = 2;
constexpr int32_t kVideoDeviceRunning = 2;

constexpr int32_t kVideoStreamAddedEvent = 1;
constexpr int32_t kVideoStreamUpdatedEvent = 2;
constexpr int32_t kVideoStreamRemovedEvent = 3;
constexpr int32_t kVideoChannelUpdatedEvent = 2;
constexpr int32_t kVideoChannelConnected = 2;
constexpr int32_t kVideoDeviceAddedEvent = 1;
constexpr int32_t kVideoDeviceUpdatedEvent = 2;

// The manager's own states, as GetConnectStatus returns them and the delegate receives them. A
// normal start goes 0, 1, 2; a time-out goes from 1 back to 0.
constexpr int32_t kVideoStatusOff = 0;
constexpr int32_t kVideoStatusConnecting = 1;
constexpr int32_t kVideoStatusConnected = 2;

constexpr int32_t kVideoDefaultWidth = 1280;
constexpr int32_t kVideoDefaultHeight = 720;
constexpr int32_t kVideoDefaultFps = 30;

// The longest suffix of a camera's paths (".sub-type", ".setting",
// ".preview"): a name that would not fit the library's path buffer with it
// would be cut and could name another camera's path.
constexpr size_t kVideoLongestCameraPath =
    sizeof("device.camera.") - 1 + sizeof(".sub-type") - 1;

// An existing stream counts as added, because InitializeVideoStream may run again on a channel
// connect before the first added event has arrived.
bool VideoAddSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_EXISTS;
}
bool VideoRemoveSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_NOT_FOUND;
}

const char* VideoFlag(bool value) {
  return value ? "1" : "0";
}

// The fixed parts take 14 + 9 = 23 characters, so a name of 10 needs 33. The strict comparison
// keeps one more byte for the terminating null.
bool VideoFitsCameraPaths(const std::string& name) {
  return name.size() + kVideoLongestCameraPath <
         vomrex::kVomrexPropertyPathSize;
}

// The process's manager; set once, never released.
std::atomic<std::shared_ptr<VideoManager>*> g_video_manager{nullptr};

}  // namespace

// The heap-held shared_ptr is never deleted, so the manager is not destroyed at process exit. The
// release store pairs with the acquire load in GetInstanceIfExists, which does not pass through
// call_once.
std::shared_ptr<VideoManager> VideoManager::GetInstance() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_video_manager.store(new std::shared_ptr<VideoManager>(Make()),
                          std::memory_order_release);
  });
  return *g_video_manager.load(std::memory_order_acquire);
}

// Never creates the manager: the result is null until a first GetInstance has stored it.
std::shared_ptr<VideoManager> VideoManager::GetInstanceIfExists() {
  std::shared_ptr<VideoManager>* instance =
      g_video_manager.load(std::memory_order_acquire);
  return instance != nullptr ? *instance : nullptr;
}

std::shared_ptr<VideoManager> VideoManager::Make() {
  std::shared_ptr<VideoManager> manager(new VideoManager());
  // The dispatchers and the timer live on the main looper; a first call
  // from another thread joins them there.
  if (manager->checker_.IsOnLooper()) {
    manager->AttachToMainLooper();
  } else if (auto main = base::threading::LooperThread::MainLooper()) {
    // The task holds only a weak pointer, so waiting in the queue does not keep the manager alive.
    // Until it runs there are no listeners and connect_timer_ is null, which UpdateConnectStatus
    // allows for.
    main->PostTask(FROM_HERE, [weak = std::weak_ptr<VideoManager>(manager)] {
      if (auto held = weak.lock())
        held->AttachToMainLooper();
    });
  }
  return manager;
}

VideoManager::VideoManager() {
  KLOG(6) << "[video manager] video manager init";
}

// Listeners go first, so that no event reaches a manager half torn down. The delegate, if still
// set, hears the final "off" while the timer exists to be stopped; that status never arms the
// timer, so the expired weak_from_this is not needed.
VideoManager::~VideoManager() {
  CHECK_ON_LOOPER(checker_, "~VideoManager");
  Leave();
  UpdateConnectStatus(kVideoStatusOff, kVideoReasonManagerDestroyed);
  CleanVideoStream();
  connect_timer_.reset();
}

void VideoManager::AttachToMainLooper() {
  CHECK_ON_LOOPER(checker_, "AttachToMainLooper");
  ChannelEventDispatcher::GetInstance()->AddListener(this);
  StreamEventDispatcher::GetInstance()->AddListener(this);
  DeviceEventDispatcher::GetInstance()->AddListener(this);
  // Listening first: the library reports the stream added once it is.
  InitializeVideoStream();
  // Back to a state other than running, so that the next running report differs from it and is not
  // dropped as a repeat by OnStreamUpdated.
  stream_state_ = 1;
  connect_timer_ = std::make_unique<internal::ConnectTimer>();
}

// Drops the listeners and the recorded state only; the stream is not removed through the library
// here, unlike in the destructor.
void VideoManager::OnEngineStopped() {
  CHECK_ON_LOOPER(checker_, "OnEngineStopped");
  KLOG(6) << "[video manager] engine stopped";
  Leave();
  ForgetEngine();
}

// After a reported stop the second ForgetEngine finds the status already off, so the delegate is
// not told twice unless the video was switched on in between.
void VideoManager::OnEngineStarted() {
  CHECK_ON_LOOPER(checker_, "OnEngineStarted");
  KLOG(6) << "[video manager] engine started again";
  // Also when the stop went unreported (a service released without its
  // uninit).
  ForgetEngine();
  // The dispatchers may be new ones (their scope ended in between), and the
  // earlier timer is bound to loopers that may be gone.
  AttachToMainLooper();
}

// The stream fields are reset before the delegate hears of the change, so a query from its
// callback sees the stream as gone. The capture size and rate are kept and apply to the next
// camera selected; the delegate gets no call for the cleared camera.
void VideoManager::ForgetEngine() {
  send_stream_added_ = false;
  stream_state_ = 1;
  UpdateConnectStatus(kVideoStatusOff, kVideoReasonStreamRemoved);
  // The camera's settings and preview went with the library: the next
  // selection applies them anew.
  camera_.clear();
  // A front or back choice still waiting for a camera ends with the engine; cameras reported after
  // a restart do not trigger it.
  unmet_front_.reset();
}

// Looks the dispatchers up without creating them, since their scope may already have ended. The
// raw pointer registered in AttachToMainLooper must be taken out before the manager dies.
void VideoManager::Leave() {
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
}

// Success here does not set send_stream_added_: only the library's added event does. Running it
// again is harmless to the add step, and the codec setting is simply written once more.
int32_t VideoManager::InitializeVideoStream() {
  vomrex::vomrex_data settings;
  settings["type"] = kVideoStreamType;
  settings["source-type"] = kVideoCameraSourceType;
  settings["direct"] = int32_t{1};
  int32_t ret =
      vomrex_add_stream(kVideoSession, kAiVideoStreamId, settings.handle());
  if (!VideoAddSucceeded(ret)) {
    KLOG(3) << "[video manager] failed to add video send stream: " << ret
            << ", stream_id: " << kAiVideoStreamId;
    return ret;
  }
  vomrex::vomrex_data codec;
  codec["mode"] = int32_t{1};
  ret = vomrex::SetVomrexProperty("stream.%s.codec.setting", kAiVideoStreamId,
                                  std::move(codec));
  if (ret != VOMREX_OK) {
    KLOG(3) << "[video manager] failed to set stream settings: " << ret;
    return ret;
  }
  KLOG(6) << "[video manager] init video stream complete";
  return VOMREX_OK;
}

void VideoManager::CleanVideoStream() {
  if (send_stream_added_) {
    const int32_t ret = vomrex_remove_stream(kVideoSession, kAiVideoStreamId);
    if (!VideoRemoveSucceeded(ret)) {
      KLOG(3) << "[video manager] failed to remove send stream: " << ret
              << ", stream: " << kAiVideoStreamId;
    }
    // Cleared even when the removal failed, so the failure is logged and not retried.
    send_stream_added_ = false;
  }
  KLOG(6) << "[video manager] clean streams";
}

// A repeated "on" while connecting writes the stream property again, but the status does not
// change, so the running time-out is not extended. When the switch fails, status and timer stay as
// they were.
int32_t VideoManager::SetVideoOn(bool on) {
  CHECK_ON_LOOPER(checker_, "SetVideoOn");
  if (on && connect_status_ == kVideoStatusConnected) {
    KLOG(6) << "[video manager] already connected";
    return VOMREX_OK;
  }
  const int32_t ret = SwitchStream(on);
  if (ret == VOMREX_OK) {
    // Switched off by the caller: the status follows at once, so that the
    // stream's stop is not taken for a lost stream nor the connect timer
    // for a time-out.
    UpdateConnectStatus(on ? kVideoStatusConnecting : kVideoStatusOff,
                        kVideoReasonOk);
  }
  return ret;
}

// The result is that of the stream property alone. The preview follows the switch whether or not
// that write succeeded, and a preview failure is only logged.
int32_t VideoManager::SwitchStream(bool on) {
  vomrex::vomrex_data enabled;
  enabled["enabled"] = on;
  const int32_t ret = vomrex::SetVomrexProperty(
      "stream.%s.enabled", kAiVideoStreamId, std::move(enabled));
  if (ret != VOMREX_OK)
    KLOG(3) << "[video manager] failed to enable video stream: " << ret;
  if (!camera_.empty()) {
    const int32_t preview = SetPreview(on);
    KLOG(6) << "[video manager] preview camera = " << camera_
            << ", ret = " << preview;
  }
  return ret;
}

// Needs a selected camera, because the name is part of the path; callers test camera_ for empty
// first.
int32_t VideoManager::SetPreview(bool on) {
  vomrex::vomrex_data value(vomrex_variant_bool_alloc(on));
  return vomrex::SetVomrexProperty("device.camera.%s.preview", camera_,
                                   std::move(value));
}

// Picks the first listed camera on the wanted side, makes it the stream's only input and then
// records it as selected. Returns -1 when the list is not an array or nothing matches, else the
// result of setting the input.
int32_t VideoManager::UpdateFrontCamera(bool front) {
  CHECK_ON_LOOPER(checker_, "UpdateFrontCamera");
  const vomrex::vomrex_data cameras(vomrex_get_property("device.camera"));
  if (cameras.type() != VOMREX_TYPE_ARRAY) {
    KLOG(3) << "[video manager] data is not array type";
    return -1;
  }
  std::string chosen;
  const uint32_t count = vomrex_variant_get_size(cameras.handle());
  for (uint32_t i = 0; i < count && chosen.empty(); ++i) {
    const vomrex::vomrex_data item(
        vomrex_variant_array_index(cameras.handle(), i));
    const char* name = item.ToCString();
    if (name == nullptr) {
      KLOG(1) << "[video manager] name is not string type";
      continue;
    }
    if (!VideoFitsCameraPaths(name)) {
      KLOG(4) << "[video manager] camera name too long, skipped";
      continue;
    }
    const vomrex::vomrex_data sub_type =
        vomrex::GetVomrexPropertyFormatted("device.camera.%s.sub-type", name);
    // Any sub-type but 2 counts as not front. With sub-types 1 and 2 listed in that order, front =
    // true skips the first and takes the second; front = false takes the first and ends the loop.
    const bool is_front =
        sub_type.ToUint32() == static_cast<uint32_t>(kVideoFrontCameraSubType);
    if (is_front == front)
      chosen = name;
  }
  if (chosen.empty()) {
    KLOG(6) << "[video manager] cannot find camera of front["
            << VideoFlag(front) << "]";
    // Remembered for OnDeviceEvent, which tries again when a camera is added. A camera selected
    // earlier stays in use.
    unmet_front_ = front;
    return -1;
  }
  unmet_front_.reset();
  // The stream's input is its device list: the one camera.
  vomrex::vomrex_data input(vomrex_variant_array_alloc());
  const vomrex::vomrex_data camera(vomrex_variant_string_alloc(chosen.c_str()));
  vomrex_variant_array_append(input.handle(), camera.handle());
  const int32_t ret = vomrex::SetVomrexProperty(
      "stream.%s.input", kAiVideoStreamId, std::move(input));
  KLOG(6) << "[video manager] select " << chosen << " to " << kAiVideoStreamId
          << " of front: " << VideoFlag(front);
  UpdateSelectedCamera(chosen);
  return ret;
}

// The old preview must stop before camera_ changes, because SetPreview builds its path from
// camera_. The new one starts only while connecting or connected; otherwise SwitchStream starts it
// when the video goes on. Selecting the same name again does nothing, not even a delegate call.
void VideoManager::UpdateSelectedCamera(const std::string& name) {
  if (name == camera_)
    return;
  // The log line is built only at its level: the calls come first.
  if (!camera_.empty()) {
    const int32_t ret = SetPreview(false);
    KLOG(6) << "ret = " << ret;
  }
  camera_ = name;
  if (!camera_.empty() && connect_status_ != kVideoStatusOff) {
    const int32_t ret = SetPreview(true);
    KLOG(6) << "ret = " << ret;
  }
  SetupCameraSetting();
  KLOG(6) << "[video manager] selected camera updated to " << camera_;
  if (delegate_ != nullptr)
    delegate_->OnSelectedCameraUpdated(camera_);
}

void VideoManager::SetupCameraSetting() {
  if (camera_.empty())
    return;
  // All three values must be positive or none is used: 1920 x 1080 at 0 fps gives 1280 x 720 at
  // 30, not a mix.
  const bool given = width_ > 0 && height_ > 0 && fps_ > 0;
  const int32_t width = given ? width_ : kVideoDefaultWidth;
  const int32_t height = given ? height_ : kVideoDefaultHeight;
  const int32_t fps = given ? fps_ : kVideoDefaultFps;
  vomrex::vomrex_data setting;
  setting["auto-rotate"] = true;
  setting["width"] = width;
  setting["height"] = height;
  setting["fps"] = fps;
  const int32_t ret = vomrex::UpdateVomrexProperty("device.camera.%s.setting",
                                                   camera_, std::move(setting));
  KLOG(6) << "[video manager] set width = " << width << ", height = " << height
          << ", fps = " << fps << ", auto rotate for " << camera_
          << ", ret = " << ret;
}

// The length test comes before the name goes into a path, where a cut name could match another
// camera. A name the library does not list is reported as not front.
bool VideoManager::IsFrontCamera(const std::string& name) {
  CHECK_ON_LOOPER(checker_, "IsFrontCamera");
  if (name.empty() || !VideoFitsCameraPaths(name))
    return false;
  const vomrex::vomrex_data cameras(vomrex_get_property("device.camera"));
  const uint32_t count = vomrex_variant_get_size(cameras.handle());
  for (uint32_t i = 0; i < count; ++i) {
    const vomrex::vomrex_data item(
        vomrex_variant_array_index(cameras.handle(), i));
    const char* listed = item.ToCString();
    if (listed == nullptr || name != listed)
      continue;
    return vomrex::GetVomrexPropertyFormatted("device.camera.%s.sub-type", name)
               .ToUint32() == static_cast<uint32_t>(kVideoFrontCameraSubType);
  }
  return false;
}

bool VideoManager::IsSelectedCamera(const std::string& name) {
  CHECK_ON_LOOPER(checker_, "IsSelectedCamera");
  return name == camera_;
}

std::string VideoManager::GetSelectedCamera() {
  CHECK_ON_LOOPER(checker_, "GetSelectedCamera");
  return camera_;
}

bool VideoManager::IsVideoStreamConnected() {
  CHECK_ON_LOOPER(checker_, "IsVideoStreamConnected");
  // Switched off, the video is off at once, though the library's report of
  // the stream's stop comes later: the status changes told at the switch
  // are read with this answer, and the stop's report changes no status.
  return connect_status_ == kVideoStatusConnected &&
         stream_state_ == kVideoStreamRunning;
}

int32_t VideoManager::GetConnectStatus() {
  CHECK_ON_LOOPER(checker_, "GetConnectStatus");
  return connect_status_;
}

// The values are stored even without a camera, and UpdateSelectedCamera applies them once one is
// chosen.
void VideoManager::SetCaptureResolution(int32_t width,
                                        int32_t height,
                                        int32_t fps) {
  CHECK_ON_LOOPER(checker_, "SetCaptureResolution");
  width_ = width;
  height_ = height;
  fps_ = fps;
  SetupCameraSetting();
}

// Every status change goes through here. An unchanged status returns early, so its reason is
// dropped and the timer is left alone. The new status is stored and the timer settled before the
// delegate is called, so its callback reads the current value.
void VideoManager::UpdateConnectStatus(int32_t status, int32_t reason) {
  if (status == connect_status_)
    return;
  connect_status_ = status;
  KLOG(6) << "[video manager] video stream state change to " << status;
  if (connect_timer_) {
    // Only connecting arms the timer; reaching connected or off stops it, so a time-out cannot end
    // a stream that came up in time.
    if (status == kVideoStatusConnecting) {
      connect_timer_->Start(static_cast<uint64_t>(connect_timeout_ms_),
                            weak_from_this(), &VideoManager::OnConnectTimeout);
    } else {
      connect_timer_->Stop();
    }
  }
  if (delegate_ != nullptr)
    delegate_->OnConnectStatusChanged(status, reason);
}

// The status goes off whatever SwitchStream returned. The stream's later stop report then finds it
// off and does not report a lost stream.
void VideoManager::OnConnectTimeout() {
  CHECK_ON_LOOPER(checker_, "OnConnectTimeout");
  KLOG(6) << "[video manager] connect timeout, stop connection";
  SwitchStream(false);
  UpdateConnectStatus(kVideoStatusOff, kVideoReasonConnectTimeout);
}

// The pointer is not owned and is used up to the manager's destructor, so a delegate that goes
// earlier must be replaced or set to null. Setting one does not report the current status to it.
void VideoManager::set_delegate(VideoManagerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "set_delegate");
  delegate_ = delegate;
}

VideoManagerDelegate* VideoManager::delegate() const {
  CHECK_ON_LOOPER(checker_, "delegate");
  return delegate_;
}

void VideoManager::OnStreamEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnStreamEvent");
  // The dispatcher also carries other streams' events; without this test another stream's stop
  // could end the video.
  if (event_fields::StringOr(event, "source") != kAiVideoStreamId)
    return;
  switch (event_fields::Int32Of(event, "type")) {
    case kVideoStreamAddedEvent:
      OnStreamAdded(event);
      return;
    case kVideoStreamUpdatedEvent:
      OnStreamUpdated(event);
      return;
    case kVideoStreamRemovedEvent:
      OnStreamRemoved();
      return;
    default:
      return;
  }
}

void VideoManager::OnStreamAdded(vomrex::vomrex_data& event) {
  KLOG(6) << "[video manager] on send stream add: "
          << event_fields::DumpOf(event);
  send_stream_added_ = true;
}

void VideoManager::OnStreamUpdated(vomrex::vomrex_data& event) {
  const int32_t state = event_fields::Int32Of(event, "state");
  if (state == stream_state_)
    return;
  KLOG(6) << "[video manager] on send stream update: "
          << event_fields::DumpOf(event);
  // Stored before the status changes, so that IsVideoStreamConnected already answers true inside
  // the delegate's connected call. A state other than running means a lost stream only when
  // connected: while connecting, the timer decides, and after a switch-off just the state is
  // recorded.
  stream_state_ = state;
  if (state == kVideoStreamRunning)
    UpdateConnectStatus(kVideoStatusConnected, kVideoReasonOk);
  else if (connect_status_ == kVideoStatusConnected)
    UpdateConnectStatus(kVideoStatusOff, kVideoReasonStreamLost);
}

// The library itself is still there, so the selected camera is kept, unlike in ForgetEngine. With
// the flag cleared, the next channel connect adds the stream again.
void VideoManager::OnStreamRemoved() {
  send_stream_added_ = false;
  stream_state_ = 1;
  UpdateConnectStatus(kVideoStatusOff, kVideoReasonStreamRemoved);
}

void VideoManager::OnChannelEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  if (event_fields::Int32Of(event, "type") == kVideoChannelUpdatedEvent &&
      event_fields::Int32Of(event, "state") == kVideoChannelConnected &&
      !send_stream_added_) {
    InitializeVideoStream();
  }
}

void VideoManager::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  if (event_fields::Int32Of(event, "class") != VOMREX_DEVICE_CAMERA)
    return;
  const int32_t type = event_fields::Int32Of(event, "type");
  if (type == kVideoDeviceAddedEvent) {
    KLOG(6) << "[video manager] camera added: "
            << event_fields::StringOr(event, "source");
    // Only while nothing is selected, so plugging in another camera does not replace the one in
    // use.
    if (unmet_front_ && camera_.empty()) {
      KLOG(6) << "[video manager] a camera was added, choose again of front["
              << VideoFlag(*unmet_front_) << "]";
      // The wish is passed by value because the call clears unmet_front_ on a match; on a miss it
      // stores the same wish again.
      UpdateFrontCamera(*unmet_front_);
    }
    return;
  }
  if (type != kVideoDeviceUpdatedEvent)
    return;
  KLOG(6) << "[video manager] on camera device update: "
          << event_fields::DumpOf(event);
  const int32_t state = event_fields::Int32Of(event, "state");
  const std::string source = event_fields::StringOr(event, "source");
  // Reported for whichever camera changed, not just the selected one; IsSelectedCamera tells them
  // apart.
  if (delegate_ != nullptr)
    delegate_->OnCameraDeviceUpdated(source, state == kVideoDeviceRunning);
}

}  // namespace kevda::av
