#include "kevda/av/tts_handler.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/number_string.h"
#include "util/time/time_util.h"

namespace kevda::av {

struct TTSFilterTarget {
  std::weak_ptr<TTSHandler> handler;
  std::weak_ptr<base::threading::Looper> main_looper;
  std::string session_id;
  uint64_t serial = 0;
};

TTSSessionInfo::TTSSessionInfo() = default;
TTSSessionInfo::TTSSessionInfo(TTSSessionInfo&&) noexcept = default;
TTSSessionInfo& TTSSessionInfo::operator=(TTSSessionInfo&&) noexcept = default;
TTSSessionInfo::~TTSSessionInfo() = default;

namespace {

namespace proto = ::halvenor::vosket::tavelin;

constexpr char kTtsSession[] = "session";
constexpr char kTtsFilterName[] = "filter";
// "raw " in memory order: the four-char code of plain data streams.
constexpr int32_t kTtsRawFourCharCode = 544694642;
constexpr int32_t kTtsStreamRunning = 2;
constexpr int32_t kTtsStreamStarting = 1;
constexpr int32_t kTtsStreamStopped = 3;
constexpr int32_t kTtsReceiveSide = 2;
constexpr int32_t kTtsSpeakerIdVoiceSource = 4;

constexpr int32_t kTtsStreamAddedEvent = 1;
constexpr int32_t kTtsStreamUpdatedEvent = 2;
constexpr int32_t kTtsStreamRemovedEvent = 3;
constexpr int32_t kTtsChannelUpdatedEvent = 2;
constexpr int32_t kTtsChannelRemovedEvent = 3;
constexpr int32_t kTtsChannelConnected = 2;
constexpr int32_t kTtsChannelIdle = 3;
constexpr int32_t kTtsDeviceMediaFrameEvent = 4;

constexpr int64_t kTtsStatisticsWindowMs = 3000;
constexpr size_t kTtsLogLineLength = 1024;

// Every handler's: the media service's remote configuration sets it.
std::atomic<int32_t> g_tts_inter_frame_timeout_ms{10000};

// The receive statistics of the log, shared by every handler. Main looper
// only: the filter hands its frames there.
struct TtsReceiveStatistics {
  int64_t last_line_ms = 0;
  int64_t first_seq = 0;
  int64_t bytes = 0;
};
TtsReceiveStatistics& TtsStatistics() {
  static TtsReceiveStatistics statistics;
  return statistics;
}

bool TtsAddSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_EXISTS;
}
bool TtsRemoveSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_NOT_FOUND;
}
bool TtsSendSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_MESSAGE_DROPPED;
}

std::string TtsFilterPathOf(const std::string& recv_stream) {
  return "channel.tavelin-channel." + recv_stream + ".filters";
}

// The bytes a data frame carries; false without its buffer.
bool TtsFrameBytes(vomrex_media_frame_t* frame, std::string* out) {
  vomrex_variant_t* variant = vomrex_data_frame_get_variant(frame);
  if (variant == nullptr)
    return false;
  const void* data = vomrex_variant_get_buf(variant);
  if (data != nullptr)
    out->assign(static_cast<const char*>(data),
                vomrex_variant_get_size(variant));
  return true;
}

void TtsStartOnce(const std::shared_ptr<base::threading::Timer>& timer,
                  int32_t delay_ms) {
  if (timer)
    timer->Start(static_cast<uint64_t>(delay_ms < 0 ? 0 : delay_ms),
                 /*repeat=*/false);
}
void TtsStopTimer(const std::shared_ptr<base::threading::Timer>& timer) {
  if (timer)
    timer->Stop();
}

}  // namespace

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

// ---- Frames out -------------------------------------------------------------

