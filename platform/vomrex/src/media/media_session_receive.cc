/*
 * Incoming RTP is matched to a stream by SSRC, counted in that stream's statistics and queued in
 * its jitter buffer, and each playout step pulls one frame per stream and sums the frames by
 * speaker. Report blocks draw on the statistics alone, so they tell what arrived, not what was
 * played. A stream enters the map only with a working jitter buffer, which the other methods use
 * without a null check.
 */
#include "media/media_session_receive.h"

#include <algorithm>

#include "layer_config.h"
#include "media/jitter_buffer.h"
#include "media/opus_codec.h"

namespace vomrex::media {

MediaReceiver::MediaReceiver() = default;
MediaReceiver::~MediaReceiver() = default;

void MediaReceiver::AddStream(const std::string& id,
                              uint32_t ssrc,
                              int channels,
                              const Speaker& speaker) {
  // Any count but 2 becomes mono. This comes before the comparison below, so a stream announced
  // twice with 0 channels still matches its stored 1 and keeps its queue.
  channels = channels == 2 ? 2 : 1;
  auto it = by_ssrc_.find(ssrc);
  if (it != by_ssrc_.end() && it->second->id == id &&
      it->second->channels == channels) {
    it->second->speaker = speaker;
    return;
  }
  // Another stream on the SSRC, or the same one with another layout.
  RemoveStream(id);
  if (it != by_ssrc_.end()) {
    RemoveStream(it->second->id);
  }
  auto stream = std::make_unique<Stream>();
  stream->id = id;
  stream->ssrc = ssrc;
  stream->channels = channels;
  stream->speaker = speaker;
  // Its bounds are the settings file's (read at the last join).
  const internal::LayerJitterSettings bounds =
      internal::CurrentLayerConfig().jitter;
  JitterBufferConfig config;
  config.min_delay_ms = bounds.min_delay_ms;
  config.max_delay_ms = bounds.max_delay_ms;
  config.initial_delay_ms = bounds.initial_delay_ms;
  stream->jitter = JitterBuffer::Create(channels, config);
  if (stream->jitter == nullptr) {
    return;
  }
  by_ssrc_[ssrc] = std::move(stream);
}

// The map is keyed by SSRC, so the id is searched for; an unknown id changes nothing. The counters
// move into `gone_` before the erase, so that totals() does not drop when a stream goes.
void MediaReceiver::RemoveStream(const std::string& id) {
  for (auto it = by_ssrc_.begin(); it != by_ssrc_.end(); ++it) {
    if (it->second->id == id) {
      const JitterBufferCounters& c = it->second->jitter->counters();
      gone_.decoded += c.decoded;
      gone_.fec += c.fec;
      gone_.concealed += c.concealed;
      gone_.late += c.late;
      by_ssrc_.erase(it);
      return;
    }
  }
}

void MediaReceiver::SetSpeaker(const std::string& id, const Speaker& speaker) {
  for (auto& [ssrc, stream] : by_ssrc_) {
    if (stream->id == id) {
      stream->speaker = speaker;
    }
  }
}

std::vector<std::string> MediaReceiver::StreamIds() const {
  std::vector<std::string> ids;
  for (const auto& [ssrc, stream] : by_ssrc_) {
    ids.push_back(stream->id);
  }
  return ids;
}

bool MediaReceiver::OnRtp(std::span<const uint8_t> packet,
                          uint32_t arrival_48k) {
  std::optional<RtpPacketView> view = ParseRtp(packet);
  if (!view) {
    return false;
  }
  auto it = by_ssrc_.find(view->ssrc);
  if (it == by_ssrc_.end() || view->payload_type != kOpusPayloadType) {
    return false;
  }
  // Counted whatever the jitter buffer then makes of the packet.
  it->second->statistics.OnPacket(view->sequence, view->timestamp, arrival_48k);
  it->second->jitter->Push(*view, arrival_48k);
  return true;
}

void MediaReceiver::OnSenderReport(uint32_t ssrc,
                                   uint64_t sr_ntp,
                                   uint64_t arrival_ntp) {
  auto it = by_ssrc_.find(ssrc);
  if (it != by_ssrc_.end()) {
    it->second->statistics.OnSenderReport(sr_ntp, arrival_ntp);
  }
}

std::vector<ReportBlock> MediaReceiver::MakeReportBlocks(uint64_t now_ntp) {
  std::vector<ReportBlock> blocks;
  for (auto& [ssrc, stream] : by_ssrc_) {
    // An RTCP report's block count has five bits, hence 31 at most; the lowest SSRCs go first, in
    // map order.
    if (stream->statistics.has_packets() && blocks.size() < 31) {
      blocks.push_back(stream->statistics.MakeReportBlock(ssrc, now_ntp));
    }
  }
  return blocks;
}

std::map<std::string, std::vector<int16_t>> MediaReceiver::Playout(
    const TakesFrame& takes) {
  std::map<std::string, std::vector<int32_t>> sums;
  std::map<std::string, bool> taking;
  for (auto& [ssrc, stream] : by_ssrc_) {
    if (stream->speaker) {
      // Only a speaker's first stream in this step inserts an entry and asks; the others reuse the
      // answer, so one speaker's streams are all pulled or all held.
      auto [it, asked] = taking.try_emplace(*stream->speaker, false);
      if (asked) {
        it->second = !takes || takes(*stream->speaker);
      }
      if (!it->second) {
        continue;
      }
    }
    // Pulled either way: a stream that plays nowhere keeps its time.
    if (stream->jitter->Pull(&frame_) == FrameOrigin::kSilence ||
        !stream->speaker) {
      // Pull comes first in the condition, or the short circuit would skip it for a stream without
      // a speaker.
      continue;
    }
    std::vector<int32_t>& sum = sums[*stream->speaker];
    // Zeroes the sum for the speaker's first stream and leaves it as it is for later ones.
    sum.resize(kMediaFrameSamples, 0);
    const size_t step = static_cast<size_t>(stream->channels);
    for (size_t i = 0; i < static_cast<size_t>(kMediaFrameSamples) &&
                       i * step < frame_.size();
         ++i) {
      // Stereo goes to the mono speaker as the mean of its channels.
      int32_t v = frame_[i * step];
      if (step == 2) {
        v = (v + frame_[i * step + 1]) / 2;
      }
      sum[i] += v;
    }
  }
  std::map<std::string, std::vector<int16_t>> out;
  for (auto& [speaker, sum] : sums) {
    std::vector<int16_t>& mixed = out[speaker];
    mixed.resize(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) {
      // Clamped only after all streams are added: 30000 + 10000 - 15000 gives 25000, where
      // clamping at each step would give 17767.
      mixed[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
    }
  }
  return out;
}

MediaReceiver::Totals MediaReceiver::totals() const {
  Totals t = gone_;
  for (const auto& [ssrc, stream] : by_ssrc_) {
    const JitterBufferCounters& c = stream->jitter->counters();
    t.decoded += c.decoded;
    t.fec += c.fec;
    t.concealed += c.concealed;
    t.late += c.late;
  }
  return t;
}

}  // namespace vomrex::media
