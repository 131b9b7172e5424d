#include "media/far_end.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "media/opus_codec.h"

namespace vomrex::media {
namespace {

// Every far end that listens; those whose last reference went are dropped
// as the next frame comes.
std::mutex g_far_ends_mu;
std::vector<std::weak_ptr<FarEndMix>>& FarEnds() {
  static auto* const far_ends = new std::vector<std::weak_ptr<FarEndMix>>();
  return *far_ends;
}

}  // namespace

void FarEndMix::Add(const std::string& way,
                    const int16_t* samples,
                    Clock::time_point at) {
  constexpr size_t kFrameSamples = kMediaFrameSamples;
  std::lock_guard<std::mutex> lock(mu_);
  size_t& reach = reach_[way];
  if (reach + kFrameSamples > kMaxFrames * kFrameSamples) {
    // The microphone is that far behind: its oldest frame goes.
    sum_.erase(sum_.begin(),
               sum_.begin() + static_cast<ptrdiff_t>(kFrameSamples));
    played_at_.pop_front();
    for (auto& [name, at_way] : reach_) {
      at_way = at_way > kFrameSamples ? at_way - kFrameSamples : 0;
    }
  }
  if (sum_.size() < reach + kFrameSamples) {
    sum_.resize(reach + kFrameSamples, 0);
    played_at_.push_back(at);
  }
  for (size_t i = 0; i < kFrameSamples; ++i) {
    sum_[reach + i] += samples[i];
  }
  reach += kFrameSamples;
}

void FarEndMix::Take(Clock::time_point arrived, std::vector<int16_t>* out) {
  constexpr size_t kFrameSamples = kMediaFrameSamples;
  constexpr auto kFrameTime = std::chrono::milliseconds(kMediaFrameMs);
  // A frame that came after a gap may have waited in the sound server, and
  // the frames after it may follow at once: each is taken as captured one
  // frame's time (and a little, to be back at the arrivals by a burst's
  // end) after the one before, though never further back than the sum
  // reaches (what was played before that is cut from it anyway). A frame
  // that came about a frame's time after the last one is on time: so the
  // second frame after a pause of the capture (a microphone turned off and
  // on, not late) ends the doubt.
  constexpr auto kCatchUp = kFrameTime / 20;
  out->clear();
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point captured = arrived;
  if (captured_) {
    const auto since = arrived - arrived_;
    const bool on_time = since >= kFrameTime * 3 / 4 && since <= kFrameTime * 2;
    if (!on_time) {
      captured = std::clamp(*captured_ + kFrameTime + kCatchUp,
                            arrived - kFrameTime * static_cast<int>(kMaxFrames),
                            arrived);
    }
  }
  captured_ = captured;
  arrived_ = arrived;

  size_t frames = 0;
  while (frames < played_at_.size() && played_at_[frames] <= captured) {
    ++frames;
  }
  const size_t taken = frames * kFrameSamples;
  out->resize(taken);
  for (size_t i = 0; i < taken; ++i) {
    (*out)[i] = static_cast<int16_t>(std::clamp(sum_[i], -32768, 32767));
  }
  sum_.erase(sum_.begin(), sum_.begin() + static_cast<ptrdiff_t>(taken));
  played_at_.erase(played_at_.begin(),
                   played_at_.begin() + static_cast<ptrdiff_t>(frames));
  if (taken == 0) {
    return;
  }
  for (auto it = reach_.begin(); it != reach_.end();) {
    if (it->second <= taken) {
      // Caught up: the way's next frame starts the sum afresh (and a way
      // that ended is forgotten).
      it = reach_.erase(it);
    } else {
      it->second -= taken;
      ++it;
    }
  }
}

std::shared_ptr<FarEndMix> ListenToSpeakers() {
  auto mix = std::make_shared<FarEndMix>();
  std::lock_guard<std::mutex> lock(g_far_ends_mu);
  FarEnds().push_back(mix);
  return mix;
}

void SpeakerPlayed(const std::string& way, const int16_t* samples) {
  const FarEndMix::Clock::time_point now = FarEndMix::Clock::now();
  std::vector<std::shared_ptr<FarEndMix>> listening;
  {
    std::lock_guard<std::mutex> lock(g_far_ends_mu);
    std::vector<std::weak_ptr<FarEndMix>>& all = FarEnds();
    for (auto it = all.begin(); it != all.end();) {
      if (std::shared_ptr<FarEndMix> mix = it->lock()) {
        listening.push_back(std::move(mix));
        ++it;
      } else {
        it = all.erase(it);
      }
    }
  }
  for (const auto& mix : listening) {
    mix->Add(way, samples, now);
  }
}

}  // namespace vomrex::media
