/*
 * Runs the client side of a voice call on one looper: it connects the call handler, sends commands
 * to the server and passes what comes back to a delegate. Outgoing JSON is built by the command
 * manager, wrapped by BuildCallCommandFrame and sent through the call handler. Incoming text is
 * unwrapped in OnRecvMessage, goes through the command manager and arrives in OnCommand. A connect
 * may first have to wait for the channel; while it waits, a non-zero deferred serial makes the
 * call count as connecting. Background music plays locally and depends on a stored switch, the
 * config's support flag and a file path.
 */
#include "kevda/services/media/call/call_controller_impl.h"

#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json/json_value.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/zkv/zkv.h"
#include "kevda/av/audio_manager.h"
#include "kevda/av/media_player.h"
#include "kevda/av/vomrex_engine.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/media/audio_control_delegate.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/services/media/call_cgi_manager.h"
#include "kevda/services/media/channel_state_delegate.h"
#include "kevda/services/media/media_cgi_manager.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/kevda_utils.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {
namespace {

constexpr char kCallBgmPlayerName[] = "call_ai_bgm_player";
constexpr uint32_t kCallBgmVolume = 20;
// The shell's data string naming the music file of its installed content
// package; the shell writes it, no page can.
constexpr char kCallBgmFileKey[] = "dkey_call_bgm_file";
constexpr char kCallBgmEnabledStateKey[] = "call.bgm_enabled_state";
constexpr char kCallSubtitleStateKey[] = "call.subtitle_state";
constexpr char kCallAudioSettingMapKey[] = "media.call.audio_setting_map";
constexpr int32_t kCallDefaultAudioMinDelay = 100;
constexpr uint64_t kCallKeepAliveIntervalMs = 20000;
// As long as the call handler gives its own connect: a channel that has not
// joined by then will not carry this call either.
constexpr uint64_t kCallDeferredConnectTimeoutMs = 15000;
// Connect returns this when the call has merely been queued behind the channel join. It is neither
// success (0) nor a failure; the outcome reaches the delegate later through OnConnectStatusChange.
constexpr int32_t kCallConnectDeferred = -2;
// Answered for the long connection when there is no service to ask.
constexpr int32_t kCallNoSignalService = -1;
constexpr char kCallVoiceCallEndIntent[] = "voiceCallEnd";

const char* CallCtrlFlag(bool value) {
  return value ? "1" : "0";
}

// The number the delegate's OnCallIntent receives; -1 for other intents.
int32_t CallIntentNumber(const std::string& intent) {
  // The map is allocated once and not freed, so no destructor runs at exit while something may
  // still look up an intent. Its keys are views of string literals, which stay valid for the whole
  // process.
  static const auto* const kTable =
      new std::unordered_map<std::string_view, int32_t>{
          {"backendActiveCallStart", 0},
          {"vadStart", 1},
          {"vadEnd", 2},
          {"voiceCallStart", 3},
          {"voiceCallEnd", 4},
          {"stopGenerateRsp", 5},
          {"serviceAbnormalNotify", 6},
          {"net_response_system_busy_retry", 7},
          {"serviceUnavailable", 8},
          {"sensitvePrompt", 9},
      };
  const auto it = kTable->find(intent);
  return it == kTable->end() ? -1 : it->second;
}

// An unknown id gives -1 and is no error: OnVosketTransState still reports it, with the id text
// beside the type.
int32_t CallStreamType(const std::string& id) {
  if (id == "ai-ctrl-stream")
    return 0;
  if (id == "ai-audio-stream")
    return 1;
  if (id == "ai-video-stream")
    return 2;
  return -1;
}

// The "intent" of a JSON command text, for log lines that must not carry
// the text itself; empty when there is none.
std::string CallIntentOf(std::string_view json) {
  base::json::JsonValue value;
  if (value.ParseFromJson(json.data(), json.size()) != base::json::kJsonParseOk)
    return {};
  // The object test comes first, so the key is not looked up in an array or a plain value.
  if (!value.IsObject() || !value["intent"].IsString())
    return {};
  return value["intent"].AsString();
}

// Gives -1 both when the key was not stored and when there is no store, so callers cannot tell
// these two apart.
int32_t CallStoredInt(const char* key) {
  std::shared_ptr<base::zkv::ZKV> store = utils::GetSharedZkv();
  return store ? store->GetInt32(key, -1) : -1;
}

// Without a store the value is dropped silently, and the next CallStoredInt gives -1.
void CallStoreInt(const char* key, int32_t value) {
  if (std::shared_ptr<base::zkv::ZKV> store = utils::GetSharedZkv())
    store->SetInt32(key, value);
}

// Every stored value but 0 counts as on, the missing one (-1) included.
bool CallBgmEnabled() {
  return CallStoredInt(kCallBgmEnabledStateKey) != 0;
}

// Empty text stands for no current account; BuildCallConnectConfig then puts out an empty token
// and the connect goes on.
std::string CallAccountId() {
  const std::optional<AccountInfo> account = utils::GetCurrentAccountInfo();
  return account ? account->user_id() : std::string();
}

}  // namespace

