// The media player's file source: decodes one local audio file (any
// container and codec that libav reads) into 48 kHz frames of 20 ms, mono or
// stereo, for mixing.
//
// Only a regular file is opened. The name is resolved (a symbolic link to a
// regular file is followed and what it points to is checked), and the file
// is read through a descriptor of the source's own: a FIFO, a device, a
// directory or a URL is refused, and a container that names other files or
// addresses (playlists, references) cannot make libav open them.
//
// One thread at a time: the player's mixing thread owns a source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
namespace util::libav {
struct Files;
}

namespace vomrex::devices {

class MediaFileSource {
 public:
  MediaFileSource() = default;
  ~MediaFileSource();
  MediaFileSource(const MediaFileSource&) = delete;
  MediaFileSource& operator=(const MediaFileSource&) = delete;

  // Opens `path` for `channels` output channels (1 or 2), closing what was
  // open. 0, or -1 with a log line when the path, the file or its content
  // is refused.
  int32_t Open(const std::string& path, uint32_t channels);
  void Close();
  bool is_open() const { return format_ != nullptr; }
  uint32_t channels() const { return channels_; }

  // Fills one frame of kFrameSamples * channels() interleaved samples.
  // Returns how many samples per channel came from the file (the rest of
  // the frame is silence): a full frame, fewer at the end, 0 while paused or
  // after the end; -1 when the file cannot be read or decoded any further
  // (the source then stays ended).
  int32_t ReadFrame(int16_t* out);
  bool ended() const { return ended_; }

  // Starts over at the beginning after the end.
  void SetLoop(bool loop) { loop_ = loop; }
  // 0..100; applied to the frames.
  void SetVolume(uint32_t volume) { volume_ = volume > 100 ? 100 : volume; }
  // Paused, ReadFrame gives silence and the position stays.
  void SetPaused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  // Drops what has been decoded and not read yet.
  void Flush();
  // Goes to `ms` from the start (clamped at 0); 0, or -1 when the file
  // cannot seek there.
  int32_t Seek(int64_t ms);

  // Where the next frame starts, in samples per channel from the start of
  // the file; the duration as the container states it (-1: unknown).
  uint64_t position_samples() const { return position_; }
  int64_t duration_ms() const;

 private:
  // Decodes until `samples` interleaved output samples are queued or the
  // file ends; false on an error.
  bool Decode(size_t samples);
  bool Convert(const AVFrame* frame);
  void Refuse(const std::string& path, const std::string& why);

  int fd_ = -1;
  // FFmpeg's functions, taken at the first open.
  const util::libav::Files* av_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int stream_ = -1;
  uint32_t channels_ = 1;
  std::vector<int16_t> queue_;  // decoded, interleaved, not read yet
  size_t queue_head_ = 0;
  bool draining_ = false;  // the demuxer ended; the decoder gives what it holds
  bool decoded_all_ = false;
  bool ended_ = false;
  bool loop_ = false;
  bool paused_ = false;
  uint32_t volume_ = 100;
  uint64_t position_ = 0;
  // After a seek: output samples before this one are dropped.
  int64_t skip_before_ = -1;
  int64_t decoded_at_ = -1;  // output sample of the next decoded one
  bool produced_since_start_ = false;
};

}  // namespace vomrex::devices
