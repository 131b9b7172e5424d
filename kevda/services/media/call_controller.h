// One voice or video call with the assistant: the call controller that the
// media service hands out, and the delegate through which it reports the
// call's commands, connection and transports to the application layer.
//
// The application layer calls the controller on kevda's main looper; the
// controller handles the engine's events there too and calls its delegate
// and the request callbacks on the main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/variant/variant.h"
#include "kevda/av/media_records.h"
#include "kevda/cgi/response_common_info.h"

namespace kevda {

// The replies of the call API requests, declared with those requests.
struct CallConfigResponse;
struct CallRecommendList;

class CallControllerDelegate {
 public:
  CallControllerDelegate() = default;
  CallControllerDelegate(const CallControllerDelegate&) = default;
  CallControllerDelegate& operator=(const CallControllerDelegate&) = default;
  virtual ~CallControllerDelegate() = default;

  // A server message whose intent is one the controller knows, by number.
  virtual void OnCallIntent(int32_t intent_type,
                            const base::variant::Variant& data) = 0;
  // Every JSON message received on the control stream.
  virtual void OnServerMessageReceive(const std::string& message) = 0;
  // A JSON message about to be sent.
  virtual void OnSendMessage(const std::string& message) = 0;
  // 0 disconnected, 1 connecting, 2 connected; `code` says why.
  virtual void OnConnectStatusChange(int32_t status, int32_t code) = 0;
  // Declared for call errors; the controller does not raise it today.
  virtual void OnCallError(int32_t type,
                           int32_t code,
                           int32_t original_code,
                           const std::string& msg) = 0;
  virtual void OnChannelConnected() = 0;
  // The server greeted a connected call.
  virtual void OnServerHello() = 0;
  // The engine reports the own network as broken or restored.
  virtual void OnSelfNetworkInfo(bool broken, uint32_t state) = 0;
  virtual void OnVosketTransState(const CallVosketTransState& state) = 0;
};

class CallController {
 public:
  CallController() = default;
  CallController(const CallController&) = default;
  CallController& operator=(const CallController&) = default;
  virtual ~CallController() = default;

  // Not owned; null clears it. The registrant clears it before it goes.
  virtual void SetDelegate(CallControllerDelegate* delegate) = 0;
  // Clears the delegate only while it is still `delegate`: a registrant
  // that goes never takes a later registrant's delegate away.
  virtual void ClearDelegate(CallControllerDelegate* delegate) = 0;
  // Set up and tear down the call page's context.
  virtual int32_t InitContext(const InitConfigCall& config) = 0;
  virtual int32_t UnInitContext() = 0;
  // Starts the call.
  virtual int32_t Connect(const CallConfig& config) = 0;
  // Ends the call.
  virtual int32_t Disconnect() = 0;
  // Sends a command the caller has already wrapped in the control frame,
  // unchanged; the delegate's OnSendMessage sees it first.
  virtual int32_t SendMessage(const std::string& message) = 0;
  // Changes the assistant's voice during the call.
  virtual void UpdateTone(const std::string& tone_id,
                          int32_t tone_source,
                          const std::string& interrupt,
                          bool support_bgm) = 0;
  // Pause and resume the assistant's speech.
  virtual void PauseAudioPlay() = 0;
  virtual void ResumeAudioPlay() = 0;
  // The path of the local audio model.
  virtual void SetModelPath(const std::string& path) = 0;
  // 0 disconnected, 1 connecting, 2 connected.
  virtual int32_t GetCallStatus() = 0;
  // The long connection's state and last error.
  virtual int32_t GetSignalState() = 0;
  virtual int32_t GetSignalError() = 0;
  // Asks the server to stop the current answer.
  virtual int32_t StopGenerate() = 0;
  // Switch background sound and subtitles; both switches are stored.
  virtual int32_t EnableBgm(bool enable) = 0;
  virtual void EnableSubtitle(bool enable) = 0;
  // The stored switches; -1 when never set.
  virtual int32_t GetBgmEnabledState() = 0;
  virtual int32_t GetSubtitleState() = 0;
  // Plays the content before hanging up.
  virtual int32_t PlayPreHangupContent() = 0;
  // Sends the chosen recommendation and voice.
  virtual int32_t RecommendSet(const std::string& cms_id,
                               const std::string& tone_id) = 0;
  // The user id put into every call command.
  virtual void SetUserId(const std::string& user_id) = 0;
  // The file of the background sound.
  virtual void SetBgmFilePath(const std::string& path) = 0;
  // Requests a new call id; `callback` runs once with the outcome and the
  // id.
  virtual void GenerateVoiceCallId(
      std::function<void(const ResponseCommonInfo&, const std::string&)>&&
          callback) = 0;
  // Fetches the call's guide list.
  virtual void RequestRecommendList(
      std::function<void(const ResponseCommonInfo&, const CallRecommendList&)>&&
          callback) = 0;
  // Send the start-of-call command, with the answer position and the call
  // status or without them.
  virtual void StartCall(bool need_greeting,
                         int64_t answer_sub_seq,
                         int32_t call_status) = 0;
  virtual void StartCall(bool need_greeting) = 0;
  // Sends the start or the end of video.
  virtual void VideoCall(bool start) = 0;
  // `scene_type` of the current CallConfig.
  virtual std::string GetSceneType() = 0;
  virtual void StartKeepAlive() = 0;
  virtual void StopKeepAlive() = 0;
  // Reads the audio delay setting again and applies it.
  virtual void RefreshAudioMinDelay() = 0;
  // The sequence number of the call's command channel.
  virtual int32_t GetSeq() = 0;
  virtual void SetTinyId(uint64_t tiny_id) = 0;
  // Fetches the call configuration of an agent.
  virtual void FetchCallConfig(
      const std::string& agent_id,
      std::function<void(const CallConfigResponse&)>&& callback) = 0;
  virtual void SetIsInVoiceCall(bool in_call) = 0;
  // A command head with "is_player_mode" set to true.
  virtual base::variant::Variant GetPlayerModeCommandData() = 0;
  // True while the call's audio goes through its local player and that
  // player runs: a "voiceCallEnd" from the server is then ignored.
  virtual bool ShouldIgnoreVoiceCallEnd() = 0;
};

}  // namespace kevda
