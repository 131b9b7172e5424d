#include "devices/media_file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "devices/audio_level.h"
#include "devices/device_events.h"
#include "devices/sound_devices.h"
#include "util/libav/libav_library.h"

namespace vomrex::devices {
namespace {

constexpr int kIoBufferSize = 64 * 1024;
// A file whose packets keep failing to decode is given up on rather than
// read to its end.
constexpr int kMaxBadPackets = 32;

// "scheme:" at the start: a URL, whatever its scheme ("file:" included).
bool LooksLikeUrl(const std::string& path) {
  if (path.empty() || !std::isalpha(static_cast<unsigned char>(path[0])))
    return false;
  for (char c : path) {
    if (c == ':')
      return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return false;
}

int ReadFd(void* opaque, uint8_t* buffer, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n > 0)
      return static_cast<int>(n);
    if (n == 0)
      return AVERROR_EOF;
    if (errno != EINTR)
      return AVERROR(errno);
  }
}

int64_t SeekFd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size)
                                 : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Nothing a container names is opened: the file is all there is.
int RefuseNestedOpen(AVFormatContext*,
                     AVIOContext**,
                     const char* url,
                     int,
                     AVDictionary**) {
  DeviceLog(3, std::string("[media file] refused to open ") +
                   (url ? url : "(null)") + " named inside a media file");
  return AVERROR(EPERM);
}

std::string AvError(const util::libav::Files* av, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av->av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

MediaFileSource::~MediaFileSource() {
  Close();
}

void MediaFileSource::Refuse(const std::string& path, const std::string& why) {
  DeviceLog(3, "[media file] refused " + path + ": " + why);
  Close();
}

int32_t MediaFileSource::Open(const std::string& path, uint32_t channels) {
  Close();
  if (channels != 1 && channels != 2) {
    Refuse(path, "1 or 2 channels only");
    return -1;
  }
  if (LooksLikeUrl(path)) {
    Refuse(path, "not a local file");
    return -1;
  }
  char resolved[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) {
    Refuse(path, std::string("cannot be resolved: ") + std::strerror(errno));
    return -1;
  }
  // Non-blocking so that a FIFO without a writer cannot hold the open;
  // O_NOFOLLOW because the name is resolved already: a link put in its place
  // since then is not followed.
  fd_ = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd_ < 0) {
    Refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Refuse(path, "not a regular file");
    return -1;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  channels_ = channels;
  std::string missing;
  av_ = util::libav::OpenFiles(&missing);
  if (!av_) {
    Refuse(path, "no media decoders: " + missing);
    return -1;
  }

  auto* buffer = static_cast<uint8_t*>(av_->av_malloc(kIoBufferSize));
  io_ = buffer ? av_->avio_alloc_context(buffer, kIoBufferSize, 0, &fd_, ReadFd,
                                         nullptr, SeekFd)
               : nullptr;
  if (!io_) {
    av_->av_free(buffer);
    Refuse(path, "out of memory");
    return -1;
  }
  format_ = av_->avformat_alloc_context();
  if (!format_) {
    Refuse(path, "out of memory");
    return -1;
  }
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  format_->io_open = RefuseNestedOpen;
  AVDictionary* options = nullptr;
  av_->av_dict_set(&options, "protocol_whitelist", "file", 0);
  int rc = av_->avformat_open_input(&format_, resolved, nullptr, &options);
  av_->av_dict_free(&options);
  if (rc < 0) {
    format_ = nullptr;  // freed by the failed open
    Refuse(path, "no media file: " + AvError(av_, rc));
    return -1;
  }
  rc = av_->avformat_find_stream_info(format_, nullptr);
  if (rc < 0) {
    Refuse(path, "unreadable: " + AvError(av_, rc));
    return -1;
  }
  const AVCodec* decoder = nullptr;
  stream_ = av_->av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1,
                                     &decoder, 0);
  if (stream_ == AVERROR_DECODER_NOT_FOUND) {
    Refuse(path, "its audio cannot be decoded");
    return -1;
  }
  if (stream_ < 0 || !decoder) {
    Refuse(path, "no audio in it");
    return -1;
  }
  codec_ = av_->avcodec_alloc_context3(decoder);
  if (!codec_ ||
      av_->avcodec_parameters_to_context(
          codec_, format_->streams[stream_]->codecpar) < 0 ||
      av_->avcodec_open2(codec_, decoder, nullptr) < 0) {
    Refuse(path, "its audio cannot be decoded");
    return -1;
  }
  frame_ = av_->av_frame_alloc();
  packet_ = av_->av_packet_alloc();
  if (!frame_ || !packet_) {
    Refuse(path, "out of memory");
    return -1;
  }
  DeviceLog(6, "[media file] opened " + path);
  return 0;
}