// Uses this, so it works only inside members; the free functions above cannot log with it.
#define CALL_CTRL_LOG(level)                                                   \
  KLOG(level) << "[call controller] this = " << static_cast<const void*>(this) \
              << ", "

// Registers the bare this pointer in three places, which the destructor has to take back. The
// timers are not created here, because weak_from_this() is still empty while a constructor runs;
// Connect and StartKeepAlive create them on first use.
CallControllerImpl::CallControllerImpl() {
  CHECK_ON_LOOPER(checker_, "CallControllerImpl");
  CALL_CTRL_LOG(6) << "alloc";
  call_handler_ = std::make_shared<av::CallHandler>();
  call_handler_->SetDelegate(this);
  command_manager_ = std::make_unique<CallCommandManager>();
  // The manager is the controller's alone and calls back only from inside
  // OnRecvMessage, so the plain pointer cannot outlive the controller.
  command_manager_->SetRecvCallback(
      [this](const std::string& intent, const base::variant::Variant& data,
             int32_t seq,
             int32_t cmd_id) { OnCommand(intent, data, seq, cmd_id); });
  bgm_player_ = std::make_shared<av::MediaPlayer>(kCallBgmPlayerName);
  bgm_player_->SetLoop(true);
  bgm_player_->SetVolume(kCallBgmVolume);
  av::NetworkEventHandler::GetInstance()->AddListener(this);
  av::CustomEventDispatcher::GetInstance()->AddListener(this);
}

// Undoes the registrations of the constructor. The call handler is a shared object and the two
// dispatchers are singletons, so they may live longer than the controller and would otherwise call
// into freed memory. Any listener added in the constructor needs its removal here.
CallControllerImpl::~CallControllerImpl() {
  CHECK_ON_LOOPER(checker_, "~CallControllerImpl");
  CALL_CTRL_LOG(6) << "dealloc";
  call_handler_->SetDelegate(nullptr);
  av::NetworkEventHandler::GetInstance()->RemoveListener(this);
  av::CustomEventDispatcher::GetInstance()->RemoveListener(this);
}

// Held weakly, so the controller does not keep it alive. Once it has expired, Connect behaves as
// if the channel were already up and does not wait.
void CallControllerImpl::SetChannelStateDelegate(
    std::weak_ptr<ChannelStateDelegate> delegate) {
  CHECK_ON_LOOPER(checker_, "SetChannelStateDelegate");
  channel_state_delegate_ = std::move(delegate);
}

// Also held weakly. Each use locks it first and skips the audio step when it has expired, so a
// call can run without it.
void CallControllerImpl::SetAudioControlDelegate(
    std::weak_ptr<AudioControlDelegate> delegate) {
  CHECK_ON_LOOPER(checker_, "SetAudioControlDelegate");
  audio_control_delegate_ = std::move(delegate);
}

void CallControllerImpl::SetTinyId(uint64_t tiny_id) {
  CHECK_ON_LOOPER(checker_, "SetTinyId");
  CALL_CTRL_LOG(6) << "set tiny id = " << tiny_id;
  tiny_id_ = tiny_id;
}

void CallControllerImpl::SetDelegate(CallControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  delegate_ = delegate;
}

// Clears the pointer only if it is still the caller's own. An old owner that goes away late
// therefore does not cut off a newer delegate set in the meantime. The pointer is a plain one, so
// an owner has to call this before it is destroyed.
void CallControllerImpl::ClearDelegate(CallControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "ClearDelegate");
  if (delegate_ == delegate)
    delegate_ = nullptr;
}

int32_t CallControllerImpl::InitContext(const InitConfigCall& config) {
  CHECK_ON_LOOPER(checker_, "InitContext");
  CALL_CTRL_LOG(6) << "init context";
  // Just these two fields are passed on; anything else the caller set in the config stays behind.
  InitConfigCall copy;
  copy.ip_port = config.ip_port;
  copy.sa_ip = config.sa_ip;
  return call_handler_->InitContext(copy);
}

int32_t CallControllerImpl::UnInitContext() {
  CHECK_ON_LOOPER(checker_, "UnInitContext");
  CALL_CTRL_LOG(6) << "uninit context";
  return call_handler_->UnInitContext();
}

