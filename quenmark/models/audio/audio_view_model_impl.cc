#include "quenmark/models/audio/audio_view_model_impl.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/audio/tts_biz_model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/user_tones.h"
#include "util/time/time_util.h"

namespace tv::Audio {
// Named: the unity build puts several files into one unit.
namespace audio_view_model_impl_detail {
namespace {

using Variant = base::variant::Variant;

constexpr int32_t kStatusLoading = 1;
constexpr int32_t kStatusPlaying = 2;
constexpr int32_t kStatusPaused = 3;
constexpr int32_t kStatusFailed = 5;

constexpr int64_t kErrorNone = 0;
constexpr int64_t kErrorPlay = 1;
constexpr int64_t kErrorPause = 2;
constexpr int64_t kErrorStop = 3;
constexpr int64_t kErrorResume = 4;
constexpr int64_t kErrorSpeed = 5;
constexpr int64_t kErrorVoice = 6;
constexpr int64_t kErrorNoOutputDevice = 7;

// Player codes of a failed status.
constexpr int32_t kPlayerNoOutputDevice = 1002;

// The voice source whose voices are read at their own pace.
constexpr int32_t kFixedSpeedVoiceSource = 4;

const double kSpeedChoices[] = {1.5, 1.25, 1.0, 0.75};

// The speeds the players play at; the page offers choices inside them.
constexpr double kMinSpeed = 0.5;
constexpr double kMaxSpeed = 2.0;
// The longest text read aloud, in bytes of UTF-8: it travels whole in one
// configure frame to the voice service, and 64 KiB is far more than an
// answer holds.
constexpr size_t kMaxPlayTextBytes = 64 * 1024;

bool SpeedInRange(double speed) {
  return std::isfinite(speed) && speed >= kMinSpeed && speed <= kMaxSpeed;
}

// A play's speed: 0 is one the page did not give (the player's own then).
bool PlaySpeedAllowed(double speed) {
  return speed == 0.0 || SpeedInRange(speed);
}

// The player that started last: held weakly, so that one that is gone, or
// a new one made at the same address, is never taken for it. Main looper
// only.
std::weak_ptr<kevda::ViewModel>& LastPlayer() {
  static std::weak_ptr<kevda::ViewModel> last;
  return last;
}

TTSBizModel* Tts() {
  return dynamic_cast<TTSBizModel*>(BizModelOf("kTTS"));
}

uint64_t SubscriberKey(const void* owner) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
}

bool IsSpecialScene(const std::string& scene) {
  return scene == "translate" || scene == "aiSearch";
}

const char* Flag(bool value) {
  return value ? "1" : "0";
}

}  // namespace
}  // namespace audio_view_model_impl_detail

namespace avm = audio_view_model_impl_detail;

AudioViewModelImpl::AudioViewModelImpl() = default;

AudioViewModelImpl::~AudioViewModelImpl() = default;

std::shared_ptr<kevda::ViewModel> AudioViewModelImpl::LastPlayViewModel() {
  return avm::LastPlayer().lock();
}

void AudioViewModelImpl::OnCreate() {
  AudioViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  KLOG(6) << "audio vm OnCreate";
  status_->SetValue(AudioPlayStatus{0});
  if (TTSBizModel* tts = avm::Tts()) {
    const uint64_t key = avm::SubscriberKey(this);
    // The model calls back with plain pointers: every subscription of this
    // view model ends with its scope, before the view model is freed.
    view_model_scope().MakeSubscription()->SetEndAction(
        [key](kevda::Subscription&) {
          if (TTSBizModel* model = avm::Tts())
            model->UnsubscribeAll(key);
        });
    std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
    tts->SubscribeWithLocation(
        biz_methods::TTS::Event::kPlayStatusChanged, key,
        [weak](const avm::Variant* params) {
          if (auto self = weak.lock())
            static_cast<AudioViewModelImpl*>(self.get())
                ->OnStateChanged(params);
        },
        FROM_HERE);
  }
  PlaySpeedList list;
  list.speed_list.assign(std::begin(avm::kSpeedChoices),
                         std::end(avm::kSpeedChoices));
  speed_list_->SetValue(std::move(list));
  // The same step as the call model's: once per process, whoever is first.
  RunMediaConfigStepOnce();
}

void AudioViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "audio vm OnDispose";
  Stop(session_id_);
  AudioViewModelStub::OnDispose();
}

