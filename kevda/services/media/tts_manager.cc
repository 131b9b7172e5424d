#include "kevda/services/media/tts_manager.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/json/json_value.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/tts_handler.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/tts_data_report_manager.h"
#include "kevda/services/media/tts_file_clean_up_manager.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/util/kevda_utils.h"
#include "util/crypto/crypto.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

using base::threading::LooperThread;

constexpr char kTTSManagerTranslateScene[] = "translate";
constexpr char kTTSManagerSearchScene[] = "aiSearch";
constexpr char kTTSManagerBeginFailed[] = "tts begin failed";
// The resource loader's start and end of a wait for data: part of a normal
// play, not errors.
constexpr TTSErrorCode kTTSManagerLoaderWaitStart = 300;
constexpr TTSErrorCode kTTSManagerLoaderWaitEnd = 301;
constexpr int32_t kTTSManagerLoaderErrorType = 4;
// The speeds the players play at (the read-aloud view model offers choices
// inside them); 0 is a play that names no speed.
constexpr double kTTSManagerMinSpeed = 0.5;
constexpr double kTTSManagerMaxSpeed = 2.0;

// A play's speed is turned into the player's float: one that is not a
// number, or lies outside float's range, has no such value.
bool TTSManagerSpeedAllowed(double speed) {
  return speed == 0.0 ||
         (std::isfinite(speed) && speed >= kTTSManagerMinSpeed &&
          speed <= kTTSManagerMaxSpeed);
}

bool TTSManagerOnMainLooper() {
  return LooperThread::IsCurrentLooper(LooperThread::MainLooper());
}

// Audio and ends of one session reach the file looper in the order they were
// posted, which is the order the handler delivered them.
void PostToTTSFileLooper(const base::Location& from,
                         const std::string& session_id,
                         std::function<void()> task) {
  auto looper = LooperThread::FileLooper();
  if (!looper) {
    KLOG(1) << "[tts manager] no file looper, dropped, session_id = "
            << session_id;
    return;
  }
  looper->PostTask(from, std::move(task));
}

bool TTSManagerIsLocalScene(const TTSUserConfig& config) {
  return config.scene_type == kTTSManagerTranslateScene ||
         config.scene_type == kTTSManagerSearchScene;
}

// A time-out of the configuration object, in milliseconds; the default when
// it is absent, not an integer or outside what a timer takes.
int32_t TTSManagerTimeoutOf(const base::json::JsonValue& object,
                            const char* key,
                            int32_t fallback) {
  if (!object.Contain(key))
    return fallback;
  const base::json::JsonValue& value = object[key];
  if (!value.IsInteger())
    return fallback;
  const int64_t ms = value.AsInteger();
  if (ms < 0 || ms > std::numeric_limits<int32_t>::max())
    return fallback;
  return static_cast<int32_t>(ms);
}

}  // namespace

TTSManager::TTSManager(std::shared_ptr<av::ITTSHandler> handler)
    : tts_handler_(handler ? std::move(handler)
                           : std::make_shared<av::TTSHandler>()) {
  KLOG(6) << "[tts manager] alloc, this = " << this;
  av::TTSHandlerConfig init;
  init.sdk_version = 0;
  init.app_version = Runtime::StartupConfig().app_version;
  init.os_name = static_cast<uint8_t>(utils::GetPlatformCode());
  tts_handler_->Init(init);
  initialized_ = true;
}

TTSManager::~TTSManager() {
  KLOG(6) << "[tts manager] dealloc, this = " << this;
  initialized_ = false;
  // The handler and the player manager live on the main looper. The last
  // owner may let go elsewhere (a file notice holding the listener's
  // reference); the handler then goes there, the end of its sessions with it.
  // The player manager holds this manager weakly: it is not told of the
  // going, which would take a newer manager's events away.
  if (TTSManagerOnMainLooper()) {
    tts_handler_->UnInit();
  } else if (auto main = LooperThread::MainLooper()) {
    main->PostTask(FROM_HERE,
                   [handler = std::move(tts_handler_)] { handler->UnInit(); });
  } else {
    KLOG(1) << "[tts manager] dealloc off the main looper without one, this = "
            << this;
  }
  TTSFileManager::GetInstance()->RemoveFileListener(this);
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kTimeoutConfigKey, this);
}

