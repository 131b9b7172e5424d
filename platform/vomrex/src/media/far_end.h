// What the speakers play, gathered as one far end for the microphones'
// echo cancellers (voice_processor.h).
//
// Threads: any; each call takes the mix's own lock only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vomrex::media {

// What the speakers play, as one far end for an echo canceller: every way
// to a speaker (a channel's playout, the media players' mix) hands each
// 20 ms frame it wrote to SpeakerPlayed, and every microphone path that
// cleans its frames listens. The ways run on clocks of their own, so their
// frames are summed by their order on each way, not given one after
// another: a canceller fed two frames for one 20 ms of sound would take the
// far end for twice as long as it is and never line it up with the echo.
//
// The microphone's side takes, before each frame it cleans, what was played
// by the time that frame was captured: a canceller holds the speaker's
// frames against the microphone's by when each came, so a frame played
// before the capture must reach it before that capture, and one played
// after must wait. Taking one frame a capture instead would leave a way
// that wrote late and then caught up (a few frames at once) that many
// frames behind for good, its sound reaching the canceller after its own
// echo. The capture's time is the frame's arrival, unless the frames come
// after a gap and in a burst faster than 20 ms apart: then they were
// captured earlier, one frame's time after the other. Any thread.
class FarEndMix {
 public:
  using Clock = std::chrono::steady_clock;

  // The sum is cut to this many frames ahead of the microphone (the oldest
  // go): a microphone that does not capture must not keep a backlog that
  // would later pass for what the room hears. So far back at most a late
  // microphone's frame is taken to have been captured.
  static constexpr size_t kMaxFrames = 10;

  // One frame (kMediaFrameSamples samples) that `way` wrote to a speaker
  // at `at`.
  void Add(const std::string& way,
           const int16_t* samples,
           Clock::time_point at);
  // Before the microphone cleans a frame that reached it at `arrived`: the
  // frames of the sum played by the time it was captured, oldest first,
  // into `out` (none, when nothing was played since the last ones).
  void Take(Clock::time_point arrived, std::vector<int16_t>* out);

 private:
  std::mutex mu_;
  std::deque<int32_t> sum_;
  // Per frame of `sum_`, when its first way wrote it.
  std::deque<Clock::time_point> played_at_;
  // Per way, how far into `sum_` its frames reach.
  std::map<std::string, size_t> reach_;
  // When the microphone's last frame was captured (none before the
  // first), and when it came.
  std::optional<Clock::time_point> captured_;
  Clock::time_point arrived_;
};

// A new far end that hears every frame played from now on, until the last
// reference to it goes.
std::shared_ptr<FarEndMix> ListenToSpeakers();
// `way` (a key that names one way to a speaker) wrote one frame of
// kMediaFrameSamples samples just now.
void SpeakerPlayed(const std::string& way, const int16_t* samples);

}  // namespace vomrex::media
