/*
 * Turns read-aloud requests that arrive as variants into calls of the TTS controller, and the
 * controller's callbacks into play-status events. A request passes from OnCall through an On...
 * forward to its Invoke... method, which checks the arguments, calls the controller and fills the
 * result. Callbacks may come on other threads, so the steps that fire events, pause or stop move
 * to the main looper first. Both sides share current_playing_session_id_: starting or resuming a
 * session stops the one recorded there, and a pause or stop clears it. Init must have made the
 * model the controller's delegate before callbacks arrive, and UnInit withdraws it.
 */
#include "quenmark/models/audio/tts_biz_model.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/variant/variant_util.h"
#include "kevda/av/media_records.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/media_service.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/platform/desktop/devicechange/audio_device_monitor.h"
#include "util/networkinfo/network_info.h"

namespace tv {
// Named: the unity build puts several files into one unit.
namespace tts_biz_model_detail {
namespace {

constexpr char kMediaServiceMissing[] =
    "[tts bizmodel] query media service failed";
constexpr char kControllerMissing[] =
    "[tts bizmodel] get tts controller failed!";
constexpr char kSceneTranslate[] = "translate";
constexpr char kSceneAiSearch[] = "aiSearch";
// PlayerResourceLoaderError turns these loader codes into player states: 300 shows loading, 301
// shows playing again, and 302 pauses the session and marks it as paused for lack of data.
constexpr int32_t kLoaderLackStart = 300;
constexpr int32_t kLoaderLackStop = 301;
constexpr int32_t kLoaderLackTimeout = 302;
// The EOFStatus value after which the player is put back to idle instead of being left at failed.
constexpr int32_t kEofWithoutPlay = 1001;

const char* Flag(bool value) {
  return value ? "1" : "0";
}

// Scenes whose real-time requests need no conversation_id and whose playback is stopped, not
// paused, when the audio device changes.
bool IsSpecialScene(const std::string& scene) {
  return scene == kSceneTranslate || scene == kSceneAiSearch;
}

// Which model each controller reports to, so that a model withdraws only
// while it is still the delegate (another model may have taken over).
// Main looper only.
std::map<kevda::TTSController*, const void*>& Delegates() {
  static std::map<kevda::TTSController*, const void*> delegates;
  return delegates;
}

}  // namespace
}  // namespace tts_biz_model_detail

namespace tts_detail = tts_biz_model_detail;

// Prefixes each line with the model's address, which tells several models apart in one log. It
// uses this, so it works in non-static members only, and it is undefined at the end because a
// unity build would carry it into the next file.
#define TTS_LOG(level)                                                      \
  KLOG(level) << "[tts bizmodel] this = " << static_cast<const void*>(this) \
              << ", "

// The lookups run anew at each use and nothing is cached, so a request sees the media service and
// controller that exist at that moment.
TTSBizModel::Services TTSBizModel::DefaultServices() {
  Services services;
  services.media = [] { return kevda::QueryMediaService(); };
  services.controller = []() -> kevda::TTSController* {
    kevda::MediaService* media = kevda::QueryMediaService();
    return media ? media->GetTTSController() : nullptr;
  };
  return services;
}

TTSBizModel::TTSBizModel() : TTSBizModel(DefaultServices()) {}

// Either function in services may be empty; Media, Controller, Init and the destructor test for
// that and treat it as a missing service.
TTSBizModel::TTSBizModel(Services services) : services_(std::move(services)) {}

// Matters for a model destroyed without UnInit, since UnInit leaves delegate_of_ null and this
// then returns at once.
TTSBizModel::~TTSBizModel() {
  // Compare and clear: only while this model is still the delegate of the
  // controller that is there now. A controller that went with its service
  // is not touched.
  if (!delegate_of_)
    return;
  auto& delegates = tts_detail::Delegates();
  auto it = delegates.find(delegate_of_);
  if (it == delegates.end() || it->second != this)
    return;
  delegates.erase(it);
  // The stored pointer may outlive its controller, so it is compared with the present controller
  // before it is used.
  if (services_.controller && services_.controller() == delegate_of_)
    delegate_of_->SetDelegate(nullptr);
}

void TTSBizModel::Init() {
  TTSBase::Init();
  CHECK_ON_LOOPER(checker_, "Init");
  TTS_LOG(6) << "init";
  // The delegate is set only here, so the media service and its controller must exist before Init
  // for this model to receive playback callbacks. Requests look the controller up again and do not
  // depend on this step.
  if (Media()) {
    if (kevda::TTSController* controller =
            services_.controller ? services_.controller() : nullptr) {
      controller->SetDelegate(this);
      delegate_of_ = controller;
      // A later model overwrites this entry. When the earlier one then withdraws, it finds another
      // owner under the key and leaves the newer delegate in place.
      tts_detail::Delegates()[controller] = this;
    }
  }
  // The monitor calls on the sound server's thread with its table locked:
  // only post, and only with a weak reference.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  SubscribeAudioDeviceChange(kDeviceListenerName, [weak](uint32_t count) {
    KLOG(6) << "[tts bizmodel] audio device changed, count = " << count;
    auto looper = base::threading::LooperThread::MainLooper();
    if (!looper)
      return;
    looper->PostTask(FROM_HERE, [weak] {
      // The lock is taken on the main looper, and the shared reference keeps the model alive until
      // the handler returns. A model that is already gone makes the task do nothing.
      if (auto self = weak.lock())
        static_cast<TTSBizModel*>(self.get())->OnAudioDeviceChanged();
    });
  });
}

