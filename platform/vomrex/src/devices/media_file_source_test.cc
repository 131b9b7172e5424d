#include "devices/media_file_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_events.h"
#include "devices/sound_devices.h"
#include "devices/sound_server_for_test.h"
#include "devices/tone_for_test.h"

namespace vomrex::devices {
namespace {

// The log lines of the layer while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetDeviceLogHook([this](int, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetDeviceLogHook(nullptr); }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
      n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV file (format 1) of interleaved samples.
std::string Wav(uint32_t rate,
                uint16_t channels,
                const std::vector<int16_t>& samples) {
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  PutLe(out, 36 + data, 4);
  out += "WAVEfmt ";
  PutLe(out, 16, 4);
  PutLe(out, 1, 2);
  PutLe(out, channels, 2);
  PutLe(out, rate, 4);
  PutLe(out, rate * channels * 2, 4);
  PutLe(out, channels * 2, 2);
  PutLe(out, 16, 2);
  out += "data";
  PutLe(out, data, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

// Reads to the end; the samples (interleaved) that came from the file.
std::vector<int16_t> ReadAll(MediaFileSource& source, int32_t* last = nullptr) {
  std::vector<int16_t> out;
  std::vector<int16_t> frame(kFrameSamples * source.channels());
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t got = source.ReadFrame(frame.data());
    if (last)
      *last = got;
    if (got <= 0)
      break;
    out.insert(out.end(), frame.begin(),
               frame.begin() + got * static_cast<int32_t>(source.channels()));
  }
  return out;
}

std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(i % 20000);
  return out;
}

// Encodes `seconds` of a `hz` tone with a libav encoder into a container
// file; false when this libav lacks the encoder or a step fails.
bool EncodeTone(const std::string& path,
                const char* container,
                const char* encoder_name,
                int rate,
                int channels,
                double seconds,
                double hz) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name);
  if (!encoder)
    return false;
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, container, path.c_str()) <
      0) {
    return false;
  }
  AVStream* stream = avformat_new_stream(out, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->sample_rate = rate;
  av_channel_layout_default(&codec->ch_layout, channels);
  codec->sample_fmt = encoder->sample_fmts[0];
  codec->bit_rate = 64000;
  codec->time_base = AVRational{1, rate};
  if (out->oformat->flags & AVFMT_GLOBALHEADER)
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  bool ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
            avcodec_parameters_from_context(stream->codecpar, codec) >= 0 &&
            avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
  stream->time_base = codec->time_base;
  ok = ok && avformat_write_header(out, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(codec, packet) == 0) {
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      ok = ok && av_interleaved_write_frame(out, packet) >= 0;
    }
  };
  const int64_t total = static_cast<int64_t>(seconds * rate);
  const int step = codec->frame_size > 0 ? codec->frame_size : 1024;
  for (int64_t at = 0; ok && at < total; at += step) {
    frame->nb_samples = static_cast<int>(std::min<int64_t>(step, total - at));
    frame->format = codec->sample_fmt;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    frame->pts = at;
    ok = av_frame_get_buffer(frame, 0) >= 0;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    for (int i = 0; ok && i < frame->nb_samples; ++i) {
      const double v =
          0.4 * std::sin(2 * M_PI * hz * static_cast<double>(at + i) / rate);
      for (int ch = 0; ch < channels; ++ch) {
        const int plane = planar ? ch : 0;
        const int index = planar ? i : i * channels + ch;
        switch (av_get_packed_sample_fmt(format)) {
          case AV_SAMPLE_FMT_S16:
            reinterpret_cast<int16_t*>(frame->data[plane])[index] =
                static_cast<int16_t>(v * 32767);
            break;
          case AV_SAMPLE_FMT_S32:
            reinterpret_cast<int32_t*>(frame->data[plane])[index] =
                static_cast<int32_t>(v * 2147483647.0);
            break;
          case AV_SAMPLE_FMT_FLT:
            reinterpret_cast<float*>(frame->data[plane])[index] =
                static_cast<float>(v);
            break;
          default:
            ok = false;
        }
      }
    }
    ok = ok && avcodec_send_frame(codec, frame) >= 0;
    av_frame_unref(frame);
    drain();
  }
  avcodec_send_frame(codec, nullptr);
  drain();
  ok = ok && av_write_trailer(out) >= 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  avio_closep(&out->pb);
  avformat_free_context(out);
  return ok;
}