// Connects at once when the channel is up or nobody can be asked about it, and returns that
// result. Otherwise it keeps a copy of the config, starts the join and returns
// kCallConnectDeferred; OnChannelJoined, OnDeferredConnectTimeout or Disconnect then ends the
// wait.
int32_t CallControllerImpl::Connect(const CallConfig& config) {
  CHECK_ON_LOOPER(checker_, "Connect");
  std::shared_ptr<ChannelStateDelegate> channel =
      channel_state_delegate_.lock();
  if (!channel || channel->IsChannelConnected()) {
    // An older connect may still be waiting; without this its join could finish later and connect
    // a second time with the old config.
    DropDeferredConnect();
    return ConnectInternal(config);
  }
  // A newer connect replaces one that still waits.
  const uint64_t serial = ++last_deferred_connect_serial_;
  // The field names the connect that waits, and 0 means none. Numbers come from a separate counter
  // that is not reset, so a late join cannot match by chance: if connect 5 waits and another
  // arrives, the field becomes 6 and the join result for 5 is dropped.
  deferred_connect_serial_ = serial;
  const std::weak_ptr<CallControllerImpl> weak = weak_from_this();
  std::shared_ptr<base::threading::Looper> looper =
      base::threading::LooperThread::CurrentLooper();
  // The join's own result is not looked at: a join that completes with false also leads to
  // OnChannelJoined, and the call handler then decides whether the connect works. The config is
  // captured by value because the caller's reference may be gone by then, and the looper is passed
  // since OnChannelJoined must run on it.
  channel->JoinChannelIfNeeded().Then(
      looper, [weak, serial, config](const base::threading::Future<bool>&) {
        if (std::shared_ptr<CallControllerImpl> self = weak.lock())
          self->OnChannelJoined(serial, config);
      });
  // The join's promise may be replaced and then never completes: the wait
  // has its own end, on the looper's clock.
  if (!deferred_connect_timer_) {
    // Created once and reused for later waits. For that reason the callback reads the serial when
    // it fires; a captured one would stay that of the first connect that waited.
    deferred_connect_timer_ = base::threading::CreateTimer(
        [weak] {
          if (std::shared_ptr<CallControllerImpl> self = weak.lock())
            self->OnDeferredConnectTimeout(self->deferred_connect_serial_);
        },
        base::Location::Current());
  }
  deferred_connect_timer_->Start(kCallDeferredConnectTimeoutMs,
                                 /*repeat=*/false);
  CALL_CTRL_LOG(6) << "connect waits for the channel, serial = " << serial;
  // The call is being set up from here on, as one that reached the call
  // handler: its status says so (GetCallStatus), and the delegate hears it
  // now. Otherwise anything that reads the status meanwhile (the first
  // call's microphone switched on) finds a call that is over.
  if (delegate_ != nullptr)
    delegate_->OnConnectStatusChange(av::kCallConnecting, 0);
  return kCallConnectDeferred;
}

void CallControllerImpl::OnChannelJoined(uint64_t serial,
                                         const CallConfig& config) {
  CHECK_ON_LOOPER(checker_, "OnChannelJoined");
  // A mismatch means the connect was replaced by a newer one, ended by Disconnect or given up by
  // the timeout while the join was still under way.
  if (serial == 0 || serial != deferred_connect_serial_) {
    CALL_CTRL_LOG(6) << "channel joined, connect " << serial << " dropped";
    return;
  }
  // Ends the wait before connecting: the timer can no longer report a timeout for a call that is
  // running, and GetCallStatus asks the call handler again.
  DropDeferredConnect();
  CALL_CTRL_LOG(6) << "channel joined, connect " << serial << " runs";
  const int32_t result = ConnectInternal(config);
  // Connect had returned -2 to its caller, not 0, so the audio stream is switched on here. The
  // direct path in Connect leaves that to others.
  if (result == 0) {
    if (std::shared_ptr<AudioControlDelegate> audio =
            audio_control_delegate_.lock()) {
      audio->EnableAudioStream(true);
    }
  } else if (delegate_ != nullptr &&
             call_handler_->GetConnectStatus() == av::kCallDisconnected) {
    // The wait was reported connecting: a connect that fails now ends it.
    delegate_->OnConnectStatusChange(av::kCallDisconnected, result);
  }
}

// Ends a wait that took too long. A serial of 0 means that the connect already ran or was dropped
// before the timer callback got its turn.
void CallControllerImpl::OnDeferredConnectTimeout(uint64_t serial) {
  CHECK_ON_LOOPER(checker_, "OnDeferredConnectTimeout");
  if (serial == 0)
    return;
  // Must come before the delegate is told. If the delegate calls Connect again from its callback,
  // a drop made afterwards would wipe out the new wait.
  DropDeferredConnect();
  CALL_CTRL_LOG(1) << "channel not joined within "
                   << kCallDeferredConnectTimeoutMs << " ms, connect " << serial
                   << " dropped";
  if (delegate_ != nullptr) {
    delegate_->OnConnectStatusChange(av::kCallDisconnected,
                                     av::kCallReasonConnectTimeout);
  }
}

// Forgets the waiting connect without telling the delegate, so a caller that ends a reported wait
// has to report the end itself. Safe to call when nothing waits or the timer does not exist yet.
void CallControllerImpl::DropDeferredConnect() {
  deferred_connect_serial_ = 0;
  if (deferred_connect_timer_)
    deferred_connect_timer_->Stop();
}

// Does the real connect for both paths. The config and the ids are stored only after the call
// handler returned 0; on failure config_ and the command manager keep the values of the previous
// connect.
int32_t CallControllerImpl::ConnectInternal(const CallConfig& config) {
  CHECK_ON_LOOPER(checker_, "ConnectInternal");
  CallConfig copy = config;
  // An empty route env is filled from the gateway settings, in the copy that goes to the call
  // handler.
  if (copy.route_env.empty())
    copy.route_env = utils::gateway_config::GetRouterEnv();
  const base::variant::Variant shown = copy.ToVariant();
  CALL_CTRL_LOG(6) << "connect, config = " << VariantToString(&shown);
  const int32_t result = call_handler_->Connect(BuildCallConnectConfig(copy));
  if (result != 0) {
    CALL_CTRL_LOG(6) << "connect failed, ret = " << result;
    return result;
  }
  // The stored copies keep the caller's route env, empty or not.
  command_manager_->set_session_id(config.trace_id);
  command_manager_->set_user_id(utils::account::GetUserId());
  command_manager_->set_config(config);
  config_ = config;
  av::SetVomrexTracerReporterSetting({{"session_id", config.trace_id}});
  if (std::shared_ptr<AudioControlDelegate> audio =
          audio_control_delegate_.lock()) {
    audio->MuteAudioInStream(false);
  }
  return result;
}

