#include "kevda/services/media/media_service_impl.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/exception_manager.h"
#include "kevda/av/video_manager.h"
#include "kevda/av/vomrex_engine.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/media/asr_controller_impl.h"
#include "kevda/services/media/audio/audio_controller_impl.h"
#include "kevda/services/media/call/call_controller_impl.h"
#include "kevda/services/media/media_cgi_manager.h"
#include "kevda/services/media/media_engine_log_manager.h"
#include "kevda/services/media/tones_controller_impl.h"
#include "kevda/services/media/tts_controller_impl.h"
#include "kevda/services/media/video_controller_impl.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/report_util.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda {

void RegisterMediaServices() {
  RegisterService<MediaService, MediaServiceImpl>();
}

namespace {

const char* MediaServiceFlag(bool value) {
  return value ? "1" : "0";
}

const void* MediaServiceAddress(const MediaServiceImpl* service) {
  return static_cast<const void*>(service);
}

// The library's tracer fields, one map for the process, rewritten at every
// authorisation. Touched on the main looper only.
std::map<std::string, std::string>& MediaTracerReporterSetting() {
  static auto* setting = new std::map<std::string, std::string>();
  return *setting;
}

// An authorisation the channel can be joined with. The API manager reports
// success only for such a reply; the service checks again, because a join
// with app id 0 or an empty signature would only be refused by the voice
// service, and a refused join ends the retries the failure would have run.
bool IsJoinableAuthInfo(bool success, const CGIAuthInfoResponse& response) {
  return success && response.app_id > 0 && response.tiny_id > 0 &&
         !response.sign.empty();
}

uint64_t AuthInfoExpiryMs(const CGIAuthInfoResponse& response) {
  return response.expire_time > 0 ? static_cast<uint64_t>(response.expire_time)
                                  : 0;
}

// A member of the configuration object that replaces a default: an integer
// from 0 to `high`; anything else keeps the default.
void TakeCgiInfoMember(const base::json::JsonValue& config,
                       const char* key,
                       uint64_t high,
                       uint64_t& member) {
  if (!config.Contain(key))
    return;
  const base::json::JsonValue& value = config[key];
  if (!value.IsInteger() || value.AsInteger() < 0)
    return;
  const auto number = static_cast<uint64_t>(value.AsInteger());
  if (number > high) {
    KLOG(4) << "[media service] media cgi info " << key << " out of range";
    return;
  }
  member = number;
}

}  // namespace

std::optional<MediaCgiInfo> ReadMediaCgiInfo(const std::string& text) {
  base::json::JsonValue value;
  if (value.ParseFromJson(text.data(), text.size()) != 0)
    return std::nullopt;
  MediaCgiInfo info;
  TakeCgiInfoMember(value, "timeout", kMediaMaxCgiTimeoutMs, info.timeout_ms);
  TakeCgiInfoMember(value, "retry_frequency", kMediaMaxRetryFrequency,
                    info.retry_frequency);
  TakeCgiInfoMember(value, "retry_interval", kMediaMaxRetryIntervalMs,
                    info.retry_interval_ms);
  return info;
}

MediaServiceImpl::MediaServiceImpl() {
  KLOG(6) << "[media service] alloc, this = " << MediaServiceAddress(this);
}

MediaServiceImpl::~MediaServiceImpl() {
  KLOG(6) << "[media service] dealloc, this = " << MediaServiceAddress(this);
  // Listeners that OnUnInit did not get to (a service released without it)
  // must not be called on a freed object.
  if (network_listening_)
    util::networkinfo::RemoveNetworkListener(this);
  if (lifecycle_listening_)
    util::applifecycle::RemoveAppLifecycleListener(this);
  if (media_cgi_retry_timer_)
    media_cgi_retry_timer_->Stop();
  media_cgi_retry_timer_.reset();
  if (refresh_token_timer_)
    refresh_token_timer_->Stop();
  refresh_token_timer_.reset();
  log_manager_.reset();
  media_config_promise_.reset();
  join_channel_promise_.reset();
  video_controller_.reset();
  audio_controller_.reset();
  call_controller_.reset();
  tones_controller_.reset();
  tts_controller_.reset();
  asr_controller_.reset();
  media_config_.reset();
  channel_controller_.reset();
}

void MediaServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(6) << "[media service] on init, this = " << MediaServiceAddress(this);
  AccountService* account = QueryAccountService();
  if (account)
    account->AddAccountListener(this);
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->AddConfigChangeListener(kMediaCgiInfoKey, this);
  // The library's analytics records are passed on from its start on.
  av::ExceptionManager::GetInstance();
  av::StartUp();
  // A video manager of an earlier start (a runtime restarted in this
  // process) takes up the library again.
  if (std::shared_ptr<av::VideoManager> video =
          av::VideoManager::GetInstanceIfExists()) {
    video->OnEngineStarted();
  }
  network_listening_ = util::networkinfo::AddNetworkListener(this);
  channel_controller_ = std::make_shared<av::ChannelController>();
  tts_controller_ = std::make_shared<TTSControllerImpl>();
  tts_controller_->SetChannelStateDelegate(std::weak_ptr<ChannelStateDelegate>(
      std::static_pointer_cast<ChannelStateDelegate>(shared_from_this())));
  asr_controller_ = std::make_shared<ASRControllerImpl>();
  asr_controller_->SetChannelStateDelegate(std::weak_ptr<ChannelStateDelegate>(
      std::static_pointer_cast<ChannelStateDelegate>(shared_from_this())));
  tones_controller_ = std::make_shared<TonesControllerImpl>();
  tones_controller_->AddDelegate(this);
  RefreshMediaCGIInfo();
  lifecycle_listening_ = util::applifecycle::AddAppLifecycleListener(this);

  if (account) {
    if (std::optional<AccountInfo> info = account->GetAccountInfo())
      OnLoginSucceeded(*info);
    else
      KLOG(3) << "[media service] no account info!";
  } else {
    KLOG(1) << "[media service] struct logic error! account service nullptr";
  }

  std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
  call_controller_ = std::make_shared<CallControllerImpl>();
  call_controller_->SetChannelStateDelegate(std::weak_ptr<ChannelStateDelegate>(
      std::static_pointer_cast<ChannelStateDelegate>(shared_from_this())));
  audio_controller_ = AudioControllerImpl::Create();
  call_controller_->SetAudioControlDelegate(std::weak_ptr<AudioControlDelegate>(
      std::static_pointer_cast<AudioControlDelegate>(audio_controller_)));
  video_controller_ = std::make_shared<VideoControllerImpl>();

  channel_controller_->SetChannelConnectedCallback([weak] {
    std::shared_ptr<MediaServiceImpl> self = weak.lock();
    if (!self || !self->join_channel_promise_)
      return;
    std::unique_ptr<base::threading::Promise<bool>> promise =
        std::move(self->join_channel_promise_);
    promise->SetValue(true);
  });
  channel_controller_->SetReconnectCallback([weak] {
    // Inside the library's channel event: the refresh runs after it.
    std::shared_ptr<MediaServiceImpl> self = weak.lock();
    if (!self)
      return;
    self->PostToMain([](MediaServiceImpl& service,
                        int64_t) { service.RefreshTokenFromCGI(true); },
                     0);
  });
  av::NetworkEventHandler::GetInstance()->AddListener(this);
}

void MediaServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << "[media service] on uninit, this = " << MediaServiceAddress(this);
  uninitialized_ = true;
  if (network_listening_)
    util::networkinfo::RemoveNetworkListener(this);
  network_listening_ = false;
  if (lifecycle_listening_)
    util::applifecycle::RemoveAppLifecycleListener(this);
  lifecycle_listening_ = false;
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kMediaCgiInfoKey, this);
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  StopMediaCGIRetryRequestTimer();
  if (tones_controller_)
    tones_controller_->RemoveDelegate(this);
  if (auto* handler = av::NetworkEventHandler::GetInstanceIfExists())
    handler->RemoveListener(this);
  // The library the service started ends with it: its sound devices would
  // otherwise go on trying to reach the sound server for as long as the
  // process lives.
  av::ShutDown();
  if (std::shared_ptr<av::VideoManager> video =
          av::VideoManager::GetInstanceIfExists()) {
    video->OnEngineStopped();
  }
}

ASRController* MediaServiceImpl::GetASRController() {
  return asr_controller_.get();
}

TTSController* MediaServiceImpl::GetTTSController() {
  return tts_controller_.get();
}

CallController* MediaServiceImpl::GetCallController() {
  return call_controller_.get();
}

AudioController* MediaServiceImpl::GetAudioController() {
  return audio_controller_.get();
}

VideoController* MediaServiceImpl::GetVideoController() {
  return video_controller_.get();
}

