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
// Five seconds without a late packet lower the target by one frame.
constexpr int kPullsBeforeLowering = 250;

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
      target_frames_(initial_frames) {}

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
  ++counters_.restarts;
}

void JitterBuffer::RaiseTarget() {
  target_frames_ = std::min(max_frames_, target_frames_ + 1);
  pulls_since_late_ = 0;
}

void JitterBuffer::Push(const RtpPacketView& packet) {
  if (packet.payload.empty()) {
    return;
  }
  int64_t slot = SlotOf(packet.timestamp);
  // The first slot still to come: anything before it is late.
  const int64_t due = playing_ ? next_slot_ : last_real_slot_ + 1;
  if ((playing_ || have_played_) && slot < due) {
    ++counters_.late;
    // A packet that missed by a little says the path's delay varies more
    // than the queue allows for; one far behind is a sender that started
    // over, and waiting longer would not have helped.
    if (due - slot <= max_frames_) {
      RaiseTarget();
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
    target_frames_ = std::max(min_frames_, target_frames_ - 1);
    pulls_since_late_ = 0;
  }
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
      }
    }
    if (!playing_) {
      frame->assign(
          static_cast<size_t>(kMediaFrameSamples * decoder_->channels()), 0);
      ++counters_.silence;
      return FrameOrigin::kSilence;
    }
  }

  FrameOrigin source;
  auto own = queued_.find(next_slot_);
  if (own != queued_.end()) {
    source = decoder_->Decode(own->second, frame) ? FrameOrigin::kDecoded
                                                  : FrameOrigin::kConcealed;
    queued_.erase(own);
  } else {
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
  ++next_slot_;
  if (missing_in_a_row_ >= kMaxConcealedInARow && queued_.empty()) {
    playing_ = false;
    missing_in_a_row_ = 0;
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