// Joins the caller's config with account, device and app data. Expects route_env to be filled in
// already, and reads the command manager's counters as they stand before the connect.
av::CallHandlerConfig CallControllerImpl::BuildCallConnectConfig(
    const CallConfig& config) {
  const RuntimeStartupConfig& startup = Runtime::StartupConfig();
  av::CallHandlerConfig out;
  out.user_id = utils::account::GetUserId();
  out.trace_id = config.trace_id;
  out.source = "app";
  out.agent_id = config.agent_id;
  out.app_version = startup.app_version;
  out.token = CallAccountId();
  out.bundle_id = startup.app_bundle_id;
  out.os = util::deviceinfo::GetOSName();
  out.tone_id = config.tone_id;
  out.tone_source = std::to_string(config.tone_source);
  out.voice_call_id = config.voice_call_id;
  out.subtitle = 1;
  out.voice_share = config.voice_share;
  out.route_env = config.route_env;
  out.stream_subtitle = 1;
  out.is_temporary = config.is_temporary;
  out.project_id = config.project_id;
  out.voice_interrupt = config.voice_interrupt;
  out.language = utils::GetCurrentLanguageTag();
  out.scene_type = config.scene_type;
  // Only the exact text "1" selects "faec_vad"; "0", empty or any other text gives "aec_vad".
  out.call_mode = config.voice_interrupt == "1" ? "faec_vad" : "aec_vad";
  // Hands over the current numbers, so that the call handler starts from the same point as the
  // command manager. OnCommand keeps the handler up to date afterwards.
  out.seq = command_manager_->seq();
  out.cmd_id = command_manager_->cmd_id();
  out.answer_sub_seq = config.subtitle_sub_seq;
  std::shared_ptr<AudioControlDelegate> audio = audio_control_delegate_.lock();
  // Without an audio delegate this is false, as if player mode were off.
  out.audio_player = audio && audio->IsPlayerMode();
  return out;
}

// Ends a running call as well as one that still waits for the channel. The two differ in who
// reports the end and in the return value: the call handler's result for the first, 0 for the
// second.
int32_t CallControllerImpl::Disconnect() {
  CHECK_ON_LOOPER(checker_, "Disconnect");
  CALL_CTRL_LOG(6) << "disconnect";
  // A connect that still waits for the channel never runs. It was reported
  // connecting, and the call handler, which never saw it, reports no end:
  // the end is told here.
  const bool waited = deferred_connect_serial_ != 0;
  DropDeferredConnect();
  if (std::shared_ptr<ChannelStateDelegate> channel =
          channel_state_delegate_.lock()) {
    channel->ResetJoinChannelFuture();
  }
  // Goes out before the call handler disconnects, while there may still be a connection to carry
  // it.
  SendCommandToHandler(command_manager_->BuildCommand("endCall"));
  bgm_player_->Preview(false);
  const int32_t result = call_handler_->Disconnect();
  if (!waited)
    return result;
  // The call being set up is what this ended.
  if (delegate_ != nullptr)
    delegate_->OnConnectStatusChange(av::kCallDisconnected, 0);
  return 0;
}

// Tells the delegate first and then sends, so the delegate also hears of messages whose sending
// fails.
int32_t CallControllerImpl::SendMessage(const std::string& message) {
  CHECK_ON_LOOPER(checker_, "SendMessage");
  if (delegate_ != nullptr)
    delegate_->OnSendMessage(message);
  return call_handler_->SendMessage(message);
}

// Commands sent this way are shown to the delegate through OnSendMessage; SendCommandToHandler is
// the way around that.
int32_t CallControllerImpl::SendCommand(const std::string& json) {
  return SendMessage(BuildCallCommandFrame(json));
}

// Sends without telling the delegate. Ending a call, tone changes, pause and resume, and the query
// in RecommendSet take this route.
int32_t CallControllerImpl::SendCommandToHandler(const std::string& json) {
  return call_handler_->SendMessage(BuildCallCommandFrame(json));
}