void AudioViewModelImpl::HandleSetAgentId(SetAgentIdArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSetAgentId");
  if (args.agent_id.empty()) {
    KLOG(3) << "agent_id is empty";
    return;
  }
  UserTones* tones = UserTones::GetInstance();
  if (!tones)
    return;
  tones->SetAgentId(std::move(args.agent_id));
  if (tones->logged_in())
    tones->RequestTonesInfo();
}

void AudioViewModelImpl::HandlePlay(PlayArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandlePlay");
  KLOG(6) << "trace_id: " << args.trace_id << ", agent_id: " << args.agent_id
          << ", conversation_id: " << args.conversation_id
          << ", msg_id: " << args.msg_id << ", speed: " << args.speed
          << ", index: " << args.index
          << ", real_time: " << avm::Flag(args.real_time)
          << ", scene_type: " << args.scene_type;
  TTSBizModel* tts = avm::Tts();
  if (!tts)
    return;
  if (!avm::PlaySpeedAllowed(args.speed)) {
    KLOG(3) << "failed: speed out of range: " << args.speed;
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorPlay});
    return;
  }
  PauseOtherPlayer(tts, false);
  const std::string key = avm::IsSpecialScene(args.scene_type)
                              ? args.trace_id
                              : args.conversation_id + args.msg_id;
  if (key.empty()) {
    KLOG(3) << "failed: required fields are empty.";
    return;
  }
  avm::Variant call(base::variant::kVariantTypeMap);
  call.Set("conversation_id", avm::Variant(args.conversation_id));
  call.Set("agent_id", avm::Variant(args.agent_id));
  call.Set("msg_id", avm::Variant(args.msg_id));
  call.Set("index", avm::Variant(args.index));
  call.Set("speed", avm::Variant(args.speed));
  if (args.real_time) {
    call.Set("trace_id", avm::Variant(args.trace_id));
    call.Set("scene_type", avm::Variant(args.scene_type));
  }
  PlayOrToggle(tts, key,
               args.real_time ? PlayKind::kRealTime : PlayKind::kHistory,
               std::move(call));
  MarkLastPlayer(key);
}

void AudioViewModelImpl::HandlePlayText(PlayTextArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandlePlayText");
  KLOG(6) << "enter";
  TTSBizModel* tts = avm::Tts();
  if (!tts)
    return;
  if (args.text.empty()) {
    KLOG(3) << "failed: required fields are empty. text: ";
    return;
  }
  if (args.text.size() > avm::kMaxPlayTextBytes ||
      !avm::PlaySpeedAllowed(args.speed)) {
    KLOG(3) << "failed: text of " << args.text.size()
            << " bytes or speed out of range: " << args.speed;
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorPlay});
    return;
  }
  PauseOtherPlayer(tts, true);
  const std::string key = "text_msg_id: " + args.text + "_" +
                          std::to_string(util::time::GetTimestampMsec());
  avm::Variant call(base::variant::kVariantTypeMap);
  call.Set("text", avm::Variant(args.text));
  call.Set("speed", avm::Variant(args.speed));
  PlayOrToggle(tts, key, PlayKind::kText, std::move(call));
  MarkLastPlayer(key);
}

void AudioViewModelImpl::HandlePause(PauseArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandlePause");
  KLOG(6) << "enter";
  Pause(session_id_);
}

void AudioViewModelImpl::HandleStop(StopArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleStop");
  KLOG(6) << "enter";
  Stop(session_id_);
}

void AudioViewModelImpl::HandleUpdatePlaySpeed(UpdatePlaySpeedArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleUpdatePlaySpeed");
  TTSBizModel* tts = avm::Tts();
  if (!tts)
    return;
  if (session_id_.empty()) {
    KLOG(3) << "failed: session_id or speed is empty";
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorSpeed});
    return;
  }
  if (!avm::SpeedInRange(args.speed)) {
    KLOG(3) << "failed: speed out of range: " << args.speed;
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorSpeed});
    return;
  }
  avm::Variant call(base::variant::kVariantTypeMap);
  call.Set("session_id", avm::Variant(session_id_));
  call.Set("speed", avm::Variant(args.speed));
  avm::Variant result(base::variant::kVariantTypeMap);
  tts->InvokeUpdatePlaySpeed(&call, &result);
  const int32_t code = result.GetInt32("code", 0);
  error_code_->SetValue(
      AudioPlayErrorCode{code != 0 ? avm::kErrorSpeed : avm::kErrorNone});
  KLOG(6) << "session_id: " << session_id_ << ", code: " << code
          << ", speed: " << args.speed;
  speed_->SetValue(args.speed);
}

