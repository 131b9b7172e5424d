// "kTTS": the legacy read-aloud model through which the chat page and the
// read-aloud view models have answers and texts read aloud. It owns no
// player: every method hands its work to the media service's read-aloud
// controller, looked up at the moment of use. What it keeps is one current
// session, the played time of the last session it paused or stopped, the
// last play status and the session that the player paused for lack of data.
//
// It is also the controller's delegate, from Init until UnInit (or its
// destruction), and turns the player's callbacks into event 0.
//
// The handlers run on kevda's main looper: the exports hand the page's calls
// there and the view models live there, so the model takes no lock. The
// controller's callbacks may come from the media service's threads: the
// events, pauses and stops they cause are posted to the main looper, in the
// order of the callbacks, and the subscribers always hear event 0 there. The
// two outside sources (a new default audio output device, a locked session)
// post to the main looper before they touch the model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/media/tts_controller.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/biz_models/tts_biz_model_base.h"
#include "quenmark/platform/desktop/sessionchange/platform_sessionchange.h"

namespace kevda {
class MediaService;
}  // namespace kevda

namespace tv {

class TTSBizModel : public biz_dispatch::TTSBase,
                    public kevda::TTSControllerDelegate,
                    public ReadAloudControl {
 public:
  using Variant = kevda::Variant;

  using Methods = biz_methods::TTS;

  // The method and event numbers under the names the model's callers have
  // always used; the numbers themselves are the method table's.
  enum Method : int {
    kInitConfig = Methods::Sync::kInitConfig,
    kPlayRealTime = Methods::Sync::kPlayRealTime,
    kPlayHistory = Methods::Sync::kPlayHistory,
    kPausePlay = Methods::Sync::kPausePlay,
    kResumePlay = Methods::Sync::kResumePlay,
    kStopPlay = Methods::Sync::kStopPlay,
    kUpdatePlaySpeed = Methods::Sync::kUpdatePlaySpeed,
    kUpdateVoice = Methods::Sync::kUpdateVoice,
    kUpdateAcceptCodecs = Methods::Sync::kUpdateAcceptCodecs,
    kGetPlayTime = Methods::Sync::kGetPlayTime,
    kAppWillSuspend = Methods::Sync::kAppWillSuspend,
    kPlayText = Methods::Sync::kPlayText,
  };
  // The one event: {"status", "session_id", "code", "message"}.
  static constexpr unsigned kEventPlayStatusChanged =
      Methods::Event::kPlayStatusChanged;

  // Values of "status" and of GetPlayStatus.
  enum PlayStatus : int32_t {
    kIdle = 0,
    kLoading = 1,
    kPlaying = 2,
    kPaused = 3,
    kCompleted = 4,
    kFailed = 5,
  };
  // Values of "code" in results.
  enum ResultCode : int32_t {
    kCodeOk = 0,
    kCodePlayFailed = 1,
    kCodePauseFailed = 2,
    kCodeStopFailed = 3,
    kCodeResumeFailed = 4,
  };

  // The name under which the model hears a new default output device.
  static constexpr char kDeviceListenerName[] = "TTSBizModel_callback";

  // Where the model finds the media service and its controller. The
  // default asks kevda's service accessors; tests hand a controller of
  // their own. Either may answer null.
  struct Services {
    std::function<kevda::MediaService*()> media;
    std::function<kevda::TTSController*()> controller;
  };
  static Services DefaultServices();

  TTSBizModel();
  explicit TTSBizModel(Services services);
  // Withdraws from the controller while still its delegate: the provider
  // may release the model at shut-down without UnInit.
  ~TTSBizModel() override;

  void Init() override;
  void UnInit() override;

  // The legacy methods read their arguments by their own rules (keys that
  // only have to be present, non-empty texts, a bare text, a wrong argument
  // reported to the controller), which the table's argument rules cannot
  // say: the generated dispatch checks the looper and picks the handler,
  // and the handler reads the raw argument kept here for the call.
  bool OnCall(int method, const Variant* args, Variant* result) override;

  // The handlers; each is also the method of the same name, and the view
  // models call them directly.
  bool InvokeInitConfig(const Variant* args, Variant* result);
  bool InvokePlayRealTime(const Variant* args, Variant* result);
  bool InvokePlayHistory(const Variant* args, Variant* result);
  bool InvokePausePlay(const Variant* args, Variant* result);
  bool InvokeResumePlay(const Variant* args, Variant* result);
  bool InvokeStopPlay(const Variant* args, Variant* result);
  bool InvokeUpdatePlaySpeed(const Variant* args, Variant* result);
  bool InvokeUpdateVoice(const Variant* args, Variant* result);
  bool InvokeUpdateAcceptCodecs(const Variant* args, Variant* result);
  bool InvokeGetPlayTime(const Variant* args, Variant* result);
  bool InvokeAppWillSuspend(const Variant* args, Variant* result);
  bool InvokePlayText(const Variant* args, Variant* result);

  int32_t GetPlayStatus() const;
  bool IsSpecialScenePlaying() const;

  // --- ReadAloudControl (the session-lock monitor) ---
  std::string GetCurrentSessionId() override;
  bool InvokeStopPlay(Variant* args, Variant* result) override;

  // --- kevda::TTSControllerDelegate ---
  void PlayerOnCompletion(const std::string& session_id) override;
  bool PlayerOnPrepared(const std::string& session_id) override;
  bool PlayerOnError(const std::string& session_id,
                     int32_t code,
                     const std::string& message) override;
  bool EOFStatus(const std::string& session_id,
                 uint32_t type,
                 int32_t status) override;
  void DetectOldRepeatPlayer(const std::string& session_id) override;
  void PlayerResourceLoaderError(const std::string& session_id,
                                 int32_t code,
                                 const std::string& message) override;

  // For every key of `keys`, in order, that `args` does not hold as a
  // non-empty string: key + " empty,".
  static std::string CollectEmptyFields(const Variant* args,
                                        const std::vector<std::string>& keys);

 protected:
  // The generated dispatch's handlers; each hands call_args_ to its
  // Invoke<Method>.
  bool OnInitConfig(Variant* result) override;
  bool OnPlayRealTime(Variant* result) override;
  bool OnPlayHistory(Variant* result) override;
  bool OnPausePlay(Variant* result) override;
  bool OnResumePlay(Variant* result) override;
  bool OnStopPlay(Variant* result) override;
  bool OnUpdatePlaySpeed(Variant* result) override;
  bool OnUpdateVoice(Variant* result) override;
  bool OnUpdateAcceptCodecs(Variant* result) override;
  bool OnGetPlayTime(Variant* result) override;
  bool OnAppWillSuspend(Variant* result) override;
  bool OnPlayText(Variant* result) override;

 private:
  enum class PlayKind { kRealTime, kHistory, kText };

  kevda::MediaService* Media() const;
  // The controller, after the media service; null (logged) when either is
  // missing.
  kevda::TTSController* Controller() const;

  bool Play(PlayKind kind, const Variant* args, Variant* result);
  // On the main looper at once; from any other thread posted there, and
  // then true at once.
  bool HandlePausePlay(const std::string& session_id);
  bool HandlePausePlayInMainThread(const std::string& session_id);
  bool HandleStopPlay(const std::string& session_id);
  bool HandleStopPlayInMainThread(const std::string& session_id);
  bool SaveDownloadTime(const std::string& session_id);
  void UpdateCurrentPlayingSessionId(const std::string& session_id);
  void FillPlayResult(Variant* result,
                      const std::string& session_id,
                      int32_t status,
                      int32_t code,
                      const std::string& message);
  static void FillResult(Variant* result,
                         const std::string& session_id,
                         int32_t code,
                         const std::string& message);
  // On the main looper at once; from any other thread posted there.
  void FireEventForPlayStatusChanged(const std::string& session_id,
                                     int32_t status,
                                     int32_t code,
                                     const std::string& message);
  void FireEventForPlayStatusChangedInMainThread(const std::string& session_id,
                                                 int32_t status,
                                                 int32_t code,
                                                 const std::string& message);
  // A new default output device, on the main looper.
  void OnAudioDeviceChanged();
  void ReportIllegalArgument(kevda::TTSController* controller,
                             const std::string& message) const;

  Services services_;
  // The argument of the call the generated dispatch is in, for its
  // handler; null outside a call.
  const Variant* call_args_ = nullptr;
  base::threading::LooperChecker checker_{"TTSBizModel"};
  // The controller this model made itself the delegate of; null when it
  // is no controller's delegate.
  kevda::TTSController* delegate_of_ = nullptr;

  std::string current_playing_session_id_;
  int64_t saved_play_time_ = 0;
  uint64_t saved_download_time_ = 0;
  std::string saved_session_id_;
  int32_t play_status_ = kIdle;
  std::string lack_paused_session_id_;
  bool special_scene_playing_ = false;
};

}  // namespace tv