void TTSManager::Init() {
  TTSFileManager::GetInstance()->AddFileListener(
      std::weak_ptr<ITTSFileManagerListener>(shared_from_this()));
  TTSMediaPlayerManager::GetInstance()->SetDelegate(weak_from_this());
  UpdateTimeoutInfoFromConfig();
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->AddConfigChangeListener(kTimeoutConfigKey, this);
}

void TTSManager::SetDelegate(TTSManagerDelegate* delegate) {
  delegate_ = delegate;
}

void TTSManager::SetTinyId(const std::string& tiny_id) {
  std::lock_guard lock(TTSSessionPrefixMutex());
  TTSSessionPrefix() = tiny_id;
}

std::mutex& TTSManager::TTSSessionPrefixMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& TTSManager::TTSSessionPrefix() {
  static std::string prefix;
  return prefix;
}

std::atomic<uint64_t>& TTSManager::TTSSessionCounter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

std::string TTSManager::MakeSessionId() {
  // The counter never reaches its top value: past 2^64 - 2 it starts at 1
  // again, so that every id names a positive count.
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max() - 1;
  std::atomic<uint64_t>& counter = TTSSessionCounter();
  uint64_t current = counter.load();
  uint64_t next = 0;
  do {
    next = current < kLast ? current + 1 : 1;
  } while (!counter.compare_exchange_weak(current, next));
  std::string prefix;
  {
    std::lock_guard lock(TTSSessionPrefixMutex());
    prefix = TTSSessionPrefix();
  }
  return prefix + "_" + std::to_string(util::crypto::GenerateRandomIndex(100)) +
         "_" + std::to_string(util::time::GetTimestamp()) + "_" +
         std::to_string(next);
}

int32_t TTSManager::MapServerEOFStatus(int32_t status) {
  switch (status) {
    case -100:
    case -101:
    case -102:
    case -103:
    case -104:
    case -105:
    case -106:
      return 100 - status;
    case -4:
      return 207;
    default:
      return status;
  }
}

bool TTSManager::PlayRealTime(const TTSUserConfig& config,
                              std::string* session_id) {
  return PreprocessPlay(config, session_id, /*history=*/false);
}

bool TTSManager::PlayHistory(const TTSUserConfig& config,
                             std::string* session_id) {
  std::string id;
  const bool result = PreprocessPlay(config, &id, /*history=*/true);
  if (session_id)
    *session_id = id;
  if (!result)
    return false;
  std::vector<std::string> older;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [other_id, session] : sessions_) {
      const TTSUserConfig& other = session.config;
      if (other_id != id && other.agent_id == config.agent_id &&
          other.conversation_id == config.conversation_id &&
          other.msg_id == config.msg_id && other.text == config.text) {
        older.push_back(other_id);
      }
    }
  }
  for (const std::string& other_id : older) {
    KLOG(6) << "[tts manager] play history, detect old player, this = " << this
            << ", session_id = " << other_id;
    if (delegate_) {
      delegate_->DetectOldRepeatPlayer(other_id);
      break;
    }
  }
  return true;
}

std::vector<std::string> TTSManager::TakeOverSameFileSessions(
    const TTSUserConfig& config,
    bool will_synthesize) {
  // The cache file's name is made of these fields and the voice: two live
  // sessions with equal ones share one file on disk.
  std::vector<std::string> same;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      const TTSUserConfig& other = session.config;
      if (other.conversation_id == config.conversation_id &&
          other.agent_id == config.agent_id && other.msg_id == config.msg_id &&
          session.voice_type == voice_type_ &&
          session.voice_source == voice_source_ &&
          other.index32 == config.index32 &&
          other.trace_id == config.trace_id && other.text == config.text) {
        same.push_back(id);
      }
    }
  }
  // A new file context removes an unfinished file of its name, and a new
  // stream replaces a complete one: either would pull the older session's
  // audio away while it plays, and its end would then record a length for
  // audio that is no longer there. The older session ends here instead.
  std::vector<std::string> taken;
  TTSFileManager* files = TTSFileManager::GetInstance();
  for (const std::string& id : same) {
    if (!will_synthesize && files->FileIsFinished(id))
      continue;
    size_t erased = 0;
    {
      std::lock_guard lock(mutex_);
      erased = sessions_.erase(id);
    }
    if (erased == 0)
      continue;
    KLOG(4) << "[tts manager] same cache file as a new play, older session "
               "stopped, this = "
            << this << ", session_id = " << id;
    EndSession(id);
    taken.push_back(id);
  }
  return taken;
}