// Sets the tone in the call handler and also sends it to the server. The support flag enters
// config_ at once, so a later EnableBgm or StartCall uses it, while the switching of the music
// itself may be put off.
void CallControllerImpl::UpdateTone(const std::string& tone_id,
                                    int32_t tone_source,
                                    const std::string& interrupt,
                                    bool support_bgm) {
  CHECK_ON_LOOPER(checker_, "UpdateTone");
  const std::string source = std::to_string(tone_source);
  call_handler_->UpdateTone(tone_id, source, interrupt);
  SendCommandToHandler(command_manager_->BuildUpdateToneCommand(
      tone_id, source, interrupt == "1"));
  config_.support_bgm = support_bgm;
  CALL_CTRL_LOG(6) << "update tone, support_bgm = " << CallCtrlFlag(support_bgm)
                   << ", is_in_voice_call = "
                   << CallCtrlFlag(is_in_voice_call_);
  if (is_in_voice_call_) {
    // Applied when the voice call ends; a later change replaces it.
    pending_support_bgm_ = support_bgm;
    // A flag of its own is needed because false is a real pending value. If two changes arrive
    // during one voice call, first false and then true, just true is applied at its end.
    has_pending_support_bgm_ = true;
  } else {
    HandleSupportBgm(support_bgm);
  }
}

// Pauses in three places: at the server, in the music player and in the audio delegate.
// ResumeAudioPlay has to undo the same three, or one of them stays paused.
void CallControllerImpl::PauseAudioPlay() {
  CHECK_ON_LOOPER(checker_, "PauseAudioPlay");
  CALL_CTRL_LOG(6) << "send pause audio play command";
  SendCommandToHandler(command_manager_->BuildPauseResumeCommand(true));
  bgm_player_->Pause(true);
  if (std::shared_ptr<AudioControlDelegate> audio =
          audio_control_delegate_.lock()) {
    audio->PauseAudioPlay(true);
  }
}

void CallControllerImpl::ResumeAudioPlay() {
  CHECK_ON_LOOPER(checker_, "ResumeAudioPlay");
  CALL_CTRL_LOG(6) << "send resume audio play command";
  SendCommandToHandler(command_manager_->BuildPauseResumeCommand(false));
  bgm_player_->Pause(false);
  if (std::shared_ptr<AudioControlDelegate> audio =
          audio_control_delegate_.lock()) {
    audio->PauseAudioPlay(false);
  }
}

// The audio manager is a process-wide singleton, so the path applies beyond this controller.
void CallControllerImpl::SetModelPath(const std::string& path) {
  CHECK_ON_LOOPER(checker_, "SetModelPath");
  av::AudioManager::GetInstance()->SetModelPath(path);
}

int32_t CallControllerImpl::GetCallStatus() {
  CHECK_ON_LOOPER(checker_, "GetCallStatus");
  // A connect that waits for the channel is a call being set up.
  if (deferred_connect_serial_ != 0)
    return av::kCallConnecting;
  return call_handler_->GetConnectStatus();
}

int32_t CallControllerImpl::GetSignalState() {
  CHECK_ON_LOOPER(checker_, "GetSignalState");
  signal::SignalService* service = signal::QuerySignalService();
  return service ? service->GetState() : kCallNoSignalService;
}

int32_t CallControllerImpl::GetSignalError() {
  CHECK_ON_LOOPER(checker_, "GetSignalError");
  signal::SignalService* service = signal::QuerySignalService();
  return service ? service->GetLastError() : kCallNoSignalService;
}

// The local player is flushed before the command is sent, so playback is cut off whether or not
// the send succeeds. The result is that of the send.
int32_t CallControllerImpl::StopGenerate() {
  CHECK_ON_LOOPER(checker_, "StopGenerate");
  const std::string frame =
      BuildCallCommandFrame(command_manager_->BuildCommand("stopGenerate"));
  if (std::shared_ptr<AudioControlDelegate> audio =
          audio_control_delegate_.lock()) {
    audio->FlushPlayer();
  }
  return call_handler_->SendMessage(frame);
}

// Stores the user's wish even when the current tone has no music. With support_bgm false,
// EnableBgm(true) stores 1 and keeps the player off; a later UpdateTone with support turns the
// music on through HandleSupportBgm.
int32_t CallControllerImpl::EnableBgm(bool enable) {
  CHECK_ON_LOOPER(checker_, "EnableBgm");
  CallStoreInt(kCallBgmEnabledStateKey, enable ? 1 : 0);
  CALL_CTRL_LOG(6) << "bgm on state ->" << CallCtrlFlag(enable)
                   << ", support_bgm = " << CallCtrlFlag(config_.support_bgm);
  PreviewBgm(enable && config_.support_bgm);
  return 0;
}

// Just stores the choice for GetSubtitleState; nothing is sent, and the connect config asks for
// subtitles whatever is stored.
void CallControllerImpl::EnableSubtitle(bool enable) {
  CHECK_ON_LOOPER(checker_, "EnableSubtitle");
  CallStoreInt(kCallSubtitleStateKey, enable ? 1 : 0);
  KLOG(6) << "set subtitle state ->" << CallCtrlFlag(enable);
}

// Returns the raw value: 1, 0, or -1 when nothing is stored. A caller has to take -1 as on to
// agree with CallBgmEnabled.
int32_t CallControllerImpl::GetBgmEnabledState() {
  CHECK_ON_LOOPER(checker_, "GetBgmEnabledState");
  return CallStoredInt(kCallBgmEnabledStateKey);
}

int32_t CallControllerImpl::GetSubtitleState() {
  CHECK_ON_LOOPER(checker_, "GetSubtitleState");
  return CallStoredInt(kCallSubtitleStateKey);
}