void AudioViewModelImpl::OnStateChanged(const avm::Variant* params) {
  CHECK_ON_LOOPER(checker_, "OnStateChanged");
  if (!params) {
    KLOG(3) << "failed: param is empty. ";
    return;
  }
  const std::string session_id = params->GetString("session_id");
  if (session_id != session_id_)
    return;
  InvokeStateChanged(params->GetInt32("status", 0),
                     params->GetInt32("code", 0));
}

void AudioViewModelImpl::PauseOtherPlayer(TTSBizModel* tts, bool text) {
  std::shared_ptr<kevda::ViewModel> last = avm::LastPlayer().lock();
  if (!last || last.get() == this)
    return;
  const int32_t status = tts->GetPlayStatus();
  bool pause = false;
  if (text) {
    pause = status == avm::kStatusLoading || status == avm::kStatusPlaying;
  } else {
    pause = !tts->IsSpecialScenePlaying() &&
            (status == avm::kStatusLoading || status == avm::kStatusPlaying ||
             status == avm::kStatusFailed);
  }
  if (pause)
    Pause(tts->GetCurrentSessionId());
}

void AudioViewModelImpl::MarkLastPlayer(const std::string& key) {
  avm::LastPlayer() = weak_from_this();
  current_play_key_ = key;
}

void AudioViewModelImpl::PlayOrToggle(TTSBizModel* tts,
                                      const std::string& key,
                                      PlayKind kind,
                                      avm::Variant args) {
  if (key == current_play_key_) {
    const auto status = static_cast<int32_t>(status_->value());
    if (status == avm::kStatusLoading || status == avm::kStatusPlaying) {
      Pause(session_id_);
      return;
    }
    if (status == avm::kStatusPaused) {
      Resume();
      return;
    }
  }
  StartPlay(tts, kind, std::move(args));
}

void AudioViewModelImpl::Pause(const std::string& session_id) {
  TTSBizModel* tts = avm::Tts();
  if (!tts)
    return;
  if (session_id.empty()) {
    KLOG(3) << "session_id is empty.";
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorPause});
    return;
  }
  avm::Variant call(base::variant::kVariantTypeMap);
  call.Set("session_id", avm::Variant(session_id));
  avm::Variant result(base::variant::kVariantTypeMap);
  tts->InvokePausePlay(&call, &result);
  const int32_t code = result.GetInt32("code", 0);
  error_code_->SetValue(
      AudioPlayErrorCode{code != 0 ? avm::kErrorPause : avm::kErrorNone});
  if (session_id == session_id_)
    InvokeStateChanged(tts->GetPlayStatus(), code);
  KLOG(6) << "InvokePausePlay, status: " << result.GetInt32("status", 0)
          << ", session_id: " << session_id << ", code: " << code;
}

void AudioViewModelImpl::Resume() {
  TTSBizModel* tts = avm::Tts();
  if (!tts)
    return;
  if (session_id_.empty()) {
    KLOG(3) << "session_id is empty.";
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorResume});
    return;
  }
  avm::Variant call(base::variant::kVariantTypeMap);
  call.Set("session_id", avm::Variant(session_id_));
  avm::Variant result(base::variant::kVariantTypeMap);
  tts->InvokeResumePlay(&call, &result);
  const int32_t code = result.GetInt32("code", 0);
  error_code_->SetValue(
      AudioPlayErrorCode{code != 0 ? avm::kErrorResume : avm::kErrorNone});
  InvokeStateChanged(tts->GetPlayStatus(), code);
  KLOG(6) << "InvokeResumePlay, status: " << result.GetInt32("status", 0)
          << ", session_id: " << session_id_ << ", code: " << code;
}

