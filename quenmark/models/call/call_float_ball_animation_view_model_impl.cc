#include "quenmark/models/call/call_float_ball_animation_view_model_impl.h"

#include <optional>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the library builds several files into one unit.
namespace call_float_ball_vm {

using LegacyCall = biz_methods::Call;

// Voice events of the legacy model that this view model tells apart.
constexpr int32_t kVoiceVadEnd = 3;
constexpr int32_t kVoiceReplyStart = 4;
constexpr int32_t kVoiceReplyEnd = 5;
// The service's notices (abnormal service, busy, unavailable, sensitive
// prompt): the ball keeps what it shows.
constexpr int32_t kVoiceNoticeFirst = 7;
constexpr int32_t kVoiceNoticeLast = 10;

// The video state in which the call shows video instead of the ball.
constexpr int32_t kVideoOn = 2;
// The subtitle state of subtitles switched on.
constexpr int64_t kSubtitleOn = 1;

bool IsConnected(int32_t main_state) {
  return main_state != kCallMainStateConnecting &&
         main_state != kCallMainStateIdle;
}

}  // namespace call_float_ball_vm

CallFloatBallAnimationViewModelImpl::CallFloatBallAnimationViewModelImpl() =
    default;
CallFloatBallAnimationViewModelImpl::~CallFloatBallAnimationViewModelImpl() =
    default;

int64_t CallFloatBallAnimationViewModelImpl::NowMs() const {
  return util::time::GetTimestampMsec();
}

void CallFloatBallAnimationViewModelImpl::OnCreate() {
  CallFloatBallAnimationViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  alive_ = true;
  kevda::AsyncScope& scope = view_model_scope();
  call_vm_detail::FollowTonesUiStyle(scope, ui_style_);

  state_->SetValue(kAnimationNotConnected);

  if (std::optional<SubtitleBizModelProxy> subtitles =
          SubtitleBizModelProxy::Create()) {
    subtitles->SubscribeSubtitleStateChangedEvent(
        scope,
        [this](const SubtitleBizModelStub::SubtitleStateChangedEvent& event) {
          OnSubtitleStateChanged(event.enable);
        });
    subtitles->SubscribeSubtitleInfoUpdateEvent(
        scope, [this](const SubtitleBizModelStub::SubtitleInfoUpdateEvent&) {
          RefreshSubtitleOpened();
        });
    RefreshSubtitleOpened();
  }

  // The legacy model calls back with a plain pointer: the subscriptions
  // end with the scope, before this view model is freed.
  CallModelSubscription subscriptions(scope, CallModelSubscriberKey(this));
  subscriptions.On(
      call_float_ball_vm::LegacyCall::Event::kVoiceEvent,
      [this](const base::variant::Variant* payload) { OnVoiceEvent(payload); });
  subscriptions.On(call_float_ball_vm::LegacyCall::Event::kStreamVolume,
                   [this](const base::variant::Variant* payload) {
                     OnStreamVolume(payload);
                   });
  subscriptions.On(
      call_float_ball_vm::LegacyCall::Event::kVideoStateChanged,
      [this](const base::variant::Variant* payload) { OnVideoState(payload); });
}

void CallFloatBallAnimationViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  alive_ = false;
  CallFloatBallAnimationViewModelStub::OnDispose();
}

void CallFloatBallAnimationViewModelImpl::OnStateChanged() {
  CHECK_ON_LOOPER(checker_, "OnStateChanged");
  if (!alive_)
    return;
  UpdateAnimateState();
}

void CallFloatBallAnimationViewModelImpl::SetState(AnimateionState state) {
  state_->SetValue(state);
  KLOG(6) << "[float ball] set state  = " << static_cast<int64_t>(state)
          << ", this = " << static_cast<const void*>(this);
}

void CallFloatBallAnimationViewModelImpl::UpdateAnimateState() {
  if (!call_float_ball_vm::IsConnected(main_state())) {
    SetState(kAnimationNotConnected);
    return;
  }
  switch (last_voice_event_) {
    case call_float_ball_vm::kVoiceVadEnd:
      SetState(kAnimationSpeechEnded);
      return;
    case call_float_ball_vm::kVoiceReplyStart:
      SetState(kAnimationReplyStarted);
      return;
    default:
      break;
  }
  if (last_voice_event_ >= call_float_ball_vm::kVoiceNoticeFirst &&
      last_voice_event_ <= call_float_ball_vm::kVoiceNoticeLast)
    return;
  SetState(kAnimationConnected);
}

void CallFloatBallAnimationViewModelImpl::OnVoiceEvent(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnVoiceEvent");
  const int32_t type = payload ? payload->GetInt32("type", 0) : 0;
  KLOG(6) << "[float ball] type  = " << type
          << ", this = " << static_cast<const void*>(this);
  last_voice_event_ = type;
  UpdateAnimateState();
  if (type == call_float_ball_vm::kVoiceReplyStart ||
      type == call_float_ball_vm::kVoiceReplyEnd)
    ReportReply(type);
}

void CallFloatBallAnimationViewModelImpl::ReportReply(int32_t type) {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  call_vm_detail::ReportProperties properties =
      call_vm_detail::TimedCallProperties(info, NowMs());
  properties["MV59"] = info.video_on ? "92" : "91";
  call_vm_detail::ReportCallEvent(
      *call,
      type == call_float_ball_vm::kVoiceReplyStart
          ? "OnAgentChat#AllAgentPage#main_mod#reply"
          : "OnAgentFinish#AllAgentPage#main_mod#replydone",
      std::move(properties));
}

void CallFloatBallAnimationViewModelImpl::OnStreamVolume(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnStreamVolume");
  // Pulses only while the assistant's reply plays in a connected call.
  if (!call_float_ball_vm::IsConnected(main_state()) ||
      last_voice_event_ != call_float_ball_vm::kVoiceReplyStart)
    return;
  const uint32_t volume = payload ? payload->GetUint32("volume", 0) : 0;
  if (state_->value() != kAnimationReplyPlaying)
    SetState(kAnimationReplyPlaying);
  pulse_param_->SetValue(static_cast<int32_t>(volume));
}

void CallFloatBallAnimationViewModelImpl::OnVideoState(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnVideoState");
  const int32_t state = payload ? payload->GetInt32("state", 0) : 0;
  visible_->SetValue(state != call_float_ball_vm::kVideoOn);
}

void CallFloatBallAnimationViewModelImpl::RefreshSubtitleOpened() {
  CHECK_ON_LOOPER(checker_, "RefreshSubtitleOpened");
  std::optional<SubtitleBizModelProxy> subtitles =
      SubtitleBizModelProxy::Create();
  if (!subtitles)
    return;
  auto state = subtitles->GetSubtitleState({});
  auto empty = subtitles->GetSubtitleIsEmpty({});
  const bool enabled = state && state->state == call_float_ball_vm::kSubtitleOn;
  subtitle_opened_->SetValue(enabled && !(empty && empty->is_empty));
}

void CallFloatBallAnimationViewModelImpl::OnSubtitleStateChanged(bool enable) {
  CHECK_ON_LOOPER(checker_, "OnSubtitleStateChanged");
  KLOG(6) << "OnEventSubtitleStateChanged, enable: " << enable;
  // The event says whether subtitles are on; whether they hold text is
  // still the model's to answer.
  std::optional<SubtitleBizModelProxy> subtitles =
      SubtitleBizModelProxy::Create();
  auto empty = subtitles ? subtitles->GetSubtitleIsEmpty({}) : nullptr;
  subtitle_opened_->SetValue(enable && !(empty && empty->is_empty));
}

}  // namespace tv::Call
