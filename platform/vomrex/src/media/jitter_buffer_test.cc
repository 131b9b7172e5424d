#include "media/jitter_buffer.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_test_util.h"
#include "media/resampler.h"
#include "media/rtp.h"

namespace vomrex::media {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Channel;
using testing::Rms;
using testing::Tone;
using testing::ToneShare;

// A sender's packets: a 1 kHz tone encoded frame by frame and packetized.
struct Sent {
  std::vector<Bytes> packets;
  // Each packet's slot on the sender's timeline, in 20 ms from the first.
  std::vector<int64_t> slots;
};

struct Talk {
  int frames;
  uint32_t silence_after = 0;  // samples skipped after the spurt
};

Sent Send(const std::vector<Talk>& talk,
          uint16_t first_sequence = 1000,
          uint32_t first_timestamp = 123456) {
  std::vector<uint32_t> draws = {first_sequence, first_timestamp};
  size_t draw = 0;
  RtpPacketizer packetizer(0xabcd, kOpusPayloadType,
                           [&] { return draws[draw++]; });
  auto encoder = OpusFrameEncoder::Create(1, 32000);
  Sent sent;
  int64_t sample = 0;
  for (const Talk& t : talk) {
    for (int i = 0; i < t.frames; ++i) {
      const Bytes opus =
          encoder->Encode(Tone(1000, kMediaSampleRate, 1, sample, 960));
      sent.slots.push_back(sample / kMediaFrameSamples);
      sent.packets.push_back(packetizer.Packetize(opus, kMediaFrameSamples));
      sample += kMediaFrameSamples;
    }
    if (t.silence_after != 0) {
      packetizer.SkipSilence(t.silence_after);
      sample += t.silence_after;
    }
  }
  return sent;
}

// What a fresh decoder makes of the packets in order: the frames the queue
// must give when nothing is lost.
std::vector<std::vector<int16_t>> Reference(const Sent& sent) {
  auto decoder = OpusFrameDecoder::Create(1);
  std::vector<std::vector<int16_t>> frames;
  for (const Bytes& p : sent.packets) {
    frames.emplace_back();
    EXPECT_TRUE(decoder->Decode(ParseRtp(p)->payload, &frames.back()));
  }
  return frames;
}

// The receiver's clock at a playout tick, in 48 kHz ticks.
uint32_t Arrival(int64_t tick) {
  return static_cast<uint32_t>(tick * kMediaFrameSamples);
}

struct Played {
  FrameOrigin source;
  std::vector<int16_t> frame;
};

// The network and the playout clock: at tick t the packets whose arrival
// tick is t go in (in the order given), then one frame comes out.
std::vector<Played> Play(JitterBuffer* buffer,
                         const Sent& sent,
                         const std::map<size_t, int>& delay,
                         const std::vector<size_t>& lost,
                         int ticks) {
  std::multimap<int64_t, size_t> arrivals;
  for (size_t i = 0; i < sent.packets.size(); ++i) {
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) {
      continue;
    }
    auto d = delay.find(i);
    arrivals.emplace(sent.slots[i] + (d == delay.end() ? 0 : d->second), i);
  }
  std::vector<Played> played;
  for (int tick = 0; tick < ticks; ++tick) {
    auto [from, to] = arrivals.equal_range(tick);
    for (auto it = from; it != to; ++it) {
      buffer->Push(*ParseRtp(sent.packets[it->second]), Arrival(tick));
    }
    Played p;
    p.source = buffer->Pull(&p.frame);
    EXPECT_EQ(p.frame.size(), 960u);
    played.push_back(std::move(p));
  }
  return played;
}

std::unique_ptr<JitterBuffer> Buffer(int initial_ms = 60) {
  JitterBufferConfig config;
  config.initial_delay_ms = initial_ms;
  return JitterBuffer::Create(1, config);
}