bool TTSManager::PreprocessPlay(const TTSUserConfig& config,
                                std::string* session_id,
                                bool history) {
  const std::string id = MakeSessionId();
  if (session_id)
    *session_id = id;
  KLOG(6) << "[tts manager] preprocess play, session_id = " << id
          << ", this = " << this;
  // Checked before anything is set up or taken over: every later use of the
  // speed (the player's start, the cached length it waits for) reads the
  // session's.
  if (!TTSManagerSpeedAllowed(config.speed)) {
    KLOG(3) << "[tts manager] preprocess play failed! speed out of range, "
               "session_id = "
            << id << ", speed = " << config.speed;
    return false;
  }
  const bool may_play_local = history || TTSManagerIsLocalScene(config);
  const std::vector<std::string> taken =
      TakeOverSameFileSessions(config, /*will_synthesize=*/!may_play_local);
  // Told after the new session stands, outside every lock.
  const auto tell_taken = [&] {
    for (const std::string& older : taken) {
      if (delegate_)
        delegate_->DetectOldRepeatPlayer(older);
    }
  };
  TTSFileManager* files = TTSFileManager::GetInstance();
  if (!files->InitFileContext(id, voice_type_, voice_source_, config)) {
    // Nobody is signed in (or the id is taken): without a cache file there
    // is nowhere for the audio to go and nothing for a player to read.
    KLOG(1) << "[tts manager] preprocess play failed! no cache file, "
               "session_id = "
            << id << ", this = " << this;
    tell_taken();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    sessions_[id] = Session{config, voice_type_, voice_source_};
  }
  const bool local = may_play_local && files->FileIsFinished(id);
  const int play_type = !config.text.empty() ? 2 : (history ? 1 : 0);
  TTSDataReportItem item(config);
  item.is_local = local;
  item.voice_source = voice_source_;
  item.voice_type = voice_type_;
  item.stream_type = accept_codecs_;
  item.play_type = play_type;
  TTSDataReportManager::GetInstance()->CreateDataReportItem(id, item);
  if (local) {
    KLOG(6) << "[tts manager] preprocess local file play, session_id = " << id
            << ", this = " << this << ", play_type = " << play_type;
    TTSMediaPlayerManager::GetInstance()->PlayAudio(
        id, static_cast<float>(config.speed), true);
    files->NotifyLocalFileBytesInfo(id);
  } else {
    // An older session's file removal, if any, is queued on the file looper
    // before this session's first buffer can be.
    BeginSynthesis(config, id, history);
  }
  tell_taken();
  return true;
}

