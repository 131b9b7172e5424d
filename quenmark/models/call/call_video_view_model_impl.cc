#include "quenmark/models/call/call_video_view_model_impl.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/util/report_util.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "quenmark/models/call/call_voice_events.h"
#include "util/networkinfo/network_info.h"

#define VIDEO_VM_LOG(level) KLOG(level) << "[call video vm] "

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_video_vm {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;

constexpr char kCameraClickEvent[] =
    "OnPageClick#VoiceCallPage#main_mod#camera";
constexpr char kVideoPageModEvent[] = "OnPageMod#VoiceCallPage#main_mod#null";
constexpr char kVideoGuideEvent[] =
    "OnPageMod#AllAgentPage#main_mod#tutorial_videocall";

bool IsNetworkAvailable() {
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  return info && info->IsAvailable();
}

}  // namespace call_video_vm

namespace video_detail = call_video_vm;

CallVideoViewModelImpl::CallVideoViewModelImpl() = default;

CallVideoViewModelImpl::~CallVideoViewModelImpl() = default;

void CallVideoViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  VIDEO_VM_LOG(6) << "OnCreate, this = " << static_cast<const void*>(this);
  kevda::utils::ReportBusinessEvent(
      "OnPageMod",
      {{"MV50", "VoiceCallPage"}, {"MV51", "main_mod"}, {"MV52", "camera"}});
  // The three subscriptions end with the view model's scope.
  CallModelSubscription subscriptions(view_model_scope(),
                                      CallModelSubscriberKey(this));
  subscriptions.On(video_detail::LegacyCall::Event::kVoiceEvent,
                   call_vm_detail::WhileAlive(
                       *this, &CallVideoViewModelImpl::OnEventVoiceEvent));
  // Both mean the video switch may have changed: it is read again.
  const auto refresh = call_vm_detail::WhileAlive(
      *this, [](CallVideoViewModelImpl& vm, const video_detail::Variant*) {
        vm.RefreshVideoEnable();
      });
  subscriptions.On(video_detail::LegacyCall::Event::kCameraPreviewStateChanged,
                   refresh);
  subscriptions.On(video_detail::LegacyCall::Event::kVideoStateChanged,
                   refresh);
  RefreshVideoEnable();
}

void CallVideoViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  VIDEO_VM_LOG(6) << "OnDispose, this = " << static_cast<const void*>(this);
}

void CallVideoViewModelImpl::OnStateChanged() {
  CHECK_ON_LOOPER(checker_, "OnStateChanged");
  const int32_t state = main_state();
  if (state == kCallMainStateConnected || state == kCallMainStateIdle) {
    if (state == kCallMainStateConnected && auto_open_pending_ &&
        auto_open_marked_) {
      VIDEO_VM_LOG(6) << "state changed, auto open video true.";
      // Inverted, not set: the page must see a change every time it is
      // asked.
      check_permission_for_auto_open_state_->SetValue(
          !check_permission_for_auto_open_state_->value());
    }
    // The next connection, or the end of the call, settles the request.
    auto_open_pending_ = false;
  }
  if (state == kCallMainStateConnected)
    guide_if_needed_->SetValue(true);
}

void CallVideoViewModelImpl::HandleMarkAutoOpenFlag(MarkAutoOpenFlagArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleMarkAutoOpenFlag");
  VIDEO_VM_LOG(6) << "handle mark auto open flag, this = "
                  << static_cast<const void*>(this);
  if (main_state() == kCallMainStateConnected) {
    check_permission_for_auto_open_state_->SetValue(true);
    return;
  }
  // Asked for at the next connection.
  auto_open_marked_ = true;
  auto_open_pending_ = true;
}

void CallVideoViewModelImpl::HandleOpenVideo(OpenVideoArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleOpenVideo");
  VIDEO_VM_LOG(6) << "handle open video, this = "
                  << static_cast<const void*>(this)
                  << ", scene = " << args.scene;
  if (args.scene == kSceneNone) {
    VIDEO_VM_LOG(1) << "handle open video failed! this = "
                    << static_cast<const void*>(this) << ", scene = kNone";
  }
  // A scene of none still switches, without the button's reports.
  OpenVideo(args.scene);
}