// The frames after the queue first played, without the silence before.
std::vector<Played> FromFirstSound(std::vector<Played> played) {
  auto first = std::find_if(played.begin(), played.end(), [](const Played& p) {
    return p.source != FrameOrigin::kSilence;
  });
  return std::vector<Played>(first, played.end());
}

TEST(JitterBufferTest, CreateChecksTheDelays) {
  struct Case {
    int min, max, initial, channels;
    bool ok;
  };
  const Case cases[] = {
      {20, 200, 60, 1, true},  {20, 200, 20, 2, true},
      {20, 200, 200, 1, true}, {10, 200, 60, 1, false},
      {20, 220, 60, 1, false}, {100, 60, 60, 1, false},
      {40, 200, 20, 1, false}, {20, 100, 120, 1, false},
      {20, 200, 60, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max << " "
                                      << c.initial << " " << c.channels);
    EXPECT_EQ(
        JitterBuffer::Create(c.channels, {c.min, c.max, c.initial}) != nullptr,
        c.ok);
  }
}

TEST(JitterBufferTest, ReorderedArrivalsPlayAsInOrder) {
  const Sent sent = Send({{40}});
  const auto reference = Reference(sent);
  struct Case {
    const char* what;
    std::map<size_t, int> delay;  // packet -> ticks late
  };
  const Case cases[] = {
      {"in order", {}},
      {"one swapped with the next", {{5, 1}}},
      {"one two frames late", {{9, 2}}},
      {"three reversed", {{10, 2}, {11, 1}}},
      {"every other one late", {{20, 1}, {22, 1}, {24, 1}, {26, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = Buffer();
    const auto played = Play(buffer.get(), sent, c.delay, {}, 60);
    // 60 ms queued before the first frame plays.
    EXPECT_EQ(played[0].source, FrameOrigin::kSilence);
    EXPECT_EQ(played[1].source, FrameOrigin::kSilence);
    const auto sound = FromFirstSound(played);
    ASSERT_GE(sound.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(sound[i].source, FrameOrigin::kDecoded);
      ASSERT_EQ(sound[i].frame, reference[i]);
    }
    EXPECT_EQ(buffer->counters().decoded, reference.size());
    EXPECT_EQ(buffer->counters().late, 0u);
  }
}

TEST(JitterBufferTest, LossesAreFilledByFecElseConcealed) {
  const Sent sent = Send({{40}});
  struct Case {
    const char* what;
    std::vector<size_t> lost;
    // The source of frames 20 to 23.
    std::vector<FrameOrigin> sources;
  };
  constexpr auto D = FrameOrigin::kDecoded;
  constexpr auto F = FrameOrigin::kFec;
  constexpr auto C = FrameOrigin::kConcealed;
  const Case cases[] = {
      {"one lost", {20}, {F, D, D, D}},
      {"two in a row", {20, 21}, {C, F, D, D}},
      {"three in a row", {20, 21, 22}, {C, C, F, D}},
      {"two apart", {20, 22}, {F, D, F, D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four frames queued: a later packet is always there by the time a lost
    // one is due, so the gap reads as a loss rather than a late frame.
    auto buffer = Buffer(80);
    // Three ticks of filling, then exactly the 40 frames: no concealment of
    // the stream's end is counted.
    const auto sound = FromFirstSound(Play(buffer.get(), sent, {}, c.lost, 43));
    ASSERT_EQ(sound.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      const FrameOrigin expected =
          i >= 20 && i < 24 ? c.sources[i - 20] : FrameOrigin::kDecoded;
      EXPECT_EQ(sound[i].source, expected);
      // Whatever filled the gap keeps the tone going.
      if (i > 2) {
        const auto x = Channel(sound[i].frame, 1, 0);
        EXPECT_GT(Rms(x), 500);
      }
    }
    EXPECT_EQ(buffer->counters().fec + buffer->counters().concealed,
              c.lost.size());
  }
}

TEST(JitterBufferTest, LatePacketRaisesTheTargetUntilCalm) {
  const Sent sent = Send({{300}});
  auto buffer = Buffer();
  EXPECT_EQ(buffer->target_delay_ms(), 60);
  // Packet 10 comes 5 frames late: its frame was already made from 11's FEC.
  const auto played = Play(buffer.get(), sent, {{10, 5}}, {}, 30);
  const auto sound = FromFirstSound(played);
  EXPECT_EQ(sound[10].source, FrameOrigin::kFec);
  EXPECT_EQ(buffer->counters().late, 1u);
  EXPECT_EQ(buffer->target_delay_ms(), 80);
  // Five seconds without another late packet bring it down to what the
  // measured jitter asks: two frames, from the late packet's own jitter.
  auto calm = Buffer();
  Play(calm.get(), sent, {{10, 5}}, {}, 40);
  ASSERT_EQ(calm->target_delay_ms(), 80);
  Play(calm.get(), Sent{}, {}, {}, 250);
  EXPECT_EQ(calm->target_delay_ms(), 40);
}

TEST(JitterBufferTest, DuplicatesAndOverflowAreDropped) {
  const Sent sent = Send({{40}});
  auto buffer = Buffer();
  // Fifteen frames at once before the clock starts: only 200 ms are held.
  for (int i = 0; i < 15; ++i) {
    buffer->Push(*ParseRtp(sent.packets[static_cast<size_t>(i)]), Arrival(0));
  }
  buffer->Push(*ParseRtp(sent.packets[14]), Arrival(0));
  EXPECT_EQ(buffer->counters().duplicates, 1u);
  EXPECT_EQ(buffer->counters().overflow, 5u);
  EXPECT_EQ(buffer->buffered_ms(), 200);
  std::vector<int16_t> frame;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(buffer->Pull(&frame), FrameOrigin::kDecoded);
  }
  // While playing, a packet 15 frames ahead moves the playout point on.
  for (size_t i = 15; i < 20; ++i) {
    buffer->Push(*ParseRtp(sent.packets[i]), Arrival(10));
  }
  buffer->Push(*ParseRtp(sent.packets[34]), Arrival(10));
  EXPECT_EQ(buffer->buffered_ms(), 200);
  EXPECT_EQ(buffer->counters().overflow, 5u + 10u);
}

TEST(JitterBufferTest, SilenceBetweenTalkSpurtsIsNotLoss) {
  // One second of silence the sender did not send: the sequence goes on
  // where it was, the timestamp a second further.
  const Sent sent = Send({{10, 48000}, {10}, {1, 96000}, {1}});
  auto buffer = Buffer();
  const auto played = Play(buffer.get(), sent, {}, {}, 200);
  int decoded = 0;
  int concealed = 0;
  int silence = 0;
  for (const Played& p : played) {
    decoded += p.source == FrameOrigin::kDecoded;
    concealed += p.source == FrameOrigin::kConcealed;
    silence += p.source == FrameOrigin::kSilence;
  }
  EXPECT_EQ(decoded, 22);
  EXPECT_EQ(buffer->counters().late, 0u);
  // After each spurt the queue conceals up to 100 ms, then falls silent.
  EXPECT_LE(concealed, 3 * 5);
  EXPECT_GT(silence, 100);
}

TEST(JitterBufferTest, TimestampAndSequenceWrap) {
  const Sent sent = Send({{30}}, 65530, 0xffffffffu - 960 * 10);
  const auto reference = Reference(sent);
  auto buffer = Buffer();
  const auto sound =
      FromFirstSound(Play(buffer.get(), sent, {{12, 1}}, {}, 40));
  for (size_t i = 0; i < reference.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sound[i].source, FrameOrigin::kDecoded);
    EXPECT_EQ(sound[i].frame, reference[i]);
  }
}

TEST(JitterBufferTest, RestartedSenderIsFollowed) {
  const Sent before = Send({{20}}, 100, 5000000);
  const Sent after = Send({{40}}, 7, 1000);
  auto buffer = Buffer();
  Play(buffer.get(), before, {}, {}, 25);
  std::vector<int16_t> frame;
  int decoded_after = 0;
  for (size_t i = 0; i < after.packets.size(); ++i) {
    buffer->Push(*ParseRtp(after.packets[i]),
                 Arrival(25 + static_cast<int64_t>(i)));
    decoded_after += buffer->Pull(&frame) == FrameOrigin::kDecoded;
  }
  // Ten packets behind the playout point, then the queue starts over.
  EXPECT_EQ(buffer->counters().late, 10u);
  EXPECT_EQ(buffer->counters().restarts, 1u);
  EXPECT_GE(decoded_after, 25);
}

TEST(JitterBufferTest, ShortSpurtStillPlays) {
  const Sent sent = Send({{1}});
  auto buffer = Buffer(100);
  const auto played = Play(buffer.get(), sent, {}, {}, 10);
  EXPECT_EQ(std::count_if(played.begin(), played.end(),
                          [](const Played& p) {
                            return p.source == FrameOrigin::kDecoded;
                          }),
            1);
}

// The network and the playout clock on one timeline in milliseconds: packet
// i comes at `arrival_ms[i]` (negative: lost); tick t, at t * 20 ms, first
// takes what came since the tick before, in the order it came, stamped with
// its own arrival, then gives one frame. Each tick's target and depth are
// kept beside its frame.
struct Timeline {
  std::vector<Played> played;
  std::vector<int> target_ms;
  std::vector<int> buffered_ms;
  std::vector<uint64_t> late;
};

Timeline PlayAt(JitterBuffer* buffer,
                const Sent& sent,
                const std::vector<double>& arrival_ms,
                int ticks) {
  std::vector<std::pair<double, size_t>> arrivals;
  for (size_t i = 0; i < sent.packets.size(); ++i) {
    if (arrival_ms[i] >= 0) {
      arrivals.emplace_back(arrival_ms[i], i);
    }
  }
  std::stable_sort(
      arrivals.begin(), arrivals.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  Timeline line;
  size_t next = 0;
  for (int tick = 0; tick < ticks; ++tick) {
    for (;
         next < arrivals.size() && arrivals[next].first <= tick * kMediaFrameMs;
         ++next) {
      const auto at = static_cast<uint32_t>(arrivals[next].first * 48);
      buffer->Push(*ParseRtp(sent.packets[arrivals[next].second]), at);
    }
    Played p;
    p.source = buffer->Pull(&p.frame);
    line.played.push_back(std::move(p));
    line.target_ms.push_back(buffer->target_delay_ms());
    line.buffered_ms.push_back(buffer->buffered_ms());
    line.late.push_back(buffer->counters().late);
  }
  return line;
}

// A path's delay beyond the sender's 20 ms pace, drawn evenly from
// [0, spread_ms) by a fixed sequence, so that every run sees the same.
std::vector<double> Jittered(size_t packets, double base_ms, double spread_ms) {
  std::vector<double> at(packets);
  uint32_t seed = 0x9e3779b9;
  for (size_t i = 0; i < packets; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double draw = static_cast<double>(seed >> 8) / (1u << 24);
    at[i] = static_cast<double>(i) * kMediaFrameMs + base_ms + draw * spread_ms;
  }
  return at;
}

// The frames of ticks [from, to) that came from `source`.
size_t CountIn(const std::vector<Played>& played,
               size_t from,
               size_t to,
               FrameOrigin source) {
  return static_cast<size_t>(
      std::count_if(played.begin() + static_cast<ptrdiff_t>(from),
                    played.begin() + static_cast<ptrdiff_t>(to),
                    [&](const Played& p) { return p.source == source; }));
}

TEST(JitterBufferTest, DelayFollowsTheMeasuredJitter) {
  constexpr size_t kPackets = 500;  // ten seconds
  const Sent sent = Send({{static_cast<int>(kPackets)}});
  struct Case {
    const char* what;
    double spread_ms;
    // Bounds on the target once the first two seconds are past.
    int least_target_ms;
    int most_target_ms;
  };
  const Case cases[] = {
      // A path a few milliseconds wide: one or two frames are enough.
      {"a quiet link", 3, 20, 40},
      // Up to 70 ms late: the queue grows to ride over it.
      {"a jittery link", 70, 60, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = JitterBuffer::Create(1, JitterBufferConfig{});
    ASSERT_EQ(buffer->target_delay_ms(), 40);
    const Timeline line =
        PlayAt(buffer.get(), sent, Jittered(kPackets, 1, c.spread_ms),
               static_cast<int>(kPackets) + 10);
    constexpr size_t kSettled = 100;
    for (size_t t = kSettled; t < kPackets; ++t) {
      SCOPED_TRACE(t);
      ASSERT_GE(line.target_ms[t], c.least_target_ms);
      ASSERT_LE(line.target_ms[t], c.most_target_ms);
      // What is queued stays near the target: no backlog builds up.
      ASSERT_LE(line.buffered_ms[t], c.most_target_ms + 40);
    }
    // Once settled it plays every frame from its own packet: no gap, and
    // no packet comes after its frame was made without it.
    EXPECT_EQ(CountIn(line.played, kSettled, kPackets, FrameOrigin::kConcealed),
              0u);
    EXPECT_EQ(CountIn(line.played, kSettled, kPackets, FrameOrigin::kFec), 0u);
    EXPECT_EQ(line.late.back(), line.late[kSettled]);
    // Every packet played or shed, but for the few late while it grew.
    EXPECT_LE(line.late.back(), 3u);
    EXPECT_EQ(buffer->counters().decoded + buffer->counters().shed +
                  buffer->counters().late,
              kPackets);
  }
}

TEST(JitterBufferTest, QuietLinkStartsWithinTwoFrames) {
  // Every spurt after a pause plays its first frame no later than two
  // ticks after its first packet came, whether the sender moves its
  // timestamp on through the pause (and marks the next packet) or keeps it
  // still.
  struct Case {
    const char* what;
    uint32_t silence_after;
  };
  const Case cases[] = {
      {"timestamp moved on", 48000},
      {"timestamp kept still", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Talk> talk;
    for (int spurt = 0; spurt < 6; ++spurt) {
      talk.push_back({15, c.silence_after});
    }
    const Sent sent = Send(talk);
    // Each spurt a second after the last one began, 3 ms behind the tick.
    std::vector<double> at(sent.packets.size());
    for (size_t i = 0; i < at.size(); ++i) {
      at[i] = static_cast<double>(i / 15) * 1000 +
              static_cast<double>(i % 15) * kMediaFrameMs + 3;
    }
    auto buffer = JitterBuffer::Create(1, JitterBufferConfig{});
    const Timeline line = PlayAt(buffer.get(), sent, at, 6 * 50);
    for (int spurt = 0; spurt < 6; ++spurt) {
      SCOPED_TRACE(spurt);
      // The tick that takes the spurt's first packet.
      const int first = spurt * 50 + 1;
      int sound = first;
      while (sound < first + 10 &&
             line.played[static_cast<size_t>(sound)].source ==
                 FrameOrigin::kSilence) {
        ++sound;
      }
      EXPECT_LE(sound - first, 2);
      EXPECT_LE(line.target_ms[static_cast<size_t>(sound)], 40);
    }
    EXPECT_EQ(buffer->counters().decoded, sent.packets.size());
  }
}

TEST(JitterBufferTest, BurstAfterAnOutageIsNotKeptInTheDelay) {
  // A quiet link, then 400 ms in which nothing comes, then the twenty
  // packets held back at once, then quiet again.
  constexpr size_t kPackets = 400;
  const Sent sent = Send({{static_cast<int>(kPackets)}});
  std::vector<double> at = Jittered(kPackets, 1, 3);
  constexpr size_t kHeldFrom = 100;
  constexpr size_t kHeld = 20;
  for (size_t i = kHeldFrom; i < kHeldFrom + kHeld; ++i) {
    at[i] = at[kHeldFrom + kHeld];
  }
  auto buffer = JitterBuffer::Create(1, JitterBufferConfig{});
  const Timeline line =
      PlayAt(buffer.get(), sent, at, static_cast<int>(kPackets) + 10);
  // The outage shows as a wait, and the target stays small.
  const int most_target =
      *std::max_element(line.target_ms.begin(), line.target_ms.end());
  EXPECT_LE(most_target, 80);
  // The backlog goes within two seconds of the burst.
  for (size_t t = kHeldFrom + kHeld + 100; t < kPackets; ++t) {
    SCOPED_TRACE(t);
    ASSERT_LE(line.buffered_ms[t], 60);
  }
  EXPECT_GT(buffer->counters().shed, 0u);
  EXPECT_EQ(CountIn(line.played, kHeldFrom + kHeld + 100, kPackets,
                    FrameOrigin::kConcealed),
            0u);
  EXPECT_EQ(buffer->counters().late, 0u);
}

TEST(JitterBufferTest, LongLossIsWaitedForThenConcealed) {
  // Three lost in a row with only two frames queued: nothing follows when
  // the first is due, so the queue waits for it (two frames, till the next
  // packet comes); that packet shows them lost, and the queue conceals two
  // and rebuilds the third from its FEC. The frames it waited are shed
  // later.
  const Sent sent = Send({{100}});
  std::vector<double> at = Jittered(100, 1, 2);
  for (size_t i : {30, 31, 32}) {
    at[i] = -1;
  }
  auto buffer = JitterBuffer::Create(1, JitterBufferConfig{});
  const Timeline line = PlayAt(buffer.get(), sent, at, 110);
  EXPECT_EQ(buffer->counters().fec, 1u);
  // Two waited, two lost, and the five after the stream's end.
  EXPECT_EQ(buffer->counters().concealed, 2u + 2u + 5u);
  EXPECT_EQ(buffer->counters().late, 0u);
  EXPECT_EQ(buffer->counters().decoded + buffer->counters().shed, 97u);
  EXPECT_LE(line.buffered_ms[100], 40);
}

TEST(ResamplerTest, ToneKeepsItsPitch) {
  struct Case {
    int from, to, channels;
  };
  const Case cases[] = {{48000, 16000, 1},
                        {16000, 48000, 1},
                        {48000, 16000, 2},
                        {48000, 48000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.from << "->" << c.to << " x" << c.channels);
    auto resampler = Resampler::Create(c.channels, c.from, c.to);
    ASSERT_NE(resampler, nullptr);
    std::vector<int16_t> out;
    const int frame = c.from / 50;  // 20 ms
    for (int i = 0; i < 50; ++i) {
      resampler->Process(
          Tone(1000, c.from, c.channels, int64_t{i} * frame, frame), &out);
    }
    // One second in, one second out, less what the filter still holds.
    const int produced = static_cast<int>(out.size()) / c.channels;
    const int latency = resampler->input_latency() * c.to / c.from;
    EXPECT_LE(produced, c.to);
    EXPECT_GE(produced, c.to - latency - 2);
    for (int ch = 0; ch < c.channels; ++ch) {
      const auto x = Channel(out, c.channels, ch);
      // Whole periods after the filter has filled: 1 kHz at the new rate.
      const size_t period = static_cast<size_t>(c.to / 1000);
      const size_t skip = static_cast<size_t>(c.to / 10);
      const size_t n = (x.size() - skip) / period * period;
      std::span<const double> steady(x.data() + skip, n);
      EXPECT_GT(ToneShare(steady, 1000, c.to), 0.95);
      EXPECT_NEAR(Rms(steady), 8000 / std::sqrt(2.0), 8000 * 0.05);
    }
  }
  EXPECT_EQ(Resampler::Create(3, 48000, 16000), nullptr);
  EXPECT_EQ(Resampler::Create(1, 0, 16000), nullptr);
  EXPECT_EQ(Resampler::Create(1, 48000, 16000, 11), nullptr);
}

}  // namespace
}  // namespace vomrex::media