IChannelController* MediaServiceImpl::GetChannelController() {
  return channel_controller_.get();
}

TonesController* MediaServiceImpl::GetTonesController() {
  return tones_controller_.get();
}

void MediaServiceImpl::SetMediaConfigInfo(const std::string& path) {
  CHECK_ON_LOOPER(checker_, "SetMediaConfigInfo");
  KLOG(6) << "[media service] set media config info, path = " << path;
  media_config_ = std::make_shared<MediaConfig>(MediaConfig{path});
  if (media_config_promise_) {
    KLOG(6) << "[media service] set media config info, config promise.";
    std::unique_ptr<base::threading::Promise<std::shared_ptr<MediaConfig>>>
        promise = std::move(media_config_promise_);
    promise->SetValue(media_config_);
  }
}

bool MediaServiceImpl::AppWillSuspend() {
  CHECK_ON_LOOPER(checker_, "AppWillSuspend");
  KLOG(6) << "[media service] app will suspend, this = "
          << MediaServiceAddress(this);
  return false;
}

int32_t MediaServiceImpl::GetLatestNetworkFatalError() {
  CHECK_ON_LOOPER(checker_, "GetLatestNetworkFatalError");
  return static_cast<int32_t>(GetLatestFatalError());
}

bool MediaServiceImpl::IsChannelConnected() {
  CHECK_ON_LOOPER(checker_, "IsChannelConnected");
  return channel_controller_ && channel_controller_->IsChannelConnected();
}

bool MediaServiceImpl::ReconnectIfNeeded() {
  CHECK_ON_LOOPER(checker_, "ReconnectIfNeeded");
  KLOG(6) << "[media service] reconnect if needed.";
  // A join under way (the sign-in's, or the library's own rejoin) brings
  // the channel; a new authorisation now would join again over it and
  // restart the connection the first reading or speech start waits for.
  if (channel_controller_ && !IsChannelConnected() &&
      !channel_controller_->IsChannelStopped()) {
    KLOG(6) << "[media service] reconnect if needed: a join is under way";
    return true;
  }
  Reconnect();
  return true;
}

base::threading::Future<bool> MediaServiceImpl::JoinChannelIfNeeded() {
  CHECK_ON_LOOPER(checker_, "JoinChannelIfNeeded");
  const bool connected = IsChannelConnected();
  KLOG(6) << "[media service] join channel if needed, is_channel_connected = "
          << MediaServiceFlag(connected);
  if (connected)
    return base::future::MakeReadyFuture(true);
  join_channel_promise_ = std::make_unique<base::threading::Promise<bool>>();
  base::threading::Future<bool> joined = join_channel_promise_->GetFuture();
  // A channel the library has given up on (the voice service ended its
  // session, refused it, or it failed for good) comes back only with a new
  // authorisation and join; without one the caller would wait in vain.
  if (channel_controller_ && channel_controller_->IsChannelStopped()) {
    KLOG(6) << "[media service] join channel if needed, the channel has "
               "stopped: authorise again";
    Reconnect();
  }
  return joined;
}

void MediaServiceImpl::ResetJoinChannelFuture() {
  CHECK_ON_LOOPER(checker_, "ResetJoinChannelFuture");
  if (!join_channel_promise_)
    return;
  KLOG(6) << "[media service] reset join channel future";
  join_channel_promise_.reset();
}

void MediaServiceImpl::OnLoginSucceeded(const AccountInfo& /*info*/) {
  CHECK_ON_LOOPER(checker_, "OnLoginSucceeded");
  KLOG(6) << "[media service] login successed, this = "
          << MediaServiceAddress(this);
  if (!log_manager_)
    log_manager_ = std::make_shared<MediaEngineLogManager>();
  log_manager_->Start();

  std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
  std::shared_ptr<base::threading::Looper> looper =
      base::threading::LooperThread::CurrentLooper();
  if (media_config_) {
    if (looper) {
      looper->PostTask(FROM_HERE, [weak] {
        if (std::shared_ptr<MediaServiceImpl> self = weak.lock())
          self->GetAuthInfo(false);
      });
    }
    return;
  }
  KLOG(6) << "[media service] login successed, media config null, this = "
          << MediaServiceAddress(this);
  // Replacing the promise drops the earlier sign-in's continuation unrun:
  // one configuration gives one request.
  media_config_promise_ = std::make_unique<
      base::threading::Promise<std::shared_ptr<MediaConfig>>>();
  media_config_promise_->GetFuture().Then(
      looper, [weak](const std::shared_ptr<MediaConfig>& /*config*/) {
        if (std::shared_ptr<MediaServiceImpl> self = weak.lock())
          self->GetAuthInfo(false);
      });
}

void MediaServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(checker_, "OnLogout");
  KLOG(6) << "[media service] leave channel because of logout";
  if (channel_controller_)
    channel_controller_->leave();
  StopRefreshTokenTimer();
}

void MediaServiceImpl::OnResume(uint64_t frozen_ms) {
  PostToMain(
      [](MediaServiceImpl& service, int64_t frozen) {
        service.HandleResume(static_cast<uint64_t>(frozen));
      },
      static_cast<int64_t>(frozen_ms));
}

void MediaServiceImpl::OnPause() {
  PostToMain([](MediaServiceImpl& service, int64_t) { service.HandlePause(); },
             0);
}

void MediaServiceImpl::OnSuspend() {
  KLOG(6) << "[media service] on suspend";
}

void MediaServiceImpl::HandleResume(uint64_t frozen_ms) {
  CHECK_ON_LOOPER(checker_, "OnResume");
  const uint64_t now =
      static_cast<uint64_t>(util::time::GetTickTimestampMsec());
  KLOG(6) << "[media service] on resume, app pause duration = "
          << (now - pause_timestamp_) << "frozen = " << frozen_ms;
  const bool connected = IsChannelConnected();
  KLOG(6) << "[media service] rejoin channel promise, is_connected = "
          << MediaServiceFlag(connected);
  if (!connected)
    GetAuthInfo(false);
}

void MediaServiceImpl::HandlePause() {
  CHECK_ON_LOOPER(checker_, "OnPause");
  KLOG(6) << "[media service] on pause";
  pause_timestamp_ = static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

void MediaServiceImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  KLOG(6) << "[media service] on network connect changed, is_connected = "
          << MediaServiceFlag(info && info->IsConnected()) << ", type = "
          << (info ? static_cast<int32_t>(info->GetNetworkType()) : 0);
}

void MediaServiceImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  if (key == kMediaCgiInfoKey)
    RefreshMediaCGIInfo();
}

void MediaServiceImpl::OnTonesUpdateCompletion(
    const ResponseCommonInfo& result) {
  KLOG(6) << "[media service] OnTonesUpdateCompletion " << result.msg;
}

void MediaServiceImpl::OnNetworkFatalError(uint32_t err) {
  // The fan-out has stored it as the latest error already.
  PostToMain(
      [](MediaServiceImpl& service, int64_t error) {
        service.HandleNetworkFatalError(static_cast<int32_t>(error));
      },
      static_cast<int32_t>(err));
}

void MediaServiceImpl::HandleNetworkFatalError(int32_t err) {
  CHECK_ON_LOOPER(checker_, "OnNetworkFatalError");
  KLOG(6) << "[media service] on network fatal error, err = " << err
          << ", this = " << MediaServiceAddress(this);
  if (channel_controller_)
    channel_controller_->SetLatestNetworkFatalError(
        static_cast<int32_t>(GetLatestFatalError()));
  utils::ReportQualityEvent("av_network_fatal_error",
                            {{"MV501", std::to_string(err)}});
}

void MediaServiceImpl::PostToMain(void (*task)(MediaServiceImpl&, int64_t),
                                  int64_t value) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, task, value] {
    std::shared_ptr<MediaServiceImpl> self = weak.lock();
    if (self && !self->uninitialized_)
      task(*self, value);
  });
}

bool MediaServiceImpl::CheckGetAuthInfoCondition() {
  bool result = true;
  AccountService* account = QueryAccountService();
  if (!account || !account->GetAccountInfo()) {
    KLOG(3) << "[media service] check get auth info condition failed! account "
               "not exist!";
    result = false;
  }
  if (!media_config_) {
    KLOG(3) << "[media service] check get auth info condition failed! media "
               "config null!";
    return false;
  }
  return result;
}