// A tone without music turns the player off whatever the user chose. A tone with music turns it on
// if the user's switch is on; otherwise the player is left as it is.
void CallControllerImpl::HandleSupportBgm(bool support) {
  const bool enabled = CallBgmEnabled();
  CALL_CTRL_LOG(6) << "handle support bgm, support = " << CallCtrlFlag(support)
                   << ", enabled = " << CallCtrlFlag(enabled);
  if (!support)
    PreviewBgm(false);
  else if (enabled)
    PreviewBgm(true);
}

// Turns the music on or off and, when turning it on, makes sure that a file is set. The installed
// file is looked up only while no path is known, so one given through SetBgmFilePath wins, and a
// path once found is kept for later calls.
void CallControllerImpl::PreviewBgm(bool on) {
  // A player without a file stays silent, so the switch would do nothing.
  if (on && bgm_file_path_.empty()) {
    const std::string installed =
        Config::Instance()->GetStringConfig(kCallBgmFileKey);
    if (!installed.empty()) {
      CALL_CTRL_LOG(6) << "bgm file from the installed package";
      SetBgmFilePath(installed);
    } else {
      CALL_CTRL_LOG(2) << "no bgm file: the music stays silent";
    }
  }
  bgm_player_->Preview(on);
}

// Sent through SendCommand, so the delegate sees this one too.
int32_t CallControllerImpl::PlayPreHangupContent() {
  CHECK_ON_LOOPER(checker_, "PlayPreHangupContent");
  const int32_t result =
      SendCommand(command_manager_->BuildPlayPreHangupCommand());
  KLOG(6) << "send play pre hangup message ret = " << result;
  return result;
}

int32_t CallControllerImpl::RecommendSet(const std::string& cms_id,
                                         const std::string& tone_id) {
  CHECK_ON_LOOPER(checker_, "RecommendSet");
  KLOG(6) << "recommend set: " << cms_id << ", tone: " << tone_id;
  return SendCommandToHandler(
      command_manager_->BuildQuerySetCommand(cms_id, tone_id));
}

void CallControllerImpl::SetUserId(const std::string& user_id) {
  CHECK_ON_LOOPER(checker_, "SetUserId");
  command_manager_->set_user_id(user_id);
}

// Keeps the path beside the player, since PreviewBgm tests bgm_file_path_ to learn whether a file
// is set. An empty path makes it look up the installed file again.
void CallControllerImpl::SetBgmFilePath(const std::string& path) {
  CHECK_ON_LOOPER(checker_, "SetBgmFilePath");
  bgm_file_path_ = path;
  bgm_player_->SetUri(path);
}

void CallControllerImpl::GenerateVoiceCallId(
    std::function<void(const ResponseCommonInfo&, const std::string&)>&&
        callback) {
  CHECK_ON_LOOPER(checker_, "GenerateVoiceCallId");
  MediaCGIManager::GetInstance()->GenerateVoiceCallId(
      [weak = weak_from_this(), callback = std::move(callback)](
          const ResponseCommonInfo& info, const std::string& voice_call_id) {
        // A reply for a controller that is gone reaches nobody.
        if (weak.lock() && callback)
          callback(info, voice_call_id);
      });
}

void CallControllerImpl::RequestRecommendList(
    std::function<void(const ResponseCommonInfo&, const CallRecommendList&)>&&
        callback) {
  CHECK_ON_LOOPER(checker_, "RequestRecommendList");
  // No check of this controller's lifetime is added here, unlike in GenerateVoiceCallId, so the
  // callback must itself guard whatever it captures.
  CallCGIManager::GetInstance()->RequestRecommendList(std::move(callback));
}

// Starts the music before the command is sent and does not tie it to the result, which is only
// logged. Both the stored switch and config_.support_bgm must be on for the music, so
// ConnectInternal or UpdateTone has to have set the flag first.
void CallControllerImpl::StartCall(bool need_greeting,
                                   int64_t answer_sub_seq,
                                   int32_t call_status) {
  CHECK_ON_LOOPER(checker_, "StartCall");
  const bool enabled = CallBgmEnabled();
  KLOG(6) << "start call bgm on state -> " << CallCtrlFlag(enabled)
          << ", needgreeting -> " << CallCtrlFlag(need_greeting)
          << ", sub_seq -> " << answer_sub_seq << " , call_status -> "
          << call_status;
  // The music plays here, never at the server: "bgmOption" stays 0.
  const std::string json = command_manager_->BuildStartCallCommand(
      false, need_greeting, answer_sub_seq, call_status);
  if (enabled && config_.support_bgm)
    PreviewBgm(true);
  const int32_t result = SendCommand(json);
  KLOG(6) << "send message ret = " << result;
}

// Same steps as the longer form, but the answer sequence and the call status are left to the
// defaults of BuildStartCallCommand.
void CallControllerImpl::StartCall(bool need_greeting) {
  CHECK_ON_LOOPER(checker_, "StartCall");
  const bool enabled = CallBgmEnabled();
  KLOG(6) << "start call bgm on state -> " << CallCtrlFlag(enabled)
          << ", needgreeting -> " << CallCtrlFlag(need_greeting);
  const std::string json =
      command_manager_->BuildStartCallCommand(false, need_greeting);
  if (enabled && config_.support_bgm)
    PreviewBgm(true);
  const int32_t result = SendCommand(json);
  KLOG(6) << "send message ret = " << result;
}

