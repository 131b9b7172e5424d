/*
 * Sits between the process-wide av::VideoManager and one VideoControllerDelegate: camera and
 * stream calls go down to the manager, and its notifications come back up through the On...
 * methods. Construction hooks the object to the manager and to the configuration key, and
 * destruction undoes both, since both hold its address. Capture settings take a separate path: the
 * configured JSON text is read into a VideoCaptureSize and handed to the manager whole, at
 * construction and on each change of the key. The front camera choice lives in the shared
 * key-value store, not in the object.
 */
#include "kevda/services/media/video_controller_impl.h"

#include <limits>
#include <memory>
#include <optional>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/util/kevda_utils.h"

namespace kevda {
namespace {

const void* VideoControllerAddress(const void* object) {
  return object;
}

bool StoredFrontCameraChoice() {
  std::shared_ptr<base::zkv::ZKV> store = utils::GetSharedZkv();
  // With no store, or no choice made yet, the answer is false, which selects the camera that is
  // not the front one.
  return store ? store->GetBool(kFrontCameraKey, false) : false;
}

// An integer member within [low, high] replaces `value`; anything else
// (missing, text, a number out of range) keeps it, so that one bad member
// from the server does not cost the others. A number not above 0 is passed
// on: the video manager reads it as "use the default size".
void TakeVideoCaptureMember(const base::json::JsonValue& config,
                            const char* key,
                            int64_t low,
                            int64_t high,
                            int32_t& value) {
  if (!config.Contain(key))
    return;
  const base::json::JsonValue& member = config[key];
  // The text "640" and the fraction 480.5 both stop here.
  if (!member.IsInteger())
    return;
  // An unsigned number above the int64 range reads as INT64_MAX: out of
  // range as well.
  const int64_t number = member.AsInteger();
  // Height 8 is above 0 but below 16, so 720 stays; 0 passes. The check must come before the cast:
  // width 4294967936 would otherwise wrap to 640 and look valid.
  if (number < std::numeric_limits<int32_t>::min() ||
      (number > 0 && number < low) || number > high) {
    KLOG(4) << "update camera capture resultion, " << key << " out of range";
    return;
  }
  value = static_cast<int32_t>(number);
}

}  // namespace

std::optional<VideoCaptureSize> ReadVideoCaptureConfig(
    const std::string& text) {
  base::json::JsonValue value;
  if (value.ParseFromJson(text.data(), text.size(), 2, true) != 0)
    return std::nullopt;
  // Starts from 1280 x 720 at 30, so {"video_camera_capture_resolution_width": 640} gives 640 x
  // 720 at 30. Valid JSON of another kind, such as [640], leaves all three defaults and still
  // returns a size, unlike text that does not parse.
  VideoCaptureSize size;
  TakeVideoCaptureMember(value, "video_camera_capture_resolution_width",
                         kVideoMinCaptureSide, kVideoMaxCaptureWidth,
                         size.width);
  TakeVideoCaptureMember(value, "video_camera_capture_resolution_height",
                         kVideoMinCaptureSide, kVideoMaxCaptureHeight,
                         size.height);
  TakeVideoCaptureMember(value, "video_camera_capture_resolution_fps", 1,
                         kVideoMaxCaptureFps, size.fps);
  return size;
}

VideoControllerImpl::VideoControllerImpl() {
  CHECK_ON_LOOPER(checker_, "VideoControllerImpl");
  KLOG(6) << "[video controller] alloc, this = "
          << VideoControllerAddress(this);
  // The manager has one delegate slot, so the controller made last receives the notifications.
  av::VideoManager::GetInstance()->set_delegate(this);
  UpdateCameraCaptureConfig();
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kVideoCaptureResolutionKey, this);
    listening_ = true;
  }
}

VideoControllerImpl::~VideoControllerImpl() {
  CHECK_ON_LOOPER(checker_, "~VideoControllerImpl");
  KLOG(6) << "[video ontroller] dealloc, this = "
          << VideoControllerAddress(this);
  std::shared_ptr<av::VideoManager> manager = av::VideoManager::GetInstance();
  // Another controller may have taken the manager's notifications since.
  if (manager->delegate() == this)
    manager->set_delegate(nullptr);
  // The service is looked up again because it may be gone by now, and then there is nothing to
  // remove.
  if (listening_) {
    if (NetworkConfigService* config = QueryNetworkConfigService())
      config->RemoveConfigChangeListener(kVideoCaptureResolutionKey, this);
  }
}

void VideoControllerImpl::SetDelegate(VideoControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  delegate_ = delegate;
}

void VideoControllerImpl::ClearDelegate(VideoControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "ClearDelegate");
  // If A registered and B replaced it, A's late call finds B here and changes nothing.
  if (delegate_ == delegate)
    delegate_ = nullptr;
}