void CallVideoViewModelImpl::HandleReportVideoGreetingGuide(
    ReportVideoGreetingGuideArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleReportVideoGreetingGuide");
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  call_vm_detail::ReportCallEvent(*call, video_detail::kVideoGuideEvent,
                                  {{"MV71", info.tone_id}});
}

void CallVideoViewModelImpl::HandleShowMultiWindowCloseCameraToast(
    ShowMultiWindowCloseCameraToastArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleShowMultiWindowCloseCameraToast");
  call_vm_detail::ShowCallToast(kToastMultiWindowCloseCamera);
}

bool CallVideoViewModelImpl::OpenVideo(int64_t scene) {
  if (!video_detail::IsNetworkAvailable()) {
    VIDEO_VM_LOG(6) << "current network is unavailable, show toast then return";
    ShowVideoToast(kToastNoNetwork);
    return false;
  }
  if (is_speaking_ && !SupportOpenCameraWhenVoiceInput()) {
    VIDEO_VM_LOG(6) << "not support open video when inputing";
    ShowVideoToast(video_enable_->value() ? kToastSpeakingVideoOn
                                          : kToastSpeakingVideoOff);
    return false;
  }
  const bool was_on = video_enable_->value();
  // The state follows when the legacy model reports the new video state
  // (events 8 and 9), not here.
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    const video_detail::Variant on(!was_on);
    legacy->Call(video_detail::LegacyCall::Sync::kSetVideoOn, &on, nullptr);
  }
  if (scene != kSceneCameraButton)
    return true;
  ReportCameraClick(!was_on);
  ReportVideoPageMod();
  if (!was_on)
    call_vm_detail::ReportCallPageEnter();
  return true;
}

void CallVideoViewModelImpl::RefreshVideoEnable() {
  bool on = false;
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    video_detail::Variant answer;
    legacy->Call(video_detail::LegacyCall::Sync::kGetVideoOn, nullptr, &answer);
    on = answer.GetBoolean("video_on", false);
  }
  VIDEO_VM_LOG(6) << "refresh video enable, on = " << call_vm_detail::Flag(on);
  video_enable_->SetValue(on);
}

void CallVideoViewModelImpl::OnEventVoiceEvent(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnEventVoiceEvent");
  const int32_t type = payload ? payload->GetInt32("type", 0) : 0;
  VIDEO_VM_LOG(6) << "current_type  = " << type;
  if (type == static_cast<int32_t>(CallVoiceEventType::kVadStart))
    is_speaking_ = true;
  else if (type == static_cast<int32_t>(CallVoiceEventType::kVadEnd))
    is_speaking_ = false;
  VIDEO_VM_LOG(6) << "is_speaking  = " << call_vm_detail::Flag(is_speaking_);
}

void CallVideoViewModelImpl::ShowVideoToast(int32_t key) const {
  VIDEO_VM_LOG(6) << "show video toast, toast key : " << key;
  call_vm_detail::ShowCallToast(key);
}

bool CallVideoViewModelImpl::SupportOpenCameraWhenVoiceInput() {
  std::optional<VideoBizModelProxy> video = VideoBizModelProxy::Create();
  if (!video)
    return false;
  auto answer = video->SupportOpenCemeraWhenVoiceInput({});
  return answer && answer->supported;
}

void CallVideoViewModelImpl::ReportCameraClick(bool on) const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  call_vm_detail::ReportCallEvent(
      *call, video_detail::kCameraClickEvent,
      {
          {"MV59", call_vm_detail::Flag(on)},
          {"MV70", info.tone_id},
          {"MV71", info.support_miravel_o ? "e2e" : "chain"},
          {"MV86", info.front_camera ? "front" : "rear"},
      });
}

void CallVideoViewModelImpl::ReportVideoPageMod() const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  const char* video_on = call_vm_detail::Flag(info.video_on);
  call_vm_detail::ReportCallEvent(*call, video_detail::kVideoPageModEvent,
                                  {
                                      {"MV58", video_on},
                                      {"MV59", video_on},
                                      {"MV70", info.tone_id},
                                  });
}

}  // namespace tv::Call

#undef VIDEO_VM_LOG