std::string TTSHandler::EncodeConfigure(const TTSSessionInfo& record) const {
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_CONFIGURE);
  proto::FrameConfigure* configure = frame.mutable_msg_frame_configure();
  if (!record.session_id.empty())
    configure->set_str_session_id(record.session_id);
  if (!user_id_.empty())
    configure->set_str_usr_id(user_id_);
  configure->set_uint64_sdk_version(sdk_version_);
  if (!app_version_.empty())
    configure->set_str_app_version(app_version_);
  configure->set_uint32_os_name(os_name_);
  configure->set_bool_share_voice(share_voice_);
  if (!record.token.empty())
    configure->set_str_token(record.token);
  if (!record.source.empty())
    configure->set_str_source(record.source);
  if (!record.voice_type.empty()) {
    if (record.voice_source == kTtsSpeakerIdVoiceSource) {
      configure->set_str_speaker_id(record.voice_type);
    } else if (const int32_t voice_type = StringToInt32(record.voice_type);
               voice_type != 0) {
      configure->set_uint32_voice_type(static_cast<uint32_t>(voice_type));
    } else {
      KLOG(1) << "[tts handler] invalid voice type value: "
              << record.voice_type;
    }
  }
  if (!record.conversation_id.empty())
    configure->set_str_conversation_id(record.conversation_id);
  if (!record.agent_id.empty())
    configure->set_str_agent_id(record.agent_id);
  if (!record.trace_id.empty())
    configure->set_str_trace_id(record.trace_id);
  if (!record.msg_id.empty())
    configure->set_str_msg_id(record.msg_id);
  configure->set_bool_filter_think(record.filter_think);
  if (!record.text.empty())
    configure->set_str_text(record.text);
  configure->set_uint32_voice_source(
      static_cast<uint32_t>(record.voice_source));
  if (!record.accept_codecs.empty())
    configure->set_str_accept_codecs(record.accept_codecs);
  configure->set_int32_msg_repeat_index(record.msg_repeat_index);
  configure->set_str_route_env(record.route_env);
  if (!record.scene_type.empty())
    configure->set_str_scene_type(record.scene_type);
  configure->set_str_backend_host(utils::domain::GetBackendHost());
  std::string bytes = frame.SerializeAsString();

  // The log has neither the token nor the text being read (an answer, or
  // text the user selected): the text's length at level 6, the text itself
  // at level 7.
  configure->clear_str_token();
  configure->clear_str_text();
  DoPrintData(frame.DebugString(), "[tts handler] encoded configure: ");
  KLOG(6) << "[tts handler] configure text length: " << record.text.size()
          << ", session = " << record.session_id;
  KLOG(7) << "[tts handler] configure text: " << record.text;
  return bytes;
}

std::string TTSHandler::EncodeClose(const TTSSessionInfo& record) const {
  (void)record;
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_CLOSE);
  frame.mutable_msg_frame_close()->set_str_reason("");
  KLOG(6) << "[tts handler] encoded close: " << frame.DebugString();
  return frame.SerializeAsString();
}

void TTSHandler::SendConfigure(TTSSessionInfo& record) {
  if (record.configure_sent) {
    KLOG(6) << "[tts handler] configure already sent for session: "
            << record.session_id;
    return;
  }
  if (record.send_stream_state != kTtsStreamRunning ||
      record.recv_stream_state != kTtsStreamRunning) {
    KLOG(6) << "[tts handler] streams not ready for session: "
            << record.session_id;
    return;
  }
  const int32_t result = SendToStream(record, EncodeConfigure(record));
  if (!TtsSendSucceeded(result))
    KLOG(3) << "[tts handler] failed to send configure: " << result;
  // There is no second attempt.
  record.configure_sent = true;
  const std::string id = record.session_id;
  if (record.configure_callback) {
    auto callback = record.configure_callback;
    callback(id, result);
  }
  KLOG(6) << "[tts handler] sent configure, ret = " << result;
}

void TTSHandler::SendClose(TTSSessionInfo& record) {
  const int32_t result = SendToStream(record, EncodeClose(record));
  if (!TtsSendSucceeded(result))
    KLOG(3) << "[tts handler] failed to send close: " << result;
  KLOG(6) << "[tts handler] sent close, ret = " << result;
}

void TTSHandler::DoPrintData(const std::string& data,
                             const std::string& prefix) {
  if (data.empty())
    return;
  if (prefix.size() >= kTtsLogLineLength) {
    KLOG(6) << "[tts handler] prefix too long, skipping log";
    return;
  }
  const size_t budget = kTtsLogLineLength - 1 - prefix.size();
  if (data.size() <= budget) {
    KLOG(6) << prefix << data;
    return;
  }
  KLOG(6) << prefix << data.substr(0, budget);
  KLOG(6) << prefix << data.substr(budget, budget);
}

