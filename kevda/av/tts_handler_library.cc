// The speech-synthesis handler's objects in the audio/video library (each
// session's devices, streams and frame filter) and the library's device,
// channel and stream events. Main looper.
#include <string>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/av/tts_handler.h"
#include "kevda/av/tts_handler_shared.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"

namespace kevda::av {

namespace {

namespace proto = ::halvenor::vosket::tavelin;

}  // namespace

// ---- The library's objects --------------------------------------------------

int32_t TTSHandler::AddTTSDevices(TTSSessionInfo& record) {
  // Adds and starts the send device, then the receive device. A failed add is logged and the loop
  // goes on. The value returned is the result of the last step, starting the receive device; the
  // earlier results are found only in the log.
  int32_t ret = 0;
  // The entries hold references to the record's own names, so the array must not outlive the
  // record or see the names change.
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

// Adds the stream, sets it up and enables it, in that order, since the two properties are
// addressed by the name of a stream that must exist. The first failing step ends the method with
// its code. A stream already added is not taken back here; DestroySession removes it by name.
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
  // Set only when all three steps have worked. While it is false, OnChannelUpdated tries the
  // stream again at the next connection, and DestroySession does not wait for a stop from the
  // service.
  record.send_stream_ready = true;
  return 0;
}

// Called by OnStreamUpdated once it has found the session's reply stream. It routes the stream to
// the receive device and puts the filter on it, so the frames take two ways: the filter hands over
// their content, and the device event serves to notice the end.
int32_t TTSHandler::SetupTTSRecvStream(TTSSessionInfo& record) {
  KLOG(6) << "[tts handler] binding receive device " << record.recv_device
          << " to stream " << record.recv_stream;
  // The output property takes a list of device names; here it has a single entry, the receive
  // device.
  vomrex::vomrex_data list(vomrex_variant_array_alloc());
  vomrex::vomrex_data item(
      vomrex_variant_string_alloc(record.recv_device.c_str()));
  vomrex_variant_array_append(list.handle(), item.handle());
  const int32_t ret = vomrex::SetVomrexProperty(
      "stream.%s.output", record.recv_stream, std::move(list));

  // A target already present means a filter was installed, so a second call binds the device again
  // but adds no second filter.
  if (!record.filter_target) {
    // Filled in completely before the filter is added, because the library may call the filter on
    // its own thread as soon as it knows the address.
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
    // The record takes ownership, and the move leaves the object at the address the library was
    // given. It is kept whatever the filter's result, which is only logged.
    record.filter_target = std::move(target);
  }
  // This is the result of binding the device; the filter's result does not enter into it.
  return ret;
}

// Releases what the session has in the library, and its timers. It does not take the record out of
// the table. A failed removal is logged and the rest goes on, so one stuck object does not hold up
// the others. Streams go before the devices they are bound to.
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
    // The filter goes before its stream, because its path is built from the stream's name.
    const int32_t filter_ret = vomrex_remove_filter(
        TtsFilterPathOf(record.recv_stream).c_str(), kTtsFilterName);
    KLOG(6) << "[tts handler] remove filter result: " << filter_ret
            << ", session_id = " << record.session_id;
    // The release leaves the pointer null, so the reset further down frees nothing in this case.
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
  // Stopped so that no timeout fires for a session that is being taken down.
  TtsStopTimer(record.close_timer);
  TtsStopTimer(record.first_frame_timer);
  TtsStopTimer(record.inter_frame_timer);
}

// Wraps the bytes step by step: a buffer variant, a data frame on it, a media-frame variant, and
// last the input property of the send device, which feeds the send stream. Returns -1 if the
// stream is not running or a wrapping step fails, otherwise the library's own result.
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
  // Events of other types are passed over without a log line.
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
    // Only the change to connected counts. A repeated connected update finds the state already set
    // and adds no streams.
    if (channel_state_ != kTtsChannelConnected) {
      // The answers of the connection that went are lost with it.
      stops_to_come_.clear();
      for (auto& [id, record] : sessions_) {
        // Streams still marked ready are left alone. Those that never came up, or that
        // OnStreamRemoved marked as gone, are added now, including the streams of sessions made
        // before the channel was connected.
        if (record.send_stream_ready)
          continue;
        if (AddTTSSendStream(record) != 0) {
          KLOG(1) << "[tts handler] add stream failed: " << record.send_stream;
        }
      }
    }
  }
  // Stored last, because the test above needs the previous state. Set earlier, it would make every
  // connect look like a repeat, and no send stream would be added.
  channel_state_ = state;
}

