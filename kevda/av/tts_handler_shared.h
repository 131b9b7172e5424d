// What the speech-synthesis handler's parts share (tts_handler.cc: the
// media service's calls and the sessions; tts_handler_frames.cc: the frames
// out and in; tts_handler_library.cc: the library's objects and its
// events): the frame filter's target, the library's names and codes, and
// small helpers. Main looper, as the handler, but for what the frame filter
// reads on the library's thread (TtsFrameBytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/av/tts_handler.h"
#include "vomrex/vomrex.h"

namespace kevda::av {

struct TTSFilterTarget {
  std::weak_ptr<TTSHandler> handler;
  std::weak_ptr<base::threading::Looper> main_looper;
  std::string session_id;
  uint64_t serial = 0;
};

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
inline std::atomic<int32_t> g_tts_inter_frame_timeout_ms{10000};

// The receive statistics of the log, shared by every handler. Main looper
// only: the filter hands its frames there.
struct TtsReceiveStatistics {
  int64_t last_line_ms = 0;
  int64_t first_seq = 0;
  int64_t bytes = 0;
};
inline TtsReceiveStatistics& TtsStatistics() {
  static TtsReceiveStatistics statistics;
  return statistics;
}

inline bool TtsAddSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_EXISTS;
}
inline bool TtsRemoveSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_NOT_FOUND;
}
inline bool TtsSendSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_MESSAGE_DROPPED;
}

inline std::string TtsFilterPathOf(const std::string& recv_stream) {
  return "channel.tavelin-channel." + recv_stream + ".filters";
}

// The bytes a data frame carries; false without its buffer.
inline bool TtsFrameBytes(vomrex_media_frame_t* frame, std::string* out) {
  vomrex_variant_t* variant = vomrex_data_frame_get_variant(frame);
  if (variant == nullptr)
    return false;
  const void* data = vomrex_variant_get_buf(variant);
  if (data != nullptr)
    out->assign(static_cast<const char*>(data),
                vomrex_variant_get_size(variant));
  return true;
}

inline void TtsStartOnce(const std::shared_ptr<base::threading::Timer>& timer,
                         int32_t delay_ms) {
  if (timer)
    timer->Start(static_cast<uint64_t>(delay_ms < 0 ? 0 : delay_ms),
                 /*repeat=*/false);
}
inline void TtsStopTimer(const std::shared_ptr<base::threading::Timer>& timer) {
  if (timer)
    timer->Stop();
}

}  // namespace kevda::av