void TTSBizModel::UnInit() {
  CHECK_ON_LOOPER(checker_, "UnInit");
  UnSubscribeAudioDeviceChange(kDeviceListenerName);
  // Unlike the destructor, this uses the stored controller without asking the services for the
  // present one, so the controller must still exist when UnInit runs.
  if (delegate_of_) {
    auto& delegates = tts_detail::Delegates();
    auto it = delegates.find(delegate_of_);
    if (it != delegates.end() && it->second == this) {
      delegates.erase(it);
      delegate_of_->SetDelegate(nullptr);
    }
    // With this cleared, a second UnInit or the destructor leaves the controller alone.
    delegate_of_ = nullptr;
  }
  TTSBase::UnInit();
  TTS_LOG(6) << "uninit";
}

// The On... handlers are given only the result, so the argument waits for them in call_args_. It
// is the caller's pointer and is valid only while the call runs.
bool TTSBizModel::OnCall(int method, const Variant* args, Variant* result) {
  // A subscriber of an event fired inside a handler may call the model
  // again: the outer call's argument comes back when the inner one ends.
  const Variant* outer = std::exchange(call_args_, args);
  const bool answer = TTSBase::OnCall(method, args, result);
  call_args_ = outer;
  return answer;
}

// This and the forwards below join the dispatched call to the Invoke... methods, which take their
// argument explicitly and can therefore also be called directly, without OnCall.
bool TTSBizModel::OnInitConfig(Variant* result) {
  return InvokeInitConfig(call_args_, result);
}
bool TTSBizModel::OnPlayRealTime(Variant* result) {
  return InvokePlayRealTime(call_args_, result);
}
bool TTSBizModel::OnPlayHistory(Variant* result) {
  return InvokePlayHistory(call_args_, result);
}
bool TTSBizModel::OnPausePlay(Variant* result) {
  return InvokePausePlay(call_args_, result);
}
bool TTSBizModel::OnResumePlay(Variant* result) {
  return InvokeResumePlay(call_args_, result);
}
bool TTSBizModel::OnStopPlay(Variant* result) {
  return InvokeStopPlay(call_args_, result);
}
bool TTSBizModel::OnUpdatePlaySpeed(Variant* result) {
  return InvokeUpdatePlaySpeed(call_args_, result);
}
bool TTSBizModel::OnUpdateVoice(Variant* result) {
  return InvokeUpdateVoice(call_args_, result);
}
bool TTSBizModel::OnUpdateAcceptCodecs(Variant* result) {
  return InvokeUpdateAcceptCodecs(call_args_, result);
}
bool TTSBizModel::OnGetPlayTime(Variant* result) {
  return InvokeGetPlayTime(call_args_, result);
}
bool TTSBizModel::OnAppWillSuspend(Variant* result) {
  return InvokeAppWillSuspend(call_args_, result);
}
bool TTSBizModel::OnPlayText(Variant* result) {
  return InvokePlayText(call_args_, result);
}

kevda::MediaService* TTSBizModel::Media() const {
  return services_.media ? services_.media() : nullptr;
}

// Gives null, with a log line, when the service or the controller is missing. The Invoke...
// methods that need a controller then return false and leave result unfilled, so a caller has to
// look at the returned value before it reads a code.
kevda::TTSController* TTSBizModel::Controller() const {
  if (!Media()) {
    KLOG(1) << tts_detail::kMediaServiceMissing;
    return nullptr;
  }
  kevda::TTSController* controller =
      services_.controller ? services_.controller() : nullptr;
  if (!controller)
    KLOG(1) << tts_detail::kControllerMissing;
  return controller;
}

// The controller is dereferenced unchecked; callers pass one they have already found to be
// non-null.
void TTSBizModel::ReportIllegalArgument(kevda::TTSController* controller,
                                        const std::string& message) const {
  controller->ReportIllegalArgumentException(message);
}