void TTSHandler::OnChannelRemoved() {
  // The sessions go first, since taking one down through DestroySession can add to the stops to
  // come. Cleared beforehand, those counts would remain with no channel left to answer them.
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
  // The type is checked before the entries are read. An event lacking its source, direction or
  // state changes nothing, so a missing number cannot pass for a real state further on.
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
    // The count drops only for a stopped update, as the second test is not reached otherwise. With
    // a count of 2, the updates running, stopped, stopped leave 2, then 1, then erase the entry.
    // All three are swallowed, the last stop included, and the next update of that name reaches
    // the live session.
    if (state == kTtsStreamStopped && --it->second == 0)
      stops_to_come_.erase(it);
    return;
  }
  // Walked by id: a callback may change the table.
  std::vector<std::pair<std::string, uint64_t>> walk;
  for (const auto& [id, record] : sessions_)
    walk.emplace_back(id, record.serial);
  // The pairs are copies, so the id stays valid even when the session it names is removed inside
  // the loop, as happens below for a lost stream.
  for (const auto& [id, serial] : walk) {
    TTSSessionInfo* record = Find(id, serial);
    if (record == nullptr || source.empty())
      continue;
    // Its reply streams' updates are still the ended session's.
    if (stops_to_come_.count(record->send_stream) != 0)
      continue;
    if (direction == kTtsReceiveSide) {
      // A session learns its reply stream's name here. For a send stream "s1", the first running
      // receive stream whose name contains "s1-recv" is taken, and later ones are ignored because
      // the name is then set. A stream that is not running is not bound.
      if (state == kTtsStreamRunning && !record->send_stream.empty() &&
          record->recv_stream.empty() &&
          source.find(record->send_stream + "-recv") != std::string::npos) {
        record->recv_stream = source;
        // Done before the state is stored and the configure sent, so that the device and the
        // filter are in place when the service begins to answer.
        SetupTTSRecvStream(*record);
      }
      if (source != record->recv_stream || state == record->recv_stream_state)
        continue;
      KLOG(6) << "[tts handler] session recv stream " << record->recv_stream
              << " update " << state;
      record->recv_stream_state = state;
      // A stream is bound only while running, so another state here means the reply was cut off.
      // The listener gets an end with kTTSStreamDisconnected, and the removal passes notify as
      // false because that end has been reported. The stream belongs to this one session, so the
      // walk stops.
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
      // Stored before the configure is tried: both SendConfigure and SendToStream read this field
      // and would refuse with the old value.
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
  // No callbacks run in this loop, so the table can be walked directly, unlike in OnStreamUpdated.
  for (auto& [id, record] : sessions_) {
    if (stops_to_come_.count(record.send_stream) != 0)
      continue;  // of an ended session, as above
    if (source == record.send_stream) {
      KLOG(6) << "[tts handler] session send stream "
              << record.send_stream_state << " removed";
      // The session itself lives on. With the stream no longer ready, the next change to connected
      // adds it again under the same name.
      record.send_stream_state = kTtsStreamStarting;
      record.send_stream_ready = false;
    }
    if (!record.recv_stream.empty() && source == record.recv_stream) {
      KLOG(6) << "[tts handler] session recv stream "
              << record.recv_stream_state << " removed";
      // The stream's name is kept, so the session does not look for another reply stream; a
      // running update of the same name would count as a change again.
      record.recv_stream_state = kTtsStreamStarting;
    }
  }
}

void TTSHandler::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  // Media frames are the only device events handled here.
  if (event_fields::Int32Of(event, "type") == kTtsDeviceMediaFrameEvent)
    OnMediaDeviceEvent(event);
}

void TTSHandler::OnMediaDeviceEvent(vomrex::vomrex_data& event) {
  std::string source;
  if (!event_fields::StringOf(event, "source", &source))
    return;
  std::string id;
  // The session is found by its receive device. The id is copied so that it can be used after the
  // loop, and an empty one means that no session owns the device.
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
  // The bytes have been copied by now, so the reference got from the variant is given back here,
  // ahead of the checks, and the early returns below need no release of their own.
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
