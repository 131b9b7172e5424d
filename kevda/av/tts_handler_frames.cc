// The speech-synthesis handler's frames: the configure and close frames it
// encodes and sends, and the frames the service answers with, which the
// library's frame filter hands over from its own thread. Main looper, but
// for the filter.
#include <string>
#include <string_view>

#include "base/log/log_writer.h"
#include "base/log/outside_text.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/av/tts_frame_reader.h"
#include "kevda/av/tts_handler.h"
#include "kevda/av/tts_handler_shared.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/number_string.h"
#include "util/time/time_util.h"

namespace kevda::av {

namespace {

namespace proto = ::halvenor::vosket::tavelin;

}  // namespace

// ---- Frames out -------------------------------------------------------------

std::string TTSHandler::EncodeConfigure(const TTSSessionInfo& record) const {
  // The string fields are set only when they hold something, except the route environment and the
  // backend host, which are set without a check. Numbers and flags are set as they stand, zero and
  // false included. The result is the serialized frame; sending it is left to SendConfigure.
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
  // One string serves two fields, and the voice source decides which. With the speaker-id source
  // it is sent unchanged as the speaker id; with any other source it must convert to a number, so
  // "12" sets voice type 12. A result of 0 counts as invalid: the frame then goes out with neither
  // field, and only the log tells of it.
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
  // Serialized before the token and text are cleared below. The clears act on this same message,
  // so in the opposite order the service would get a configure without its token and text.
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
  // Asking for the mutable close message is what creates it inside the frame, so the frame carries
  // a close part as well as the close type.
  frame.mutable_msg_frame_close()->set_str_reason("");
  KLOG(6) << "[tts handler] encoded close: " << frame.DebugString();
  return frame.SerializeAsString();
}

// Called from OnStreamUpdated each time one of the session's two streams starts running. The first
// call normally finds the other stream not ready and leaves without a trace in the record; the
// call for the second stream passes both checks and sends. From then on configure_sent turns
// further calls away.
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
  // The id and the callback are copied out of the record because the callback may end the session,
  // and the record with it. After the call only locals are used; keep it so when adding code
  // below.
  const std::string id = record.session_id;
  // The callback runs for a failed send too, with the failing code as its result, so the caller
  // learns of a configure that did not go out.
  if (record.configure_callback) {
    auto callback = record.configure_callback;
    callback(id, result);
  }
  KLOG(6) << "[tts handler] sent configure, ret = " << result;
}

// Changes nothing in the record and reports failure to the log alone. If the send stream is not
// running, SendToStream answers -1 and no close leaves.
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
  // This check also guards the subtraction below: sizes are unsigned, and a prefix as long as the
  // line would wrap the budget round to a huge number.
  if (prefix.size() >= kTtsLogLineLength) {
    KLOG(6) << "[tts handler] prefix too long, skipping log";
    return;
  }
  // The budget is what the prefix leaves of one line, less one character. With a line length of
  // 1000 and a prefix of 40 it would be 959, and 1500 bytes of data would be logged as 959 and
  // then 541. At most two lines are written; data past twice the budget is not logged.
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
  // The target is the TTSFilterTarget that SetupTTSRecvStream registered. Its looper and handler
  // are weak references, so a frame that comes after either has gone is dropped quietly instead of
  // keeping it alive.
  if (target == nullptr) {
    KLOG(1) << "[tts handler] null user data in filter event";
  } else if (frame == nullptr) {
    KLOG(1) << "[tts handler] received null media frame";
    return 0;
  } else {
    std::string bytes;
    // The bytes are copied out here because the posted task runs later, when the library may have
    // finished with the frame. The task owns its bytes, id and serial and needs neither the frame
    // nor the target.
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
  // Reached with a null target too, where the frame may also be null, hence the second check. The
  // reference is added whether or not a task was posted.
  if (frame != nullptr)
    vomrex_media_frame_ref(frame);
  return 0;
}

