// The media leg end to end inside one process: a 1 kHz tone encoded,
// packetized, protected, sent over a path that loses and reorders, then
// unprotected, parsed, counted, queued and decoded, and measured back.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "media/jitter_buffer.h"
#include "media/media_test_util.h"
#include "media/opus_codec.h"
#include "media/resampler.h"
#include "media/rtp.h"
#include "media/srtp_session.h"

namespace vomrex::media {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Channel;
using testing::Rms;
using testing::Tone;
using testing::ToneShare;

TEST(MediaChainTest, ToneSurvivesFivePercentLoss) {
  constexpr int kFrames = 200;  // four seconds
  Bytes master(kSrtpMasterLength);
  for (size_t i = 0; i < master.size(); ++i) {
    master[i] = static_cast<uint8_t>(0xa5 ^ (i * 31));
  }
  auto encoder = OpusFrameEncoder::Create(1, 32000);
  uint32_t seed = 0x2545f491;
  RtpPacketizer packetizer(0x51515151, kOpusPayloadType, [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  });
  auto protect = SrtpSession::Create(SrtpDirection::kSend, master);
  auto unprotect = SrtpSession::Create(SrtpDirection::kReceive, master);
  auto buffer = JitterBuffer::Create(1, JitterBufferConfig{});
  ReceiverStatistics stats;
  ASSERT_TRUE(encoder && protect && unprotect && buffer);

  // Every 20th packet lost (5 %, each loss single), and some pairs swapped
  // on the way.
  auto lost = [](int i) { return i % 20 == 7; };
  auto swapped = [](int i) { return i % 30 == 12; };
  std::multimap<int, Bytes> arrivals;
  int lost_count = 0;
  for (int i = 0; i < kFrames; ++i) {
    Bytes packet = packetizer.Packetize(
        encoder->Encode(Tone(1000, kMediaSampleRate, 1, int64_t{i} * 960, 960)),
        kMediaFrameSamples);
    ASSERT_EQ(protect->ProtectRtp(&packet), SrtpResult::kOk);
    if (lost(i)) {
      ++lost_count;
      continue;
    }
    arrivals.emplace(swapped(i) ? i + 1 : i, std::move(packet));
  }

  std::vector<FrameOrigin> sources;
  std::vector<int16_t> output;
  std::vector<int16_t> frame;
  for (int tick = 0; tick < kFrames + 3; ++tick) {
    auto [from, to] = arrivals.equal_range(tick);
    // A swapped packet comes after the one that followed it.
    std::vector<Bytes> now;
    for (auto it = from; it != to; ++it) {
      now.push_back(it->second);
    }
    std::reverse(now.begin(), now.end());
    for (Bytes& packet : now) {
      ASSERT_EQ(ClassifyPacket(packet), PacketKind::kRtp);
      ASSERT_EQ(unprotect->UnprotectRtp(&packet), SrtpResult::kOk);
      const auto view = ParseRtp(packet);
      ASSERT_TRUE(view.has_value());
      const auto arrival = static_cast<uint32_t>(tick) * 960;
      stats.OnPacket(view->sequence, view->timestamp, arrival);
      buffer->Push(*view, arrival);
    }
    sources.push_back(buffer->Pull(&frame));
    output.insert(output.end(), frame.begin(), frame.end());
  }

  EXPECT_EQ(buffer->counters().decoded,
            static_cast<uint64_t>(kFrames - lost_count));
  EXPECT_EQ(buffer->counters().fec, static_cast<uint64_t>(lost_count));
  EXPECT_EQ(buffer->counters().late, 0u);
  EXPECT_EQ(unprotect->counters().auth_failures, 0u);

  // The played frames measured back, 20 ms at a time: 1 kHz throughout, no
  // hole where a packet was lost (silence or a wrong frame would measure
  // near 0). A frame rebuilt from FEC is the encoder's low-rate copy, much
  // noisier on a pure tone than on speech, and the decoder takes some
  // 150 ms to settle after it: only frames clear of that must be clean.
  const size_t first = static_cast<size_t>(
      std::find(sources.begin(), sources.end(), FrameOrigin::kDecoded) -
      sources.begin());
  const std::vector<double> played = Channel(output, 1, 0);
  double share_sum = 0;
  int measured = 0;
  int since_rebuilt = 100;
  for (size_t i = first + 5; i < first + kFrames - 5; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i - first);
    std::span<const double> one(played.data() + i * 960, 960);
    const double share = ToneShare(one, 1000, kMediaSampleRate);
    const bool rebuilt = sources[i] == FrameOrigin::kFec;
    ASSERT_EQ(rebuilt, lost(static_cast<int>(i - first)));
    since_rebuilt = rebuilt ? 0 : since_rebuilt + 1;
    ASSERT_GT(share, since_rebuilt > 7 ? 0.9 : 0.15);
    ASSERT_GT(Rms(one), 8000 / std::sqrt(2.0) * 0.25);
    share_sum += share;
    ++measured;
  }
  EXPECT_GT(share_sum / measured, 0.9);

  // The receiver's report says what the path did: 10 of 200 lost.
  const ReportBlock block = stats.MakeReportBlock(0x51515151, 0);
  EXPECT_EQ(block.cumulative_lost, lost_count);
  EXPECT_EQ(block.fraction_lost, lost_count * 256 / kFrames);
  // Swaps move a packet by one frame: jitter stays below a frame.
  EXPECT_LT(block.jitter, 960u);

  // The speech devices' 16 kHz copy keeps the pitch.
  auto down = Resampler::Create(1, kMediaSampleRate, 16000);
  std::vector<int16_t> device;
  down->Process(output, &device);
  const std::vector<double> at16k = Channel(device, 1, 0);
  for (size_t i = first + 5; i < first + kFrames - 5; i += 10) {
    std::span<const double> one(at16k.data() + i * 320, 320);
    EXPECT_GT(ToneShare(one, 1000, 16000), 0.5) << "frame " << i - first;
  }
}

}  // namespace
}  // namespace vomrex::media