void AudioViewModelImpl::Stop(const std::string& session_id) {
  TTSBizModel* tts = avm::Tts();
  if (!tts)
    return;
  if (session_id.empty()) {
    KLOG(3) << "failed: session_id is empty. ";
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorStop});
    return;
  }
  avm::Variant call(base::variant::kVariantTypeMap);
  call.Set("session_id", avm::Variant(session_id));
  avm::Variant result(base::variant::kVariantTypeMap);
  tts->InvokeStopPlay(&call, &result);
  const int32_t code = result.GetInt32("code", 0);
  // A stop never shows an error: the session is over either way.
  error_code_->SetValue(AudioPlayErrorCode{avm::kErrorNone});
  InvokeStateChanged(tts->GetPlayStatus(), code);
  KLOG(6) << "InvokeStopPlay, status: " << result.GetInt32("status", 0)
          << ", session_id: " << session_id << ", code: " << code;
}

void AudioViewModelImpl::StartPlay(TTSBizModel* tts,
                                   PlayKind kind,
                                   avm::Variant args) {
  const UserTones::Tone tone = UserTones::GetInstance()
                                   ? UserTones::GetInstance()->GetTone()
                                   : UserTones::Tone{};
  UpdateVoice(tts, tone.tone_id, tone.source);
  if (tone.source == avm::kFixedSpeedVoiceSource)
    args.Set("speed", avm::Variant(1.0));
  avm::Variant result(base::variant::kVariantTypeMap);
  switch (kind) {
    case PlayKind::kHistory:
      tts->InvokePlayHistory(&args, &result);
      break;
    case PlayKind::kRealTime:
      tts->InvokePlayRealTime(&args, &result);
      break;
    case PlayKind::kText:
      tts->InvokePlayText(&args, &result);
      break;
  }
  const int32_t status = result.GetInt32("status", 0);
  const std::string session_id = result.GetString("session_id");
  const int32_t code = result.GetInt32("code", 0);
  error_code_->SetValue(
      AudioPlayErrorCode{code != 0 ? avm::kErrorPlay : avm::kErrorNone});
  // The new session is this player's before the status is shown, so that
  // the model's events for it are heard from now on.
  session_id_ = session_id;
  InvokeStateChanged(tts->GetPlayStatus(), code);
  switch (kind) {
    case PlayKind::kHistory:
      KLOG(6) << "InvokePlayHistory, , status: " << status
              << ", session_id: " << session_id << ", code: " << code;
      break;
    case PlayKind::kRealTime:
      KLOG(6) << "InvokePlayRealTime, , status: " << status
              << ", session_id: " << session_id << ", code: " << code;
      break;
    case PlayKind::kText:
      // The text itself may be what the user selected: only its length.
      KLOG(6) << "InvokePlayText, , text length: "
              << args.GetString("text").size() << ", status: " << status
              << ", session_id: " << session_id << ", code: " << code;
      break;
  }
}

void AudioViewModelImpl::UpdateVoice(TTSBizModel* tts,
                                     const std::string& type,
                                     int32_t source) {
  if (type.empty() || source < 0) {
    KLOG(3) << "failed: voice_type or voice_source ";
    error_code_->SetValue(AudioPlayErrorCode{avm::kErrorVoice});
    return;
  }
  avm::Variant call(base::variant::kVariantTypeMap);
  call.Set("voice_type", avm::Variant(type));
  call.Set("voice_source", avm::Variant(source));
  avm::Variant result(base::variant::kVariantTypeMap);
  tts->InvokeUpdateVoice(&call, &result);
  const int32_t code = result.GetInt32("code", 0);
  KLOG(6) << "InvokeUpdateVoice, code: " << code << ", voice_type: " << type
          << ", voice_source: " << source;
  error_code_->SetValue(
      AudioPlayErrorCode{code != 0 ? avm::kErrorVoice : avm::kErrorNone});
  voice_type_->SetValue(type);
  voice_source_->SetValue(source);
}

void AudioViewModelImpl::InvokeStateChanged(int32_t status, int32_t code) {
  KLOG(6) << "session_id" << session_id_ << ", status_" << status << ", code"
          << code;
  if (status == avm::kStatusFailed) {
    if (code == avm::kPlayerNoOutputDevice) {
      error_code_->SetValue(AudioPlayErrorCode{avm::kErrorNoOutputDevice});
    } else if (code == 1001 || (code >= 1003 && code <= 1006)) {
      error_code_->SetValue(AudioPlayErrorCode{avm::kErrorPlay});
    }
    KLOG(3) << "error_code_.value():"
            << static_cast<int64_t>(error_code_->value());
  }
  status_->SetValue(AudioPlayStatus{status});
}

}  // namespace tv::Audio
