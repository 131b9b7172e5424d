// The media service's implementation: the owner of the audio/video channel
// controller and of the media controllers, and the keeper of the channel's
// authorisation.
//
// At a sign-in (once the media configuration is known) it asks the server
// for the channel's authorisation, joins with it, gives the tiny id to the
// controllers, renews the signature when its validity ends and when the
// library asks for fresh authentication, retries a failed request a
// configured number of times at a fixed interval ("media.service.cgi_info")
// and leaves at sign-out.
//
// Lives on kevda's main looper: the business models, the controllers, the
// account and configuration services and the API replies call it there, and
// its timers run there. What arrives on other threads (the application's
// life cycle, the library's fatal network errors and its request for fresh
// authentication) is posted there first. Every callback, timer and task
// holds the service weakly and does nothing once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/threading/future.h"
#include "base/threading/looper_checker.h"
#include "kevda/av/network_event_handler.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/media/channel_state_delegate.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/tones_controller.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/networkinfo/network_info.h"

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace kevda {

namespace av {
class ChannelController;
}  // namespace av

class ASRControllerImpl;
class AudioControllerImpl;
class CallControllerImpl;
class TonesControllerImpl;
class TTSControllerImpl;
class MediaEngineLogManager;
struct CGIAuthInfoResponse;

inline constexpr char kMediaCgiInfoKey[] = "media.service.cgi_info";

// The most "media.service.cgi_info" may ask for. A minute is twelve times
// the usual wait for the authorisation and already longer than a user waits
// for a call; ten retries and five minutes between two are far above what a
// flaky network needs, and keep a failing server from being asked without
// end or the call from waiting for ever.
inline constexpr uint64_t kMediaMaxCgiTimeoutMs = 60000;
inline constexpr uint64_t kMediaMaxRetryFrequency = 10;
inline constexpr uint64_t kMediaMaxRetryIntervalMs = 300000;

// How the authorisation request is timed and retried.
struct MediaCgiInfo {
  uint64_t timeout_ms = 5000;
  uint64_t retry_frequency = 3;
  uint64_t retry_interval_ms = 2000;
};

// The timing the configured `text` asks for, over the defaults; none when
// it is no JSON. A member replaces its default only when it is an integer
// from 0 to its bound above.
std::optional<MediaCgiInfo> ReadMediaCgiInfo(const std::string& text);

// The library's media configuration as the read-aloud business model hands
// it over: the configuration path of the channel join.
struct MediaConfig {
  std::string path;
};

class MediaServiceImpl : public MediaService,
                         public AccountListener,
                         public util::applifecycle::IAppLifecycleListener,
                         public std::enable_shared_from_this<MediaServiceImpl>,
                         public ChannelStateDelegate,
                         public util::networkinfo::INetworkListener,
                         public OnConfigChangeListener,
                         public TonesControllerDelegate,
                         public av::INetworkEventListener {
 public:
  MediaServiceImpl();
  ~MediaServiceImpl() override;
  MediaServiceImpl(const MediaServiceImpl&) = delete;
  MediaServiceImpl& operator=(const MediaServiceImpl&) = delete;

  // Service.
  void OnInit() override;
  void OnUnInit() override;

  // MediaService.
  ASRController* GetASRController() override;
  TTSController* GetTTSController() override;
  CallController* GetCallController() override;
  AudioController* GetAudioController() override;
  VideoController* GetVideoController() override;
  IChannelController* GetChannelController() override;
  TonesController* GetTonesController() override;
  void SetMediaConfigInfo(const std::string& path) override;
  bool AppWillSuspend() override;
  int32_t GetLatestNetworkFatalError() override;

  // ChannelStateDelegate.
  bool IsChannelConnected() override;
  bool ReconnectIfNeeded() override;
  base::threading::Future<bool> JoinChannelIfNeeded() override;
  void ResetJoinChannelFuture() override;

  // AccountListener.
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

  // IAppLifecycleListener: on the reporting thread, handled on the main
  // looper.
  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;
  void OnSuspend() override;

  // INetworkListener: on the network adapter's thread; only logged.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;

  // OnConfigChangeListener: "media.service.cgi_info".
  void OnConfigChanged(const std::string& key) override;

  // TonesControllerDelegate.
  void OnTonesUpdateCompletion(const ResponseCommonInfo& result) override;
  void OnSignalConnectedChanged(bool /*connected*/) override {}
  void OnLanguageChanged(const std::string& /*language*/) override {}

  // av::INetworkEventListener: handled on the main looper.
  void OnNetworkStateChanged(bool /*broken*/, uint32_t /*state*/) override {}
  void OnNetworkFatalError(uint32_t err) override;

 private:
  // Posts `task` to the main looper, holding the service weakly; dropped
  // once the service is gone or uninitialised.
  void PostToMain(void (*task)(MediaServiceImpl&, int64_t), int64_t value);

  void HandleResume(uint64_t frozen_ms);
  void HandlePause();
  void HandleNetworkFatalError(int32_t err);

  void GetAuthInfo(bool from_retry);
  void HandleGetAuthInfoCGIResult(bool success,
                                  const CGIAuthInfoResponse& response);
  bool CheckGetAuthInfoCondition();
  void ResetMediaCGIRetry();
  void StartMediaCGIRetryRequestTimer();
  void StopMediaCGIRetryRequestTimer();
  void RefreshTokenFromCGI(bool need_reconnect);
  void StartRefreshTokenTimer(uint64_t expire_timer);
  void StopRefreshTokenTimer();
  void RefreshMediaCGIInfo();
  void Reconnect();
  void UpdateChannelAuthInfo(const CGIAuthInfoResponse& response);
  void UpdateTracerReporterSetting(const CGIAuthInfoResponse& response);

  std::shared_ptr<ASRControllerImpl> asr_controller_;
  std::shared_ptr<av::ChannelController> channel_controller_;
  std::shared_ptr<MediaConfig> media_config_;
  // Present while a sign-in waits for the media configuration.
  std::unique_ptr<base::threading::Promise<std::shared_ptr<MediaConfig>>>
      media_config_promise_;
  std::shared_ptr<TTSControllerImpl> tts_controller_;
  std::shared_ptr<CallControllerImpl> call_controller_;
  std::shared_ptr<AudioControllerImpl> audio_controller_;
  std::shared_ptr<VideoController> video_controller_;
  std::shared_ptr<TonesControllerImpl> tones_controller_;
  // Present while a caller of JoinChannelIfNeeded waits for the channel.
  std::unique_ptr<base::threading::Promise<bool>> join_channel_promise_;
  std::shared_ptr<MediaEngineLogManager> log_manager_;

  uint64_t cgi_timeout_ = 5000;
  uint64_t retry_frequency_ = 3;
  uint64_t retry_interval_ = 2000;
  uint64_t retry_number_ = 0;
  bool media_cgi_requesting_ = false;
  // Exists only while a retry is scheduled.
  std::shared_ptr<base::threading::Timer> media_cgi_retry_timer_;
  uint64_t pause_timestamp_ = 0;
  // Made by the first StartRefreshTokenTimer, kept until destruction.
  std::shared_ptr<base::threading::Timer> refresh_token_timer_;

  bool network_listening_ = false;
  bool lifecycle_listening_ = false;
  // Set by OnUnInit: notifications posted before it are dropped.
  bool uninitialized_ = false;
  const base::threading::LooperChecker checker_{"MediaServiceImpl"};
};

}  // namespace kevda
