#include "media/opus_codec.h"

#include <opus.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_test_util.h"
#include "vomrex/vomrex.h"

namespace vomrex::media {
namespace {

using testing::Channel;
using testing::Rms;
using testing::Tone;
using testing::ToneShare;

// The three calls of the C interface, reached directly or through the
// library's exported entry points; every case runs against each.
struct OpusCalls {
  const char* name;
  vomrex_opus_encoder_t* (*open)(int32_t, int32_t, uint32_t, int32_t);
  int32_t (*encode)(vomrex_opus_encoder_t*,
                    const void*,
                    uint32_t,
                    void*,
                    uint32_t,
                    uint32_t*);
  void (*close)(vomrex_opus_encoder_t*);
};

std::vector<OpusCalls> AllCalls() {
  std::vector<OpusCalls> calls = {
      {"internal", OpusCallOpen, OpusCallEncode, OpusCallClose},
      {"library", vomrex_opus_encoder_open, vomrex_opus_encode,
       vomrex_opus_encoder_close}};
  return calls;
}

constexpr uint32_t kOutCapacity = 4000;
// 20 ms of 16 kHz mono 16-bit PCM: the recognition path's chunk.
constexpr uint32_t kChunkBytes = 640;

std::vector<uint8_t> PcmBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

TEST(OpusCallsTest, OpenAcceptsOnlyWhatTheEncoderCanDo) {
  struct Case {
    const char* what;
    int32_t rate;
    int32_t channels;
    uint32_t bitrate;
    int32_t reserved;
    bool opens;
  };
  const Case cases[] = {
      {"recognition default", 16000, 1, 64000, 0, true},
      {"configured 32000", 16000, 1, 32000, 0, true},
      {"very low bitrate is raised, not refused", 16000, 1, 100, 0, true},
      {"48 kHz stereo", 48000, 2, 96000, 0, true},
      {"8 kHz", 8000, 1, 12000, 0, true},
      {"44.1 kHz is no Opus rate", 44100, 1, 64000, 0, false},
      {"no channels", 16000, 0, 64000, 0, false},
      {"three channels", 16000, 3, 64000, 0, false},
      {"bitrate 0", 16000, 1, 0, 0, false},
      {"bitrate past int32", 16000, 1, 0x80000000u, 0, false},
      {"reserved not 0", 16000, 1, 64000, 1, false},
  };
  for (const OpusCalls& calls : AllCalls()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(calls.name) + ": " + c.what);
      vomrex_opus_encoder_t* encoder =
          calls.open(c.rate, c.channels, c.bitrate, c.reserved);
      EXPECT_EQ(encoder != nullptr, c.opens);
      calls.close(encoder);
    }
  }
}