void TTSManager::BeginSynthesis(const TTSUserConfig& config,
                                const std::string& id,
                                bool history) {
  tts_handler_->UpdateUserId(utils::account::GetUserId());
  av::TTSSessionParam param;
  param.session_id = id;
  // The callbacks come on the main looper. They keep nothing of the manager:
  // each hands its work to the file looper, where the cache file is.
  param.data_callback = [id](uint64_t /*seq*/, uint32_t codec_type,
                             const std::string& data, int32_t sample_rate,
                             int32_t channel_num, int32_t byte_width,
                             int32_t duration) {
    if (TTSFileManager::GetInstance()->IsFirstFrame(id))
      TTSDataReportManager::GetInstance()->MarkFirstFrameReceiveTime(id);
    PostToTTSFileLooper(
        FROM_HERE, id,
        [id, data, codec_type, sample_rate, channel_num, byte_width, duration] {
          TTSFileManager::GetInstance()->WriteFile(id, data, codec_type,
                                                   sample_rate, channel_num,
                                                   byte_width, duration);
        });
  };
  param.end_callback = [id](int32_t error_type, int32_t status,
                            const std::string& message) {
    // Only the server's statuses are mapped: the handler's own codes are
    // positive, and the library's negative results must not pass for one.
    const int32_t recorded = error_type == av::kTTSEndByService
                                 ? MapServerEOFStatus(status)
                                 : status;
    PostToTTSFileLooper(FROM_HERE, id, [id, error_type, recorded, message] {
      TTSFileManager::GetInstance()->FileEOF(id, error_type, recorded, message);
    });
  };
  param.sensitive_callback = [id](const std::string& session) {
    PostToTTSFileLooper(FROM_HERE, id, [session] {
      TTSFileManager::GetInstance()->SetFileSensitiveFlag(session, true);
    });
  };
  param.configure_callback = [](const std::string& session, int32_t) {
    TTSDataReportManager::GetInstance()->MarkSendConfigureTime(session);
  };
  param.first_frame_callback = [id](TTSFirstFrameType type) {
    TTSDataReportManager::GetInstance()->SetFirstFrameType(
        id, static_cast<int32_t>(type));
  };
  // Sequence losses are not acted on.
  param.token = utils::GetCurrentAccountToken();
  param.source = config.source;
  param.conversation_id = config.conversation_id;
  param.agent_id = config.agent_id;
  if (history)
    param.msg_id = config.msg_id;
  else
    param.trace_id = config.trace_id;
  param.filter_think = config.filter_think;
  param.text = config.text;
  param.voice_type = voice_type_;
  param.voice_source = static_cast<int32_t>(voice_source_);
  param.accept_codecs = accept_codecs_;
  param.msg_repeat_index = static_cast<int32_t>(config.index32);
  param.route_env = utils::gateway_config::GetRouterEnv();
  param.scene_type = config.scene_type;
  const int32_t result = tts_handler_->Begin(param);
  if (result == 0)
    return;
  // The handler keeps no session that failed to set up, so no end would
  // ever come: the end is made here, as the handler's own, and takes the
  // path of every other end (the cache file, then EOFStatus).
  KLOG(3) << "[tts manager] tts begin failed, session_id = " << id
          << ", result = " << result << ", this = " << this;
  PostToTTSFileLooper(FROM_HERE, id, [id, result] {
    TTSFileManager::GetInstance()->FileEOF(
        id, static_cast<int32_t>(TTSErrorType::kHandlerEOF), result,
        kTTSManagerBeginFailed);
  });
}

bool TTSManager::PausePlay(const std::string& session_id) {
  KLOG(6) << "[tts manager] pause play, this = " << this
          << ", session_id = " << session_id;
  return TTSMediaPlayerManager::GetInstance()->PausePlay(session_id);
}

bool TTSManager::ResumePlay(const std::string& session_id) {
  KLOG(6) << "[tts manager] resume play, this = " << this
          << ", session_id = " << session_id;
  return TTSMediaPlayerManager::GetInstance()->ResumePlay(session_id);
}

bool TTSManager::StopPlay(const std::string& session_id) {
  const bool exists = HasSession(session_id);
  KLOG(6) << "[tts manager] stop play, this = " << this
          << ", is_exist = " << exists << ", session_id = " << session_id;
  if (!exists)
    return false;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.erase(session_id) == 0)
      return false;
  }
  EndSession(session_id);
  return true;
}

void TTSManager::EndSession(const std::string& session_id) {
  tts_handler_->End(session_id);
  TTSMediaPlayerManager::GetInstance()->StopPlay(session_id);
  // An incomplete file goes; a complete one stays as the cache.
  TTSFileManager::GetInstance()->DeleteFile(session_id);
  TTSFileCleanUpManager::GetInstance()->SetupCleanUp();
  std::lock_guard lock(mutex_);
  started_.erase(session_id);
  pending_.erase(session_id);
}

bool TTSManager::UpdateVoice(const std::string& voice_type,
                             uint32_t voice_source) {
  KLOG(6) << "[tts manager] update voice, this = " << this
          << ", type = " << voice_type << ", source = " << voice_source;
  voice_type_ = voice_type;
  voice_source_ = voice_source;
  return true;
}

bool TTSManager::UpdatePlaySpeed(const std::string& session_id, double speed) {
  KLOG(6) << "[tts manager] update play speed, this = " << this
          << ", speed = " << speed << ", session_id = " << session_id;
  return TTSMediaPlayerManager::GetInstance()->UpdateSpeed(session_id, speed);
}

