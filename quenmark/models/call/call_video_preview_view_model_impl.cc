#include "quenmark/models/call/call_video_preview_view_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"

#define VIDEO_PREVIEW_VM_LOG(level) KLOG(level) << "[call video preview vm] "

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_video_preview_vm {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;

// The legacy model's video state of a running camera, and its call status
// of a connected call.
constexpr int64_t kVideoStateOn = 2;
constexpr int64_t kCallStatusConnected = 2;

constexpr char kSwitchClickEvent[] =
    "OnPageClick#VoiceCallPage#main_mod#switch";
constexpr char kTorchClickEvent[] = "OnPageClick#VoiceCallPage#main_mod#torch";
constexpr char kVideoShownEvent[] = "OnPageMod#VoiceCallPage#main_mod#null";

const char* CameraName(bool front) {
  return front ? "front" : "rear";
}

}  // namespace call_video_preview_vm

namespace preview_detail = call_video_preview_vm;

CallVideoPreviewViewModelImpl::CallVideoPreviewViewModelImpl() {
  CHECK_ON_LOOPER(checker_, "CallVideoPreviewViewModelImpl");
  VIDEO_PREVIEW_VM_LOG(6) << "alloc, this = " << static_cast<const void*>(this);
}

CallVideoPreviewViewModelImpl::~CallVideoPreviewViewModelImpl() {
  CHECK_ON_LOOPER(checker_, "~CallVideoPreviewViewModelImpl");
  VIDEO_PREVIEW_VM_LOG(6) << "dealloc, this = "
                          << static_cast<const void*>(this);
  // Stops a pending switch's time-out and drops its completion; one already
  // queued on the looper finds the view model gone through its weak
  // reference.
  switch_future_.reset();
}

void CallVideoPreviewViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  CallVideoPreviewViewModelStub::OnCreate();
  VIDEO_PREVIEW_VM_LOG(6) << "on create, this = "
                          << static_cast<const void*>(this);
  InitStateObserve();

  std::string camera_id;
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    // A failed call leaves the answer null: no camera yet.
    preview_detail::Variant answer;
    legacy->Call(preview_detail::LegacyCall::Sync::kGetCameraId, nullptr,
                 &answer);
    camera_id = answer.GetString("id", "");
  }
  VIDEO_PREVIEW_VM_LOG(6) << "on create, get camera id = " << camera_id
                          << ", this = " << static_cast<const void*>(this);
  device_id_->SetValue(camera_id);

  // Every subscription to the legacy model ends with the view model's scope.
  CallModelSubscription subscriptions(view_model_scope(),
                                      CallModelSubscriberKey(this));
  subscriptions.On(
      preview_detail::LegacyCall::Event::kSelectedCameraChanged,
      call_vm_detail::WhileAlive(
          *this, &CallVideoPreviewViewModelImpl::OnCameraIdUpdate));
  subscriptions.On(preview_detail::LegacyCall::Event::kVideoStateChanged,
                   call_vm_detail::WhileAlive(
                       *this, &CallVideoPreviewViewModelImpl::OnVideoState));
  subscriptions.On(preview_detail::LegacyCall::Event::kCallStatusChanged,
                   call_vm_detail::WhileAlive(
                       *this, &CallVideoPreviewViewModelImpl::OnCallStatus));
  subscriptions.On(
      preview_detail::LegacyCall::Event::kCameraPreviewStateChanged,
      call_vm_detail::WhileAlive(
          *this, &CallVideoPreviewViewModelImpl::OnCameraPreview));

  if (std::optional<VideoBizModelProxy> video = VideoBizModelProxy::Create()) {
    auto answer = video->GetCameraIsFront({});
    is_front_ = answer && answer->is_front;
  }
  flashlight_visible_->SetValue(!is_front_);
  mirror_->SetValue(is_front_);
  // The media service uses the camera the page shows.
  SetFrontCamera(is_front_);
  RefreshVideoEnableState();
}

void CallVideoPreviewViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  VIDEO_PREVIEW_VM_LOG(6) << "on despose, this = "
                          << static_cast<const void*>(this);
  RemoveStateObserve();
  // Whatever the page showed, the light goes off with it.
  EnableFlashLight(false);
  CallVideoPreviewViewModelStub::OnDispose();
}