void MediaFileSource::Close() {
  // Whatever the decoders made was made through av_: without it there is
  // nothing of theirs to free (and closing must not open them).
  if (av_) {
    av_->swr_free(&resampler_);
    av_->av_packet_free(&packet_);
    av_->av_frame_free(&frame_);
    av_->avcodec_free_context(&codec_);
    if (format_)
      av_->avformat_close_input(&format_);
    if (io_) {
      av_->av_freep(&io_->buffer);
      av_->avio_context_free(&io_);
    }
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  stream_ = -1;
  queue_.clear();
  queue_head_ = 0;
  draining_ = false;
  decoded_all_ = false;
  ended_ = false;
  paused_ = false;
  position_ = 0;
  skip_before_ = -1;
  decoded_at_ = -1;
  produced_since_start_ = false;
}

bool MediaFileSource::Convert(const AVFrame* frame) {
  if (!resampler_) {
    AVChannelLayout in_layout;
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
        frame->ch_layout.nb_channels == 0) {
      av_->av_channel_layout_default(&in_layout,
                                     std::max(1, frame->ch_layout.nb_channels));
    } else if (av_->av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0) {
      return false;
    }
    AVChannelLayout out_layout;
    av_->av_channel_layout_default(&out_layout, static_cast<int>(channels_));
    const int rc = av_->swr_alloc_set_opts2(
        &resampler_, &out_layout, AV_SAMPLE_FMT_S16, kSampleRate, &in_layout,
        static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
        nullptr);
    av_->av_channel_layout_uninit(&in_layout);
    av_->av_channel_layout_uninit(&out_layout);
    if (rc < 0 || av_->swr_init(resampler_) < 0) {
      av_->swr_free(&resampler_);
      return false;
    }
  }
  const int room =
      av_->swr_get_out_samples(resampler_, frame ? frame->nb_samples : 0);
  if (room <= 0)
    return true;
  std::vector<int16_t> out(static_cast<size_t>(room) * channels_);
  uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
  const int got = av_->swr_convert(
      resampler_, planes, room,
      frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
      frame ? frame->nb_samples : 0);
  if (got < 0)
    return false;
  size_t first = 0;
  if (skip_before_ >= 0 && decoded_at_ >= 0) {
    // Drop what lies before the seek's target: the demuxer lands on the
    // packet at or before it.
    const int64_t drop =
        std::clamp<int64_t>(skip_before_ - decoded_at_, 0, got);
    first = static_cast<size_t>(drop);
    decoded_at_ += got;
    if (decoded_at_ >= skip_before_)
      skip_before_ = -1;
  }
  queue_.insert(queue_.end(), out.begin() + first * channels_,
                out.begin() + static_cast<ptrdiff_t>(got) * channels_);
  return true;
}