// ---- Frames in --------------------------------------------------------------

int32_t TTSHandler::OnFilterEvent(vomrex_media_frame_t* frame,
                                  void* reserved,
                                  void* user_data) {
  (void)reserved;
  // The library's thread: nothing of the handler is read here. The frame's
  // bytes go to the main looper with what finds the session there.
  auto* target = static_cast<TTSFilterTarget*>(user_data);
  if (target == nullptr) {
    KLOG(1) << "[tts handler] null user data in filter event";
  } else if (frame == nullptr) {
    KLOG(1) << "[tts handler] received null media frame";
    return 0;
  } else {
    std::string bytes;
    if (!TtsFrameBytes(frame, &bytes)) {
      KLOG(1) << "[tts handler] failed to get frame variant";
    } else if (auto looper = target->main_looper.lock()) {
      looper->PostTask(FROM_HERE,
                       [handler = target->handler, id = target->session_id,
                        serial = target->serial, bytes = std::move(bytes)] {
                         if (auto held = handler.lock())
                           held->OnFilteredFrame(id, serial, bytes);
                       });
    }
  }
  if (frame != nullptr)
    vomrex_media_frame_ref(frame);
  return 0;
}

void TTSHandler::OnFilteredFrame(const std::string& id,
                                 uint64_t serial,
                                 const std::string& bytes) {
  CHECK_ON_LOOPER(checker_, "OnFilteredFrame");
  TTSSessionInfo* record = Find(id, serial);
  if (record == nullptr) {
    KLOG(6) << "[tts handler] frame of a removed session dropped: " << id;
    return;
  }
  proto::Frame frame;
  if (!frame.ParseFromString(bytes)) {
    KLOG(1) << "[tts handler] failed to parse frame data";
    return;
  }
  bool first = false;
  TTSFirstFrameType kind = TTSFirstFrameType::kOther;
  if (!record->first_frame_received) {
    KLOG(6) << "[tts handler] received first frame for session: " << id;
    record->first_frame_received = true;
    TtsStopTimer(record->first_frame_timer);
    first = true;
  }
  TtsReceiveStatistics& statistics = TtsStatistics();
  const auto restart_inter_frame = [&] {
    TtsStopTimer(record->inter_frame_timer);
    TtsStartOnce(record->inter_frame_timer,
                 g_tts_inter_frame_timeout_ms.load());
  };
  switch (frame.uint32_type()) {
    case proto::FRAME_TYPE_DATA: {
      restart_inter_frame();
      if (!frame.has_msg_frame_data()) {
        KLOG(1) << "[tts handler] frame data missing msg_frame_data";
        return;
      }
      const proto::FrameData& data = frame.msg_frame_data();
      const uint64_t seq = data.uint64_seq();
      const int32_t sample_rate =
          data.has_int32_sample_rate() ? data.int32_sample_rate() : 16000;
      const int32_t channel_num =
          data.has_int32_channel_num() ? data.int32_channel_num() : 1;
      const int32_t bytewidth =
          data.has_int32_bytewidth() ? data.int32_bytewidth() : 2;
      const int64_t next = static_cast<int64_t>(record->last_seq) + 1;
      if (seq > static_cast<uint64_t>(next) && record->seq_loss_callback) {
        const int32_t from = static_cast<int32_t>(next);
        const int32_t to = static_cast<int32_t>(seq - 1);
        KLOG(6) << "[tts handler] sequence loss, from " << from << " to " << to;
        auto callback = record->seq_loss_callback;
        callback(from, to);
        if ((record = Find(id, serial)) == nullptr)
          return;
      }
      record->last_seq = static_cast<int32_t>(seq);
      if (record->data_callback) {
        auto callback = record->data_callback;
        callback(seq, data.uint32_codec_type(), data.bytes_data(), sample_rate,
                 channel_num, bytewidth, data.int32_duration());
      }
      const int64_t now = util::time::GetTickTimestampMsec();
      if (now - statistics.last_line_ms <= kTtsStatisticsWindowMs) {
        statistics.bytes += static_cast<int64_t>(bytes.size());
      } else {
        KLOG(6) << "[tts handler] receive media data log, seq from "
                << std::to_string(statistics.first_seq) << " to "
                << std::to_string(seq)
                << ", datasize = " << std::to_string(statistics.bytes);
        statistics.last_line_ms = now;
        statistics.first_seq = static_cast<int64_t>(seq) + 1;
        statistics.bytes = 0;
      }
      kind = TTSFirstFrameType::kData;
      break;
    }
    case proto::FRAME_TYPE_EOF: {
      KLOG(6) << "[tts handler] receive media data comeplete, seq from "
              << std::to_string(statistics.first_seq) << " to "
              << record->last_seq
              << ", datasize = " << std::to_string(statistics.bytes);
      statistics = TtsReceiveStatistics{};
      TtsStopTimer(record->inter_frame_timer);
      TtsStopTimer(record->close_timer);
      if (!frame.has_msg_frame_eof()) {
        KLOG(1) << "[tts handler] frame data missing msg_frame_eof";
        return;
      }
      const int32_t status = frame.msg_frame_eof().int32_status();
      const std::string errmsg = frame.msg_frame_eof().str_errmsg();
      record->eof_received = true;
      if (status != 0 || record->last_seq != -1) {
        ReportEnd(*record, kTTSEndByService, status, errmsg);
      } else {
        KLOG(6) << "[tts handler] receive tts eof without media data";
        ReportEnd(*record, kTTSEndByClient, kTTSEofWithoutData,
                  "eof without media data");
      }
      if (status != 0) {
        KLOG(6) << "[tts handler] receive tts eof failed: " << errmsg
                << ", status = " << status << ", session = " << id;
      } else {
        KLOG(6) << "[tts handler] receive tts eof, session = " << id;
      }
      kind = TTSFirstFrameType::kEof;
      break;
    }
    case proto::FRAME_TYPE_SENSITIVE: {
      KLOG(6) << "[tts handler] receive tts sensetive " << id;
      if (record->sensitive_callback) {
        auto callback = record->sensitive_callback;
        callback(id);
      }
      kind = TTSFirstFrameType::kSensitive;
      break;
    }
    case proto::FRAME_TYPE_THINK:
      restart_inter_frame();
      KLOG(6) << "[tts handler] receive tts think frame";
      kind = TTSFirstFrameType::kThink;
      break;
    default:
      KLOG(1) << "[tts handler] unknown frame type: " << frame.uint32_type();
      kind = TTSFirstFrameType::kOther;
      break;
  }
  if (!first || (record = Find(id, serial)) == nullptr ||
      !record->first_frame_callback) {
    return;
  }
  auto callback = record->first_frame_callback;
  callback(kind);
  KLOG(6) << "[tts handler] first frame callback: "
          << static_cast<int32_t>(kind);
}

