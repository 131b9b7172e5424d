// What the speakers play, gathered as one far end for the microphones'
// echo cancellers (voice_processor.h).
//
// Threads: any; each call takes the mix's own lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vomrex::media {

// What the speakers play, as one far end for an echo canceller: every way
// to a speaker (a channel's playout, the media players' mix) hands each
// 20 ms frame it wrote to SpeakerPlayed, and every microphone path that
// cleans its frames listens. The ways run on clocks of their own, so their
// frames are summed by their order on each way, not given one after
// another: a canceller fed two frames for one 20 ms of sound would take the
// far end for twice as long as it is and never line it up with the echo.
// The microphone's side takes one frame of the mix before each frame it
// cleans. Any thread.
class FarEndMix {
 public:
  // The sum is cut to this many frames ahead of the microphone (the oldest
  // go): a microphone that does not capture must not keep a backlog that
  // would later pass for what the room hears.
  static constexpr size_t kMaxFrames = 10;

  // One frame (kMediaFrameSamples samples) that `way` wrote to a speaker.
  void Add(const std::string& way, const int16_t* samples);
  // The next frame of the sum into `out` (kMediaFrameSamples samples);
  // false when nothing was played since the last one.
  bool Take(int16_t* out);

 private:
  std::mutex mu_;
  std::deque<int32_t> sum_;
  // Per way, how far into `sum_` its frames reach.
  std::map<std::string, size_t> reach_;
};

// A new far end that hears every frame played from now on, until the last
// reference to it goes.
std::shared_ptr<FarEndMix> ListenToSpeakers();
// `way` (a key that names one way to a speaker) wrote one frame of
// kMediaFrameSamples samples.
void SpeakerPlayed(const std::string& way, const int16_t* samples);

}  // namespace vomrex::media