// Gives an empty string when all keys hold text. Otherwise it lists each failing key in order:
// with msg_id and agent_id empty, the answer is "msg_id empty,agent_id empty,".
std::string TTSBizModel::CollectEmptyFields(
    const Variant* args,
    const std::vector<std::string>& keys) {
  std::string problems;
  for (const std::string& key : keys) {
    if (!base::variant::IsValidMapWithFieldStrValueNotEmpty(args, key))
      problems += key + " empty,";
  }
  return problems;
}

void TTSBizModel::FillPlayResult(Variant* result,
                                 const std::string& session_id,
                                 int32_t status,
                                 int32_t code,
                                 const std::string& message) {
  // Set before the test for a null result, so GetPlayStatus follows a request also when its caller
  // wants no result.
  play_status_ = status;
  if (!result)
    return;
  result->Set("status", Variant(status));
  result->Set("session_id", Variant(session_id));
  result->Set("code", Variant(code));
  result->Set("message", Variant(message));
}

// For settings requests: unlike FillPlayResult it carries no status and leaves play_status_ alone,
// because a changed speed or voice does not move the player to another state.
void TTSBizModel::FillResult(Variant* result,
                             const std::string& session_id,
                             int32_t code,
                             const std::string& message) {
  if (!result)
    return;
  result->Set("session_id", Variant(session_id));
  result->Set("code", Variant(code));
  result->Set("message", Variant(message));
}

void TTSBizModel::FireEventForPlayStatusChanged(const std::string& session_id,
                                                int32_t status,
                                                int32_t code,
                                                const std::string& message) {
  // The player's callbacks may come from the media service's threads; the
  // subscribers (view models, pages) live on the main looper.
  if (checker_.IsOnLooper()) {
    // On the looper the event goes out at once, so subscribers run before this returns and may
    // call the model in the middle of the caller's work. Callers therefore update the session id
    // before they fire.
    FireEventForPlayStatusChangedInMainThread(session_id, status, code,
                                              message);
    return;
  }
  // The strings are copied into the task, because the references passed in may have ended by the
  // time it runs.
  PostToModelOnMainLooper<TTSBizModel>(
      FROM_HERE, this, [session_id, status, code, message](TTSBizModel& self) {
        self.FireEventForPlayStatusChangedInMainThread(session_id, status, code,
                                                       message);
      });
}

void TTSBizModel::FireEventForPlayStatusChangedInMainThread(
    const std::string& session_id,
    int32_t status,
    int32_t code,
    const std::string& message) {
  // Kept in release builds too, where the looper check is left out.
  if (!checker_.IsOnLooper()) {
    TTS_LOG(1) << "should never call fire event not in main-thread! "
                  "session_id = "
               << session_id << ", status = " << status << ", code = " << code
               << ", message = " << message;
    return;
  }
  play_status_ = status;
  // The event carries the same four fields as the result of a playback request, so a subscriber
  // can read both in the same way.
  Variant payload(base::variant::kVariantTypeMap);
  FillPlayResult(&payload, session_id, status, code, message);
  TTS_LOG(6) << "fire play status changed event, session_id = " << session_id
             << ", status = " << status << ", code = " << code
             << ", message = " << message;
  FirePlayStatusChanged(payload);
}

// --- settings -------------------------------------------------------------

bool TTSBizModel::InvokeInitConfig(const Variant* args, Variant*) {
  CHECK_ON_LOOPER(checker_, "InvokeInitConfig");
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  // Only the presence of the path is checked; an empty path is handed on as it is.
  if (!args || !base::variant::IsValidMap(args) ||
      !args->Has("media_config_path")) {
    TTS_LOG(1) << "invoke init config failed!, invalid params:"
               << kevda::VariantToString(args);
    ReportIllegalArgument(controller,
                          "init config, media config path no exist.");
    return false;
  }
  const std::string path = args->GetString("media_config_path");
  // The automatic configuration step sends the path alone, so voice sharing is switched off when
  // the configuration comes from there.
  const bool share_voice = args->GetBoolean("share_voice", false);
  TTS_LOG(6) << "init config, path = " << path
             << ", share_voice = " << tts_detail::Flag(share_voice);
  ApplyMediaConfig(Media(), controller, path, share_voice);
  return true;
}

bool TTSBizModel::InvokeUpdatePlaySpeed(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokeUpdatePlaySpeed");
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  if (!base::variant::IsValidMap(args) || !args->Has("session_id") ||
      !args->Has("speed")) {
    TTS_LOG(1) << "update play speed failed, invalid params:"
               << kevda::VariantToString(args);
    ReportIllegalArgument(controller, "update play speed, params error.");
    return false;
  }
  const std::string session_id = args->GetString("session_id");
  // No range is applied here: the value reaches the controller as given, so callers have to bound
  // it. The session need not be the current one either.
  const double speed = args->GetDouble("speed", 1.0);
  const bool ok = controller->UpdatePlaySpeed(session_id, speed);
  TTS_LOG(6) << "update play speed, speed = " << speed
             << ", session_id = " << session_id
             << ", ret = " << tts_detail::Flag(ok);
  FillResult(result, session_id, ok ? kCodeOk : kCodePlayFailed, "");
  return ok;
}

