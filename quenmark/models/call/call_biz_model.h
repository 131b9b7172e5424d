// "kCall": the legacy call model through which the call page and the call
// view models drive a voice or video call with the assistant. It owns no
// media: every method looks the media service up at the moment of use and
// hands the work to one of its controllers (call, audio, video, voice
// channel). What it keeps is the bookkeeping of the current call: its trace
// id, a call-context counter, the call status and last error, the user's
// interruption of the assistant's voice, whether a hang-up was asked for,
// and a connect that waits for the voice channel.
//
// It is also the delegate of the three controllers and a network listener;
// those callbacks turn into the model's numbered events.
//
// Everything runs on kevda's main looper: the exports hand the page's calls
// there, the view models live there and the controllers call their
// delegates there, so the model takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kevda/av/media_records.h"
#include "kevda/services/media/audio_controller.h"
#include "kevda/services/media/call_controller.h"
#include "kevda/services/media/video_controller.h"
#include "quenmark/generated/biz_models/call_biz_model_base.h"
#include "util/networkinfo/network_info.h"

namespace kevda {
class AudioController;
class CallController;
class MediaService;
class VideoController;
}  // namespace kevda

namespace tv {

class CallBizModel : public biz_dispatch::CallBase,
                     public kevda::CallControllerDelegate,
                     public kevda::AudioControllerDelegate,
                     public kevda::VideoControllerDelegate,
                     public util::networkinfo::INetworkListener {
 public:
  CallBizModel();
  // Also withdraws the model from every controller whose delegate it still
  // is: the provider may release it at shut-down without UnInit, and a
  // controller callback after that would reach freed memory.
  ~CallBizModel() override;

  // Delegate of the controllers that exist, and a network listener.
  void Init() override;
  void UnInit() override;

  // The legacy methods read their arguments by their own rules (a bare
  // boolean, required keys that may be texts, integers or flags, an error
  // event for a wrong one), which the table's argument rules cannot say:
  // the generated dispatch still checks the looper and picks the handler,
  // and the handler reads the raw argument kept here for the call.
  bool OnCall(int method, const Variant* args, Variant* result) override;

  // For every key of `keys`, in order, that `args` does not hold as a
  // non-empty string, an integer or a boolean: key + " empty,". Empty when
  // all are there; a value that is no map fails every key.
  static std::string RequiredFieldsMessage(
      const Variant* args,
      const std::vector<std::string>& keys);
  // The control frame of a message text: "ARTC", the text's length as a
  // big-endian 32-bit value, then the text.
  static std::string BuildCallMessageFrame(const std::string& text);

  // --- kevda::CallControllerDelegate (call_biz_model_events.cc) ---
  void OnCallIntent(int32_t intent_type,
                    const base::variant::Variant& data) override;
  void OnServerMessageReceive(const std::string& message) override;
  void OnSendMessage(const std::string& message) override;
  void OnConnectStatusChange(int32_t status, int32_t code) override;
  void OnCallError(int32_t type,
                   int32_t code,
                   int32_t original_code,
                   const std::string& msg) override;
  void OnChannelConnected() override;
  void OnServerHello() override;
  void OnSelfNetworkInfo(bool broken, uint32_t state) override;
  void OnVosketTransState(const kevda::CallVosketTransState& state) override;

  // --- kevda::AudioControllerDelegate (call_biz_model_events.cc) ---
  void OnAudioStreamStateChange(int32_t stream_state,
                                int32_t error_code) override;
  void OnAudioMicStateUpdate(bool is_mic_on) override;
  void OnAudioSpeakerStateUpdate(const std::string& source,
                                 bool is_speaker_on) override;
  void OnAudioVolumeUpdate(const std::string& source, int32_t volume) override;
  void OnMicVolumeUpdate(uint32_t level) override;
  void OnAudioDialogueEnd(const std::string& source) override;

  // --- kevda::VideoControllerDelegate (call_biz_model_events.cc) ---
  void OnVideoStateUpdate(int32_t state, int32_t error_code) override;
  void OnSelectedCameraUpdate(const std::string& camera_id) override;
  void OnPreviewCamera(const std::string& source, bool preview_on) override;

  // --- util::networkinfo::INetworkListener (call_biz_model_events.cc) ---
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;

 protected:
  // The generated dispatch's handlers; each reads call_args_ and answers
  // through its Invoke<Method> (the name its log lines carry).
  bool OnInitContext(Variant* result) override;
  bool OnConnect(Variant* result) override;
  bool OnDisconnect(Variant* result) override;
  bool OnSendMessage(Variant* result) override;
  bool OnSetAudioMicOn(Variant* result) override;
  bool OnAudioMicOn(Variant* result) override;
  bool OnSetVideoOn(Variant* result) override;
  bool OnSetFrontCamera(Variant* result) override;
  bool OnGetCameraId(Variant* result) override;
  bool OnSetModelPath(Variant* result) override;
  bool OnAudioInterrupt(Variant* result) override;
  bool OnMuteAudioInStream(Variant* result) override;
  bool OnMuteAudioStream(Variant* result) override;
  bool OnUpdateTone(Variant* result) override;
  bool OnUnInitContext(Variant* result) override;
  bool OnPreviewMicDevice(Variant* result) override;
  bool OnIsAudioInterrupted(Variant* result) override;
  bool OnCallStatus(Variant* result) override;
  bool OnCallError(Variant* result) override;
  bool OnGetVideoOn(Variant* result) override;
  bool OnUpdateBgmConfig(Variant* result) override;
  bool OnGetBgmEnableState(Variant* result) override;
  bool OnEnableFlashLight(Variant* result) override;
  bool OnStopGenerate(Variant* result) override;
  bool OnMarkConnectFailed(Variant* result) override;
  bool OnGetInvokeDisconnect(Variant* result) override;
  bool OnPlayPreHangupContent(Variant* result) override;
  bool OnIsCallConnected(Variant* result) override;
  bool OnClearCallError(Variant* result) override;
  bool OnSetReportConnectInfo(Variant* result) override;
  bool OnGenerateVoiceCallId(AsyncReply reply, Token token) override;

 private:
  // Method handlers (call_biz_model.cc).
  bool InvokeInitContext(const Variant* args, Variant* result);
  bool InvokeConnect(const Variant* args, Variant* result);
  bool InvokeDisconnect(const Variant* args, Variant* result);
  bool InvokeSendMessage(const Variant* args, Variant* result);
  bool InvokeSetAudioMicOn(const Variant* args, Variant* result);
  bool InvokeAudioMicOn(const Variant* args, Variant* result);
  bool InvokeSetVideoOn(const Variant* args, Variant* result);
  bool InvokeSetFrontCamera(const Variant* args, Variant* result);
  bool InvokeGetCameraId(const Variant* args, Variant* result);
  bool SetModelPath(const Variant* args, Variant* result);
  bool InvokeAudioInterrupt(const Variant* args, Variant* result);
  bool InvokeMuteAudioInStream(const Variant* args, Variant* result);
  bool InvokeMuteAudioStream(const Variant* args, Variant* result);
  bool InvokeUpdateTone(const Variant* args, Variant* result);
  bool InvokeUnInitContext(const Variant* args, Variant* result);
  bool PreviewMicDevice(const Variant* args, Variant* result);
  bool InvokeCallStatus(const Variant* args, Variant* result);
  bool InvokeCallError(const Variant* args, Variant* result);
  bool InvokeGetVideoOn(const Variant* args, Variant* result);
  bool InvokeUpdateBgmConfig(const Variant* args, Variant* result);
  bool InvokeGetBgmEnableState(const Variant* args, Variant* result);
  bool InvokeEnableFlashLight(const Variant* args, Variant* result);
  bool InvokeStopGenerate(const Variant* args, Variant* result);
  bool InvokeMarkConnectFailed(const Variant* args, Variant* result);
  bool InvokeGetInvokeDisconnect(const Variant* args, Variant* result);
  bool InvokePlayPreHangupContent(const Variant* args, Variant* result);
  bool InvokeIsCallConnected(const Variant* args, Variant* result);
  bool InvokeSetReportConnectInfo(const Variant* args, Variant* result);
  bool InvokeAsyncCallGenerateVoiceCallId(AsyncReply reply);

  // Method 9 from its second step: logs and hands `path` to the call
  // controller; false without it.
  bool ApplyModelPath(const std::string& path);
  // Runs the connect that waited for the voice channel, if one still waits;
  // OnChannelConnected posts it to the main looper (holding the model
  // weakly, as PostToModelOnMainLooper does).
  void ReconnectWhenChannelJoined();

  // The controllers of the media service; a missing one (or a missing
  // service) is logged at level 1 under the caller's function name `func`.
  kevda::CallController* CallControllerOrLog(const char* func);
  kevda::AudioController* AudioControllerOrLog(const char* func);
  kevda::VideoController* VideoControllerOrLog(const char* func);

  // --- The event operations (call_biz_model_events.cc) ---
  // Fires event 2 when the status changed or when forced; always true.
  bool FireEventForConnectStatusChanged(bool force);
  // Fires event 5 {type, code, msg}; with `refresh`, then
  // RefreshCallStatusAndNotify(force).
  void FireEventForError(int32_t type,
                         int32_t code,
                         const std::string& msg,
                         bool refresh,
                         bool force);
  // Derives call_status_ from the controllers; false when one is missing.
  bool RefreshCallStatus();
  // RefreshCallStatus, then FireEventForConnectStatusChanged(force); true.
  bool RefreshCallStatusAndNotify(bool force);
  // The throttled volume logs; `flush` writes out what is collected.
  void RecordAudioStreamVolumeInfoLog(const std::string& source,
                                      int32_t volume,
                                      bool flush);
  void RecordMicVolumeInfoLog(int32_t volume, bool flush);
  // --- end of the event operations ---

  // The raw argument of the method being dispatched (null outside one).
  const Variant* call_args_ = nullptr;

  // The members of the call's bookkeeping, in the documented order.
  std::string trace_id_;
  std::string stream_volume_log_;
  std::string stream_volume_source_;
  int64_t stream_volume_log_time_ = 0;
  std::string mic_volume_log_;
  int64_t mic_volume_log_time_ = 0;
  uint64_t seq_ = 0;
  bool audio_interrupting_ = false;
  int32_t call_status_ = 0;
  int32_t last_call_status_ = 0;
  // Before the first connect no call is under way, as after a hang-up: what
  // reads the status while that connect starts (the microphone switched on
  // for it) takes the idle model for a call that was never up, not for one
  // that ended.
  bool is_invoke_disconnect_ = true;
  bool video_on_ = false;
  std::optional<Variant> pending_connect_params_;
  int32_t error_type_ = 0;
  int32_t error_code_ = 0;
  std::map<int32_t, kevda::CallVosketTransState> vosket_trans_state_map_;
  // The call controller's last report was the end of a call (its
  // "disconnected"; its "connecting" or "connected" clears it): until the
  // next call what the call's streams do reaches no page.
  bool call_ended_ = false;

  // Whether Init made the model a network listener (UnInit and the
  // destructor withdraw it once).
  bool network_listening_ = false;
};

}  // namespace tv