void CallVideoPreviewViewModelImpl::HandleClickSwitchCamera(
    ClickSwitchCameraArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleClickSwitchCamera");
  VIDEO_PREVIEW_VM_LOG(6) << "handle click switch camera, this = "
                          << static_cast<const void*>(this)
                          << ", is_front = " << call_vm_detail::Flag(is_front_);
  const bool front = !is_front_;
  // The new camera's event may come inside the switch: it is then shown for
  // the side asked for. A refused switch gives the old side back.
  is_front_ = front;
  const bool accepted = SetFrontCamera(front);
  ReportSwitchClick();
  if (!accepted) {
    is_front_ = !front;
    // The camera in use stays: nothing the page shows changes and no wait
    // starts, so `loading` stays false (or true for a switch accepted
    // before, which keeps its own wait).
    VIDEO_PREVIEW_VM_LOG(1)
        << "switch camera refused, this = " << static_cast<const void*>(this)
        << ", front = " << call_vm_detail::Flag(front);
    return;
  }
  flashlight_enable_->SetValue(false);
  loading_->SetValue(true);

  // Replacing the holder releases a switch still waiting: its time-out stops
  // and its completion never runs.
  switch_future_ = SwitchFuture::Create();
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  const bool attached = switch_future_->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      [weak](const base::threading::Future<bool>& ended) {
        if (std::shared_ptr<kevda::ViewModel> self = weak.lock()) {
          static_cast<CallVideoPreviewViewModelImpl*>(self.get())
              ->OnSwitchEnded(ended.client().get());
        }
      },
      kSwitchTimeoutMs, FROM_HERE);
  // Without a looper to end it on, the switch would never end: end it now.
  if (!attached)
    OnSwitchEnded(switch_future_.get());
}

void CallVideoPreviewViewModelImpl::HandleClickFlashLight(
    ClickFlashLightArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleClickFlashLight");
  const bool was_on = flashlight_enable_->value();
  VIDEO_PREVIEW_VM_LOG(6) << "handle click flash light, this = "
                          << static_cast<const void*>(this)
                          << ", enable = " << call_vm_detail::Flag(was_on);
  // The desktop has no flash light: the media service accepts the switch
  // and changes nothing, and the page shows what was asked for.
  EnableFlashLight(!was_on);
  flashlight_enable_->SetValue(!was_on);
  ReportTorchClick(was_on);
}

bool CallVideoPreviewViewModelImpl::SetFrontCamera(bool front) const {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return false;
  const preview_detail::Variant args(front);
  return legacy->Call(preview_detail::LegacyCall::Sync::kSetFrontCamera, &args,
                      nullptr);
}

void CallVideoPreviewViewModelImpl::EnableFlashLight(bool enable) const {
  VIDEO_PREVIEW_VM_LOG(6) << "enable flash light, this = "
                          << static_cast<const void*>(this)
                          << ", enable = " << call_vm_detail::Flag(enable);
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return;
  preview_detail::Variant args(base::variant::kVariantTypeMap);
  args.Set("enable", preview_detail::Variant(enable));
  legacy->Call(preview_detail::LegacyCall::Sync::kEnableFlashLight, &args,
               nullptr);
}

void CallVideoPreviewViewModelImpl::OnCameraIdUpdate(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnCameraIdUpdate");
  const std::string id = payload ? payload->GetString("camera_id", "") : "";
  VIDEO_PREVIEW_VM_LOG(6) << "on camera id update, id = " << id
                          << ", this = " << static_cast<const void*>(this);
  device_id_->SetValue(id);
  mirror_->SetValue(is_front_);
  flashlight_visible_->SetValue(!is_front_);
}

void CallVideoPreviewViewModelImpl::OnVideoState(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnVideoState");
  const bool on = payload && payload->GetInteger("state", 0) ==
                                 preview_detail::kVideoStateOn;
  video_enable_->SetValue(on);
  if (!on)
    flashlight_enable_->SetValue(false);
  mirror_->SetValue(is_front_);
  if (on)
    ReportVideoShown();
}

void CallVideoPreviewViewModelImpl::OnCallStatus(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnCallStatus");
  // Raised once the call is connected, and never lowered.
  if (payload &&
      payload->GetInteger("status", 0) == preview_detail::kCallStatusConnected)
    guide_if_needed_->SetValue(true);
}