bool TTSBizModel::InvokeUpdateVoice(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokeUpdateVoice");
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  if (!base::variant::IsValidMap(args) || !args->Has("voice_type") ||
      !args->Has("voice_source")) {
    TTS_LOG(1) << "update voice failed, invalid params:"
               << kevda::VariantToString(args);
    ReportIllegalArgument(controller, "update voice, params error.");
    return false;
  }
  const std::string type = args->GetString("voice_type");
  const uint32_t source = args->GetUint32("voice_source");
  const bool ok = controller->UpdateVoice(type, source);
  TTS_LOG(6) << "update voice, type = " << type << ", source = " << source
             << ", ret = " << tts_detail::Flag(ok);
  // The voice belongs to no session, so the result's session_id is empty.
  FillResult(result, "", ok ? kCodeOk : kCodePlayFailed, "");
  return ok;
}

bool TTSBizModel::InvokeUpdateAcceptCodecs(const Variant* args,
                                           Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokeUpdateAcceptCodecs");
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  // This request takes a bare string as its argument, not a map with a named field as its
  // neighbours do.
  if (!args || !args->IsString()) {
    TTS_LOG(1) << "update accept codecs failed, params error!";
    ReportIllegalArgument(controller, "update accept codecs, params error.");
    return false;
  }
  const std::string value = args->AsStr();
  const bool ok = controller->UpdateAcceptCodecs(value);
  TTS_LOG(6) << "update accept codecs, value = " << value
             << ", ret = " << tts_detail::Flag(ok);
  FillResult(result, "", ok ? kCodeOk : kCodePlayFailed, "");
  return ok;
}

bool TTSBizModel::InvokeAppWillSuspend(const Variant*, Variant*) {
  CHECK_ON_LOOPER(checker_, "InvokeAppWillSuspend");
  TTS_LOG(6) << "app will suspend";
  // Succeeds also without a media service, and needs no controller: with nothing there, nothing
  // has to be suspended.
  if (kevda::MediaService* media = Media())
    media->AppWillSuspend();
  return true;
}

// --- playback requests ----------------------------------------------------

bool TTSBizModel::InvokePlayRealTime(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokePlayRealTime");
  return Play(PlayKind::kRealTime, args, result);
}

bool TTSBizModel::InvokePlayHistory(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokePlayHistory");
  return Play(PlayKind::kHistory, args, result);
}

bool TTSBizModel::InvokePlayText(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokePlayText");
  return Play(PlayKind::kText, args, result);
}

