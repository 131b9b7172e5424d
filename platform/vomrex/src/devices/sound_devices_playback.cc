// The sound devices' playback streams: the ring the producer writes whole
// frames into from any thread, and a speaker's stream on the server that
// the layer's thread fills from it (silence, counted, when it runs dry).
#include <algorithm>
#include <cstring>
#include <utility>

#include "devices/sound_devices.h"
#include "devices/sound_devices_lock.h"

namespace vomrex::devices {

// Carries audio from a producer thread to a speaker through a ring of interleaved samples guarded
// by its own mutex. Producers add whole frames; the server's write requests, arriving on the main
// loop's thread, drain the ring and pad any shortage with silence. Stream pointers and device
// names are guarded by the loop's lock instead, so a producer waiting for room does not hold up
// the loop. Where both locks are needed, the loop's is taken first. Opening is deferred until the
// devices are listed, and destruction detaches the stream from its owner.
PlaybackStream::~PlaybackStream() {
  if (owner_)
    owner_->Unregister(this);
}

// Takes the loop's lock because the stream callbacks rewrite the name on the loop's thread. The
// result is empty while no stream is open.
std::string PlaybackStream::device() const {
  if (!owner_)
    return {};
  SoundDevices::Lock lock(owner_->loop_);
  return stream_ ? opened_ : std::string();
}

// Returns how many whole frames were taken, possibly fewer than offered. One deadline covers the
// entire call: three frames with a wait of 50 ms may block for 50 ms in total, not 150. A zero
// wait takes just what fits now.
size_t PlaybackStream::Write(const int16_t* samples,
                             size_t frame_count,
                             std::chrono::milliseconds wait) {
  const size_t frame = kFrameSamples * channels_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(ring_mutex_);
  size_t taken = 0;
  while (taken < frame_count) {
    if (capacity_ - ring_.size() < frame) {
      if (!ring_space_.wait_until(lock, deadline, [&] {
            return capacity_ - ring_.size() >= frame;
          })) {
        break;
      }
    }
    ring_.insert(ring_.end(), samples + taken * frame,
                 samples + (taken + 1) * frame);
    // From here on a dry ring counts as an underrun; before the first frame, silence is not
    // counted.
    fed_ = true;
    ++taken;
  }
  return taken;
}

bool PlaybackStream::HasRoom() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  return capacity_ - ring_.size() >= kFrameSamples * channels_;
}

int PlaybackStream::latency_ms() const {
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    queued = ring_.size() / channels_;
  }
  // The ring's share is counted per channel: at 48000 Hz, 9600 queued stereo values are 4800
  // sample times, or 100 ms, on top of the server's buffer.
  return static_cast<int>(queued * 1000 / kSampleRate) +
         device_latency_ms_.load();
}

// Drops what is still in the ring; samples already handed to the server are not recalled.
void PlaybackStream::Flush() {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  ring_.clear();
  // Nothing is owed after a flush: the silence until the next frame is
  // asked for.
  fed_ = false;
  ring_space_.notify_all();
}

// Writes exactly the requested number of values. With stereo, 960 requested and 700 queued give
// 350 played and 130 silent samples per channel, and one underrun if a frame was written since the
// last flush.
void PlaybackStream::Fill(int16_t* out, size_t samples) {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  const size_t take = std::min(samples, ring_.size());
  std::copy_n(ring_.begin(), take, out);
  ring_.erase(ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(take));
  std::fill(out + take, out + samples, int16_t{0});
  played_samples_ += take / channels_;
  if (take < samples && fed_) {
    ++underruns_;
    silence_samples_ += (samples - take) / channels_;
  }
  ring_space_.notify_all();
}

// A non-null result does not promise an open stream: before the devices are listed, or when a
// named speaker is absent, the object is registered without one.
std::unique_ptr<PlaybackStream> SoundDevices::OpenPlayback(
    const std::string& speaker,
    uint32_t channels) {
  if (channels != 1 && channels != 2)
    return nullptr;
  std::unique_ptr<PlaybackStream> playback(new PlaybackStream());
  playback->owner_ = this;
  playback->wanted_ = speaker;
  playback->channels_ = channels;
  playback->capacity_ = static_cast<size_t>(options_.playback_ring_frames) *
                        kFrameSamples * channels;
  Lock lock(loop_);
  playbacks_.push_back(playback.get());
  if (listed_)
    OpenPlaybackStream(playback.get());
  return playback;
}

