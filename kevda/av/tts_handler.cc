// The speech-synthesis handler: the media service's calls and the sessions'
// table, timers and ends (the frames are in tts_handler_frames.cc, the
// library's objects and events in tts_handler_library.cc). Main looper.
#include "kevda/av/tts_handler.h"

#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/av/tts_handler_shared.h"

namespace kevda::av {

TTSSessionInfo::TTSSessionInfo() = default;
TTSSessionInfo::TTSSessionInfo(TTSSessionInfo&&) noexcept = default;
TTSSessionInfo& TTSSessionInfo::operator=(TTSSessionInfo&&) noexcept = default;
TTSSessionInfo::~TTSSessionInfo() = default;

TTSHandler::TTSHandler() = default;

TTSHandler::~TTSHandler() {
  CHECK_ON_LOOPER(checker_, "~TTSHandler");
  // An owner that skipped UnInit must not leave the library a filter whose
  // user data goes with this table, nor the dispatchers a listener that is
  // gone; the rest of the library's objects stay.
  for (auto& [id, record] : sessions_) {
    if (!record.filter_target || record.recv_stream.empty())
      continue;
    if (!TtsRemoveSucceeded(vomrex_remove_filter(
            TtsFilterPathOf(record.recv_stream).c_str(), kTtsFilterName))) {
      (void)record.filter_target.release();
    }
  }
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
}

int32_t TTSHandler::InterFrameTimeoutMs() {
  return g_tts_inter_frame_timeout_ms.load();
}

size_t TTSHandler::SessionCount() const {
  CHECK_ON_LOOPER(checker_, "SessionCount");
  return sessions_.size();
}

TTSSessionInfo* TTSHandler::Find(const std::string& id, uint64_t serial) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.serial != serial)
    return nullptr;
  return &it->second;
}

// ---- The media service's calls ---------------------------------------------

void TTSHandler::Init(const TTSHandlerConfig& config) {
  CHECK_ON_LOOPER(checker_, "Init");
  if (initialized_) {
    KLOG(1) << "[tts handler] already initialized!";
    return;
  }
  RemoveAllSessions();
  if (!DeviceEventDispatcher::GetInstance()->HasListener(this))
    DeviceEventDispatcher::GetInstance()->AddListener(this);
  if (!ChannelEventDispatcher::GetInstance()->HasListener(this))
    ChannelEventDispatcher::GetInstance()->AddListener(this);
  if (!StreamEventDispatcher::GetInstance()->HasListener(this))
    StreamEventDispatcher::GetInstance()->AddListener(this);
  sdk_version_ = config.sdk_version;
  app_version_ = config.app_version;
  os_name_ = config.os_name;
  initialized_ = true;
  KLOG(6) << "[tts handler] initialized successfully";
}

void TTSHandler::UnInit() {
  CHECK_ON_LOOPER(checker_, "UnInit");
  if (!initialized_)
    return;
  RemoveAllSessions();
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  // Not listening, the handler would not hear those answers come.
  stops_to_come_.clear();
  initialized_ = false;
  KLOG(6) << "[tts handler] uninitialized successfully";
}

void TTSHandler::UpdateShareVoice(bool share_voice) {
  CHECK_ON_LOOPER(checker_, "UpdateShareVoice");
  share_voice_ = share_voice;
  KLOG(6) << "[tts handler] updated share_voice: " << share_voice;
}

void TTSHandler::UpdateUserId(std::string user_id) {
  CHECK_ON_LOOPER(checker_, "UpdateUserId");
  user_id_ = std::move(user_id);
  KLOG(6) << "[tts handler] updated user_id: " << user_id_;
}

void TTSHandler::UpdateTimeoutConfig(int32_t first_frame_with_think_ms,
                                     int32_t first_frame_without_think_ms,
                                     int32_t inter_frame_ms,
                                     int32_t close_ms) {
  CHECK_ON_LOOPER(checker_, "UpdateTimeoutConfig");
  first_frame_with_think_timeout_ms_ = first_frame_with_think_ms;
  first_frame_without_think_timeout_ms_ = first_frame_without_think_ms;
  g_tts_inter_frame_timeout_ms.store(inter_frame_ms);
  close_timeout_ms_ = close_ms;
  KLOG(6) << "[tts handler] update timeout config: "
          << first_frame_with_think_ms << ", " << first_frame_without_think_ms
          << ", " << inter_frame_ms << ", " << close_ms;
}