void MediaServiceImpl::GetAuthInfo(bool from_retry) {
  CHECK_ON_LOOPER(checker_, "GetAuthInfo");
  KLOG(6) << "[media service] get auth info, this = "
          << MediaServiceAddress(this) << ", media_cgi_requesting = "
          << MediaServiceFlag(media_cgi_requesting_)
          << ", from_retry = " << MediaServiceFlag(from_retry);
  if (media_cgi_requesting_ || !CheckGetAuthInfoCondition())
    return;
  media_cgi_requesting_ = true;
  if (!from_retry)
    ResetMediaCGIRetry();
  CGIAuthInfoRequest request;
  request.a3 = utils::GetLORVIDStrInfo();
  std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
  MediaCGIManager::GetInstance()->GetAuthInfo(
      cgi_timeout_, request,
      [weak](bool success, CGIAuthInfoResponse* response) {
        std::shared_ptr<MediaServiceImpl> self = weak.lock();
        if (!self)
          return;
        self->HandleGetAuthInfoCGIResult(
            success, response ? *response : CGIAuthInfoResponse());
      });
}

void MediaServiceImpl::HandleGetAuthInfoCGIResult(
    bool success,
    const CGIAuthInfoResponse& response) {
  CHECK_ON_LOOPER(checker_, "HandleGetAuthInfoCGIResult");
  const bool joinable = IsJoinableAuthInfo(success, response);
  KLOG(6) << "[media service] get auth info, success = "
          << MediaServiceFlag(joinable) << ", retry_number = " << retry_number_
          << ", timeout = " << cgi_timeout_
          << ", retry_frequency = " << retry_frequency_
          << ", retry_interval = " << retry_interval_;
  if (success && !joinable) {
    KLOG(3) << "[media service] auth info cannot join, app_id = "
            << response.app_id << ", tiny_id = " << response.tiny_id
            << ", sign empty = " << MediaServiceFlag(response.sign.empty());
  }
  if (joinable) {
    if (asr_controller_)
      asr_controller_->SetTinyId(std::to_string(response.tiny_id));
    if (tts_controller_)
      tts_controller_->SetTinyId(std::to_string(response.tiny_id));
    if (call_controller_)
      call_controller_->SetTinyId(response.tiny_id);

    av::ChannelJoinInfo info;
    info.appid = static_cast<uint32_t>(response.app_id);
    info.identifier = response.tiny_id;
    info.auth.bits = -1;
    info.auth.buffer = response.sign;
    if (media_config_) {
      info.config_path = media_config_->path;
    } else {
      KLOG(1) << "[media service] should have a config path";
    }
    ResetMediaCGIRetry();
    if (channel_controller_)
      channel_controller_->Join(info);
    UpdateTracerReporterSetting(response);
    StartRefreshTokenTimer(AuthInfoExpiryMs(response));
  } else if (retry_number_ < retry_frequency_) {
    StartMediaCGIRetryRequestTimer();
  }
  media_cgi_requesting_ = false;
}

void MediaServiceImpl::ResetMediaCGIRetry() {
  KLOG(6) << "[media service] reset media cgi retry.";
  StopMediaCGIRetryRequestTimer();
  retry_number_ = 0;
}

void MediaServiceImpl::StartMediaCGIRetryRequestTimer() {
  KLOG(6) << "[media service] call start media cgi retry request timer. "
             "retry_number = "
          << retry_number_ << ", timeout = " << cgi_timeout_
          << ", retry_frequency = " << retry_frequency_
          << ", retry_interval = " << retry_interval_;
  StopMediaCGIRetryRequestTimer();
  std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
  media_cgi_retry_timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak] {
        std::shared_ptr<MediaServiceImpl> self = weak.lock();
        if (!self)
          return;
        ++self->retry_number_;
        self->GetAuthInfo(true);
      },
      FROM_HERE);
  media_cgi_retry_timer_->Start(retry_interval_, false);
}

void MediaServiceImpl::StopMediaCGIRetryRequestTimer() {
  if (!media_cgi_retry_timer_)
    return;
  KLOG(6) << "[media service] stop media cgi retry request timer.";
  media_cgi_retry_timer_->Stop();
  media_cgi_retry_timer_.reset();
}

void MediaServiceImpl::StartRefreshTokenTimer(uint64_t expire_timer) {
  if (refresh_token_timer_) {
    refresh_token_timer_->Stop();
  } else {
    std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
    refresh_token_timer_ = base::threading::CreateTimer(
        base::threading::LooperThread::MainLooper(),
        [weak] {
          if (std::shared_ptr<MediaServiceImpl> self = weak.lock())
            self->RefreshTokenFromCGI(false);
        },
        FROM_HERE);
  }
  if (expire_timer != 0)
    refresh_token_timer_->Start(expire_timer, false);
  KLOG(6) << "start refresh token timer expire_timer = " << expire_timer;
}