void CallControllerImpl::VideoCall(bool start) {
  CHECK_ON_LOOPER(checker_, "VideoCall");
  const int32_t result = SendCommand(
      command_manager_->BuildCommand(start ? "videoStart" : "videoEnd"));
  KLOG(6) << "send message ret = " << result;
}

std::string CallControllerImpl::GetSceneType() {
  CHECK_ON_LOOPER(checker_, "GetSceneType");
  return config_.scene_type;
}

// Sends one message at once and then one every 20 seconds, so at 0, 20 and 40 s. Connect and
// Disconnect do not touch this timer: whoever starts it must also call StopKeepAlive.
void CallControllerImpl::StartKeepAlive() {
  CHECK_ON_LOOPER(checker_, "StartKeepAlive");
  if (!keep_alive_timer_) {
    // The weak pointer keeps the timer, which the controller owns, from holding the controller
    // alive in turn.
    keep_alive_timer_ = base::threading::CreateTimer(
        [weak = weak_from_this()] {
          if (std::shared_ptr<CallControllerImpl> self = weak.lock())
            self->SendKeepAlive();
        },
        base::Location::Current());
  }
  SendKeepAlive();
  keep_alive_timer_->Start(kCallKeepAliveIntervalMs, /*repeat=*/true);
}

void CallControllerImpl::StopKeepAlive() {
  CHECK_ON_LOOPER(checker_, "StopKeepAlive");
  // The timer object is kept, so a later StartKeepAlive can start it again.
  if (keep_alive_timer_)
    keep_alive_timer_->Stop();
}

void CallControllerImpl::SendKeepAlive() {
  CHECK_ON_LOOPER(checker_, "SendKeepAlive");
  const int32_t result =
      SendCommand(command_manager_->BuildCommand("keepaliveContent"));
  KLOG(6) << "send keep alive ret = " << result;
}

// Reads the delay from the network config and applies it. A missing service, empty text, broken
// JSON or a value that is no integer leaves the default of 100.
void CallControllerImpl::RefreshAudioMinDelay() {
  CHECK_ON_LOOPER(checker_, "RefreshAudioMinDelay");
  int32_t min_delay = kCallDefaultAudioMinDelay;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    const std::string text = config->GetString(kCallAudioSettingMapKey, "");
    KLOG(6) << "[call ctrl] refresh audio min delay, config info = " << text;
    if (!text.empty()) {
      base::json::JsonValue value;
      if (value.ParseFromJson(text, text.size()) != base::json::kJsonParseOk) {
        KLOG(1) << "[call ctrl] refresh audio min delay failed! json parse "
                   "failed!";
      } else if (value.IsObject() && value.Contain("min_delay") &&
                 value["min_delay"].IsInteger()) {
        // With {"min_delay": 80} the delay becomes 80; with {"min_delay": "80"} the value is a
        // string, so it stays 100.
        min_delay = static_cast<int32_t>(value["min_delay"].AsInteger());
      }
    }
  } else {
    KLOG(1) << "[call ctrl] refresh audio min delay exception, config "
               "service nullptr!!!";
  }
  // Runs after a failed read as well, so a value applied earlier goes back to the default instead
  // of lingering.
  const int32_t result = call_handler_->SetAudioMinDelay(min_delay);
  KLOG(6) << "[call ctrl] refresh audio min delay, min_delay = " << min_delay
          << ", ret = " << result;
}

int32_t CallControllerImpl::GetSeq() {
  CHECK_ON_LOOPER(checker_, "GetSeq");
  return command_manager_->seq();
}

void CallControllerImpl::FetchCallConfig(
    const std::string& agent_id,
    std::function<void(const CallConfigResponse&)>&& callback) {
  CHECK_ON_LOOPER(checker_, "FetchCallConfig");
  CallCGIManager::GetInstance()->FetchCallConfig(agent_id, std::move(callback));
}

void CallControllerImpl::SetIsInVoiceCall(bool in_call) {
  CHECK_ON_LOOPER(checker_, "SetIsInVoiceCall");
  CALL_CTRL_LOG(6) << "set is in voice call, old = "
                   << CallCtrlFlag(is_in_voice_call_)
                   << ", new = " << CallCtrlFlag(in_call);
  // Applies a waiting change when the state flips, and setting the same state again does nothing.
  // For example, UpdateTone without music during a voice call leaves the player alone, and
  // SetIsInVoiceCall(false) then turns it off. The flag is cleared so that the next flip does not
  // apply it again.
  if (in_call != is_in_voice_call_ && has_pending_support_bgm_) {
    HandleSupportBgm(pending_support_bgm_);
    has_pending_support_bgm_ = false;
  }
  is_in_voice_call_ = in_call;
}

base::variant::Variant CallControllerImpl::GetPlayerModeCommandData() {
  CHECK_ON_LOOPER(checker_, "GetPlayerModeCommandData");
  return command_manager_->BuildPlayerModeData();
}