TEST(MediaFileSourceTest, RefusesWhatIsNoRegularMediaFile) {
  test::TempFolder dir;
  const std::string wav =
      dir.Write("ok.wav", Wav(48000, 1, std::vector<int16_t>(4800, 100)));
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ::mkdir(dir.Path("folder").c_str(), 0700);
  ASSERT_EQ(
      ::symlink(dir.Path("folder").c_str(), dir.Path("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("fifo").c_str(), dir.Path("to-fifo").c_str()),
            0);
  ASSERT_EQ(::symlink(dir.Path("gone").c_str(), dir.Path("dangling").c_str()),
            0);
  std::string garbage(4096, '\0');
  for (size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  dir.Write("garbage.wav", garbage);
  dir.Write("empty.wav", "");
  // Cut inside the header, and a header with an unknown sample format.
  dir.Write("cut-header.wav", Wav(48000, 1, {}).substr(0, 20));
  std::string bad_format = Wav(48000, 1, std::vector<int16_t>(480, 1));
  bad_format[20] = 0x7f;
  bad_format[21] = 0x7f;
  dir.Write("bad-format.wav", bad_format);

  struct Case {
    std::string path;
    uint32_t channels;
    const char* why;  // the refusal's log line says so
  };
  const char* kNotRegular = "not a regular file";
  const char* kUnresolved = "cannot be resolved";
  const Case cases[] = {
      {dir.Path("missing.wav"), 1, kUnresolved},
      {dir.Path("folder"), 1, kNotRegular},
      {dir.Path("to-folder"), 1, kNotRegular},
      {dir.Path("fifo"), 1, kNotRegular},
      {dir.Path("to-fifo"), 1, kNotRegular},
      {dir.Path("dangling"), 1, kUnresolved},
      {"/dev/zero", 1, kNotRegular},
      {"http://127.0.0.1:9/tone.wav", 1, "not a local file"},
      {"file://" + wav, 1, "not a local file"},
      {"file:" + wav, 1, "not a local file"},
      {"", 1, kUnresolved},
      {dir.Path("garbage.wav"), 1, "no media file"},
      {dir.Path("empty.wav"), 1, "no media file"},
      {dir.Path("cut-header.wav"), 1, "no media file"},
      {dir.Path("bad-format.wav"), 1, "its audio cannot be decoded"},
      {wav, 3, "1 or 2 channels"},
      {wav, 0, "1 or 2 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " channels " + std::to_string(c.channels));
    LogCapture log;
    MediaFileSource source;
    EXPECT_EQ(source.Open(c.path, c.channels), -1);
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(log.Count("[media file] refused"), 1u);
    EXPECT_EQ(log.Count(c.why), 1u);
    std::vector<int16_t> frame(kFrameSamples * 2, 7);
    EXPECT_EQ(source.ReadFrame(frame.data()), 0);
  }

  // A link to a regular file is followed.
  ASSERT_EQ(::symlink(wav.c_str(), dir.Path("to-wav").c_str()), 0);
  MediaFileSource source;
  ASSERT_EQ(source.Open(dir.Path("to-wav"), 1), 0);
  EXPECT_EQ(ReadAll(source).size(), 4800u);
}

TEST(MediaFileSourceTest, DecodesToTheMixingRateAndLength) {
  struct Case {
    const char* what;
    uint32_t rate;
    uint16_t file_channels;
    size_t file_samples;  // per channel
    uint32_t channels;
  };
  const Case cases[] = {
      {"48 kHz mono as it is", 48000, 1, 1000, 1},
      {"16 kHz mono up to 48 kHz", 16000, 1, 8000, 1},
      {"44.1 kHz stereo down to mono", 44100, 2, 22050, 1},
      {"mono spread to stereo", 48000, 1, 4800, 2},
      {"22.05 kHz stereo to stereo", 22050, 2, 11025, 2},
  };
  test::TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tone =
        test::MakeTone(440, c.rate, c.file_samples, 12000, c.file_channels);
    const std::string path =
        dir.Write("tone.wav", Wav(c.rate, c.file_channels, tone));
    MediaFileSource source;
    ASSERT_EQ(source.Open(path, c.channels), 0);
    EXPECT_NEAR(static_cast<double>(source.duration_ms()),
                1000.0 * c.file_samples / c.rate, 1);
    int32_t last = 1;
    const auto out = ReadAll(source, &last);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(source.ended());
    const double expected =
        static_cast<double>(c.file_samples) * kSampleRate / c.rate;
    EXPECT_NEAR(static_cast<double>(out.size()) / c.channels, expected, 2);
    // The tone survives the conversion, on every channel.
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      std::vector<int16_t> one;
      for (size_t i = ch; i < out.size(); i += c.channels)
        one.push_back(out[i]);
      EXPECT_NEAR(test::PeakFrequency(one, kSampleRate, 400, 480), 440, 3);
    }
  }
}

TEST(MediaFileSourceTest, DamagedDataEndsCleanly) {
  test::TempFolder dir;
  // The header promises a second, the file holds a tenth of it.
  const std::string full = Wav(48000, 1, Ramp(48000));
  const std::string cut = dir.Write("cut.wav", full.substr(0, 44 + 9600));
  MediaFileSource source;
  ASSERT_EQ(source.Open(cut, 1), 0);
  int32_t last = 1;
  const auto out = ReadAll(source, &last);
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(source.ended());
  EXPECT_EQ(out, Ramp(4800));
  // Ended stays ended.
  std::vector<int16_t> frame(kFrameSamples);
  EXPECT_EQ(source.ReadFrame(frame.data()), 0);
}

TEST(MediaFileSourceTest, PausesSeeksFlushesLoopsAndScales) {
  test::TempFolder dir;
  const auto ramp = Ramp(48000);  // one second at the mixing rate
  const std::string path = dir.Write("ramp.wav", Wav(48000, 1, ramp));
  MediaFileSource source;
  ASSERT_EQ(source.Open(path, 1), 0);
  std::vector<int16_t> frame(kFrameSamples);
  auto first_of_next = [&] {
    EXPECT_EQ(source.ReadFrame(frame.data()),
              static_cast<int32_t>(kFrameSamples));
    return frame[0];
  };

  EXPECT_EQ(first_of_next(), ramp[0]);
  // Paused: silence, and the position stays.
  source.SetPaused(true);
  EXPECT_EQ(source.ReadFrame(frame.data()), 0);
  EXPECT_EQ(frame, std::vector<int16_t>(kFrameSamples, 0));
  EXPECT_EQ(source.position_samples(), kFrameSamples);
  source.SetPaused(false);
  EXPECT_EQ(first_of_next(), ramp[kFrameSamples]);

  // A seek lands on the sample asked for.
  ASSERT_EQ(source.Seek(250), 0);
  EXPECT_EQ(source.position_samples(), 12000u);
  EXPECT_EQ(first_of_next(), ramp[12000]);
  EXPECT_EQ(frame[kFrameSamples - 1], ramp[12000 + kFrameSamples - 1]);

  // A flush drops what was decoded ahead; reading goes on after it.
  source.Flush();
  ASSERT_EQ(source.ReadFrame(frame.data()),
            static_cast<int32_t>(kFrameSamples));
  EXPECT_GT(frame[0], ramp[12000 + kFrameSamples]);

  // Half volume halves the samples.
  ASSERT_EQ(source.Seek(500), 0);
  source.SetVolume(50);
  first_of_next();
  EXPECT_EQ(frame[100], static_cast<int16_t>(ramp[24000 + 100] / 2));
  source.SetVolume(100);

  // Looping starts over at the end instead of ending.
  source.SetLoop(true);
  ASSERT_EQ(source.Seek(980), 0);
  size_t read = 0;
  bool wrapped = false;
  for (int i = 0; i < 10 && !wrapped; ++i) {
    const int32_t got = source.ReadFrame(frame.data());
    ASSERT_GT(got, 0);
    read += static_cast<size_t>(got);
    wrapped = source.position_samples() < 48000 && read > 960;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_FALSE(source.ended());
}

// Compressed files made here with libav's encoders: decoded to the length
// that was encoded (within one codec frame of padding), and cut in half they
// are refused or end early, but cleanly.
TEST(MediaFileSourceTest, DecodesCompressedFilesAndTheirTruncatedHalves) {
  struct Case {
    const char* name;
    const char* container;
    const char* encoder;
    int rate;
    int channels;
    uint32_t out_channels;
    double tolerance;  // output samples per channel
    bool opens_when_cut;
  };
  const Case cases[] = {
      {"tone.opus", "ogg", "libopus", 48000, 1, 1, 960, false},
      {"tone.mp3", "mp3", "libmp3lame", 44100, 2, 1, 1300, true},
      {"tone.flac", "flac", "flac", 16000, 1, 2, 2, false},
  };
  test::TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    if (!EncodeTone(path, c.container, c.encoder, c.rate, c.channels, 1.0,
                    440)) {
      ADD_FAILURE() << "this libav cannot make " << c.name;
      continue;
    }
    {
      MediaFileSource source;
      ASSERT_EQ(source.Open(path, c.out_channels), 0);
      int32_t last = 1;
      const auto out = ReadAll(source, &last);
      EXPECT_EQ(last, 0);
      EXPECT_NEAR(static_cast<double>(out.size()) / c.out_channels, kSampleRate,
                  c.tolerance);
      std::vector<int16_t> first;
      for (size_t i = 0; i < out.size(); i += c.out_channels)
        first.push_back(out[i]);
      EXPECT_NEAR(test::PeakFrequency(first, kSampleRate, 400, 480), 440, 3);
    }
    // Cut in half, in the middle of a packet.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::truncate(path.c_str(), st.st_size / 2 + 3), 0);
    MediaFileSource source;
    LogCapture log;
    if (!c.opens_when_cut) {
      // libav's Ogg and FLAC readers give up on such a file while opening
      // it: refused at once, with the line that says why.
      EXPECT_EQ(source.Open(path, c.out_channels), -1);
      EXPECT_EQ(log.Count("[media file] refused"), 1u);
      continue;
    }
    ASSERT_EQ(source.Open(path, c.out_channels), 0);
    int32_t last = 1;
    const auto out = ReadAll(source, &last);
    EXPECT_LE(last, 0);
    EXPECT_TRUE(source.ended());
    const double got = static_cast<double>(out.size()) / c.out_channels;
    EXPECT_GT(got, kSampleRate * 0.3);
    EXPECT_LT(got, kSampleRate * 0.7);
  }
}

}  // namespace
}  // namespace vomrex::devices
