#include "media/jitter_buffer.h"

#include <algorithm>

namespace vomrex::media {
namespace {

// Concealment past 100 ms with nothing queued is a pause of the sender, not
// a loss: the queue stops and fills again before it plays.
constexpr int kMaxConcealedInARow = 5;
// This many packets in a row behind the playout point mean a sender that
// started its timeline over (a restarted client), not a slow network.
constexpr int kLateInARowForRestart = 10;
// Two seconds without a late packet lower what late packets asked for by
// one frame.
constexpr int kPullsBeforeLowering = 100;
// What the jitter asks: one frame, and as many again as cover three times
// the mean inter-arrival jitter (which a path's delay spread is about).
constexpr uint32_t kJitterSpread = 3;
// One pair of packets moves the jitter estimate by at most this (100 ms):
// an outage is not a path whose delay varies that much.
constexpr int64_t kMaxJitterSample = 100 * kMediaFrameSamples / kMediaFrameMs;
// The queue's depth is judged over this many pulls (half a second): while
// it stays above the target all that time, the excess is a backlog, not a
// cushion the jitter uses, and half of it is dropped.
constexpr int kDepthWindow = 25;

int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

std::unique_ptr<JitterBuffer> JitterBuffer::Create(
    int channels,
    const JitterBufferConfig& config) {
  auto frames = [](int ms) { return (ms + kMediaFrameMs - 1) / kMediaFrameMs; };
  if (config.min_delay_ms < 20 || config.max_delay_ms > 200 ||
      config.min_delay_ms > config.max_delay_ms ||
      config.initial_delay_ms < config.min_delay_ms ||
      config.initial_delay_ms > config.max_delay_ms) {
    return nullptr;
  }
  auto decoder = OpusFrameDecoder::Create(channels);
  if (decoder == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<JitterBuffer>(new JitterBuffer(
      std::move(decoder), frames(config.min_delay_ms),
      frames(config.max_delay_ms), frames(config.initial_delay_ms)));
}

JitterBuffer::JitterBuffer(std::unique_ptr<OpusFrameDecoder> decoder,
                           int min_frames,
                           int max_frames,
                           int initial_frames)
    : decoder_(std::move(decoder)),
      min_frames_(min_frames),
      max_frames_(max_frames),
      target_frames_(initial_frames),
      raised_frames_(initial_frames) {}

int64_t JitterBuffer::SlotOf(uint32_t timestamp) {
  if (!have_origin_) {
    have_origin_ = true;
    origin_ = timestamp;
    newest_extended_ = timestamp;
  }
  const int64_t extended =
      newest_extended_ +
      static_cast<int32_t>(timestamp - static_cast<uint32_t>(newest_extended_));
  newest_extended_ = std::max(newest_extended_, extended);
  return FloorDiv(extended - origin_, kMediaFrameSamples);
}

void JitterBuffer::Restart() {
  queued_.clear();
  playing_ = false;
  have_played_ = false;
  have_origin_ = false;
  missing_in_a_row_ = 0;
  late_in_a_row_ = 0;
  held_ = 0;
  have_arrival_ = false;
  ++counters_.restarts;
}

void JitterBuffer::RaiseTarget(int frames) {
  raised_frames_ = std::min(max_frames_, target_frames_ + frames);
  target_frames_ = std::max(target_frames_, raised_frames_);
  pulls_since_late_ = 0;
}

void JitterBuffer::NoteArrival(const RtpPacketView& packet,
                               uint32_t arrival_48k) {
  // The first packet of a talk spurt (marked, or the first to an idle
  // queue) is not compared with the last one before the pause: a sender
  // that keeps its timestamp still in silence would read as a path that
  // held the packet for the whole pause.
  const bool spurt = packet.marker || (!playing_ && queued_.empty());
  if (have_arrival_ && !spurt) {
    const int64_t d = static_cast<int64_t>(
                          static_cast<int32_t>(arrival_48k - last_arrival_)) -
                      static_cast<int32_t>(packet.timestamp - last_timestamp_);
    const auto sample =
        static_cast<uint32_t>(std::min(d < 0 ? -d : d, kMaxJitterSample));
    jitter_q4_ += sample - ((jitter_q4_ + 8) >> 4);
  }
  have_arrival_ = true;
  last_arrival_ = arrival_48k;
  last_timestamp_ = packet.timestamp;
}

void JitterBuffer::UpdateTarget() {
  const uint32_t spread = kJitterSpread * jitter_48k();
  const int from_jitter =
      1 + static_cast<int>((spread + kMediaFrameSamples - 1) /
                           static_cast<uint32_t>(kMediaFrameSamples));
  target_frames_ = std::clamp(std::max(raised_frames_, from_jitter),
                              min_frames_, max_frames_);
}

void JitterBuffer::ShedIfAbove() {
  const int64_t depth =
      queued_.empty() ? 0 : queued_.rbegin()->first - next_slot_ + 1;
  least_depth_ = depth_pulls_ == 0 ? depth : std::min(least_depth_, depth);
  if (++depth_pulls_ < kDepthWindow) {
    return;
  }
  depth_pulls_ = 0;
  const int64_t excess = least_depth_ - target_frames_;
  for (int64_t i = 0; i < (excess + 1) / 2; ++i) {
    auto own = queued_.find(next_slot_);
    if (own == queued_.end()) {
      break;
    }
    // Decoded all the same, so that the next frame follows on from it.
    decoder_->Decode(own->second, &scratch_);
    queued_.erase(own);
    ++next_slot_;
    ++counters_.shed;
  }
}

void JitterBuffer::Push(const RtpPacketView& packet, uint32_t arrival_48k) {
  if (packet.payload.empty()) {
    return;
  }
  NoteArrival(packet, arrival_48k);
  int64_t slot = SlotOf(packet.timestamp);
  // The first slot still to come: anything before it is late.
  const int64_t due = playing_ ? next_slot_ : last_real_slot_ + 1;
  if ((playing_ || have_played_) && slot < due) {
    ++counters_.late;
    // A packet that missed by a little says the path's delay varies more
    // than the queue allows for; one far behind is a sender that started
    // over, and waiting longer would not have helped.
    if (due - slot <= max_frames_) {
      RaiseTarget(1);
    }
    if (++late_in_a_row_ < kLateInARowForRestart) {
      return;
    }
    Restart();
    slot = SlotOf(packet.timestamp);
  }
  late_in_a_row_ = 0;
  if (queued_.contains(slot)) {
    ++counters_.duplicates;
    return;
  }
  queued_.emplace(
      slot, std::vector<uint8_t>(packet.payload.begin(), packet.payload.end()));
  if (playing_ && held_ > 0 && slot == next_slot_) {
    // The frame the queue waited for: the path's delay grew by what was
    // concealed meanwhile, and the target follows.
    RaiseTarget(held_);
    held_ = 0;
  }
  if (playing_) {
    if (slot - next_slot_ + 1 > max_frames_) {
      const int64_t new_next = slot - max_frames_ + 1;
      counters_.overflow += static_cast<uint64_t>(new_next - next_slot_);
      queued_.erase(queued_.begin(), queued_.lower_bound(new_next));
      next_slot_ = new_next;
    }
  } else {
    while (queued_.rbegin()->first - queued_.begin()->first + 1 > max_frames_) {
      queued_.erase(queued_.begin());
      ++counters_.overflow;
    }
  }
}

FrameOrigin JitterBuffer::Pull(std::vector<int16_t>* frame) {
  if (++pulls_since_late_ >= kPullsBeforeLowering) {
    raised_frames_ = std::max(min_frames_, raised_frames_ - 1);
    pulls_since_late_ = 0;
  }
  UpdateTarget();
  if (!playing_) {
    // Start once the target is queued, or once the first packet has waited
    // that long (a talk spurt shorter than the target still plays).
    if (!queued_.empty()) {
      ++missing_in_a_row_;
      const int64_t span = queued_.rbegin()->first - queued_.begin()->first + 1;
      if (span >= target_frames_ || missing_in_a_row_ > target_frames_) {
        playing_ = true;
        next_slot_ = queued_.begin()->first;
        missing_in_a_row_ = 0;
        held_ = 0;
        depth_pulls_ = 0;
      }
    }
    if (!playing_) {
      frame->assign(
          static_cast<size_t>(kMediaFrameSamples * decoder_->channels()), 0);
      ++counters_.silence;
      return FrameOrigin::kSilence;
    }
  } else {
    ShedIfAbove();
  }

  FrameOrigin source;
  bool advance = true;
  auto own = queued_.find(next_slot_);
  if (own != queued_.end()) {
    source = decoder_->Decode(own->second, frame) ? FrameOrigin::kDecoded
                                                  : FrameOrigin::kConcealed;
    queued_.erase(own);
  } else if (queued_.empty()) {
    // Nothing after it either: the frame is more likely late than lost (a
    // loss shows as a later packet queued). Its slot waits, and the delay
    // grows by this frame.
    decoder_->Conceal(frame);
    source = FrameOrigin::kConcealed;
    advance = false;
    ++held_;
  } else {
    held_ = 0;
    auto next = queued_.find(next_slot_ + 1);
    if (next != queued_.end() && OpusPacketMayCarryFec(next->second)) {
      source = decoder_->DecodeFec(next->second, frame)
                   ? FrameOrigin::kFec
                   : FrameOrigin::kConcealed;
    } else {
      decoder_->Conceal(frame);
      source = FrameOrigin::kConcealed;
    }
  }
  switch (source) {
    case FrameOrigin::kDecoded:
      ++counters_.decoded;
      break;
    case FrameOrigin::kFec:
      ++counters_.fec;
      break;
    default:
      ++counters_.concealed;
      break;
  }
  if (source == FrameOrigin::kConcealed) {
    ++missing_in_a_row_;
  } else {
    missing_in_a_row_ = 0;
    have_played_ = true;
    last_real_slot_ = next_slot_;
  }
  if (advance) {
    ++next_slot_;
  }
  if (missing_in_a_row_ >= kMaxConcealedInARow && queued_.empty()) {
    playing_ = false;
    missing_in_a_row_ = 0;
    held_ = 0;
  }
  return source;
}

int JitterBuffer::buffered_ms() const {
  if (queued_.empty()) {
    return 0;
  }
  const int64_t from = playing_ ? next_slot_ : queued_.begin()->first;
  return static_cast<int>(
      std::max<int64_t>(0, queued_.rbegin()->first - from + 1) * kMediaFrameMs);
}

}  // namespace vomrex::media