void SoundDevices::OpenPlaybackStream(PlaybackStream* playback) {
  // Makes a repeated call harmless, and means an old stream must be closed before another can be
  // opened.
  if (playback->stream_ || !listed_)
    return;
  const bool named = !playback->wanted_.empty();
  const std::string device =
      named ? playback->wanted_ : EffectiveDefault(VOMREX_DEVICE_SPEAKER);
  if (named) {
    const bool present =
        std::any_of(devices_.begin(), devices_.end(), [&](const Known& k) {
          return k.device.device_class == VOMREX_DEVICE_SPEAKER &&
                 k.device.name == device;
        });
    if (!present)
      return;
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, kSampleRate,
                              static_cast<uint8_t>(playback->channels_)};
  pa_stream* stream = pa_stream_new(context_, "playback", &format, nullptr);
  if (!stream)
    return;
  playback->stream_ = stream;
  playback->opened_ = device;
  pa_stream_set_state_callback(
      stream,
      [](pa_stream* s, void* data) {
        auto* playback = static_cast<PlaybackStream*>(data);
        const pa_stream_state_t state = pa_stream_get_state(s);
        SoundDevices* owner = playback->owner_;
        if (state == PA_STREAM_READY) {
          if (const char* name = pa_stream_get_device_name(s))
            playback->opened_ = name;
          if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s)) {
            // The granted length may differ from the one requested, so latency is derived from the
            // grant: 11520 bytes of 48000 Hz stereo are 60 ms. The 64-bit product avoids overflow.
            playback->device_latency_ms_ = static_cast<int>(
                uint64_t{granted->tlength} * 1000 /
                (kSampleRate * sizeof(int16_t) * playback->channels_));
          }
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
          // Closing first clears the stream pointer, without which the reopening below would
          // return early. Only a stream following the default is reopened here, and only while the
          // connection is ready.
          owner->ClosePlaybackStream(playback);
          if (playback->wanted_.empty() && owner->listed_ && owner->context_ &&
              pa_context_get_state(owner->context_) == PA_CONTEXT_READY) {
            owner->OpenPlaybackStream(playback);
          }
        }
      },
      playback);
  pa_stream_set_moved_callback(
      stream,
      [](pa_stream* s, void* data) {
        if (const char* name = pa_stream_get_device_name(s))
          static_cast<PlaybackStream*>(data)->opened_ = name;
      },
      playback);
  pa_stream_set_write_callback(
      stream,
      [](pa_stream*, size_t bytes, void* data) {
        auto* playback = static_cast<PlaybackStream*>(data);
        playback->owner_->OnPlaybackWrite(playback, bytes);
      },
      playback);
  const uint32_t frame_bytes =
      static_cast<uint32_t>(kFrameBytesMono * playback->channels_);
  pa_buffer_attr attr;
  // All bits set in a field asks the server for its own default; just the two fields below are
  // chosen here.
  std::memset(&attr, 0xff, sizeof(attr));
  attr.tlength = frame_bytes * 3;
  attr.minreq = frame_bytes;
  // A stream opened by name is pinned to its device, while one following the default may be moved
  // by the server.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | (named ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_playback(stream,
                                 device.empty() ? nullptr : device.c_str(),
                                 &attr, flags, nullptr, nullptr) < 0) {
    DeviceLog(3, "[sound devices] playback to " + device +
                     " refused: " + pa_strerror(pa_context_errno(context_)));
    ClosePlaybackStream(playback);
  }
}

void SoundDevices::ClosePlaybackStream(PlaybackStream* playback) {
  if (!playback->stream_)
    return;
  // The callbacks are cleared before disconnecting so that no late event reaches a playback that
  // may be gone, or reopens it.
  pa_stream* stream = std::exchange(playback->stream_, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void SoundDevices::OnPlaybackWrite(PlaybackStream* playback, size_t bytes) {
  if (!playback->stream_)
    return;
  const size_t unit = sizeof(int16_t) * playback->channels_;
  bytes -= bytes % unit;
  if (bytes == 0)
    return;
  void* buffer = nullptr;
  size_t size = bytes;
  if (pa_stream_begin_write(playback->stream_, &buffer, &size) < 0 || !buffer) {
    return;
  }
  // The server may offer a buffer of another size than requested, so the length is capped and
  // again cut to whole samples across channels; in stereo, 1923 bytes become 1920.
  size = std::min(size, bytes);
  size -= size % unit;
  playback->Fill(static_cast<int16_t*>(buffer), size / sizeof(int16_t));
  pa_stream_write(playback->stream_, buffer, size, nullptr, 0,
                  PA_SEEK_RELATIVE);
}

void SoundDevices::Unregister(PlaybackStream* playback) {
  // Holding the loop's lock keeps callbacks from running while the stream is closed and its
  // pointer removed.
  Lock lock(loop_);
  ClosePlaybackStream(playback);
  playbacks_.erase(std::remove(playbacks_.begin(), playbacks_.end(), playback),
                   playbacks_.end());
  playback->owner_ = nullptr;
  {
    // A producer waiting for room gives up at once.
    std::lock_guard<std::mutex> ring(playback->ring_mutex_);
    playback->ring_space_.notify_all();
  }
}

}  // namespace vomrex::devices
