// A source of audio that a send stream mixes in beside the microphone (the
// media player's file, an external device): 48 kHz mono frames of 20 ms,
// pulled by the send side once per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vomrex::media {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills `samples` (kMediaFrameSamples of them) and returns true, or
  // returns false when the source has nothing now (paused, ended, not
  // started); the caller then mixes nothing in. Called on a media thread;
  // never blocks on the disk or the network.
  virtual bool ReadFrame(int16_t* samples, size_t count) = 0;
};

// The media player registered under a device name ("device.media-player.%s")
// while it exists; null otherwise.
std::shared_ptr<FrameSource> MediaPlayerSource(const std::string& name);

}  // namespace vomrex::media