// True only in player mode with the player still running. Without an audio delegate it is false,
// so the end of the voice call is reported.
bool CallControllerImpl::ShouldIgnoreVoiceCallEnd() {
  CHECK_ON_LOOPER(checker_, "ShouldIgnoreVoiceCallEnd");
  std::shared_ptr<AudioControlDelegate> audio = audio_control_delegate_.lock();
  return audio && audio->IsPlayerMode() && audio->IsPlayerRunning();
}

// The delegate is told before Init runs, so what it reads in its callback, such as GetSeq, still
// belongs to the ended call. Init runs even without a delegate. A wait that ends before reaching
// the call handler is reported elsewhere and does not pass through here.
void CallControllerImpl::OnConnectStatusChanged(int32_t status,
                                                int32_t reason) {
  CHECK_ON_LOOPER(checker_, "OnConnectStatusChanged");
  if (delegate_ != nullptr)
    delegate_->OnConnectStatusChange(status, reason);
  if (status == av::kCallDisconnected)
    command_manager_->Init();
}

// The delegate gets the raw message first, even one that is then dropped. To reach OnCommand, a
// message must have a valid frame and arrive while the call handler is connected.
void CallControllerImpl::OnRecvMessage(const std::string& message) {
  CHECK_ON_LOOPER(checker_, "OnRecvMessage");
  if (delegate_ != nullptr)
    delegate_->OnServerMessageReceive(message);
  std::string_view json;
  const CallCommandFrameError error = ParseCallCommandFrame(message, &json);
  if (error != CallCommandFrameError::kNone) {
    CALL_CTRL_LOG(1) << "drop server message: "
                     << CallCommandFrameErrorText(error)
                     << ", length = " << message.size();
    return;
  }
  if (call_handler_->GetConnectStatus() != av::kCallConnected) {
    // The server's words stay out of the ordinary log levels.
    KLOG(6) << "call status not connected, ignore server message, intent = "
            << CallIntentOf(json) << ", length = " << json.size();
    KLOG(7) << "call status not connected, ignore server message, message: "
            << json;
    return;
  }
  command_manager_->OnRecvMessage(std::string(json));
}

// Called from inside OnRecvMessage. Without a delegate the whole command is skipped, including the
// sequence update and the audio delegate.
void CallControllerImpl::OnCommand(const std::string& intent,
                                   const base::variant::Variant& data,
                                   int32_t seq,
                                   int32_t cmd_id) {
  CHECK_ON_LOOPER(checker_, "OnCommand");
  if (delegate_ == nullptr)
    return;
  // Done before anyone is told, so the call handler has the new numbers if a callback sends
  // something right away.
  call_handler_->UpdateCommandSequence(seq, cmd_id);
  const bool ignored =
      intent == kCallVoiceCallEndIntent && ShouldIgnoreVoiceCallEnd();
  if (ignored) {
    CALL_CTRL_LOG(6) << "voice call end ignored while the player runs";
  } else if (const int32_t number = CallIntentNumber(intent); number >= 0) {
    // Intents outside the table have no number and are not reported here; "vadEnd" arrives as 2.
    delegate_->OnCallIntent(number, data);
  }
  // The audio delegate gets every intent that comes this far, even one without a number and the
  // voiceCallEnd held back above.
  if (std::shared_ptr<AudioControlDelegate> audio =
          audio_control_delegate_.lock()) {
    audio->HandleServerIntent(intent, data, seq, cmd_id);
  }
}

void CallControllerImpl::OnChannelConnected() {
  CHECK_ON_LOOPER(checker_, "OnChannelConnected");
  if (delegate_ != nullptr)
    delegate_->OnChannelConnected();
}

void CallControllerImpl::OnServerHello() {
  CHECK_ON_LOOPER(checker_, "OnServerHello");
  // A hello that arrives before the call handler is connected is dropped and not repeated later.
  if (call_handler_->GetConnectStatus() == av::kCallConnected &&
      delegate_ != nullptr) {
    delegate_->OnServerHello();
  }
}

void CallControllerImpl::OnNetworkStateChanged(bool broken, uint32_t state) {
  CHECK_ON_LOOPER(checker_, "OnNetworkStateChanged");
  if (delegate_ != nullptr)
    delegate_->OnSelfNetworkInfo(broken, state);
}

void CallControllerImpl::OnNetworkFatalError(uint32_t /*err*/) {}

void CallControllerImpl::OnCustomEvent(vomrex::vomrex_data& /*event*/) {}

// Packs the change into one struct for the delegate. For example, "ai-audio-stream" arrives with
// type 1, and an id that is not known keeps its text and has type -1.
void CallControllerImpl::OnVosketTransState(const std::string& id,
                                            bool connected,
                                            int err_code) {
  CHECK_ON_LOOPER(checker_, "OnVosketTransState");
  CallVosketTransState state;
  state.type = CallStreamType(id);
  state.id = id;
  state.connected = connected;
  state.err_code = err_code;
  KLOG(6) << "[call controller] on vosket trans state, type = " << state.type
          << ", id = " << id << ", connected = " << CallCtrlFlag(connected)
          << ", err_code = " << err_code;
  if (delegate_ != nullptr)
    delegate_->OnVosketTransState(state);
}

#undef CALL_CTRL_LOG

}  // namespace kevda