VideoControllerDelegate* VideoControllerImpl::delegate() const {
  CHECK_ON_LOOPER(checker_, "delegate");
  return delegate_;
}

// The choice is stored before the manager is asked, so it is kept even when the selection fails.
// Without a store the camera is still switched, but the choice is not remembered.
int32_t VideoControllerImpl::UpdateFrontCamera(bool front) {
  CHECK_ON_LOOPER(checker_, "UpdateFrontCamera");
  if (std::shared_ptr<base::zkv::ZKV> store = utils::GetSharedZkv())
    store->SetBool(kFrontCameraKey, front);
  return av::VideoManager::GetInstance()->UpdateFrontCamera(front);
}

bool VideoControllerImpl::IsFrontCamera(const std::string& camera_id) {
  CHECK_ON_LOOPER(checker_, "IsFrontCamera");
  return av::VideoManager::GetInstance()->IsFrontCamera(camera_id);
}

bool VideoControllerImpl::IsSelectedCamera(const std::string& camera_id) {
  CHECK_ON_LOOPER(checker_, "IsSelectedCamera");
  return av::VideoManager::GetInstance()->IsSelectedCamera(camera_id);
}

std::string VideoControllerImpl::GetCameraId() {
  CHECK_ON_LOOPER(checker_, "GetCameraId");
  return av::VideoManager::GetInstance()->GetSelectedCamera();
}

bool VideoControllerImpl::IsFrontCameraPreferred() {
  CHECK_ON_LOOPER(checker_, "IsFrontCameraPreferred");
  // Reads the store, not the manager, so it can differ from the camera in use: after a restart it
  // may be true while GetCameraId is still empty.
  return StoredFrontCameraChoice();
}

int32_t VideoControllerImpl::SetVideoOn(bool on) {
  CHECK_ON_LOOPER(checker_, "SetVideoOn");
  // The user's last choice is restored before the stream starts.
  if (on)
    UpdateFrontCamera(StoredFrontCameraChoice());
  return av::VideoManager::GetInstance()->SetVideoOn(on);
}

bool VideoControllerImpl::IsVideoOn() {
  CHECK_ON_LOOPER(checker_, "IsVideoOn");
  // True once the stream is connected, not as soon as it is switched on: right after
  // SetVideoOn(true) the state is 1 and this is false, and at state 2 it is true.
  return av::VideoManager::GetInstance()->IsVideoStreamConnected();
}

int32_t VideoControllerImpl::EnableFlashLight(bool /*on*/) {
  CHECK_ON_LOOPER(checker_, "EnableFlashLight");
  return 0;
}

int32_t VideoControllerImpl::GetVideoState() {
  CHECK_ON_LOOPER(checker_, "GetVideoState");
  return av::VideoManager::GetInstance()->GetConnectStatus();
}

// The listener gets just the key, so the new value is read back from the service.
void VideoControllerImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  if (key == kVideoCaptureResolutionKey)
    UpdateCameraCaptureConfig();
}

void VideoControllerImpl::OnConnectStatusChanged(int32_t status,
                                                 int32_t reason) {
  CHECK_ON_LOOPER(checker_, "OnConnectStatusChanged");
  if (delegate_ != nullptr)
    delegate_->OnVideoStateUpdate(status, reason);
}

void VideoControllerImpl::OnSelectedCameraUpdated(const std::string& camera) {
  CHECK_ON_LOOPER(checker_, "OnSelectedCameraUpdated");
  if (delegate_ != nullptr)
    delegate_->OnSelectedCameraUpdate(camera);
}

// On a change of camera the delegate hears the new selection first, then the old camera's preview
// going off and the new one's coming on.
void VideoControllerImpl::OnCameraDeviceUpdated(const std::string& source,
                                                bool on) {
  CHECK_ON_LOOPER(checker_, "OnCameraDeviceUpdated");
  if (delegate_ != nullptr)
    delegate_->OnPreviewCamera(source, on);
}

void VideoControllerImpl::UpdateCameraCaptureConfig() {
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config) {
    KLOG(1) << "update camera capture resultion from config failed! config "
               "service nullptr!!!";
    return;
  }
  // The "" fallback makes a missing key count as an empty value, which leaves the manager's size
  // alone.
  const std::string text = config->GetString(kVideoCaptureResolutionKey, "");
  KLOG(6) << "update camera capture resultion info, config info = " << text;
  if (text.empty())
    return;
  const std::optional<VideoCaptureSize> size = ReadVideoCaptureConfig(text);
  if (!size) {
    KLOG(1) << "json parse failed!";
    return;
  }
  // Replaces the whole size, not just the configured members: after 320 x 240 at 10, a
  // configuration with width 640 alone gives 640 x 720 at 30, not 640 x 240 at 10.
  av::VideoManager::GetInstance()->SetCaptureResolution(
      size->width, size->height, size->fps);
}

}  // namespace kevda
