/*
 * Turns requests about a voice or video call into calls on the media service's call, audio and
 * video controllers. OnCall holds the argument in call_args_ while the dispatch runs, and the
 * chosen handler passes it to the method that does the work and looks its controller up afresh.
 * The model itself remembers the trace id, the last connect error, the interruption flag, a
 * connect waiting for the channel and whether a disconnect was made. A call goes through init
 * context, connect, disconnect and uninit context, and the last of these hangs up first if no
 * disconnect got through.
 */
#include "quenmark/models/call/call_biz_model.h"

#include <cstdint>
#include <limits>
#include <utility>

#ifdef TAVELIN_CALL_FAULT_SWITCH
#include <cstdlib>
#include <filesystem>
#endif

#include "base/json/json_convert.h"
#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/av/channel_controller_interface.h"
#include "kevda/cgi/response_common_info.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/audio_controller.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/services/media/call_controller.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/video_controller.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/call/call_data_report_manager.h"

// Every line of the model opens with its tag and the call-context counter.
#define CALL_MODEL_LOG(level) \
  KLOG(level) << "[call bizmodel] seq = " << seq_ << ", "

namespace tv {

// Named: the unity build puts several files into one unit.
namespace call_methods {
namespace {

using kevda::Variant;
using Methods = biz_methods::Call;

constexpr char kNoMediaService[] = "query media service failed";
constexpr char kNoCallController[] = "get call controller failed!";
constexpr char kNoAudioController[] = "get audio controller failed!";
constexpr char kNoVideoController[] = "get video controller failed!";

// The call controller's answers to Connect.
constexpr int32_t kConnectStarted = 0;
// Not counted as an error: InvokeConnect fires no error event and still turns the audio stream on,
// but it puts the old trace id back and returns false.
constexpr int32_t kAlreadyConnected = -1;
// The new trace id stays and no error is raised, but the audio stream is not turned on here and
// InvokeConnect returns false.
constexpr int32_t kConnectQueued = -2;
// Compared with the controller's own GetCallStatus, not with an answer of Connect.
constexpr int32_t kCallConnected = 2;

// The error pair of a failed or refused connect, and of an argument error.
constexpr int32_t kConnectErrorType = 4;
// InvokeSetReportConnectInfo reports the caller's own reasons as 201 to 203, so they stay distinct
// from this code.
constexpr int32_t kConnectErrorCode = 200;
constexpr int32_t kParamsErrorType = 1;
constexpr int32_t kParamsErrorCode = 100;

// Used for log lines, where a boolean is printed as 1 or 0.
int Flag(bool value) {
  return value ? 1 : 0;
}

// One controller of the media service, or the text that says which part is
// missing.
template <typename T>
struct Lookup {
  T* controller = nullptr;
  // The default text fits the default null controller, so an empty Lookup already says that the
  // service itself is missing.
  const char* failure = kNoMediaService;
};

// The getter is a member pointer, so one body serves the three controllers. The result tells the
// two failures apart: no service gives the default text, a service without the controller gives
// the caller's text.
template <typename T>
Lookup<T> Find(T* (kevda::MediaService::*getter)(), const char* missing) {
  kevda::MediaService* media = kevda::QueryMediaService();
  if (!media)
    return {};
  T* controller = (media->*getter)();
  // The text is empty when the controller was found, so callers decide by the pointer and use the
  // text for the log alone.
  return {controller, controller ? "" : missing};
}

Lookup<kevda::CallController> FindCall() {
  return Find(&kevda::MediaService::GetCallController, kNoCallController);
}
Lookup<kevda::AudioController> FindAudio() {
  return Find(&kevda::MediaService::GetAudioController, kNoAudioController);
}
Lookup<kevda::VideoController> FindVideo() {
  return Find(&kevda::MediaService::GetVideoController, kNoVideoController);
}

// The level-1 line of a missing service or controller, under the name of
// the function that needed it.
void LogMissing(const char* func, uint64_t seq, const char* failure) {
  // Lower numbers are the more severe levels here: failures are logged at 1, the normal course at
  // 6 and message text at 7.
  if (::base::log::GetLogLevel() < 1)
    return;
  // File and line are those of this helper whoever calls it, so the function name passed in is
  // what tells one caller from another in the log.
  __logwriter(1, __FILE_NAME__, __LINE__, func, ::base::log::PrintLog, 1024)
      << "[call bizmodel] seq = " << seq << ", " << failure;
}

const Variant& EmptyMap() {
  // Allocated once and never freed, so no destructor runs at exit and a reference handed out stays
  // valid during shut-down.
  static const Variant* const empty =
      new Variant(base::variant::kVariantTypeMap);
  return *empty;
}

// The argument map, or an empty one (missing keys take their defaults).
const Variant& MapOrEmpty(const Variant* args) {
  // The result is a reference to the caller's own argument or to the shared empty map. It must not
  // be kept beyond the call that supplied the argument.
  return base::variant::IsValidMap(args) ? *args : EmptyMap();
}

// A bare boolean argument read as the methods without a check read it: a
// missing or other value is false.
bool AsFlag(const Variant* args) {
  return args != nullptr && args->AsBoolean();
}

// InvokeConnect refuses the call unless each of these is present. The check takes a non-empty
// string, an integer or a boolean for any key and does not tie a key to one of those types.
const std::vector<std::string>& ConnectRequiredKeys() {
  static const std::vector<std::string>* const keys =
      new std::vector<std::string>{
          "trace_id",      "agent_id",    "tone_id",      "tone_source",
          "voice_call_id", "voice_share", "is_temporary", "voice_interrupt"};
  return *keys;
}

// InvokeUpdateTone checks these by the same rule, but a missing key there is only logged and fires
// no error event.
const std::vector<std::string>& ToneRequiredKeys() {
  static const std::vector<std::string>* const keys =
      new std::vector<std::string>{"tone_id", "tone_source", "voice_interrupt",
                                   "support_bgm"};
  return *keys;
}

#ifdef TAVELIN_CALL_FAULT_SWITCH
// Test builds only (the shipped build has no such switch): while the file
// that TAVELIN_CALL_DISCONNECT_FAULT_FILE names exists, the next Disconnect
// fails as one without a call controller does, before it ends anything or
// fires its event, and takes the file away. A failed hang-up cannot be
// brought about otherwise outside shut-down, and what the page and the
// next call do after one has to be seen end to end.
bool TakeDisconnectFault() {
  const char* path = std::getenv("TAVELIN_CALL_DISCONNECT_FAULT_FILE");
  if (path == nullptr || *path == '\0')
    return false;
  // With an error code passed in, remove reports a failure instead of throwing. It returns true
  // only if the file was there and has been deleted, so one file causes exactly one failed
  // disconnect.
  std::error_code ignored;
  return std::filesystem::remove(path, ignored);
}
#endif

}  // namespace
}  // namespace call_methods

CallBizModel::CallBizModel() = default;

CallBizModel::~CallBizModel() {
  // Released without UnInit (a provider's shut-down): a controller must not
  // call a destroyed delegate, nor the network watcher a destroyed listener.
  // Only the delegates still this model are cleared; a later registrant
  // keeps its own.
  if (network_listening_)
    util::networkinfo::RemoveNetworkListener(this);
  kevda::MediaService* media = kevda::QueryMediaService();
  if (!media)
    return;
  if (kevda::CallController* call = media->GetCallController())
    call->ClearDelegate(this);
  if (kevda::AudioController* audio = media->GetAudioController())
    audio->ClearDelegate(this);
  if (kevda::VideoController* video = media->GetVideoController())
    video->ClearDelegate(this);
}

void CallBizModel::Init() {
  // The base class is set up before the model registers itself, since a delegate or the network
  // watcher may call in once registered.
  CallBase::Init();
  CALL_MODEL_LOG(6) << "init";
  // A call page opened before any answer was read aloud would otherwise
  // wait for the channel for ever: the media service asks for the channel's
  // authorisation only once it has its configuration file.
  RunMediaConfigStepOnce();
  // A missing service or controller is passed over without a log line. The methods that need one
  // look it up again later and report it then.
  if (kevda::MediaService* media = kevda::QueryMediaService()) {
    if (kevda::CallController* call = media->GetCallController())
      call->SetDelegate(this);
    if (kevda::AudioController* audio = media->GetAudioController())
      audio->SetDelegate(this);
    if (kevda::VideoController* video = media->GetVideoController())
      video->SetDelegate(this);
  }
  // The answer is kept so that UnInit and the destructor remove the listener only if it was really
  // added.
  network_listening_ = util::networkinfo::AddNetworkListener(this);
}

// Undoes Init. The delegates are set to null whoever is registered at that moment, whereas the
// destructor clears them only where they are still this model.
void CallBizModel::UnInit() {
  CallBase::UnInit();
  if (network_listening_) {
    util::networkinfo::RemoveNetworkListener(this);
    // Cleared so that the destructor, which runs later, does not remove the listener a second
    // time.
    network_listening_ = false;
  }
  CALL_MODEL_LOG(6) << "unInit";
  kevda::MediaService* media = kevda::QueryMediaService();
  if (!media)
    return;
  if (kevda::CallController* call = media->GetCallController())
    call->SetDelegate(nullptr);
  if (kevda::AudioController* audio = media->GetAudioController())
    audio->SetDelegate(nullptr);
  if (kevda::VideoController* video = media->GetVideoController())
    video->SetDelegate(nullptr);
}

// The generated handlers receive the result but not the argument, so the argument travels through
// call_args_. It is a borrowed pointer, good only while this call is on the stack; whatever has to
// outlive the call must be copied, as InvokeConnect does for a waiting connect.
bool CallBizModel::OnCall(int method, const Variant* args, Variant* result) {
  // A subscriber of an event fired inside a handler may call the model
  // again: the outer call's argument comes back when the inner one ends.
  const Variant* outer = std::exchange(call_args_, args);
  const bool answer = CallBase::OnCall(method, args, result);
  call_args_ = outer;
  return answer;
}

// Collects the names of the keys that fail the check, and an empty string means that none did.
// With the tone keys and a map holding only tone_source and support_bgm, the answer is "tone_id
// empty,voice_interrupt empty,".
std::string CallBizModel::RequiredFieldsMessage(
    const Variant* args,
    const std::vector<std::string>& keys) {
  std::string message;
  for (const std::string& key : keys) {
    if (base::variant::IsValidMapWithFieldStrValueNotEmpty(args, key) ||
        base::variant::IsValidMapWithFieldIntegerValue(args, key) ||
        base::variant::IsValidMapWithFieldBooleanValue(args, key))
      continue;
    message += key + " empty,";
  }
  return message;
}

std::string CallBizModel::BuildCallMessageFrame(const std::string& text) {
  return kevda::BuildCallCommandFrame(text);
}

// Callers pass their own __func__, so the log line names the method that failed and not this
// helper. The pointer belongs to the media service and is looked up for each request, because the
// service can be gone during shut-down.
kevda::CallController* CallBizModel::CallControllerOrLog(const char* func) {
  auto [call, failure] = call_methods::FindCall();
  if (!call)
    call_methods::LogMissing(func, seq_, failure);
  return call;
}

kevda::AudioController* CallBizModel::AudioControllerOrLog(const char* func) {
  auto [audio, failure] = call_methods::FindAudio();
  if (!audio)
    call_methods::LogMissing(func, seq_, failure);
  return audio;
}

kevda::VideoController* CallBizModel::VideoControllerOrLog(const char* func) {
  auto [video, failure] = call_methods::FindVideo();
  if (!video)
    call_methods::LogMissing(func, seq_, failure);
  return video;
}

// --- The generated dispatch's handlers --------------------------------------

bool CallBizModel::OnInitContext(Variant* result) {
  // Like the handlers below, this relies on OnCall having set call_args_, so it has to be reached
  // through OnCall and not called on its own.
  return InvokeInitContext(call_args_, result);
}
bool CallBizModel::OnConnect(Variant* result) {
  return InvokeConnect(call_args_, result);
}
bool CallBizModel::OnDisconnect(Variant* result) {
  return InvokeDisconnect(call_args_, result);
}
bool CallBizModel::OnSendMessage(Variant* result) {
  return InvokeSendMessage(call_args_, result);
}
bool CallBizModel::OnSetAudioMicOn(Variant* result) {
  return InvokeSetAudioMicOn(call_args_, result);
}
bool CallBizModel::OnAudioMicOn(Variant* result) {
  return InvokeAudioMicOn(call_args_, result);
}
bool CallBizModel::OnSetVideoOn(Variant* result) {
  return InvokeSetVideoOn(call_args_, result);
}
bool CallBizModel::OnSetFrontCamera(Variant* result) {
  return InvokeSetFrontCamera(call_args_, result);
}
bool CallBizModel::OnGetCameraId(Variant* result) {
  return InvokeGetCameraId(call_args_, result);
}
bool CallBizModel::OnSetModelPath(Variant* result) {
  return SetModelPath(call_args_, result);
}
bool CallBizModel::OnAudioInterrupt(Variant* result) {
  return InvokeAudioInterrupt(call_args_, result);
}
bool CallBizModel::OnMuteAudioInStream(Variant* result) {
  return InvokeMuteAudioInStream(call_args_, result);
}
bool CallBizModel::OnMuteAudioStream(Variant* result) {
  return InvokeMuteAudioStream(call_args_, result);
}
bool CallBizModel::OnUpdateTone(Variant* result) {
  return InvokeUpdateTone(call_args_, result);
}
bool CallBizModel::OnUnInitContext(Variant* result) {
  return InvokeUnInitContext(call_args_, result);
}
bool CallBizModel::OnPreviewMicDevice(Variant* result) {
  return PreviewMicDevice(call_args_, result);
}
bool CallBizModel::OnIsAudioInterrupted(Variant*) {
  // The return value is itself the answer, so false means "not interrupted" and not a failed call.
  return audio_interrupting_;
}
bool CallBizModel::OnCallStatus(Variant* result) {
  return InvokeCallStatus(call_args_, result);
}
bool CallBizModel::OnCallError(Variant* result) {
  return InvokeCallError(call_args_, result);
}
bool CallBizModel::OnGetVideoOn(Variant* result) {
  return InvokeGetVideoOn(call_args_, result);
}
bool CallBizModel::OnUpdateBgmConfig(Variant* result) {
  return InvokeUpdateBgmConfig(call_args_, result);
}
bool CallBizModel::OnGetBgmEnableState(Variant* result) {
  return InvokeGetBgmEnableState(call_args_, result);
}
bool CallBizModel::OnEnableFlashLight(Variant* result) {
  return InvokeEnableFlashLight(call_args_, result);
}
bool CallBizModel::OnStopGenerate(Variant* result) {
  return InvokeStopGenerate(call_args_, result);
}
bool CallBizModel::OnMarkConnectFailed(Variant* result) {
  return InvokeMarkConnectFailed(call_args_, result);
}
bool CallBizModel::OnGetInvokeDisconnect(Variant* result) {
  return InvokeGetInvokeDisconnect(call_args_, result);
}
bool CallBizModel::OnPlayPreHangupContent(Variant* result) {
  return InvokePlayPreHangupContent(call_args_, result);
}
bool CallBizModel::OnIsCallConnected(Variant* result) {
  return InvokeIsCallConnected(call_args_, result);
}
bool CallBizModel::OnClearCallError(Variant*) {
  // After this InvokeCallError reports 0 and 0, until a failed connect or InvokeMarkConnectFailed
  // sets the pair again. No event is fired for the change.
  error_type_ = 0;
  error_code_ = 0;
  return true;
}
bool CallBizModel::OnSetReportConnectInfo(Variant* result) {
  return InvokeSetReportConnectInfo(call_args_, result);
}
bool CallBizModel::OnGenerateVoiceCallId(AsyncReply reply, Token) {
  // The token is taken over and not used: the request cannot be stopped.
  return InvokeAsyncCallGenerateVoiceCallId(std::move(reply));
}

// --- Call context, connection and call state --------------------------------

bool CallBizModel::InvokeInitContext(const Variant* args, Variant*) {
  // Runs before the counter moves on, so the log line of the model path still carries the previous
  // context's number. Its result is not used: a missing call controller is found again below and
  // fails the method there.
  if (VariantMapHasField(args, "model_path"))
    ApplyModelPath(args->GetString("model_path"));
  // Wraps from the largest 64-bit value to 1, so 0 never comes back as the number of a context.
  // The counter moves on even if the controller then turns out to be missing.
  seq_ = seq_ == std::numeric_limits<uint64_t>::max() ? 1 : seq_ + 1;
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  kevda::InitConfigCall config;
  // Another voice service address is for test builds only.
  if (args && !kevda::Runtime::StartupConfig().is_release_version)
    config.ip_port = call_methods::MapOrEmpty(args).GetString("vosket_url");
  if (VariantMapHasField(args, "sa_ip"))
    config.sa_ip = args->GetString("sa_ip");
  const int32_t r = call->InitContext(config);
  CALL_MODEL_LOG(6) << "invoke init context, result = " << r
                    << ", params = " << kevda::VariantToString(args);
  // The video half of the context: a missing video controller is logged
  // but does not fail a voice call's context.
  if (auto [video, video_failure] = call_methods::FindVideo(); !video)
    CALL_MODEL_LOG(1) << video_failure;
  // Only the call controller's answer counts; the video lookup above has no influence on it.
  return r == 0;
}

// Returns true in two cases: the controller started the call, or the connect was stored to wait
// for the channel. False is not always an error, since a queued connect and an already connected
// call return it too. Real connect errors are told through the error pair and the error event.
bool CallBizModel::InvokeConnect(const Variant* args, Variant*) {
  // This check has to come first. An empty message means that the argument is a map with the
  // required keys, and the code below dereferences it without testing for null.
  const std::string missing =
      RequiredFieldsMessage(args, call_methods::ConnectRequiredKeys());
  if (!missing.empty()) {
    CALL_MODEL_LOG(1) << "invoke connect failed! params data error, msg = "
                      << missing;
    // The pair is stored before the event is fired, so a subscriber that asks for the call error
    // from inside the event reads the new values.
    error_type_ = call_methods::kConnectErrorType;
    error_code_ = call_methods::kConnectErrorCode;
    FireEventForError(2, call_methods::kConnectErrorCode,
                      "connect params error", true, true);
    return false;
  }
  // Looked up by hand and not through FindCall, because the service is needed again below for its
  // channel controller.
  kevda::MediaService* media = kevda::QueryMediaService();
  kevda::CallController* call = media ? media->GetCallController() : nullptr;
  if (!call) {
    CALL_MODEL_LOG(1) << (media ? call_methods::kNoCallController
                                : call_methods::kNoMediaService);
    return false;
  }
  // Wait for the voice channel when asked to: the connect runs again from
  // OnChannelConnected. Without a channel controller there is no channel
  // to wait for.
  if (args->GetBoolean("reconnect_if_not_join", false)) {
    // The argument belongs to the caller, so a copy is stored, with the flag turned off so that
    // the second run does not wait again. There is one slot: a later waiting connect replaces an
    // earlier one. The started event has not been fired yet and comes with the second run.
    kevda::IChannelController* channel = media->GetChannelController();
    if (channel && !channel->IsChannelConnected()) {
      Variant pending = *args;
      pending.Set("reconnect_if_not_join", Variant(false));
      pending_connect_params_ = std::move(pending);
      return true;
    }
  }
  // Fired before the controller is asked, so subscribers hear of the start ahead of the reports
  // Connect makes from inside, and also when Connect is then refused.
  FireConnectStarted(*args);
  // From here on InvokeUnInitContext treats the call as one still to be hung up, until
  // InvokeDisconnect sets the flag.
  is_invoke_disconnect_ = false;
  // No typed model "kSubtitle" exists here, so the argument's subtitle
  // position stands.
  const kevda::CallConfig config = kevda::CallConfig::FromVariant(*args);
  const std::string trace_id = args->GetString("trace_id");
  // The controller reports "connecting" from inside Connect: that report,
  // and any other it makes before returning, belongs to this call. A connect
  // the controller refuses leaves the call under way, and its trace id, as
  // they were.
  std::string previous_trace_id = std::exchange(trace_id_, trace_id);
  // With trace id "A" current and a connect for "B", an answer of 0 or -2 leaves "B" in place,
  // while -1 or any other answer brings "A" back.
  const int32_t r = call->Connect(config);
  if (r != call_methods::kConnectStarted && r != call_methods::kConnectQueued)
    trace_id_ = std::move(previous_trace_id);
  CALL_MODEL_LOG(6) << "invoke connect, result = " << r
                    << ", trace_id = " << trace_id
                    << ", current_trace_id = " << trace_id_
                    << ", params = " << kevda::VariantToString(args);
  // Only an answer other than 0, -1 and -2 is an error. An answer of -3, for example, stores type
  // 4 with code 200 and fires the event.
  if (r != call_methods::kConnectStarted &&
      r != call_methods::kAlreadyConnected &&
      r != call_methods::kConnectQueued) {
    error_type_ = call_methods::kConnectErrorType;
    error_code_ = call_methods::kConnectErrorCode;
    FireEventForError(2, call_methods::kConnectErrorCode, "connect call failed",
                      true, true);
  }
  // An already connected call has its audio stream switched on as well, in case it was off. A
  // queued connect gets nothing here.
  if (r == call_methods::kConnectStarted ||
      r == call_methods::kAlreadyConnected) {
    auto [audio, failure] = call_methods::FindAudio();
    if (!audio) {
      CALL_MODEL_LOG(1) << failure;
      return false;
    }
    // The result is logged only; a stream that could not be enabled does not change what the
    // connect returns.
    const int32_t enabled = audio->EnableAudioStream(true);
    CALL_MODEL_LOG(6) << "invoke enable audio stream, result = " << enabled;
  }
  return r == call_methods::kConnectStarted;
}

// Does nothing unless InvokeConnect stored a connect. InvokeDisconnect and InvokeUnInitContext
// empty the slot, so a call given up while waiting is not started when the channel joins.
void CallBizModel::ReconnectWhenChannelJoined() {
  if (!pending_connect_params_)
    return;
  CALL_MODEL_LOG(6) << "reconnect when channel joined";
  // Its "reconnect_if_not_join" is false now, so the connect goes ahead.
  const Variant params = std::move(*pending_connect_params_);
  // The slot is emptied before the connect runs. The connect works on the local copy, so a handler
  // that stores a new connect or disconnects meanwhile cannot pull the argument away from under
  // it.
  pending_connect_params_.reset();
  Call(call_methods::Methods::Sync::kConnect, &params, nullptr);
}

// Ends the call in a fixed order: the controller first, then the audio stream and the camera, then
// the volume logs, and the event last. Subscribers to the event thus find the media already
// switched off.
bool CallBizModel::InvokeDisconnect(const Variant* args, Variant*) {
  // Done before anything can fail, so that a connect still waiting for the channel is dropped even
  // if there is no call controller.
  pending_connect_params_.reset();
  // Without an argument or without the key the event is fired. InvokeUnInitContext passes false to
  // hang up quietly.
  const bool need_fire_event =
      call_methods::MapOrEmpty(args).GetBoolean("need_fire_event", true);
#ifdef TAVELIN_CALL_FAULT_SWITCH
  // Placed ahead of the flag below, so that InvokeUnInitContext still sees a call that was not
  // disconnected and ends it, as after a real lookup failure.
  if (call_methods::TakeDisconnectFault()) {
    call_methods::LogMissing(__func__, seq_, call_methods::kNoCallController);
    return false;
  }
#endif
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  // Set only once there is a controller to ask. A disconnect that failed before this point leaves
  // it false, and InvokeUnInitContext then tries again.
  is_invoke_disconnect_ = true;
  const int32_t r = call->Disconnect();
  CALL_MODEL_LOG(6) << "invoke disconnect, disconect result = " << r
                    << ", need_fire_event = "
                    << call_methods::Flag(need_fire_event);
  auto [audio, audio_failure] = call_methods::FindAudio();
  if (!audio) {
    CALL_MODEL_LOG(1) << audio_failure;
    return false;
  }
  const int32_t enabled = audio->EnableAudioStream(false);
  CALL_MODEL_LOG(6) << "invoke disconnect, enable audio stream, result = "
                    << enabled;
  // A missing video controller is passed over without a log line, since a voice call can end
  // without one.
  if (auto [video, unused] = call_methods::FindVideo(); video)
    video->SetVideoOn(false);
  RecordAudioStreamVolumeInfoLog(std::string(), 0, true);
  RecordMicVolumeInfoLog(0, true);
  // Depends on the caller's wish alone, not on the result of Disconnect, which is told through the
  // return value.
  if (need_fire_event)
    FireEvent(call_methods::Methods::Event::kCallDisconnected, nullptr);
  return r == 0;
}

// The key is "path" here, while InvokeInitContext takes the same setting under "model_path".
bool CallBizModel::SetModelPath(const Variant* args, Variant*) {
  return ApplyModelPath(call_methods::MapOrEmpty(args).GetString("path"));
}

// True means that the controller was there to take the path; SetModelPath gives no result to pass
// on.
bool CallBizModel::ApplyModelPath(const std::string& path) {
  CALL_MODEL_LOG(6) << "invoke set audio model path";
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  call->SetModelPath(path);
  return true;
}

bool CallBizModel::InvokeUnInitContext(const Variant*, Variant*) {
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  // A call connected and never disconnected when its context ends is one
  // whose hang-up did not get through, and the page has closed its layer
  // all the same: it ends with its context. Left alone it would go on
  // unheard, and the next call's connect would be refused as already
  // connected.
  if (!is_invoke_disconnect_) {
    // Logged at the failure level because the normal order is a disconnect before the context
    // ends.
    CALL_MODEL_LOG(1) << "uninit context of a call not disconnected, status = "
                      << call->GetCallStatus() << ", ending it";
    // InvokeDisconnect is reused so that audio, camera and volume logs are wound up as usual, but
    // with the event turned off. Its result is not looked at: the context is taken down either
    // way.
    Variant quiet(base::variant::kVariantTypeMap);
    quiet.Set("need_fire_event", Variant(false));
    InvokeDisconnect(&quiet, nullptr);
  }
  CallDataReportManager::GetInstance()->BeginReport(trace_id_);
  const int32_t r = call->UnInitContext();
  CALL_MODEL_LOG(6) << "invoke uninit context, result = " << r;
  // A flag left true would make the next call's request to interrupt look like no change, and
  // InvokeAudioInterrupt would return early without muting anything.
  audio_interrupting_ = false;
  pending_connect_params_.reset();
  return r == 0;
}

// Reports the status the model last stored, without asking the controller. InvokeIsCallConnected
// does ask it, so the two can differ for a moment.
bool CallBizModel::InvokeCallStatus(const Variant*, Variant* result) {
  if (!result) {
    CALL_MODEL_LOG(1) << "invoke call status failed! result args error.";
    return false;
  }
  result->Set("status", Variant(call_status_));
  return true;
}

// Gives the pair left by the last failed connect, or zeros after OnClearCallError. Reading it does
// not clear it.
bool CallBizModel::InvokeCallError(const Variant*, Variant* result) {
  if (!result) {
    CALL_MODEL_LOG(1) << "invoke call error failed! result args error.";
    return false;
  }
  result->Set("type", Variant(error_type_));
  result->Set("code", Variant(error_code_));
  return true;
}

// Lets the caller declare a connect failed. It leaves the same error pair as a connect the
// controller refused, but never talks to the controller.
bool CallBizModel::InvokeMarkConnectFailed(const Variant* args, Variant*) {
  // The exports hand a call without arguments over as a null value.
  if (args && !args->IsNull())
    CallDataReportManager::GetInstance()->BeginReport(
        call_methods::MapOrEmpty(args).GetString("trace_id"));
  // Set before the status change goes out, so that a subscriber reacting to it can already read
  // the error.
  error_type_ = call_methods::kConnectErrorType;
  error_code_ = call_methods::kConnectErrorCode;
  Variant payload;
  // Status 0 is the disconnected state, the same value InvokeAudioInterrupt refuses to work in.
  payload.Set("status", Variant(0));
  FireCallStatusChanged(payload);
  RefreshCallStatusAndNotify(true);
  return true;
}

// Tells whether the last disconnect was asked for through this model, which a status value alone
// cannot show.
bool CallBizModel::InvokeGetInvokeDisconnect(const Variant*, Variant* result) {
  if (!result)
    return false;
  CALL_MODEL_LOG(6) << "invoke get invoke disconnect";
  result->Set("invoke", Variant(is_invoke_disconnect_));
  return true;
}

// False covers both a call in another state and a missing controller; only the log tells them
// apart.
bool CallBizModel::InvokeIsCallConnected(const Variant*, Variant*) {
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  return call->GetCallStatus() == call_methods::kCallConnected;
}

bool CallBizModel::InvokeSetReportConnectInfo(const Variant* args, Variant*) {
  const Variant& map = call_methods::MapOrEmpty(args);
  CallDataReportItem item;
  item.trace_id = map.GetString("trace_id");
  item.fetch_call_config_cost = map.GetUint64("fetch_call_config_cost");
  item.begin_time = map.GetUint64("begin_time");
  item.from_connect = map.GetBoolean("from_connect");
  // The caller's reasons for a connect it gave up: 1, 2, 3.
  const int32_t reason = map.GetInt32("error_code");
  // A reason of 2 gives type 2 and code 202. Any value outside 1 to 3, including 0 for a connect
  // that was not given up, leaves the item's own defaults.
  if (reason >= 1 && reason <= 3) {
    item.error_type = 2;
    item.error_code = 200 + reason;
  }
  // Copied out first because the item is moved in the same call, and the key must not be read from
  // an item that may already have been emptied.
  const std::string trace_id = item.trace_id;
  CallDataReportManager::GetInstance()->CreateDataReportItem(trace_id,
                                                             std::move(item));
  return true;
}

// The answer comes later through the reply, so true means only that the request was accepted and
// not that an id exists.
bool CallBizModel::InvokeAsyncCallGenerateVoiceCallId(AsyncReply reply) {
  if (!reply.pending()) {
    KLOG(1) << "callback is null";
    return false;
  }
  KLOG(6) << "[call bizmodel] this = " << static_cast<const void*>(this);
  kevda::CallController* call = CallControllerOrLog(__func__);
  // The page still hears: the reply dropped unanswered answers the
  // failure, as every model's does for a missing service.
  if (!call)
    return true;
  // Held in a shared pointer so that copies of the callback share one reply. When the last copy
  // goes without having answered, the reply goes too and answers the failure by itself.
  auto pending = std::make_shared<AsyncReply>(std::move(reply));
  // The callback can arrive after the model has been destroyed, so it holds a weak pointer, which
  // does not keep the model alive. It logs with KLOG because CALL_MODEL_LOG would read a member.
  call->GenerateVoiceCallId(
      [weak = weak_from_this(), pending](const kevda::ResponseCommonInfo& info,
                                         const std::string& id) {
        // The model is gone (shut-down): the failure is answered when the
        // reply goes with this callback.
        if (!weak.lock())
          return;
        KLOG(6) << "GenerateVoiceCallId request sucess: "
                << call_methods::Flag(info.success)
                << ", status_code: " << info.status_code
                << ", biz_code:" << info.biz_code << ", msg: " << info.msg
                << ", voice_call_id = " << id;
        Variant answer;
        // A failed request is answered in the same way, with success false, so the receiver has to
        // read this field before using the id.
        answer.Set("success", Variant(info.success));
        answer.Set("voice_call_id", Variant(id));
        answer.Set("status_code", Variant(info.status_code));
        answer.Set("biz_code", Variant(info.biz_code));
        answer.Set("msg", Variant(info.msg));
        pending->Answer(std::move(answer));
      });
  return true;
}

// --- Microphone, audio, camera, background sound and tone --------------------

bool CallBizModel::InvokeSetAudioMicOn(const Variant* args, Variant*) {
  // The argument must be a real boolean here. Anything else is refused with an event, since
  // reading it as false would switch the microphone off unasked.
  if (!base::variant::IsValidBoolean(args)) {
    CALL_MODEL_LOG(1) << "invoke set audio mic on failed! params data error!";
    FireEventForError(call_methods::kParamsErrorType,
                      call_methods::kParamsErrorCode,
                      "send audio mic on params error", false, false);
    return false;
  }
  const bool on = args->AsBoolean();
  kevda::AudioController* audio = AudioControllerOrLog(__func__);
  if (!audio)
    return false;
  const int32_t r = audio->SetAudioMicOn(on);
  CALL_MODEL_LOG(6) << "invoke set audio mic on, result = " << r
                    << ", value = " << call_methods::Flag(on);
  // Turning the microphone off closes the volume records with the same two calls InvokeDisconnect
  // makes at the end of a call.
  if (!on) {
    RecordAudioStreamVolumeInfoLog(std::string(), 0, true);
    RecordMicVolumeInfoLog(0, true);
  }
  return r == 0;
}

// False means either that the microphone is off or that there is no audio controller; the second
// case is logged.
bool CallBizModel::InvokeAudioMicOn(const Variant*, Variant*) {
  kevda::AudioController* audio = AudioControllerOrLog(__func__);
  if (!audio)
    return false;
  return audio->IsMicOn();
}

bool CallBizModel::InvokeSetVideoOn(const Variant* args, Variant*) {
  if (!base::variant::IsValidBoolean(args)) {
    CALL_MODEL_LOG(1) << "invoke set video on failed! params data error!";
    FireEventForError(call_methods::kParamsErrorType,
                      call_methods::kParamsErrorCode,
                      "send video on params error", false, false);
    return false;
  }
  const bool on = args->AsBoolean();
  // The first moment of video is noted even when the camera then fails.
  if (on)
    CallDataReportManager::GetInstance()->MarkVideoStartTime();
  kevda::VideoController* video = VideoControllerOrLog(__func__);
  if (!video)
    return false;
  const int32_t r = video->SetVideoOn(on);
  CALL_MODEL_LOG(6) << "invoke set video on, result = " << r
                    << ", enable = " << call_methods::Flag(on);
  return r == 0;
}

bool CallBizModel::InvokeSetFrontCamera(const Variant* args, Variant*) {
  if (!base::variant::IsValidBoolean(args)) {
    CALL_MODEL_LOG(1) << "invoke set front camera failed! params data error!";
    FireEventForError(call_methods::kParamsErrorType,
                      call_methods::kParamsErrorCode,
                      "set front camera params error", false, false);
    return false;
  }
  const bool front = args->AsBoolean();
  kevda::VideoController* video = VideoControllerOrLog(__func__);
  if (!video)
    return false;
  const int32_t r = video->UpdateFrontCamera(front);
  CALL_MODEL_LOG(6) << "invoke update front camera on, result = " << r
                    << ", front = " << call_methods::Flag(front);
  return r == 0;
}

bool CallBizModel::InvokeGetCameraId(const Variant*, Variant* result) {
  if (!result)
    return false;
  kevda::VideoController* video = VideoControllerOrLog(__func__);
  if (!video)
    return false;
  result->Set("id", Variant(video->GetCameraId()));
  return true;
}

// Changes the interruption flag, mutes or restores the audio stream to match, and tells
// subscribers. A wrong argument is only logged here and fires no error event.
bool CallBizModel::InvokeAudioInterrupt(const Variant* args, Variant*) {
  if (!base::variant::IsValidBoolean(args)) {
    CALL_MODEL_LOG(1) << "invoke audio interrupt failed! params data error!";
    return false;
  }
  const bool interrupting = args->AsBoolean();
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  const int32_t state = call->GetCallStatus();
  CALL_MODEL_LOG(6) << "invoke audio interrupt, interrupting = "
                    << call_methods::Flag(audio_interrupting_)
                    << ", params = " << call_methods::Flag(interrupting)
                    << ", call state = " << state;
  // Tested before the call state, so repeating the current value always succeeds. With the flag
  // false and state 0, a request for false returns true, while a request for true is refused
  // below.
  if (interrupting == audio_interrupting_)
    return true;
  if (state == 0) {
    CALL_MODEL_LOG(1)
        << "invoke audio interrupt failed when disconnected state.";
    return false;
  }
  // Stored before the event is fired: the event carries no data, so subscribers have to ask the
  // model for the new value.
  audio_interrupting_ = interrupting;
  auto [audio, audio_failure] = call_methods::FindAudio();
  if (!audio) {
    CALL_MODEL_LOG(1) << audio_failure;
    return false;
  }
  audio->MuteAudioStream(interrupting);
  FireEvent(call_methods::Methods::Event::kAudioInterruptionChanged, nullptr);
  return true;
}

bool CallBizModel::InvokeMuteAudioInStream(const Variant* args, Variant*) {
  kevda::AudioController* audio = AudioControllerOrLog(__func__);
  if (!audio)
    return false;
  // A missing or non-boolean argument counts as false, so calling this without one removes the
  // mute instead of failing.
  const bool mute = call_methods::AsFlag(args);
  const int32_t r = audio->MuteAudioInStream(mute);
  KLOG(6) << "mute audio in stream : " << call_methods::Flag(mute)
          << " ret = " << r;
  return r == 0;
}

// Uses the same controller call as InvokeAudioInterrupt, but leaves audio_interrupting_ alone and
// fires no event. The flag therefore does not tell whether the stream was muted this way.
bool CallBizModel::InvokeMuteAudioStream(const Variant* args, Variant*) {
  kevda::AudioController* audio = AudioControllerOrLog(__func__);
  if (!audio)
    return false;
  const bool mute = call_methods::AsFlag(args);
  const int32_t r = audio->MuteAudioStream(mute);
  KLOG(6) << "mute audio stream : " << call_methods::Flag(mute)
          << " ret = " << r;
  return r == 0;
}

bool CallBizModel::InvokeUpdateTone(const Variant* args, Variant*) {
  // As in InvokeConnect, an empty message is what allows the argument to be dereferenced further
  // down.
  const std::string missing =
      RequiredFieldsMessage(args, call_methods::ToneRequiredKeys());
  if (!missing.empty()) {
    CALL_MODEL_LOG(1) << "invoke update tone failed! params data error, msg = "
                      << missing;
    return false;
  }
  CALL_MODEL_LOG(6) << "invoke update tone, params = "
                    << kevda::VariantToString(args);
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  call->UpdateTone(args->GetString("tone_id"), args->GetInt32("tone_source"),
                   args->GetString("voice_interrupt"),
                   args->GetBoolean("support_bgm", false));
  return true;
}

// True means that the request reached an audio controller. Without a boolean argument the preview
// is asked to be off.
bool CallBizModel::PreviewMicDevice(const Variant* args, Variant*) {
  kevda::AudioController* audio = AudioControllerOrLog(__func__);
  if (!audio)
    return false;
  audio->PreviewMicDevice(call_methods::AsFlag(args));
  return true;
}

bool CallBizModel::InvokeGetVideoOn(const Variant*, Variant* result) {
  if (!result)
    return false;
  kevda::VideoController* video = VideoControllerOrLog(__func__);
  if (!video)
    return false;
  result->Set("video_on", Variant(video->IsVideoOn()));
  return true;
}

bool CallBizModel::InvokeUpdateBgmConfig(const Variant* args, Variant*) {
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  // The controller answers 0 for success. Without an argument or without the key, the background
  // sound is turned off.
  return call->EnableBgm(
             call_methods::MapOrEmpty(args).GetBoolean("enable", false)) == 0;
}

// Replaces the whole result with the bare state, whereas the other getters set a named field in
// it. Callers must not look for a key here.
bool CallBizModel::InvokeGetBgmEnableState(const Variant*, Variant* result) {
  if (!result) {
    KLOG(1) << "invalid param.";
    return false;
  }
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  *result = Variant(call->GetBgmEnabledState());
  return true;
}

bool CallBizModel::InvokeEnableFlashLight(const Variant* args, Variant*) {
  kevda::VideoController* video = VideoControllerOrLog(__func__);
  if (!video)
    return false;
  // A missing key switches the light off. There is no result to check, so true means only that a
  // video controller was found.
  video->EnableFlashLight(
      call_methods::MapOrEmpty(args).GetBoolean("enable", false));
  return true;
}

// --- Control messages and generation control --------------------------------

bool CallBizModel::InvokeSendMessage(const Variant* args, Variant*) {
  // Needs a map whose "data" is a non-empty string. That string is the message itself, as JSON
  // text, and goes out inside a command frame.
  if (!base::variant::IsValidMapWithFieldStrValueNotEmpty(args, "data")) {
    CALL_MODEL_LOG(1)
        << "invoke send message failed! params exist data field empty!";
    FireEventForError(call_methods::kParamsErrorType,
                      call_methods::kParamsErrorCode,
                      "send message params error", false, false);
    return false;
  }
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  const std::string data = args->GetString("data");
  // The text is sent before it is parsed, so text that is not valid JSON still goes out and only
  // gives an error line in the log.
  const int32_t r = call->SendMessage(BuildCallMessageFrame(data));
  // What was sent is only compared and logged: it has gone out already.
  const Variant message = base::json::JsonStrToVariant(data);
  const std::string intent =
      base::variant::IsValidMap(message) ? message.GetString("intent") : "";
  // Points into the parsed message above and not at a copy, so that message has to stay alive and
  // unchanged while the pointer is in use.
  const Variant* inner =
      base::variant::IsValidMap(message) && message.Has("data")
          ? &message.Get("data")
          : nullptr;
  if (base::variant::IsValidMap(inner)) {
    const std::string session_id = inner->GetString("sessionId");
    // A message for session "B" during a call with trace id "A" is logged as an error but still
    // counts as sent, because the return value depends on the controller's result alone.
    if (session_id != trace_id_)
      CALL_MODEL_LOG(1) << "invoke send message error! intent = " << intent
                        << ", session_id not equal trace_id, session_id = "
                        << session_id << ", trance_id = " << trace_id_;
  } else {
    CALL_MODEL_LOG(1) << "invoke send message error! data is not map! intent = "
                      << intent;
  }
  // The message is the user's conversation: its length at the information
  // level, its text only at the debug level.
  CALL_MODEL_LOG(6) << "invoke send message, intent = " << intent
                    << ", result = " << r
                    << ", connect = " << call->GetCallStatus()
                    << ", data length = " << data.size();
  CALL_MODEL_LOG(7) << "invoke send message, intent = " << intent
                    << ", data = " << data;
  return r == 0;
}

bool CallBizModel::InvokeStopGenerate(const Variant*, Variant*) {
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  CALL_MODEL_LOG(6) << "invoke stop generate";
  // As with the other controller calls that return a number, 0 is success and becomes true.
  return call->StopGenerate() == 0;
}

// Only asks for the content to be played; the call goes on until InvokeDisconnect is called.
bool CallBizModel::InvokePlayPreHangupContent(const Variant*, Variant*) {
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (!call)
    return false;
  const int32_t r = call->PlayPreHangupContent();
  CALL_MODEL_LOG(6) << "invoke play pre hangup content, result = " << r;
  return r == 0;
}

}  // namespace tv

#undef CALL_MODEL_LOG