int32_t TTSHandler::Begin(const TTSSessionParam& param) {
  CHECK_ON_LOOPER(checker_, "Begin");
  const std::string id = param.session_id;
  if (sessions_.count(id) != 0) {
    KLOG(6) << "[tts handler] session " << id << " exists, ending it first";
    RemoveSessionBySessionId(id, /*notify=*/true);
  }
  KLOG(6) << "[tts handler] creating new session: " << id;
  TTSSessionInfo record;
  static_cast<TTSSessionParam&>(record) = param;
  record.serial = ++last_serial_;
  record.send_device = "tts-send-device-" + id;
  record.recv_device = "tts-recv-device-" + id;
  record.send_stream = "tts-" + id;
  SetupSessionTimers(record);

  int32_t result = AddTTSDevices(record);
  if (result != 0) {
    KLOG(3) << "[tts handler] failed to create TTS devices: " << result;
    return result;
  }
  if (channel_state_ == kTtsChannelConnected) {
    KLOG(6) << "[tts handler] channel connected, adding send stream";
    result = AddTTSSendStream(record);
    if (result != 0)
      return result;
  } else {
    KLOG(6) << "[tts handler] channel not connected, delaying send stream "
               "addition";
  }
  TTSSessionInfo& stored = sessions_[id] = std::move(record);
  TtsStartOnce(stored.first_frame_timer,
               stored.filter_think ? first_frame_with_think_timeout_ms_
                                   : first_frame_without_think_timeout_ms_);
  return 0;
}

void TTSHandler::End(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "End");
  if (sessions_.empty()) {
    KLOG(6) << "[tts handler] end failed: no active sessions, session_id = "
            << session_id;
    return;
  }
  KLOG(6) << "[tts handler] ending session: " << session_id;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    KLOG(6) << "[tts handler] end failed: session not found, session_id = "
            << session_id;
    return;
  }
  TTSSessionInfo& record = it->second;
  if (record.eof_received) {
    RemoveSessionBySessionId(session_id, /*notify=*/false);
    return;
  }
  if (!record.close_sent) {
    SendClose(record);
    TtsStartOnce(record.close_timer, close_timeout_ms_);
    record.close_sent = true;
  }
}

void TTSHandler::Cancel(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "Cancel");
  KLOG(6) << "[tts handler] canceling session: " << session_id;
  RemoveSessionBySessionId(session_id, /*notify=*/true);
}

// ---- Sessions ---------------------------------------------------------------

void TTSHandler::ReportEnd(TTSSessionInfo& record,
                           int32_t kind,
                           int32_t code,
                           const std::string& message) {
  if (record.end_reported || !record.end_callback)
    return;
  record.end_reported = true;
  // A copy: the callback may end the session, and its record with it.
  auto callback = record.end_callback;
  callback(kind, code, message);
}

void TTSHandler::RemoveSessionBySessionId(const std::string& id, bool notify) {
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return;
  const uint64_t serial = it->second.serial;
  if (notify && !it->second.end_reported && it->second.end_callback) {
    KLOG(6) << "[tts handler] not eof callback yet, send eof callback";
    ReportEnd(it->second, kTTSEndByClient, kTTSDestroyed,
              "destroy without callback");
  }
  TTSSessionInfo* record = Find(id, serial);
  if (record == nullptr)
    return;  // the callback removed it already
  DestroySession(*record);
  KLOG(6) << "[tts handler] remove session " << id;
  sessions_.erase(id);
}

void TTSHandler::RemoveAllSessions() {
  std::vector<std::string> ids;
  for (const auto& [id, record] : sessions_)
    ids.push_back(id);
  for (const std::string& id : ids)
    RemoveSessionBySessionId(id, /*notify=*/true);
  KLOG(6) << "[tts handler] clear sessions";
  // Sessions an end callback began meanwhile go too, without a word: their
  // owner is ending them all.
  for (auto& [id, record] : sessions_)
    DestroySession(record);
  sessions_.clear();
}

void TTSHandler::SetupSessionTimers(TTSSessionInfo& record) {
  const auto make = [&](Timeout which) {
    return base::threading::CreateTimer(
        [weak = weak_from_this(), which, id = record.session_id,
         serial = record.serial] {
          if (auto handler = weak.lock())
            handler->OnTimeout(which, id, serial);
        },
        FROM_HERE);
  };
  record.close_timer = make(Timeout::kClose);
  record.first_frame_timer = make(Timeout::kFirstFrame);
  record.inter_frame_timer = make(Timeout::kInterFrame);
}

void TTSHandler::OnTimeout(Timeout which,
                           const std::string& id,
                           uint64_t serial) {
  CHECK_ON_LOOPER(checker_, "OnTimeout");
  TTSSessionInfo* record = Find(id, serial);
  if (record == nullptr)
    return;
  int32_t code = kTTSFirstFrameTimeout;
  const char* message = "first frame timeout";
  switch (which) {
    case Timeout::kFirstFrame:
      if (record->first_frame_received)
        return;
      KLOG(6) << "[tts handler] first frame timeout for session: " << id;
      break;
    case Timeout::kInterFrame:
      KLOG(6) << "[tts handler] inter frame timeout for session: " << id;
      code = kTTSInterFrameTimeout;
      message = "inter frame timeout";
      break;
    case Timeout::kClose:
      KLOG(6) << "[tts handler] close timeout for session: " << id;
      code = kTTSCloseTimeout;
      message = "close timeout";
      break;
  }
  ReportEnd(*record, kTTSEndByClient, code, message);
  if (Find(id, serial) != nullptr)
    RemoveSessionBySessionId(id, /*notify=*/false);
}

}  // namespace kevda::av