void MediaServiceImpl::StopRefreshTokenTimer() {
  if (refresh_token_timer_)
    refresh_token_timer_->Stop();
  KLOG(6) << "stop refresh token timer";
}

void MediaServiceImpl::RefreshTokenFromCGI(bool need_reconnect) {
  CHECK_ON_LOOPER(checker_, "RefreshTokenFromCGI");
  const bool check = CheckGetAuthInfoCondition();
  KLOG(6) << "refresh auth token need_reconnect = "
          << MediaServiceFlag(need_reconnect)
          << ", check_result = " << MediaServiceFlag(check);
  if (!check)
    return;
  CGIAuthInfoRequest request;
  request.a3 = utils::GetLORVIDStrInfo();
  std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
  MediaCGIManager::GetInstance()->GetAuthInfo(
      cgi_timeout_, request,
      [weak, need_reconnect](bool success, CGIAuthInfoResponse* response) {
        std::shared_ptr<MediaServiceImpl> self = weak.lock();
        if (!self || !response || !IsJoinableAuthInfo(success, *response))
          return;
        self->UpdateChannelAuthInfo(*response);
        self->StartRefreshTokenTimer(AuthInfoExpiryMs(*response));
        if (need_reconnect && self->channel_controller_)
          self->channel_controller_->Reconnect();
      });
}

void MediaServiceImpl::RefreshMediaCGIInfo() {
  const MediaCgiInfo defaults;
  cgi_timeout_ = defaults.timeout_ms;
  retry_frequency_ = defaults.retry_frequency;
  retry_interval_ = defaults.retry_interval_ms;
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config) {
    KLOG(1) << "[media service] refresh media cgi info failed! config service "
               "nullptr!";
    return;
  }
  const std::string text = config->GetString(kMediaCgiInfoKey, "");
  KLOG(6) << "[media service] refresh media cgi info, config info = " << text;
  if (text.empty())
    return;
  const std::optional<MediaCgiInfo> info = ReadMediaCgiInfo(text);
  if (!info) {
    KLOG(1) << "[media service] refresh media cgi info failed! json parse "
               "failed!";
    return;
  }
  cgi_timeout_ = info->timeout_ms;
  retry_frequency_ = info->retry_frequency;
  retry_interval_ = info->retry_interval_ms;
}

void MediaServiceImpl::Reconnect() {
  std::shared_ptr<util::networkinfo::INetworkInfo> network =
      util::networkinfo::GetActiveNetworkInfo();
  if (!network || !network->IsConnected()) {
    KLOG(6) << "[media service] reconnect failed! active network none.";
    return;
  }
  const bool connected = IsChannelConnected();
  KLOG(6) << "[media service] reconnect, channel is connected = "
          << MediaServiceFlag(connected) << ", reconnect_if_connected = 0";
  if (!connected)
    GetAuthInfo(false);
}

void MediaServiceImpl::UpdateChannelAuthInfo(
    const CGIAuthInfoResponse& response) {
  if (!channel_controller_)
    return;
  av::ChannelAuthInfo auth;
  auth.bits = -1;
  auth.buffer = response.sign;
  channel_controller_->SetAuthInfo(auth);
}

void MediaServiceImpl::UpdateTracerReporterSetting(
    const CGIAuthInfoResponse& response) {
  const RuntimeStartupConfig& startup = Runtime::StartupConfig();
  std::map<std::string, std::string>& setting = MediaTracerReporterSetting();
  setting["channel"] = startup.channel;
  setting["env_id"] = std::to_string(static_cast<uint32_t>(response.app_id));
  setting["intsance_id"] = "1";
  setting["machine"] = util::deviceinfo::GetDeviceModel();
  setting["manufacture"] = util::deviceinfo::GetManufacture();
  setting["net_type"] = util::networkinfo::GetNetworkTypeStr();
  setting["os_ver"] = util::deviceinfo::GetOSVersion();
  setting["package_type"] =
      Config::Instance()->GetStringConfig("dkey_package_type");
  setting["tiny_id"] = std::to_string(response.tiny_id);
  setting["version"] = startup.app_version;
  setting["platform"] = util::deviceinfo::GetOSName();
  av::SetVomrexTracerReporterSetting(setting);
}

}  // namespace kevda