bool MediaFileSource::Decode(size_t samples) {
  int bad_packets = 0;
  while (queue_.size() - queue_head_ < samples && !decoded_all_) {
    int rc = av_->avcodec_receive_frame(codec_, frame_);
    if (rc == 0) {
      if (skip_before_ >= 0 && decoded_at_ < 0) {
        const int64_t pts = frame_->best_effort_timestamp;
        const AVRational tb = format_->streams[stream_]->time_base;
        decoded_at_ =
            pts == AV_NOPTS_VALUE
                ? skip_before_
                : av_->av_rescale_q(
                      pts, tb, AVRational{1, static_cast<int>(kSampleRate)});
      }
      const bool ok = Convert(frame_);
      av_->av_frame_unref(frame_);
      if (!ok)
        return false;
      continue;
    }
    if (rc == AVERROR_EOF) {
      if (resampler_ && !Convert(nullptr))
        return false;
      decoded_all_ = true;
      break;
    }
    if (rc != AVERROR(EAGAIN))
      return false;
    if (draining_)
      return false;  // a decoder that wants input after the end
    rc = av_->av_read_frame(format_, packet_);
    if (rc == AVERROR_EOF) {
      draining_ = true;
      av_->avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (rc < 0)
      return false;
    if (packet_->stream_index == stream_) {
      rc = av_->avcodec_send_packet(codec_, packet_);
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        if (rc != AVERROR_INVALIDDATA || ++bad_packets > kMaxBadPackets) {
          av_->av_packet_unref(packet_);
          return false;
        }
      }
    }
    av_->av_packet_unref(packet_);
  }
  return true;
}

int32_t MediaFileSource::ReadFrame(int16_t* out) {
  const size_t frame = kFrameSamples * channels_;
  std::fill_n(out, frame, int16_t{0});
  if (!format_ || ended_ || paused_)
    return 0;
  if (!Decode(frame)) {
    DeviceLog(3, "[media file] decoding stopped: the file is damaged");
    ended_ = true;
    return -1;
  }
  if (queue_.size() == queue_head_ && decoded_all_ && loop_ &&
      produced_since_start_) {
    produced_since_start_ = false;
    if (Seek(0) == 0 && !Decode(frame)) {
      ended_ = true;
      return -1;
    }
  }
  const size_t take = std::min(frame, queue_.size() - queue_head_);
  std::copy_n(queue_.begin() + static_cast<ptrdiff_t>(queue_head_), take, out);
  queue_head_ += take;
  if (queue_head_ > 16 * frame || queue_head_ == queue_.size()) {
    queue_.erase(queue_.begin(),
                 queue_.begin() + static_cast<ptrdiff_t>(queue_head_));
    queue_head_ = 0;
  }
  ApplyGain(out, take, volume_);
  const auto per_channel = static_cast<int32_t>(take / channels_);
  position_ += static_cast<uint64_t>(per_channel);
  if (per_channel > 0)
    produced_since_start_ = true;
  if (per_channel == 0 && decoded_all_)
    ended_ = true;
  return per_channel;
}

void MediaFileSource::Flush() {
  queue_.clear();
  queue_head_ = 0;
}

int32_t MediaFileSource::Seek(int64_t ms) {
  if (!format_)
    return -1;
  ms = std::max<int64_t>(ms, 0);
  const AVRational tb = format_->streams[stream_]->time_base;
  const int64_t ts = av_->av_rescale_q(ms, AVRational{1, 1000}, tb);
  if (av_->av_seek_frame(format_, stream_, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_->avformat_seek_file(format_, stream_, INT64_MIN, ts, INT64_MAX, 0) <
          0) {
    DeviceLog(4, "[media file] cannot seek to " + std::to_string(ms) + " ms");
    return -1;
  }
  av_->avcodec_flush_buffers(codec_);
  av_->swr_free(&resampler_);
  queue_.clear();
  queue_head_ = 0;
  draining_ = false;
  decoded_all_ = false;
  ended_ = false;
  skip_before_ = ms * kSampleRate / 1000;
  decoded_at_ = -1;
  position_ = static_cast<uint64_t>(skip_before_);
  return 0;
}

int64_t MediaFileSource::duration_ms() const {
  if (!format_ || format_->duration == AV_NOPTS_VALUE)
    return -1;
  return format_->duration / (AV_TIME_BASE / 1000);
}

}  // namespace vomrex::devices
