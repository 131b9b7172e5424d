/*
 * Exercises format detection, WAV reading and ADTS decoding on generated tones and small hand-made
 * byte strings. The context tests append a stream in pieces or with bytes damaged, then check both
 * the samples returned and where readCursor stands. The cursor matters as much as the samples,
 * since it shows which bytes a call took.
 */
#include "kevda/platform/desktop/av/linux/audio_stream_decoder.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/platform/desktop/av/linux/audio_engine_for_test.h"

namespace kevda::audio {
namespace audio_stream_decoder_test {
namespace {

using test::ToneAdts;
using test::ToneWav;

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Only the sync word and the sampling index are filled in: index 11 makes the third byte 0x6C,
// index 12 makes it 0x70. The frame length stays zero, so this suits DetectFormat but
// ParseAdtsHeader would refuse it. 64 bytes clear the 44-byte minimum.
std::string Adts(uint8_t sampling_index) {
  std::string s(64, '\0');
  s[0] = '\xFF';
  s[1] = '\xF1';
  s[2] = static_cast<char>(0x40 | (sampling_index << 2));
  return s;
}

TEST(AudioFormatDetectionTest, FirstBytesGiveTheFormat) {
  const std::string wav = ToneWav(440, 16000, 1, 10);
  std::string listed = wav;  // a chunk between "fmt " and "data"
  listed.replace(36, 4, "LIST");
  std::string float_wav = wav;
  // Byte 20 is the low byte of the format code, which must be 1 to be accepted.
  float_wav[20] = 3;
  struct Case {
    const char* name;
    std::string bytes;
    StreamFormat format;
  };
  const Case cases[] = {
      {"canonical PCM WAV", wav, kFormatWav},
      {"chunk before data", listed, kFormatUnknown},
      {"float WAV", float_wav, kFormatUnknown},
      {"ADTS at 8 kHz (index 11)", Adts(11), kFormatAac},
      {"ADTS at 48 kHz (index 3)", Adts(3), kFormatAac},
      {"ADTS with index 12", Adts(12), kFormatUnknown},
      {"ADIF", "ADIF" + std::string(60, '\0'), kFormatAac},
      {"43 bytes of WAV", wav.substr(0, 43), kFormatUnknown},
      {"text", std::string(64, 'x'), kFormatUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Bytes(c.bytes);
    EXPECT_EQ(DetectFormat(bytes.data(), bytes.size()), c.format);
  }
}

TEST(WavReadTest, CanonicalHeaderThenWholeFramesOnly) {
  DecodeContext context;
  const auto wav = Bytes(ToneWav(440, 44100, 2, 10));  // 441 frames
  context.Append(wav.data(), wav.size() - 1);          // the last frame cut
  ASSERT_TRUE(context.OpenWav());
  EXPECT_EQ(context.channels, 2);
  EXPECT_EQ(context.sampleRate, 44100u);
  std::vector<int16_t> out(2000);
  EXPECT_EQ(context.ReadWavFrames(out.data(), 400), 400u);
  // 1763 sample bytes hold 440 whole 4-byte frames; 400 are gone, so 40 remain and 3 bytes wait.
  EXPECT_EQ(context.ReadWavFrames(out.data(), 400), 40u);
  EXPECT_EQ(context.ReadWavFrames(out.data(), 400), 0u);
  // The missing byte completes the waiting frame, which shows that the earlier short reads did not
  // consume its first 3 bytes.
  context.Append(wav.data() + wav.size() - 1, 1);
  EXPECT_EQ(context.ReadWavFrames(out.data(), 400), 1u);

  DecodeContext eight_bit;
  auto narrow = Bytes(ToneWav(440, 8000, 1, 10));
  // Lowers the bits per sample from 16 to 8 and leaves the rest of the header valid.
  narrow[34] = 8;
  eight_bit.Append(narrow.data(), narrow.size());
  EXPECT_FALSE(eight_bit.OpenWav());
}

TEST(WavReadTest, InputIsTrimmedOnlyBehindTheDecoder) {
  DecodeContext context;
  const auto wav = Bytes(ToneWav(440, 48000, 1, 6000));  // 576 044 bytes
  // Below kInputLimit, so nothing is trimmed before the header is read.
  context.Append(wav.data(), 400000);
  ASSERT_TRUE(context.OpenWav());
  std::vector<int16_t> out(16384);
  ASSERT_EQ(context.ReadWavFrames(out.data(), 16384), 16384u);
  const int64_t cursor = context.readCursor;  // 44 + 32 768
  context.Append(wav.data() + 400000, wav.size() - 400000);
  // The input is 576044 - 524288 = 51756 bytes over the limit, but only the 32812 already read may
  // go. The 543232 left are still above it.
  EXPECT_EQ(context.discardedBytes, cursor);
  EXPECT_EQ(context.readCursor, 0);
  EXPECT_EQ(context.input.size(), wav.size() - cursor);
}

class AdtsDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = Bytes(ToneAdts(folder_, 1000, 48000, 500));
    // An empty or tiny stream would let the loops in the tests pass without checking much.
    ASSERT_GT(stream_.size(), 1000u);
  }
  vomrex::devices::test::TempFolder folder_;
  std::vector<uint8_t> stream_;
};

TEST_F(AdtsDecodeTest, HeadersFrameTheStream) {
  size_t at = 0;
  int frames = 0;
  AdtsHeader header;
  while (at < stream_.size()) {
    ASSERT_TRUE(
        ParseAdtsHeader(stream_.data() + at, stream_.size() - at, &header))
        << "at " << at;
    EXPECT_EQ(header.sampling_index, 3);
    EXPECT_EQ(header.channel_config, 1);
    at += header.frame_length;
    ++frames;
  }
  // Landing exactly on the end shows that frame_length counts the header too; otherwise the next
  // step would miss a sync word.
  EXPECT_EQ(at, stream_.size());
  // 24000 samples / 1024 is 23.4 frames.
  EXPECT_GE(frames, 23);  // 500 ms of 1024-sample frames
}

TEST_F(AdtsDecodeTest, WholeFramesDecodeToTheTone) {
  DecodeContext context;
  ASSERT_TRUE(context.OpenAac());
  // The midpoint is expected to fall inside a frame. The loop below ends with kAacNotEnoughBits
  // even on a frame boundary, as fewer than 7 bytes are then left.
  context.Append(stream_.data(), stream_.size() / 2);
  std::vector<int16_t> out(16384);
  std::vector<int16_t> pcm;
  StreamInfo info;
  int32_t result;
  while ((result = context.DecodeAacFrame(out.data(), out.size(), &info)) ==
         kAacOk) {
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frame_size, 1024);
    // The tone is mono, so frame_size is also the number of values written to out.
    pcm.insert(pcm.end(), out.begin(), out.begin() + info.frame_size);
  }
  // The cut frame waits, untaken, for the rest of its bytes.
  EXPECT_EQ(result, kAacNotEnoughBits);
  const int64_t cursor = context.readCursor;
  EXPECT_EQ(context.DecodeAacFrame(out.data(), out.size(), &info),
            kAacNotEnoughBits);
  EXPECT_EQ(context.readCursor, cursor);
  context.Append(stream_.data() + stream_.size() / 2,
                 stream_.size() - stream_.size() / 2);
  while (context.DecodeAacFrame(out.data(), out.size(), &info) == kAacOk)
    pcm.insert(pcm.end(), out.begin(), out.begin() + info.frame_size);
  EXPECT_EQ(context.readCursor, static_cast<int64_t>(context.input.size()));
  ASSERT_GT(pcm.size(), 48000u / 4);
  // Leaves out the first four frames, so the start of the stream does not disturb the measured
  // peak; the 8192 samples kept span about 170 periods of 1000 Hz.
  const std::vector<int16_t> middle(pcm.begin() + 4096, pcm.begin() + 12288);
  EXPECT_NEAR(vomrex::devices::test::PeakFrequency(middle, 48000, 500, 2000),
              1000, 20);
}

TEST_F(AdtsDecodeTest, BytesBeforeASyncWordAreSkipped) {
  DecodeContext context;
  ASSERT_TRUE(context.OpenAac());
  // A false sync word at 3: its sampling index (15) is reserved.
  const std::vector<uint8_t> junk = {1, 2, 3, 0xFF, 0xF1, 0x3C, 0, 0, 0};
  context.Append(junk.data(), junk.size());
  context.Append(stream_.data(), stream_.size());
  std::vector<int16_t> out(16384);
  StreamInfo info;
  EXPECT_EQ(context.DecodeAacFrame(out.data(), out.size(), &info),
            kAacParseError);
  // Skipping bytes does not count as having seen a header; only a decoded frame clears the flag.
  EXPECT_TRUE(context.headerPending);
  EXPECT_EQ(context.readCursor, 3);
  // Starts on the false sync word at 3. The parser refuses it, and the search from the byte after
  // it runs to offset 9, the first real frame.
  EXPECT_EQ(context.DecodeAacFrame(out.data(), out.size(), &info),
            kAacParseError);
  EXPECT_EQ(context.readCursor, static_cast<int64_t>(junk.size()));
  EXPECT_EQ(context.DecodeAacFrame(out.data(), out.size(), &info), kAacOk);
  EXPECT_FALSE(context.headerPending);
}

}  // namespace
}  // namespace audio_stream_decoder_test
}  // namespace kevda::audio
