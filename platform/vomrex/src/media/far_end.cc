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

void FarEndMix::Add(const std::string& way, const int16_t* samples) {
  constexpr size_t kFrameSamples = kMediaFrameSamples;
  std::lock_guard<std::mutex> lock(mu_);
  size_t& reach = reach_[way];
  if (reach + kFrameSamples > kMaxFrames * kFrameSamples) {
    // The microphone is that far behind: its oldest frame goes.
    sum_.erase(sum_.begin(),
               sum_.begin() + static_cast<ptrdiff_t>(kFrameSamples));
    for (auto& [name, at] : reach_) {
      at = at > kFrameSamples ? at - kFrameSamples : 0;
    }
  }
  if (sum_.size() < reach + kFrameSamples) {
    sum_.resize(reach + kFrameSamples, 0);
  }
  for (size_t i = 0; i < kFrameSamples; ++i) {
    sum_[reach + i] += samples[i];
  }
  reach += kFrameSamples;
}

bool FarEndMix::Take(int16_t* out) {
  constexpr size_t kFrameSamples = kMediaFrameSamples;
  std::lock_guard<std::mutex> lock(mu_);
  if (sum_.size() < kFrameSamples) {
    return false;
  }
  for (size_t i = 0; i < kFrameSamples; ++i) {
    out[i] = static_cast<int16_t>(std::clamp(sum_[i], -32768, 32767));
  }
  sum_.erase(sum_.begin(),
             sum_.begin() + static_cast<ptrdiff_t>(kFrameSamples));
  for (auto it = reach_.begin(); it != reach_.end();) {
    if (it->second <= kFrameSamples) {
      // Caught up: the way's next frame starts the sum afresh (and a way
      // that ended is forgotten).
      it = reach_.erase(it);
    } else {
      it->second -= kFrameSamples;
      ++it;
    }
  }
  return true;
}

std::shared_ptr<FarEndMix> ListenToSpeakers() {
  auto mix = std::make_shared<FarEndMix>();
  std::lock_guard<std::mutex> lock(g_far_ends_mu);
  FarEnds().push_back(mix);
  return mix;
}

void SpeakerPlayed(const std::string& way, const int16_t* samples) {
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
    mix->Add(way, samples);
  }
}

}  // namespace vomrex::media