TEST(OpusCallsTest, EncodeRefusesBadArgumentsAndClearsTheSize) {
  for (const OpusCalls& calls : AllCalls()) {
    SCOPED_TRACE(calls.name);
    vomrex_opus_encoder_t* encoder = calls.open(16000, 1, 64000, 0);
    ASSERT_NE(encoder, nullptr);
    const std::vector<uint8_t> pcm = PcmBytes(Tone(1000, 16000, 1, 0, 16000));
    std::vector<uint8_t> out(kOutCapacity);
    struct Case {
      const char* what;
      vomrex_opus_encoder_t* encoder;
      const void* pcm;
      uint32_t size;
      void* out;
      uint32_t capacity;
    };
    const Case cases[] = {
        {"no encoder", nullptr, pcm.data(), kChunkBytes, out.data(),
         kOutCapacity},
        {"no pcm", encoder, nullptr, kChunkBytes, out.data(), kOutCapacity},
        {"no output", encoder, pcm.data(), kChunkBytes, nullptr, kOutCapacity},
        {"no capacity", encoder, pcm.data(), kChunkBytes, out.data(), 0},
        {"empty chunk", encoder, pcm.data(), 0, out.data(), kOutCapacity},
        {"half a sample", encoder, pcm.data(), 641, out.data(), kOutCapacity},
        {"7 ms is no Opus frame", encoder, pcm.data(), 224, out.data(),
         kOutCapacity},
        {"140 ms is past the longest frame", encoder, pcm.data(), 4480,
         out.data(), kOutCapacity},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      uint32_t size = 1234;
      EXPECT_EQ(
          calls.encode(c.encoder, c.pcm, c.size, c.out, c.capacity, &size),
          VOMREX_ERR_INVALID_ARGUMENT);
      EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(calls.encode(encoder, pcm.data(), kChunkBytes, out.data(),
                           kOutCapacity, nullptr),
              VOMREX_ERR_INVALID_ARGUMENT);
    calls.close(encoder);
    calls.close(nullptr);  // closing nothing is harmless
  }
}

// Chunks from the microphone path (unaligned, every Opus duration from 10 to
// 60 ms) encode to packets of that duration that decode back to the tone.
TEST(OpusCallsTest, ChunksDecodeBackToTheTone) {
  for (const OpusCalls& calls : AllCalls()) {
    for (int ms : {10, 20, 40, 60}) {
      SCOPED_TRACE(std::string(calls.name) + " " + std::to_string(ms) + " ms");
      vomrex_opus_encoder_t* encoder = calls.open(16000, 1, 32000, 0);
      ASSERT_NE(encoder, nullptr);
      int error = OPUS_OK;
      OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
      ASSERT_EQ(error, OPUS_OK);
      const int chunk_samples = 16 * ms;
      const uint32_t chunk_bytes = static_cast<uint32_t>(chunk_samples) * 2;
      // One byte of offset: the caller's buffer need not be aligned.
      std::vector<uint8_t> pcm = PcmBytes(Tone(1000, 16000, 1, 0, 16000));
      pcm.insert(pcm.begin(), 0);
      std::vector<double> decoded;
      std::vector<uint8_t> out(kOutCapacity);
      std::vector<int16_t> frame(static_cast<size_t>(chunk_samples));
      for (int i = 0; i < 1000 / ms; ++i) {
        uint32_t size = 0;
        ASSERT_EQ(calls.encode(encoder, pcm.data() + 1 + i * chunk_bytes,
                               chunk_bytes, out.data(), kOutCapacity, &size),
                  VOMREX_OK);
        ASSERT_GT(size, 0u);
        ASSERT_LE(size, kOutCapacity);
        ASSERT_EQ(opus_decode(decoder, out.data(), static_cast<int>(size),
                              frame.data(), chunk_samples, 0),
                  chunk_samples);
        for (int16_t v : frame) {
          decoded.push_back(v);
        }
      }
      // Past the codec's start-up, whole periods of 1 kHz at 16 kHz.
      std::span<const double> steady(decoded.begin() + 1600, 16000 - 1600);
      EXPECT_GT(ToneShare(steady, 1000, 16000), 0.9);
      EXPECT_GT(Rms(steady), 8000 / std::sqrt(2.0) * 0.5);
      opus_decoder_destroy(decoder);
      calls.close(encoder);
    }
  }
}

TEST(OpusCallsTest, BitrateSetsThePacketSize) {
  for (const OpusCalls& calls : AllCalls()) {
    SCOPED_TRACE(calls.name);
    const std::vector<uint8_t> pcm = PcmBytes(Tone(1000, 16000, 1, 0, 32000));
    std::vector<double> average;
    for (uint32_t bitrate : {16000u, 64000u}) {
      vomrex_opus_encoder_t* encoder = calls.open(16000, 1, bitrate, 0);
      ASSERT_NE(encoder, nullptr);
      std::vector<uint8_t> out(kOutCapacity);
      uint64_t total = 0;
      for (int i = 0; i < 100; ++i) {
        uint32_t size = 0;
        ASSERT_EQ(calls.encode(encoder, pcm.data() + i * kChunkBytes,
                               kChunkBytes, out.data(), kOutCapacity, &size),
                  VOMREX_OK);
        total += size;
      }
      average.push_back(static_cast<double>(total) / 100);
      calls.close(encoder);
    }
    // 20 ms at 16 kbps are 40 bytes, at 64 kbps 160: the bitrate must have
    // reached the encoder, within the encoder's own variation.
    EXPECT_NEAR(average[0], 40, 20);
    EXPECT_NEAR(average[1], 160, 60);
  }
}

TEST(OpusFrameCodecTest, CreateChecksItsArguments) {
  EXPECT_NE(OpusFrameEncoder::Create(1, 32000), nullptr);
  EXPECT_NE(OpusFrameEncoder::Create(2, 64000), nullptr);
  EXPECT_EQ(OpusFrameEncoder::Create(0, 32000), nullptr);
  EXPECT_EQ(OpusFrameEncoder::Create(3, 32000), nullptr);
  EXPECT_EQ(OpusFrameEncoder::Create(1, 0), nullptr);
  EXPECT_NE(OpusFrameDecoder::Create(2), nullptr);
  EXPECT_EQ(OpusFrameDecoder::Create(0), nullptr);

  auto encoder = OpusFrameEncoder::Create(1, 32000);
  // Only whole 20 ms frames of the encoder's channels.
  EXPECT_TRUE(encoder->Encode(Tone(1000, 48000, 1, 0, 480)).empty());
  EXPECT_TRUE(encoder->Encode(Tone(1000, 48000, 2, 0, 960)).empty());
  EXPECT_FALSE(encoder->Encode(Tone(1000, 48000, 1, 0, 960)).empty());
}

// The signal changes pitch every three frames (600 Hz, then 1400 Hz, ...),
// and the lost frame is the last of a 600 Hz run: its FEC copy, carried by
// the first packet of the 1400 Hz run, must sound like the lost frame and
// not like the packet it came in; concealment extrapolates the 600 Hz.
TEST(OpusFrameCodecTest, FecRebuildsTheLostFrameNotTheNextOne) {
  auto pitch = [](int frame) { return (frame / 3) % 2 == 0 ? 600.0 : 1400.0; };
  constexpr int kFrames = 40;
  constexpr int kLost = 32;  // 30-32 are 600 Hz, 33-35 1400 Hz
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    auto encoder = OpusFrameEncoder::Create(channels, 32000 * channels);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < kFrames; ++i) {
      packets.push_back(encoder->Encode(
          Tone(pitch(i), 48000, channels, int64_t{i} * 960, 960)));
      ASSERT_FALSE(packets.back().empty());
    }
    ASSERT_TRUE(OpusPacketMayCarryFec(packets[kLost + 1]));
    auto whole = OpusFrameDecoder::Create(channels);
    auto fec = OpusFrameDecoder::Create(channels);
    auto plc = OpusFrameDecoder::Create(channels);
    std::vector<int16_t> own_frame, fec_frame, plc_frame;
    for (int i = 0; i < kLost; ++i) {
      ASSERT_TRUE(whole->Decode(packets[i], &own_frame));
      ASSERT_TRUE(fec->Decode(packets[i], &fec_frame));
      ASSERT_TRUE(plc->Decode(packets[i], &plc_frame));
    }
    ASSERT_TRUE(whole->Decode(packets[kLost], &own_frame));
    ASSERT_TRUE(fec->DecodeFec(packets[kLost + 1], &fec_frame));
    plc->Conceal(&plc_frame);
    ASSERT_EQ(fec_frame.size(), static_cast<size_t>(960 * channels));
    ASSERT_EQ(plc_frame.size(), static_cast<size_t>(960 * channels));
    for (int c = 0; c < channels; ++c) {
      const auto own = Channel(own_frame, channels, c);
      const auto rebuilt = Channel(fec_frame, channels, c);
      const auto concealed = Channel(plc_frame, channels, c);
      EXPECT_GT(ToneShare(rebuilt, 600, 48000), 0.5);
      EXPECT_LT(ToneShare(rebuilt, 1400, 48000), 0.1);
      EXPECT_GT(Rms(rebuilt), Rms(own) * 0.4);
      EXPECT_GT(ToneShare(concealed, 600, 48000), 0.5);
      EXPECT_GT(Rms(concealed), Rms(own) * 0.1);
    }
    // After the FEC frame the decoder goes on with the packet itself.
    std::vector<int16_t> next;
    ASSERT_TRUE(fec->Decode(packets[kLost + 1], &next));
    EXPECT_GT(ToneShare(Channel(next, channels, 0), 1400, 48000), 0.3);
  }
}