// The shared path of the three kinds of playback: check the arguments, stop the current session,
// check the network, start, then record the new session. The kinds differ in their required
// fields, their messages and the controller method they use.
bool TTSBizModel::Play(PlayKind kind, const Variant* args, Variant* result) {
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  const bool valid_map = base::variant::IsValidMap(args);
  bool special = false;
  std::vector<std::string> required;
  const char* invalid_line = "";
  const char* report_prefix = "";
  switch (kind) {
    case PlayKind::kRealTime:
      // valid_map is tested first because args may be null here; the scene can be read only from a
      // real map.
      special = valid_map &&
                tts_detail::IsSpecialScene(args->GetString("scene_type"));
      // A "translate" request without conversation_id passes, as its scene stands in for the
      // conversation. The same request without a scene is refused and reported as "play real,
      // conversation_id empty,".
      required = special ? std::vector<std::string>{"trace_id", "agent_id",
                                                    "scene_type"}
                         : std::vector<std::string>{
                               "trace_id", "conversation_id", "agent_id"};
      invalid_line = "play real time failed! invalid params:";
      report_prefix = "play real, ";
      break;
    case PlayKind::kHistory:
      required = {"msg_id", "conversation_id", "agent_id"};
      invalid_line = "play history failed! invalid params:";
      report_prefix = "play history, ";
      break;
    case PlayKind::kText:
      required = {"text"};
      invalid_line = "play text failed! invalid params:";
      report_prefix = "play text, ";
      break;
  }
  // After this check args is read without further tests, so each kind must require at least one
  // field; an empty list would let a null argument through.
  std::string problems = CollectEmptyFields(args, required);
  // A null pointer, an empty variant or a map will do. A result that already holds something else,
  // such as a string, cannot take the named fields and is refused before anything plays.
  if (result && !result->IsMap() && !result->IsNull())
    problems += "result param error,";
  // A refused request returns before the stop below, so bad arguments leave the current reading
  // undisturbed.
  if (!problems.empty()) {
    // The text of a text request may be what the user selected: its
    // arguments are not logged.
    if (kind == PlayKind::kText) {
      TTS_LOG(1) << invalid_line << " " << problems;
      TTS_LOG(7) << invalid_line << kevda::VariantToString(args);
    } else {
      TTS_LOG(1) << invalid_line << kevda::VariantToString(args);
    }
    ReportIllegalArgument(controller, report_prefix + problems);
    return false;
  }

  // Keeps to one session at a time. With s2 current, a new history request makes the controller
  // see a stop of s2 and then the play that yields s3, and subscribers hear of s2 going idle
  // first. The new playback is tried even if the stop is refused.
  if (!current_playing_session_id_.empty())
    HandleStopPlay(current_playing_session_id_);

  // These four values feed the log lines only; the controller gets its settings through config,
  // built from the same args.
  const std::string trace_id = args->GetString("trace_id");
  const std::string msg_id = args->GetString("msg_id");
  const std::string text = args->GetString("text");
  const double speed = args->GetDouble("speed", 1.0);

  std::shared_ptr<util::networkinfo::INetworkInfo> network =
      util::networkinfo::GetActiveNetworkInfo();
  // Missing network information counts as offline. The check comes after the stop, so an offline
  // request still ends the former playback.
  if (!network || !network->IsConnected()) {
    switch (kind) {
      case PlayKind::kRealTime:
        TTS_LOG(6) << "play real time, trace = " << trace_id
                   << ", msg = " << msg_id << ", network not connected!";
        break;
      case PlayKind::kHistory:
        TTS_LOG(6) << "play history failed, msg = " << msg_id
                   << ", network not connected!";
        break;
      case PlayKind::kText:
        TTS_LOG(6) << "play text, text length = " << text.size()
                   << ", network not connected!";
        TTS_LOG(7) << "play text, text = " << text;
        break;
    }
    // No event is fired for a playback that did not start: the caller learns of it from the result
    // and the returned false.
    FillPlayResult(result, "", kFailed, kCodePlayFailed, "");
    return false;
  }

  kevda::TTSUserConfig config = kevda::TTSUserConfig::FromVariant(*args);
  // Real-time and text playback force this on, whatever the arguments say; history keeps the value
  // that came from them.
  if (kind != PlayKind::kHistory)
    config.realtime_play = true;
  std::string session_id;
  bool ok = false;
  switch (kind) {
    case PlayKind::kRealTime:
      ok = controller->PlayRealTime(config, &session_id);
      TTS_LOG(6) << "play real time, result = " << tts_detail::Flag(ok)
                 << ", trace = " << trace_id << ", msg = " << msg_id
                 << ", session_id = " << session_id << ", speed = " << speed
                 << ", scene_type = " << config.scene_type;
      break;
    case PlayKind::kHistory:
      ok = controller->PlayHistory(config, &session_id);
      TTS_LOG(6) << "play history, msg_id = " << msg_id
                 << ", result = " << tts_detail::Flag(ok)
                 << ", session_id = " << session_id << ", speed = " << speed;
      break;
    case PlayKind::kText:
      ok = controller->PlayText(config, &session_id);
      TTS_LOG(6) << "play text, result = " << tts_detail::Flag(ok)
                 << ", session_id = " << session_id << ", speed = " << speed
                 << ", text length = " << text.size();
      TTS_LOG(7) << "play text, session_id = " << session_id
                 << ", text = " << text;
      break;
  }
  // Success means only that loading began. The change to kPlaying comes later as an event, when
  // the controller calls PlayerOnPrepared for this session.
  if (ok) {
    FillPlayResult(result, session_id, kLoading, kCodeOk, "");
    UpdateCurrentPlayingSessionId(session_id);
    // Set only once the playback has started, and cleared again by a stop. While it is set,
    // OnAudioDeviceChanged stops the session instead of pausing it.
    if (kind == PlayKind::kRealTime && special)
      special_scene_playing_ = true;
  } else {
    FillPlayResult(result, session_id, kFailed, kCodePlayFailed, "");
  }
  return ok;
}

// --- pause, resume, stop --------------------------------------------------

bool TTSBizModel::HandlePausePlay(const std::string& session_id) {
  if (checker_.IsOnLooper())
    return HandlePausePlayInMainThread(session_id);
  PostToModelOnMainLooper<TTSBizModel>(
      FROM_HERE, this, [session_id](TTSBizModel& self) {
        self.HandlePausePlayInMainThread(session_id);
      });
  // From another thread true means that the pause was posted, not that the controller accepted it.
  return true;
}

