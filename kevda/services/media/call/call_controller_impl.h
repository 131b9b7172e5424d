// The call controller: one voice or video call with the assistant, over the
// call handler's control path in the audio/video library.
//
// It waits for the signed-in user's channel before it connects (at most
// 15 000 ms), frames and unframes every command (call_command_frame.h),
// hands received commands to its command manager and the accepted ones to
// the audio controller and its delegate, keeps the call alive, and plays the
// background music on its own media player.
//
// Lives on kevda's main looper: the application layer calls there, the call
// handler's events arrive there, and the timers and API replies run there.
// Made with std::make_shared; timers, futures and callbacks hold it weakly
// and do nothing once it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "base/variant/variant.h"
#include "kevda/av/call_handler.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/av/media_records.h"
#include "kevda/av/network_event_handler.h"
#include "kevda/services/media/call/call_command_manager.h"
#include "kevda/services/media/call_controller.h"

namespace kevda {

namespace av {
class MediaPlayer;
}  // namespace av

class AudioControlDelegate;
class ChannelStateDelegate;

class CallControllerImpl
    : public CallController,
      public av::CallHandlerDelegate,
      public std::enable_shared_from_this<CallControllerImpl>,
      public av::INetworkEventListener,
      public av::ICustomEventListener {
 public:
  CallControllerImpl();
  ~CallControllerImpl() override;
  CallControllerImpl(const CallControllerImpl&) = delete;
  CallControllerImpl& operator=(const CallControllerImpl&) = delete;

  // Set by the media service.
  void SetChannelStateDelegate(std::weak_ptr<ChannelStateDelegate> delegate);
  void SetAudioControlDelegate(std::weak_ptr<AudioControlDelegate> delegate);
  void SetTinyId(uint64_t tiny_id) override;

  // CallController.
  void SetDelegate(CallControllerDelegate* delegate) override;
  void ClearDelegate(CallControllerDelegate* delegate) override;
  // The delegate now set, so that a registrant going away can clear it only
  // while it is still its own.
  CallControllerDelegate* delegate() const { return delegate_; }
  int32_t InitContext(const InitConfigCall& config) override;
  int32_t UnInitContext() override;
  int32_t Connect(const CallConfig& config) override;
  int32_t Disconnect() override;
  int32_t SendMessage(const std::string& message) override;
  void UpdateTone(const std::string& tone_id,
                  int32_t tone_source,
                  const std::string& interrupt,
                  bool support_bgm) override;
  void PauseAudioPlay() override;
  void ResumeAudioPlay() override;
  void SetModelPath(const std::string& path) override;
  int32_t GetCallStatus() override;
  int32_t GetSignalState() override;
  int32_t GetSignalError() override;
  int32_t StopGenerate() override;
  int32_t EnableBgm(bool enable) override;
  void EnableSubtitle(bool enable) override;
  int32_t GetBgmEnabledState() override;
  int32_t GetSubtitleState() override;
  int32_t PlayPreHangupContent() override;
  int32_t RecommendSet(const std::string& cms_id,
                       const std::string& tone_id) override;
  void SetUserId(const std::string& user_id) override;
  void SetBgmFilePath(const std::string& path) override;
  void GenerateVoiceCallId(
      std::function<void(const ResponseCommonInfo&, const std::string&)>&&
          callback) override;
  void RequestRecommendList(
      std::function<void(const ResponseCommonInfo&, const CallRecommendList&)>&&
          callback) override;
  void StartCall(bool need_greeting,
                 int64_t answer_sub_seq,
                 int32_t call_status) override;
  void StartCall(bool need_greeting) override;
  void VideoCall(bool start) override;
  std::string GetSceneType() override;
  void StartKeepAlive() override;
  void StopKeepAlive() override;
  void RefreshAudioMinDelay() override;
  int32_t GetSeq() override;
  void FetchCallConfig(
      const std::string& agent_id,
      std::function<void(const CallConfigResponse&)>&& callback) override;
  void SetIsInVoiceCall(bool in_call) override;
  base::variant::Variant GetPlayerModeCommandData() override;
  bool ShouldIgnoreVoiceCallEnd() override;

  // av::CallHandlerDelegate.
  void OnConnectStatusChanged(int32_t status, int32_t reason) override;
  void OnRecvMessage(const std::string& message) override;
  void OnChannelConnected() override;
  void OnServerHello() override;

  // av::INetworkEventListener.
  void OnNetworkStateChanged(bool broken, uint32_t state) override;
  void OnNetworkFatalError(uint32_t err) override;

  // av::ICustomEventListener.
  void OnCustomEvent(vomrex::vomrex_data& event) override;
  void OnVosketTransState(const std::string& id,
                          bool connected,
                          int err_code) override;

 private:
  int32_t ConnectInternal(const CallConfig& config);
  av::CallHandlerConfig BuildCallConnectConfig(const CallConfig& config);
  void SendKeepAlive();
  void HandleSupportBgm(bool support);
  // Starts or stops the music, first giving the player the installed
  // package's file when no client named one (SetBgmFilePath).
  void PreviewBgm(bool on);
  // The command manager's accepted commands.
  void OnCommand(const std::string& intent,
                 const base::variant::Variant& data,
                 int32_t seq,
                 int32_t cmd_id);
  // The deferred connect of `serial`, once the channel has joined or once
  // the wait is over.
  void OnChannelJoined(uint64_t serial, const CallConfig& config);
  void OnDeferredConnectTimeout(uint64_t serial);
  void DropDeferredConnect();
  // The handler's result for the framed command `json`, sent through
  // SendMessage (the delegate sees it) or straight to the handler.
  int32_t SendCommand(const std::string& json);
  int32_t SendCommandToHandler(const std::string& json);

  const base::threading::LooperChecker checker_{"CallControllerImpl"};
  CallControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<base::threading::Timer> keep_alive_timer_;
  std::shared_ptr<av::CallHandler> call_handler_;
  std::unique_ptr<CallCommandManager> command_manager_;
  CallConfig config_;
  std::weak_ptr<ChannelStateDelegate> channel_state_delegate_;
  std::weak_ptr<AudioControlDelegate> audio_control_delegate_;
  uint64_t tiny_id_ = 0;
  std::shared_ptr<av::MediaPlayer> bgm_player_;
  std::string bgm_file_path_;
  bool is_in_voice_call_ = false;
  bool pending_support_bgm_ = false;
  bool has_pending_support_bgm_ = false;
  // A connect that waits for the channel: its serial (0 when none waits)
  // and the timer that gives up on it.
  uint64_t deferred_connect_serial_ = 0;
  uint64_t last_deferred_connect_serial_ = 0;
  std::shared_ptr<base::threading::Timer> deferred_connect_timer_;
};

}  // namespace kevda