bool TTSManager::UpdateAcceptCodecs(const std::string& codecs) {
  KLOG(6) << "[tts manager] update accept codecs, this = " << this
          << ", accept_codecs = " << codecs;
  accept_codecs_ = codecs;
  return true;
}

bool TTSManager::UpdateShareVoice(bool share_voice) {
  KLOG(6) << "[tts manager] update share voice, this = " << this
          << ", share_voice = " << share_voice;
  tts_handler_->UpdateShareVoice(share_voice);
  return true;
}

uint64_t TTSManager::GetDownloadTime(const std::string& session_id) {
  return TTSFileManager::GetInstance()->GetCurrentTimeLength(session_id);
}

int64_t TTSManager::GetPlayTime(const std::string& session_id) {
  return TTSMediaPlayerManager::GetInstance()->GetCurrentPosition(session_id);
}

void TTSManager::PlayerOnCompletion(const std::string& session_id) {
  KLOG(6) << "[tts manager] player on completion, this = " << this
          << ", session_id = " << session_id;
  if (delegate_)
    delegate_->PlayerOnCompletion(session_id);
}

void TTSManager::PlayerOnPrepared(const std::string& session_id) {
  KLOG(6) << "[tts manager] player on prepared, this = " << this
          << ", session_id = " << session_id;
  if (delegate_)
    delegate_->PlayerOnPrepared(session_id);
}

void TTSManager::PlayerOnError(const std::string& session_id,
                               int32_t code,
                               const std::string& message) {
  KLOG(6) << "[tts manager] player on error, this = " << this
          << ", session_id = " << session_id << ", code = " << code;
  if (delegate_)
    delegate_->PlayerOnError(session_id, code, message);
}

void TTSManager::PlayerResourceLoaderError(const std::string& session_id,
                                           TTSErrorCode code,
                                           const std::string& message) {
  KLOG(6) << "[tts manager] handle player resource loader error, session_id = "
          << session_id << ", code = " << code << ", message = " << message;
  if (code != kTTSManagerLoaderWaitStart && code != kTTSManagerLoaderWaitEnd) {
    TTSDataReportManager::GetInstance()->SetErrorInfo(
        session_id, kTTSManagerLoaderErrorType, code, message);
  }
  if (IsRealtimePlay(session_id)) {
    KLOG(6) << "realtime play not show loading";
    return;
  }
  if (delegate_)
    delegate_->PlayerResourceLoaderError(session_id, code, message);
}

void TTSManager::OnReceivedBytesInfo(const std::string& session_id,
                                     uint64_t index,
                                     uint64_t /*file_size*/,
                                     bool is_eof,
                                     bool is_local_file) {
  if (!initialized_ || is_local_file)
    return;
  {
    std::lock_guard lock(mutex_);
    if (started_.count(session_id) != 0)
      return;
  }
  if (index == 0 && !is_eof)
    TTSDataReportManager::GetInstance()->MarkFirstFrameWrittenTime(session_id);
  if (IsEnoughFrame(session_id)) {
    OnEnoughFrame(session_id, /*local=*/false);
    return;
  }
  std::lock_guard lock(mutex_);
  // A stopped session is not waited for.
  if (sessions_.count(session_id) != 0 && started_.count(session_id) == 0)
    pending_.insert(session_id);
}

bool TTSManager::IsEnoughFrame(const std::string& session_id) {
  if (!initialized_)
    return false;
  const double cached = static_cast<double>(
      TTSFileManager::GetInstance()->GetCurrentTimeLength(session_id));
  const double speed = GetPlaySpeed(session_id);
  {
    std::lock_guard lock(mutex_);
    if (started_.count(session_id) != 0)
      return false;
  }
  return cached >= speed * kEnoughFrameMs;
}

double TTSManager::GetPlaySpeed(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 1.0 : it->second.config.speed;
}

bool TTSManager::IsRealtimePlay(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.config.realtime_play;
}

bool TTSManager::HasSession(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  return sessions_.count(session_id) != 0;
}