void TTSHandler::OnFilteredFrame(const std::string& id,
                                 uint64_t serial,
                                 const std::string& bytes) {
  CHECK_ON_LOOPER(checker_, "OnFilteredFrame");
  // Looked up by id and serial together, so that a frame posted for an ended session does not
  // reach a later one that has the same id.
  TTSSessionInfo* record = Find(id, serial);
  if (record == nullptr) {
    KLOG(6) << "[tts handler] frame of a removed session dropped: " << id;
    return;
  }
  TTSFrameReading frame;
  if (!ReadTTSFrame(bytes, &frame)) {
    KLOG(1) << "[tts handler] failed to parse frame data";
    return;
  }
  bool first = false;
  TTSFirstFrameType kind = TTSFirstFrameType::kOther;
  // Comes after parsing, so bytes that cannot be read neither count as the first frame nor stop
  // its timer.
  if (!record->first_frame_received) {
    KLOG(6) << "[tts handler] received first frame for session: " << id;
    record->first_frame_received = true;
    TtsStopTimer(record->first_frame_timer);
    first = true;
  }
  TtsReceiveStatistics& statistics = TtsStatistics();
  // Data and think frames put off the inter-frame timeout; the end frame stops it for good. The
  // timeout is loaded at each restart, so a changed value takes effect from the next such frame.
  const auto restart_inter_frame = [&] {
    TtsStopTimer(record->inter_frame_timer);
    TtsStartOnce(record->inter_frame_timer,
                 g_tts_inter_frame_timeout_ms.load());
  };
  using Kind = TTSFrameReading::Kind;
  switch (frame.kind) {
    case Kind::kDataWithoutMessage:
      restart_inter_frame();
      KLOG(1) << "[tts handler] frame data missing msg_frame_data";
      return;
    case Kind::kData: {
      restart_inter_frame();
      const uint64_t seq = frame.seq;
      // The step compares this frame's number with the last one kept, where -1 stands for no data
      // so far. Its last_seq is stored even if a loss was found, so the next frame is measured
      // from there.
      const TTSSeqStep step = StepTTSSeq(record->last_seq, seq);
      if (step.lost && record->seq_loss_callback) {
        KLOG(6) << "[tts handler] sequence loss, from " << step.from << " to "
                << step.to;
        auto callback = record->seq_loss_callback;
        callback(step.from, step.to);
        // The loss callback may have removed the session, so the pointer is looked up again before
        // it is written through.
        if ((record = Find(id, serial)) == nullptr)
          return;
      }
      record->last_seq = step.last_seq;
      if (record->data_callback) {
        auto callback = record->data_callback;
        callback(seq, frame.codec_type, frame.data, frame.sample_rate,
                 frame.channel_num, frame.bytewidth, frame.duration);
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
    case Kind::kEof:
    case Kind::kEofWithoutMessage: {
      KLOG(6) << "[tts handler] receive media data comeplete, seq from "
              << std::to_string(statistics.first_seq) << " to "
              << record->last_seq
              << ", datasize = " << std::to_string(statistics.bytes);
      // Assigned through the reference, so the shared counters themselves start afresh for the
      // next run of data.
      statistics = TtsReceiveStatistics{};
      TtsStopTimer(record->inter_frame_timer);
      TtsStopTimer(record->close_timer);
      if (frame.kind == Kind::kEofWithoutMessage) {
        KLOG(1) << "[tts handler] frame data missing msg_frame_eof";
        return;
      }
      const int32_t status = frame.status;
      const std::string& errmsg = frame.errmsg;
      record->eof_received = true;
      // An end without an error is the service's own if any data came: status 0 with last_seq 5 is
      // reported as ended by the service, status 0. Status 0 with last_seq still -1 becomes a
      // client-side end with kTTSEofWithoutData. A status such as 7 is passed on as the service's,
      // data or not.
      if (status != 0 || record->last_seq != -1) {
        ReportEnd(*record, kTTSEndByService, status, errmsg);
      } else {
        KLOG(6) << "[tts handler] receive tts eof without media data";
        ReportEnd(*record, kTTSEndByClient, kTTSEofWithoutData,
                  "eof without media data");
      }
      // From here on only locals and the id are read, not the record, which the report may have
      // cost its place in the table. The session's removal follows from OnMediaDeviceEvent when
      // the same end frame arrives there.
      if (status != 0) {
        KLOG(6) << "[tts handler] receive tts eof failed: "
                << base::log::OutsideTextForLog(errmsg)
                << ", status = " << status << ", session = " << id;
      } else {
        KLOG(6) << "[tts handler] receive tts eof, session = " << id;
      }
      kind = TTSFirstFrameType::kEof;
      break;
    }
    case Kind::kSensitive: {
      KLOG(6) << "[tts handler] receive tts sensetive " << id;
      if (record->sensitive_callback) {
        auto callback = record->sensitive_callback;
        callback(id);
      }
      kind = TTSFirstFrameType::kSensitive;
      break;
    }
    case Kind::kThink:
      restart_inter_frame();
      KLOG(6) << "[tts handler] receive tts think frame";
      kind = TTSFirstFrameType::kThink;
      break;
    case Kind::kOther:
      KLOG(1) << "[tts handler] unknown frame type: " << frame.type;
      kind = TTSFirstFrameType::kOther;
      break;
  }
  // The callbacks above may have removed the session, hence the new lookup. The first-frame
  // callback thus comes after the frame's own: for a first data frame the listener gets the data,
  // then the notice that it was the first.
  if (!first || (record = Find(id, serial)) == nullptr ||
      !record->first_frame_callback) {
    return;
  }
  auto callback = record->first_frame_callback;
  callback(kind);
  KLOG(6) << "[tts handler] first frame callback: "
          << static_cast<int32_t>(kind);
}

}  // namespace kevda::av