void CallVideoPreviewViewModelImpl::OnCameraPreview(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnCameraPreview");
  if (!payload || !switch_future_)
    return;
  // Only the camera now in use ends the wait, and only once it shows.
  if (payload->GetString("source", "") == device_id_->value() &&
      payload->GetBoolean("on", false))
    switch_future_->SetValue(true);
}

void CallVideoPreviewViewModelImpl::OnSwitchEnded(const SwitchFuture* ended) {
  CHECK_ON_LOOPER(checker_, "OnSwitchEnded");
  // A completion already queued when a later click replaced its switch
  // must not end the later one.
  if (!switch_future_ || switch_future_.get() != ended)
    return;
  loading_->SetValue(false);
  switch_future_.reset();
}

void CallVideoPreviewViewModelImpl::InitStateObserve() {
  const uint64_t key = CallModelSubscriberKey(this);
  const void* self = this;
  device_id_->Observe(key, [self](const std::string& value) {
    VIDEO_PREVIEW_VM_LOG(6)
        << "device id changed, this = " << self << ", device_id = " << value;
  });
  mirror_->Observe(key, [self](const bool& value) {
    VIDEO_PREVIEW_VM_LOG(6) << "mirror changed, this = " << self
                            << ", mirror = " << call_vm_detail::Flag(value);
  });
  flashlight_visible_->Observe(key, [self](const bool& value) {
    VIDEO_PREVIEW_VM_LOG(6)
        << "flash light visible changed, this = " << self
        << ", flashlight_visible = " << call_vm_detail::Flag(value);
  });
  video_enable_->Observe(key, [self](const bool& value) {
    VIDEO_PREVIEW_VM_LOG(6)
        << "video enable changed, this = " << self
        << ", video_enable = " << call_vm_detail::Flag(value);
  });
  flashlight_enable_->Observe(key, [self](const bool& value) {
    VIDEO_PREVIEW_VM_LOG(6)
        << "flashlight enable changed, this = " << self
        << ", flashlight_enable = " << call_vm_detail::Flag(value);
  });
  loading_->Observe(key, [self](const bool& value) {
    VIDEO_PREVIEW_VM_LOG(6) << "loading changed, this = " << self
                            << ", loading = " << call_vm_detail::Flag(value);
  });
}

void CallVideoPreviewViewModelImpl::RemoveStateObserve() {
  const uint64_t key = CallModelSubscriberKey(this);
  device_id_->RemoveObserver(key);
  mirror_->RemoveObserver(key);
  flashlight_visible_->RemoveObserver(key);
  video_enable_->RemoveObserver(key);
  flashlight_enable_->RemoveObserver(key);
  loading_->RemoveObserver(key);
}

void CallVideoPreviewViewModelImpl::RefreshVideoEnableState() {
  bool on = false;
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    preview_detail::Variant answer;
    legacy->Call(preview_detail::LegacyCall::Sync::kGetVideoOn, nullptr,
                 &answer);
    on = answer.GetBoolean("video_on", false);
  }
  video_enable_->SetValue(on);
  loading_->SetValue(false);
}

void CallVideoPreviewViewModelImpl::ReportSwitchClick() const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  call_vm_detail::ReportCallEvent(
      *call, preview_detail::kSwitchClickEvent,
      {{"MV58", preview_detail::CameraName(info.front_camera)}});
}

void CallVideoPreviewViewModelImpl::ReportTorchClick(bool was_on) const {
  call_vm_detail::ReportCallEvent(preview_detail::kTorchClickEvent,
                                  {{"MV58", call_vm_detail::Flag(was_on)}});
}

void CallVideoPreviewViewModelImpl::ReportVideoShown() const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  call_vm_detail::ReportCallEvent(
      *call, preview_detail::kVideoShownEvent,
      {
          {"MV58", "unmute"},
          {"MV59", "1"},
          {"MV70", info.tone_id},
          {"MV71", info.support_miravel_o ? "e2e" : "chain"},
          {"MV86", preview_detail::CameraName(info.front_camera)},
      });
}

}  // namespace tv::Call

#undef VIDEO_PREVIEW_VM_LOG