void TTSManager::OnEnoughFrame(const std::string& session_id, bool local) {
  const uint64_t cached =
      TTSFileManager::GetInstance()->GetCurrentTimeLength(session_id);
  const double speed = GetPlaySpeed(session_id);
  {
    std::lock_guard lock(mutex_);
    if (sessions_.count(session_id) == 0) {
      KLOG(3) << "[tts manager] write data callback, session_id = "
              << session_id
              << ", enough frame but not exist in tts_user_config_record, "
                 "already removed!";
      return;
    }
    // Taken in the same step as the check: the file looper's notice and the
    // main looper's end of stream never both start the player.
    if (!started_.insert(session_id).second)
      return;
    pending_.erase(session_id);
  }
  TTSDataReportManager::GetInstance()->MarkEnoughFrameReceiveTime(session_id);
  KLOG(6) << "[tts manager] write data callback, session_id = " << session_id
          << ", speed = " << speed << ", current_file_time = " << cached;
  auto main = LooperThread::MainLooper();
  if (!main) {
    KLOG(1) << "[tts manager] no main looper, player not started, session_id = "
            << session_id;
    return;
  }
  main->PostTask(FROM_HERE, [weak = weak_from_this(), session_id, speed,
                             local] {
    auto self = weak.lock();
    if (!self)
      return;
    // Stopped between the post and now (by the delegate's EOFStatus, say):
    // a player made now would play for nobody and never be stopped.
    if (!self->HasSession(session_id)) {
      KLOG(4) << "[tts manager] preprocess PlayAudio dropped, stopped, "
                 "session_id = "
              << session_id;
      return;
    }
    KLOG(6) << "[tts manager] preprocess PlayAudio, session_id = " << session_id
            << ", is_local_file = " << local;
    TTSMediaPlayerManager::GetInstance()->PlayAudio(
        session_id, static_cast<float>(speed), local);
    if (local)
      TTSFileManager::GetInstance()->NotifyLocalFileBytesInfo(session_id);
  });
}

void TTSManager::OnFileEOF(const std::string& session_id,
                           TTSErrorType error_type,
                           int32_t status,
                           const std::string& message) {
  // A reading discarded for passing its bound comes from a service that
  // would not stop: it is asked to close now, and the handler's close
  // time-out ends the session if it sends on, whatever the delegate does.
  if (TTSFileManager::GetInstance()->FileIsDiscarded(session_id) &&
      HasSession(session_id)) {
    KLOG(3) << "[tts manager] reading discarded, session ended, session_id = "
            << session_id << ", this = " << this;
    tts_handler_->End(session_id);
  }
  if (TTSFileManager::GetInstance()->FileIsFinished(session_id)) {
    bool was_pending = false;
    {
      std::lock_guard lock(mutex_);
      was_pending = pending_.erase(session_id) != 0;
    }
    // Audio that never reached the threshold plays now, from the whole
    // file; a player already running learns that the file is complete.
    if (was_pending)
      OnEnoughFrame(session_id, /*local=*/true);
    else
      TTSFileManager::GetInstance()->NotifyLocalFileBytesInfo(session_id);
  }
  if (delegate_) {
    delegate_->EOFStatus(session_id, static_cast<uint32_t>(error_type), status,
                         message);
  }
}

void TTSManager::OnConfigChanged(const std::string& key) {
  if (key == kTimeoutConfigKey)
    UpdateTimeoutInfoFromConfig();
}

void TTSManager::UpdateTimeoutInfoFromConfig() {
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config) {
    KLOG(1) << "[tts handler] update tts timeout info from config failed! "
               "config service nullptr!!!";
    return;
  }
  const std::string text = config->GetString(kTimeoutConfigKey, "");
  if (text.empty())
    return;
  base::json::JsonValue value;
  if (value.ParseFromJson(text.data(), text.size(), 2, true) != 0) {
    KLOG(1) << "[tts handler] json parse failed!";
    return;
  }
  tts_handler_->UpdateTimeoutConfig(
      TTSManagerTimeoutOf(value, kFirstFrameWithThinkKey,
                          kDefaultFirstFrameWithThinkMs),
      TTSManagerTimeoutOf(value, kFirstFrameWithoutThinkKey,
                          kDefaultFirstFrameWithoutThinkMs),
      TTSManagerTimeoutOf(value, kInnerFrameKey, kDefaultInnerFrameMs),
      TTSManagerTimeoutOf(value, kCloseKey, kDefaultCloseMs));
}

}  // namespace kevda