// session_id must not be a reference to current_playing_session_id_ itself: clearing that member
// below would also empty the id that the event carries.
bool TTSBizModel::HandlePausePlayInMainThread(const std::string& session_id) {
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  const bool ok = controller->PausePlay(session_id);
  // The times are saved first because InvokeGetPlayTime uses the saved values once the session is
  // no longer current. As a paused session is not current, the next playback does not stop it, and
  // it can still be resumed.
  if (ok && session_id == current_playing_session_id_) {
    SaveDownloadTime(session_id);
    UpdateCurrentPlayingSessionId("");
  }
  TTS_LOG(6) << "pause play in main thread, result = " << tts_detail::Flag(ok)
             << ", session_id = " << session_id;
  if (ok)
    FireEventForPlayStatusChanged(session_id, kPaused, kCodeOk, "");
  return ok;
}

bool TTSBizModel::HandleStopPlay(const std::string& session_id) {
  if (checker_.IsOnLooper())
    return HandleStopPlayInMainThread(session_id);
  PostToModelOnMainLooper<TTSBizModel>(
      FROM_HERE, this, [session_id](TTSBizModel& self) {
        self.HandleStopPlayInMainThread(session_id);
      });
  return true;
}

bool TTSBizModel::HandleStopPlayInMainThread(const std::string& session_id_in) {
  // Kept in release builds too, where the looper check is left out.
  if (!checker_.IsOnLooper()) {
    TTS_LOG(1) << "should never call stop play not in main-thread! "
                  "session_id = "
               << session_id_in;
    return false;
  }
  // A copy: the caller may pass current_playing_session_id_ itself.
  const std::string session_id = session_id_in;
  // Lets callers pass the current id without testing it: InvokeResumePlay does so when nothing is
  // playing, and the controller is then not bothered.
  if (session_id.empty())
    return false;
  // Times are read before the controller is told to end the session, and only for the current one,
  // so stopping some other session does not overwrite the saved values.
  if (session_id == current_playing_session_id_)
    SaveDownloadTime(session_id);
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  const bool ok = controller->StopPlay(session_id);
  if (ok && current_playing_session_id_ == session_id)
    UpdateCurrentPlayingSessionId("");
  TTS_LOG(6) << "handle stop play, session_id = " << session_id
             << ", result = " << tts_detail::Flag(ok);
  if (ok)
    FireEventForPlayStatusChanged(session_id, kIdle, kCodeOk, "");
  // Without this, a later resume of the same id would be shown as loading on account of an old
  // lack of data. It is done also when the controller refused the stop.
  if (lack_paused_session_id_ == session_id)
    lack_paused_session_id_.clear();
  special_scene_playing_ = false;
  return ok;
}

bool TTSBizModel::InvokePausePlay(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokePausePlay");
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  if (!base::variant::IsValidMap(args) || !args->Has("session_id")) {
    TTS_LOG(1) << "pause play failed! invalid params:"
               << kevda::VariantToString(args);
    ReportIllegalArgument(controller, "pause, session_id empty");
    return false;
  }
  const std::string session_id = args->GetString("session_id");
  // Invoke... methods run on the main looper, so this answer is the controller's own and not just
  // "posted". The kPaused event has already reached the subscribers when the result is filled.
  const bool ok = HandlePausePlay(session_id);
  TTS_LOG(6) << "invoke pause play, session_id = " << session_id
             << ", ret = " << tts_detail::Flag(ok);
  if (ok)
    FillPlayResult(result, session_id, kPaused, kCodeOk, "");
  else
    FillPlayResult(result, session_id, kFailed, kCodePauseFailed, "");
  return ok;
}

bool TTSBizModel::InvokeResumePlay(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokeResumePlay");
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  if (!base::variant::IsValidMap(args) || !args->Has("session_id")) {
    TTS_LOG(1) << "resume play failed! invalid params:"
               << kevda::VariantToString(args);
    ReportIllegalArgument(controller, "resume, session_id empty");
    return false;
  }
  const std::string session_id = args->GetString("session_id");
  // Whatever else plays stops first; the session asked for is not stopped
  // itself (a lack pause the controller refused leaves it current), which
  // would end the very reading that is to go on.
  if (current_playing_session_id_ != session_id)
    HandleStopPlay(current_playing_session_id_);
  const bool ok = controller->ResumePlay(session_id);
  TTS_LOG(6) << "resume play, result = " << tts_detail::Flag(ok)
             << ", session_id = " << session_id;
  // A session paused after loader code 302 still has to load, so its resume shows kLoading until
  // the player reports again; one paused by the user shows kPlaying at once. The mark is used up
  // even if the controller refused the resume.
  int32_t status = kPlaying;
  if (!lack_paused_session_id_.empty() &&
      lack_paused_session_id_ == session_id) {
    status = kLoading;
    lack_paused_session_id_.clear();
  }
  if (ok) {
    // Recorded before the event, so a subscriber that asks for the current session gets the
    // resumed one.
    UpdateCurrentPlayingSessionId(session_id);
    FireEventForPlayStatusChanged(session_id, status, kCodeOk, "");
    FillPlayResult(result, session_id, status, kCodeOk, "");
  } else {
    TTS_LOG(1) << "resume play failed! call logic error! need check!!!";
    // The event's code stays kCodeOk and only the result names kCodeResumeFailed, so subscribers
    // have to go by the status.
    FireEventForPlayStatusChanged(session_id, kFailed, kCodeOk, "");
    FillPlayResult(result, session_id, kFailed, kCodeResumeFailed, "");
  }
  return ok;
}

