// The microphone's clean-up before encoding: echo cancellation against what
// the speaker plays (its reverse stream), noise suppression, automatic gain
// and voice activity, on 48 kHz mono frames of 20 ms.
//
// Threads: ProcessCapture on the capture side's thread, ProcessRender on the
// playback side's; the two may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vomrex::media {

class VoiceProcessor {
 public:
  // `profile`: "audio-profile" / "preference.audio.profile".
  //   0  pass-through: the samples are left exactly as they came; only voice
  //      activity and the level are measured.
  //   1  a voice call, the far end playing through the speaker while the
  //      microphone is open: high-pass filter, echo cancellation at high
  //      suppression, noise suppression high, adaptive digital gain (peaks
  //      at -3 dBFS, up to 9 dB of compression, limiter), voice activity.
  //   2  the default (the start's value), microphone for recognition: the
  //      same chain with echo and noise suppression moderate, since a
  //      recogniser suffers more from suppression artefacts than from some
  //      residual noise.
  //   Any other value is taken as 2.
  // Voice activity never reports a frame below -50 dBFS; the level maps
  // -60..0 dBFS of the cleaned frame onto 0..100. Null when the processing
  // library cannot be set up.
  static std::unique_ptr<VoiceProcessor> Create(int profile);
  virtual ~VoiceProcessor() = default;

  // One captured frame (kMediaFrameSamples samples), cleaned in place. A
  // frame of another size (or null) is refused and left untouched, and the
  // voice activity of the last good frame stands; so for ProcessRender.
  virtual void ProcessCapture(int16_t* samples, size_t count) = 0;
  // One frame as it goes to the speaker, before it is played.
  virtual void ProcessRender(const int16_t* samples, size_t count) = 0;
  // The time between a frame given to ProcessRender and its echo reaching
  // ProcessCapture, as the devices know it; taken within 0..500 ms.
  virtual void SetStreamDelayMs(int delay_ms) = 0;
  virtual void SetProfile(int profile) = 0;

  // Of the last captured frame: voice heard, and its level 0..100.
  virtual bool voice_active() const = 0;
  virtual int32_t voice_level() const = 0;
};

}  // namespace vomrex::media