TEST(OpusFrameCodecTest, CorruptPacketIsConcealedNotPassedOn) {
  auto decoder = OpusFrameDecoder::Create(1);
  std::vector<int16_t> frame;
  // TOC code 3 (an arbitrary number of frames) with no frame count byte.
  const uint8_t corrupt[] = {0x03};
  EXPECT_FALSE(decoder->Decode(corrupt, &frame));
  EXPECT_EQ(frame.size(), 960u);
  EXPECT_FALSE(decoder->Decode({}, &frame));
  EXPECT_EQ(frame.size(), 960u);
  EXPECT_FALSE(decoder->DecodeFec({}, &frame));
  EXPECT_EQ(frame.size(), 960u);
}

TEST(OpusFrameCodecTest, FecOnlyFromSilkAndHybridPackets) {
  struct Case {
    uint8_t toc;
    bool may;
  };
  // Configurations 0-11 SILK, 12-15 hybrid, 16-31 CELT (the TOC's top five
  // bits).
  const Case cases[] = {{0 << 3, true},  {11 << 3, true},  {12 << 3, true},
                        {15 << 3, true}, {16 << 3, false}, {31 << 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.toc));
    const uint8_t packet[] = {c.toc, 0};
    EXPECT_EQ(OpusPacketMayCarryFec(packet), c.may);
  }
  EXPECT_FALSE(OpusPacketMayCarryFec({}));
}

}  // namespace
}  // namespace vomrex::media