bool TTSBizModel::InvokeStopPlay(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokeStopPlay");
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  if (!base::variant::IsValidMap(args) || !args->Has("session_id")) {
    TTS_LOG(1) << "stop play failed, invalid params:"
               << kevda::VariantToString(args);
    ReportIllegalArgument(controller, "stop, session_id empty");
    return false;
  }
  const std::string session_id = args->GetString("session_id");
  // An empty session_id passes the check above but is turned down here, and the caller gets
  // kFailed with kCodeStopFailed.
  const bool ok = HandleStopPlay(session_id);
  TTS_LOG(6) << "invoke stop play, session_id = " << session_id
             << ", ret = " << tts_detail::Flag(ok);
  if (ok)
    FillPlayResult(result, session_id, kIdle, kCodeOk, "");
  else
    FillPlayResult(result, session_id, kFailed, kCodeStopFailed, "");
  return ok;
}

bool TTSBizModel::InvokeStopPlay(Variant* args, Variant* result) {
  // The cast selects the const overload; without it this method would call itself without end.
  return InvokeStopPlay(static_cast<const Variant*>(args), result);
}

bool TTSBizModel::SaveDownloadTime(const std::string& session_id) {
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  saved_play_time_ = controller->GetPlayTime(session_id);
  const uint64_t downloaded = controller->GetDownloadTime(session_id);
  KLOG(6) << "save play_time: " << saved_play_time_
          << " download_time: " << downloaded << " session_id: " << session_id;
  // There is room for one session only: the next one saved replaces it, and the earlier id then
  // gets zeros from InvokeGetPlayTime.
  saved_session_id_ = session_id;
  saved_download_time_ = downloaded;
  return true;
}

bool TTSBizModel::InvokeGetPlayTime(const Variant* args, Variant* result) {
  CHECK_ON_LOOPER(checker_, "InvokeGetPlayTime");
  // Wrong arguments are only logged here, not reported to the controller, which has not been
  // looked up yet.
  if (!base::variant::IsValidMap(args) || !args->Has("session_id") ||
      (result && !result->IsMap() && !result->IsNull())) {
    TTS_LOG(1) << "get play time failed, invalid params:"
               << kevda::VariantToString(args);
    return false;
  }
  kevda::TTSController* controller = Controller();
  if (!controller)
    return false;
  const std::string session_id = args->GetString("session_id");
  uint64_t download_time = 0;
  uint64_t play_time = 0;
  // The current session is asked for live values, and the one paused or stopped last gets those
  // saved by SaveDownloadTime.
  if (session_id == current_playing_session_id_) {
    download_time = controller->GetDownloadTime(session_id);
    const uint64_t played =
        static_cast<uint64_t>(controller->GetPlayTime(session_id));
    // Played time is capped by what has been downloaded, so progress cannot pass the end of the
    // data: 3200 played with 3000 downloaded is given as 3000.
    play_time = std::min(download_time, played);
  } else if (session_id == saved_session_id_) {
    download_time = saved_download_time_;
    play_time =
        std::min(saved_download_time_, static_cast<uint64_t>(saved_play_time_));
  } else {
    // An unknown session is no failure: both times stay 0 and the call still returns true.
    KLOG(3) << "session is not latest played? " << session_id;
  }
  if (result) {
    // The cast names one fixed type for Variant, because uint64_t is unsigned long on 64-bit Linux
    // but unsigned long long on some other platforms.
    result->Set("download_time",
                Variant(static_cast<unsigned long long>(download_time)));
    result->Set("play_time",
                Variant(static_cast<unsigned long long>(play_time)));
  }
  return true;
}

// Starting, resuming, pausing and stopping all set the id through here, so the log shows each
// change; an empty id stands for no current session.
void TTSBizModel::UpdateCurrentPlayingSessionId(const std::string& session_id) {
  TTS_LOG(6) << "update current playing session_id, from "
             << current_playing_session_id_ << " to " << session_id;
  current_playing_session_id_ = session_id;
}