// ---- The library's objects --------------------------------------------------

int32_t TTSHandler::AddTTSDevices(TTSSessionInfo& record) {
  int32_t ret = 0;
  const struct {
    const std::string& name;
    const char* what;
  } devices[] = {{record.send_device, "send"}, {record.recv_device, "receive"}};
  for (const auto& device : devices) {
    vomrex::vomrex_data settings;
    settings["source-type"] = int32_t{0};
    settings["pending-size"] = int32_t{4096};
    ret = vomrex_add_device(VOMREX_DEVICE_EXTERNAL, device.name.c_str(),
                            settings.handle());
    if (!TtsAddSucceeded(ret)) {
      KLOG(3) << "[tts handler] failed to add " << device.what
              << " device: " << ret << ", device: " << device.name;
    }
    ret = vomrex::SetVomrexProperty(
        "device.external.%s.start", device.name,
        vomrex::vomrex_data(vomrex_variant_bool_alloc(1)));
    KLOG(6) << "[tts handler] started " << device.what
            << " device: " << device.name << ", ret = " << ret;
  }
  return ret;
}

int32_t TTSHandler::AddTTSSendStream(TTSSessionInfo& record) {
  vomrex::vomrex_data settings;
  settings["type"] = int32_t{3};
  settings["input"] = record.send_device;
  settings["source-type"] = int32_t{0};
  settings["direct"] = int32_t{1};
  int32_t ret = vomrex_add_stream(kTtsSession, record.send_stream.c_str(),
                                  settings.handle());
  if (!TtsAddSucceeded(ret)) {
    KLOG(3) << "[tts handler] failed to add send stream: " << ret
            << ", stream: " << record.send_stream;
    return ret;
  }
  vomrex::vomrex_data setting;
  setting["reliable"] = true;
  setting["four-char-code"] = kTtsRawFourCharCode;
  ret = vomrex::SetVomrexProperty("stream.%s.setting", record.send_stream,
                                  std::move(setting));
  if (ret != VOMREX_OK) {
    KLOG(3) << "[tts handler] failed to set stream settings: " << ret;
    return ret;
  }
  vomrex::vomrex_data enabled;
  enabled["enabled"] = true;
  ret = vomrex::SetVomrexProperty("stream.%s.enabled", record.send_stream,
                                  std::move(enabled));
  if (ret != VOMREX_OK) {
    KLOG(3) << "[tts handler] failed to enable stream: " << ret;
    return ret;
  }
  KLOG(6) << "[tts handler] added and enabled send stream: "
          << record.send_stream;
  record.send_stream_ready = true;
  return 0;
}