void TTSBizModel::OnAudioDeviceChanged() {
  CHECK_ON_LOOPER(checker_, "OnAudioDeviceChanged");
  // The copy is needed because the pause or stop clears the member while it still uses the id it
  // was given.
  const std::string session_id = current_playing_session_id_;
  if (session_id.empty())
    return;
  // An ordinary reading is paused so that the user can resume it on the new device; a translate or
  // aiSearch reading ends.
  if (special_scene_playing_)
    HandleStopPlay(session_id);
  else
    HandlePausePlay(session_id);
}

int32_t TTSBizModel::GetPlayStatus() const {
  // The status last fired or filled into a playback result, whichever session it belonged to.
  return play_status_;
}

bool TTSBizModel::IsSpecialScenePlaying() const {
  return special_scene_playing_;
}

std::string TTSBizModel::GetCurrentSessionId() {
  // Empty also after a pause, not only when nothing was started.
  return current_playing_session_id_;
}

// --- the controller's callbacks -------------------------------------------

void TTSBizModel::PlayerOnCompletion(const std::string& session_id) {
  TTS_LOG(6) << "play on completion, session = " << session_id;
  // Fired before the stop, so that subscribers see kCompleted and then the stop's kIdle. From
  // another thread both are posted in this same order.
  FireEventForPlayStatusChanged(session_id, kCompleted, kCodeOk, "");
  HandleStopPlay(session_id);
}

// Ends the loading state that a successful Play request answered with.
bool TTSBizModel::PlayerOnPrepared(const std::string& session_id) {
  FireEventForPlayStatusChanged(session_id, kPlaying, kCodeOk, "");
  TTS_LOG(6) << "play on prepared, session_id = " << session_id;
  return true;
}

bool TTSBizModel::PlayerOnError(const std::string& session_id,
                                int32_t code,
                                const std::string& message) {
  // The player's own code goes out unchanged with kFailed. The stop that follows then shows kIdle
  // if the controller accepts it; if it refuses, the player stays at kFailed.
  FireEventForPlayStatusChanged(session_id, kFailed, code, message);
  TTS_LOG(6) << "play on error, session_id = " << session_id
             << ", code = " << code << ", message = " << message;
  return HandleStopPlay(session_id);
}

bool TTSBizModel::EOFStatus(const std::string& session_id,
                            uint32_t,
                            int32_t status) {
  TTS_LOG(6) << "eof status, session_id = " << session_id
             << ", status = " << status;
  // Status 0 needs no action; any other value is shown as a failure and stops the session.
  if (status == 0)
    return true;
  FireEventForPlayStatusChanged(session_id, kFailed, kCodeOk, "");
  bool ok = HandleStopPlay(session_id);
  if (status == tts_detail::kEofWithoutPlay) {
    TTS_LOG(6) << "receive eof without play, reset default status";
    // An accepted stop has already fired kIdle, but a refused one fires nothing; this makes sure
    // the player leaves kFailed in either case.
    FireEventForPlayStatusChanged(session_id, kIdle, kCodeOk, "");
    ok = HandleStopPlay(session_id);
  }
  return ok;
}

void TTSBizModel::DetectOldRepeatPlayer(const std::string& session_id) {
  TTS_LOG(6) << "handle detect old repeat player, stop it, session_id = "
             << session_id;
  HandleStopPlay(session_id);
}

void TTSBizModel::PlayerResourceLoaderError(const std::string& session_id,
                                            int32_t code,
                                            const std::string& message) {
  TTS_LOG(6) << "player resource loader error, session_id = " << session_id
             << ", code = " << code << ", message = " << message;
  // Codes other than these three are logged and change nothing.
  switch (code) {
    case tts_detail::kLoaderLackStart:
      FireEventForPlayStatusChanged(session_id, kLoading, kCodeOk, "");
      break;
    case tts_detail::kLoaderLackStop:
      FireEventForPlayStatusChanged(session_id, kPlaying, kCodeOk, "");
      break;
    case tts_detail::kLoaderLackTimeout:
      // The mark is the main looper's, like the pause before it.
      if (!checker_.IsOnLooper()) {
        // Pause and mark travel in one task. Calling HandlePausePlay from here would post the
        // pause by itself and leave the mark to be written on this thread, unguarded.
        PostToModelOnMainLooper<TTSBizModel>(
            FROM_HERE, this, [session_id](TTSBizModel& self) {
              self.HandlePausePlay(session_id);
              self.lack_paused_session_id_ = session_id;
            });
        break;
      }
      HandlePausePlay(session_id);
      // Set whatever the pause answered; InvokeResumePlay reads and clears it to choose between
      // loading and playing.
      lack_paused_session_id_ = session_id;
      break;
    default:
      break;
  }
}

#undef TTS_LOG

}  // namespace tv