int32_t TTSHandler::SetupTTSRecvStream(TTSSessionInfo& record) {
  KLOG(6) << "[tts handler] binding receive device " << record.recv_device
          << " to stream " << record.recv_stream;
  vomrex::vomrex_data list(vomrex_variant_array_alloc());
  vomrex::vomrex_data item(
      vomrex_variant_string_alloc(record.recv_device.c_str()));
  vomrex_variant_array_append(list.handle(), item.handle());
  const int32_t ret = vomrex::SetVomrexProperty(
      "stream.%s.output", record.recv_stream, std::move(list));

  if (!record.filter_target) {
    auto target = std::make_unique<TTSFilterTarget>();
    target->handler = weak_from_this();
    target->main_looper = base::threading::LooperThread::MainLooper();
    target->session_id = record.session_id;
    target->serial = record.serial;
    vomrex::vomrex_data settings;
    settings["media-type"] = int32_t{3};
    settings["realloc-frame"] = false;
    const int32_t filter_ret = vomrex_add_custom_filter(
        TtsFilterPathOf(record.recv_stream).c_str(), kTtsFilterName,
        &TTSHandler::OnFilterEvent, target.get(), settings.handle());
    KLOG(6) << "[tts handler] vomrex_add_custom_filter result: " << filter_ret;
    record.filter_target = std::move(target);
  }
  return ret;
}

void TTSHandler::DestroySession(TTSSessionInfo& record) {
  KLOG(6) << "[tts handler] destroying session: " << record.session_id;
  if (!record.send_stream.empty()) {
    const int32_t ret =
        vomrex_remove_stream(kTtsSession, record.send_stream.c_str());
    if (!TtsRemoveSucceeded(ret)) {
      KLOG(3) << "[tts handler] failed to remove send stream: " << ret
              << ", stream: " << record.send_stream;
    }
    // The service knows a stream it was told of and has not stopped: it
    // answers the removal, after whatever else it had to say of it.
    if (ret == VOMREX_OK && record.send_stream_ready &&
        record.send_stream_state != kTtsStreamStopped) {
      ++stops_to_come_[record.send_stream];
    }
  }
  if (!record.recv_stream.empty()) {
    const int32_t filter_ret = vomrex_remove_filter(
        TtsFilterPathOf(record.recv_stream).c_str(), kTtsFilterName);
    KLOG(6) << "[tts handler] remove filter result: " << filter_ret
            << ", session_id = " << record.session_id;
    if (record.filter_target && !TtsRemoveSucceeded(filter_ret)) {
      // The library may still call the filter with this address: it stays
      // (it holds only weak references and the ids, which find nothing once
      // the session is gone).
      KLOG(1) << "[tts handler] filter not removed, its target is kept";
      (void)record.filter_target.release();
    }
    const int32_t ret =
        vomrex_remove_stream(kTtsSession, record.recv_stream.c_str());
    if (!TtsRemoveSucceeded(ret)) {
      KLOG(3) << "[tts handler] failed to remove receive stream: " << ret
              << ", stream: " << record.recv_stream;
    }
  }
  // Once the filter is removed the library calls it no more: its target
  // may go.
  record.filter_target.reset();
  const struct {
    const std::string& name;
    const char* what;
  } devices[] = {{record.send_device, "send"}, {record.recv_device, "receive"}};
  for (const auto& device : devices) {
    if (device.name.empty())
      continue;
    const int32_t ret =
        vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, device.name.c_str());
    if (!TtsRemoveSucceeded(ret)) {
      KLOG(3) << "[tts handler] failed to remove " << device.what
              << " device: " << ret << ", device: " << device.name;
    }
  }
  TtsStopTimer(record.close_timer);
  TtsStopTimer(record.first_frame_timer);
  TtsStopTimer(record.inter_frame_timer);
}

int32_t TTSHandler::SendToStream(TTSSessionInfo& record,
                                 const std::string& bytes) {
  if (record.send_stream_state != kTtsStreamRunning)
    return -1;
  vomrex::vomrex_data buffer(vomrex_variant_buf_owned_alloc(
      bytes.data(), static_cast<uint32_t>(bytes.size())));
  if (buffer.empty()) {
    KLOG(1) << "[tts handler] failed to allocate variant";
    return -1;
  }
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer.handle());
  if (frame == nullptr) {
    KLOG(1) << "[tts handler] failed to attach data frame";
    return -1;
  }
  vomrex::vomrex_data input;
  // The frame variant takes the frame's reference over.
  input.SetEntry("media-frame",
                 vomrex::vomrex_data(vomrex_variant_media_frame_alloc(frame)));
  const int32_t ret = vomrex::SetVomrexProperty(
      "device.external.%s.input", record.send_device, std::move(input));
  KLOG(6) << "[tts handler] sent to stream: "
          << static_cast<int32_t>(bytes.size());
  return ret;
}

// ---- Events -----------------------------------------------------------------

void TTSHandler::OnChannelEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  switch (event_fields::Int32Of(event, "type")) {
    case kTtsChannelUpdatedEvent:
      OnChannelUpdated(event);
      break;
    case kTtsChannelRemovedEvent:
      OnChannelRemoved();
      break;
    default:
      break;
  }
}

void TTSHandler::OnChannelUpdated(vomrex::vomrex_data& event) {
  KLOG(6) << "[tts handler] on channel updated: "
          << event_fields::DumpOf(event);
  const int32_t state = event_fields::Int32Of(event, "state");
  if (state == kTtsChannelConnected) {
    KLOG(6) << "[tts handler] channel connected";
    if (channel_state_ != kTtsChannelConnected) {
      // The answers of the connection that went are lost with it.
      stops_to_come_.clear();
      for (auto& [id, record] : sessions_) {
        if (record.send_stream_ready)
          continue;
        if (AddTTSSendStream(record) != 0) {
          KLOG(1) << "[tts handler] add stream failed: " << record.send_stream;
        }
      }
    }
  }
  channel_state_ = state;
}

void TTSHandler::OnChannelRemoved() {
  RemoveAllSessions();
  stops_to_come_.clear();
  channel_state_ = kTtsChannelIdle;
}

void TTSHandler::OnStreamEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnStreamEvent");
  switch (event_fields::Int32Of(event, "type")) {
    case kTtsStreamAddedEvent:
      OnStreamAdded(event);
      break;
    case kTtsStreamUpdatedEvent:
      OnStreamUpdated(event);
      break;
    case kTtsStreamRemovedEvent:
      OnStreamRemoved(event);
      break;
    default:
      break;
  }
}

void TTSHandler::OnStreamAdded(vomrex::vomrex_data& event) {
  KLOG(6) << "[tts handler] on stream add " << event_fields::DumpOf(event);
}

void TTSHandler::OnStreamUpdated(vomrex::vomrex_data& event) {
  if (event.type() != VOMREX_TYPE_DICT ||
      event_fields::EntryOf(event, "source").empty()) {
    KLOG(1) << "[tts handler] stream update event missing source";
    return;
  }
  if (event_fields::EntryOf(event, "direction").empty() ||
      event_fields::EntryOf(event, "state").empty()) {
    KLOG(1) << "[tts handler] stream update event missing direction or state";
    return;
  }
  const std::string source = event_fields::StringOr(event, "source");
  const int32_t state = event_fields::Int32Of(event, "state");
  const int32_t direction = event_fields::Int32Of(event, "direction");
  // A send stream of an ended session, whatever side the library counts it
  // to now (a new session's stream of the same name is the caller's own;
  // with none it is not).
  if (auto it = stops_to_come_.find(source); it != stops_to_come_.end()) {
    KLOG(6) << "[tts handler] update " << state << " of " << source
            << " is of an ended session, stops to come: " << it->second;
    if (state == kTtsStreamStopped && --it->second == 0)
      stops_to_come_.erase(it);
    return;
  }
  // Walked by id: a callback may change the table.
  std::vector<std::pair<std::string, uint64_t>> walk;
  for (const auto& [id, record] : sessions_)
    walk.emplace_back(id, record.serial);
  for (const auto& [id, serial] : walk) {
    TTSSessionInfo* record = Find(id, serial);
    if (record == nullptr || source.empty())
      continue;
    // Its reply streams' updates are still the ended session's.
    if (stops_to_come_.count(record->send_stream) != 0)
      continue;
    if (direction == kTtsReceiveSide) {
      if (state == kTtsStreamRunning && !record->send_stream.empty() &&
          record->recv_stream.empty() &&
          source.find(record->send_stream + "-recv") != std::string::npos) {
        record->recv_stream = source;
        SetupTTSRecvStream(*record);
      }
      if (source != record->recv_stream || state == record->recv_stream_state)
        continue;
      KLOG(6) << "[tts handler] session recv stream " << record->recv_stream
              << " update " << state;
      record->recv_stream_state = state;
      if (state != kTtsStreamRunning) {
        KLOG(6) << "[tts handler] recv stream disconnect, generate eof";
        ReportEnd(*record, kTTSEndByService, kTTSStreamDisconnected,
                  "vosket stream disconnected");
        RemoveSessionBySessionId(id, /*notify=*/false);
        return;
      }
      SendConfigure(*record);
    } else if (source == record->send_stream &&
               state != record->send_stream_state) {
      KLOG(6) << "[tts handler] session send stream "
              << record->send_stream_state << " update " << state;
      record->send_stream_state = state;
      if (state == kTtsStreamRunning)
        SendConfigure(*record);
    }
  }
}

void TTSHandler::OnStreamRemoved(vomrex::vomrex_data& event) {
  std::string source;
  if (!event_fields::StringOf(event, "source", &source))
    return;
  for (auto& [id, record] : sessions_) {
    if (stops_to_come_.count(record.send_stream) != 0)
      continue;  // of an ended session, as above
    if (source == record.send_stream) {
      KLOG(6) << "[tts handler] session send stream "
              << record.send_stream_state << " removed";
      record.send_stream_state = kTtsStreamStarting;
      record.send_stream_ready = false;
    }
    if (!record.recv_stream.empty() && source == record.recv_stream) {
      KLOG(6) << "[tts handler] session recv stream "
              << record.recv_stream_state << " removed";
      record.recv_stream_state = kTtsStreamStarting;
    }
  }
}

void TTSHandler::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  if (event_fields::Int32Of(event, "type") == kTtsDeviceMediaFrameEvent)
    OnMediaDeviceEvent(event);
}

void TTSHandler::OnMediaDeviceEvent(vomrex::vomrex_data& event) {
  std::string source;
  if (!event_fields::StringOf(event, "source", &source))
    return;
  std::string id;
  for (const auto& [session_id, record] : sessions_) {
    if (record.recv_device == source) {
      id = session_id;
      break;
    }
  }
  if (id.empty())
    return;
  vomrex_media_frame_t* media_frame = vomrex_variant_get_media_frame(
      event_fields::EntryOf(event, "media-frame").handle());
  if (media_frame == nullptr) {
    KLOG(1) << "[tts handler] received null media frame";
    return;
  }
  std::string bytes;
  const bool has_variant = TtsFrameBytes(media_frame, &bytes);
  vomrex_media_frame_unref(media_frame);
  if (!has_variant) {
    KLOG(1) << "[tts handler] failed to get frame variant";
    return;
  }
  proto::Frame frame;
  if (!frame.ParseFromString(bytes)) {
    KLOG(1) << "[tts handler] failed to parse frame data";
    return;
  }
  // The filter has reported this end frame already (its post came first);
  // the session goes now.
  if (frame.uint32_type() == proto::FRAME_TYPE_EOF)
    RemoveSessionBySessionId(id, /*notify=*/false);
}

}  // namespace kevda::av
