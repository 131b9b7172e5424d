// The media leg's way out: the microphone (or an external device the caller
// feeds) to the service, as streams start, stop and change their input.
#include "media/media_session_test_fixture.h"

namespace vomrex::testing::media_leg {
namespace {

// The microphone's tone reaches the server as Opus in SRTP, with sender
// reports beside it and voice activity told to the caller.
TEST_F(MediaLegTest, TheMicrophoneReachesTheServer) {
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  Join(*peer);
  AddAudioStream("mic", kMic, true);

  ASSERT_TRUE(PeerReceived(*peer, "mic", 150));
  const JsonValue report = StreamReport(*peer, "mic", true);
  EXPECT_NEAR(report["frequency_hz"].AsReal(), 1000, 10);
  EXPECT_EQ(report["decode_errors"].AsInteger(), 0);
  EXPECT_EQ(report["wrong_pt"].AsInteger(), 0);
  // The first packet is marked; the stream runs once its media arrived.
  EXPECT_GE(report["markers"].AsInteger(), 1);
  EXPECT_EQ(report["state"].AsInteger(), 2);

  // A sender report of the stream's SSRC that counts its packets.
  const uint64_t ssrc = report["ssrc"].AsUInt64();
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const JsonValue& entry : peer->Entries("rtcp")) {
          if (entry["direction"].AsString() != "in")
            continue;
          const JsonValue& parts = entry["packets"];
          for (size_t i = 0; i < parts.Size(); ++i) {
            if (parts[i]["type"].AsString() == "SR" &&
                parts[i]["ssrc"].AsUInt64() == ssrc &&
                parts[i]["packets"].AsInteger() >= 50)
              return true;
          }
        }
        return false;
      },
      kWaitMs));
  EXPECT_TRUE(WaitUntil([] { return VoiceActivityOf("mic") >= 5; }, kWaitMs));

  // Disabled, it stops sending.
  Set("stream.mic.enabled", D({{"enabled", B(false)}}));
  ASSERT_TRUE(WaitUntil([] { return Counters().send_streams == 0; }, kWaitMs));
  const uint64_t sent = Counters().rtp_sent;
  const uint64_t reports = Counters().rtcp_sent;
  ASSERT_TRUE(
      WaitUntil([&] { return Counters().rtcp_sent >= reports + 2; }, kWaitMs));
  EXPECT_EQ(Counters().rtp_sent, sent);
}

// A stream disabled and enabled again on one leg is heard every time: the
// leg's SRTP context refuses an index it has passed, so a new stream that
// started its numbering afresh (below the old one about every other time)
// would never be heard again.
TEST_F(MediaLegTest, AStreamEnabledAgainIsHeardEveryTime) {
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  Join(*peer);
  AddAudioStream("mic", kMic, true);
  ASSERT_TRUE(PeerReceived(*peer, "mic", 25));
  for (int round = 0; round < 6; ++round) {
    Set("stream.mic.enabled", D({{"enabled", B(false)}}));
    ASSERT_TRUE(
        WaitUntil([] { return Counters().send_streams == 0; }, kWaitMs));
    const int64_t heard = StreamReport(*peer, "mic")["packets"].AsInteger();
    Set("stream.mic.enabled", D({{"enabled", B(true)}}));
    ASSERT_TRUE(PeerReceived(*peer, "mic", heard + 25)) << "round " << round;
  }
}

// A stream may name a microphone that is not there yet: it sends once that
// appears, a sink's monitor (which the device lists and events leave out)
// as much as a microphone of its own.
struct LateMicrophone {
  const char* name;
  const char* module;  // loaded once the stream names its input
  const char* arguments;
  const char* input;
};

class MediaLegLateMicTest
    : public MediaLegTest,
      public ::testing::WithParamInterface<LateMicrophone> {};

TEST_P(MediaLegLateMicTest, TheStreamSendsOnceItsMicrophoneAppears) {
  const LateMicrophone& late = GetParam();
  auto peer = StartPeer();
  Join(*peer);
  AddAudioStream("late", late.input, true);
  // The reports go on while the stream waits for its input.
  const uint64_t reports = Counters().rtcp_sent;
  ASSERT_TRUE(
      WaitUntil([&] { return Counters().rtcp_sent >= reports + 2; }, kWaitMs));
  EXPECT_EQ(Counters().send_streams, 0);
  EXPECT_EQ(Counters().rtp_sent, 0u);

  ASSERT_FALSE(sound_.LoadModule(late.module, late.arguments).empty());
  EXPECT_TRUE(PeerReceived(*peer, "late", 50));
  EXPECT_EQ(Counters().send_streams, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs,
    MediaLegLateMicTest,
    ::testing::Values(LateMicrophone{"Microphone", "module-null-source",
                                     "rate=48000 source_name=latemic",
                                     "latemic"},
                      LateMicrophone{"Monitor", "module-null-sink",
                                     "rate=48000 sink_name=latefeed",
                                     "latefeed.monitor"}),
    [](const ::testing::TestParamInfo<LateMicrophone>& info) {
      return std::string(info.param.name);
    });

// A started microphone whose output names an external device hands its
// frames to the caller as that device's output, in the device's format;
// a new format takes effect while the capture runs.
TEST_F(MediaLegTest, TheMicrophoneFeedsAnExternalDeviceInItsFormat) {
  PlayIntoMicrophone(1000);
  constexpr const char* kDevice = "asr-audio-data-device";
  Var settings(D({{"source-type", I32(4)}, {"pending-size", I32(512)}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, kDevice, settings.get()),
            VOMREX_OK);
  const std::string mic = std::string("device.mic.") + kMic;
  Set(mic + ".output", S(kDevice));
  struct Format {
    int32_t rate;
    int32_t channels;
    int32_t samples;
  };
  const Format formats[] = {{16000, 1, 320}, {48000, 2, 960}, {8000, 1, 160}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.rate);
    Set(std::string("device.external.") + kDevice + ".setting",
        D({{"sample-rate", I32(f.rate)},
           {"format", I32(1)},
           {"channels", I32(f.channels)},
           {"samples", I32(f.samples)}}));
    if (&f == &formats[0]) {
      Set(mic + ".start", B(true));
    }
    const size_t size = static_cast<size_t>(f.samples * f.channels);
    std::vector<std::vector<int16_t>> frames;
    ASSERT_TRUE(WaitUntil(
        [&] {
          frames = LatestPcmFrames(kDevice, size, 40);
          return !frames.empty();
        },
        kWaitMs));
    std::vector<int16_t> first_channel;
    for (const auto& frame : frames) {
      for (size_t i = 0; i < frame.size();
           i += static_cast<size_t>(f.channels)) {
        first_channel.push_back(frame[i]);
        if (f.channels == 2) {
          ASSERT_EQ(frame[i], frame[i + 1]);
        }
      }
    }
    EXPECT_GT(devices::test::Rms(first_channel.data(), first_channel.size()),
              1000);
    EXPECT_NEAR(devices::test::PeakFrequency(
                    first_channel, static_cast<uint32_t>(f.rate), 500, 1500),
                1000, 10);
  }
}

// A send stream whose input is an external PCM device sends what the
// caller feeds into it, and silence on the call's clock while it feeds
// nothing, whatever the microphone hears; bound to the microphone again,
// the stream sends the microphone.
TEST_F(MediaLegTest, AFakeMicrophoneSendsWhatIsFedOrSilence) {
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  Join(*peer);
  constexpr const char* kFake = "fake_mic_device";
  Var settings(D({{"source-type", I32(4)}, {"pending-size", I32(512)}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, kFake, settings.get()),
            VOMREX_OK);
  Set(std::string("device.external.") + kFake + ".setting",
      D({{"sample-rate", I32(16000)},
         {"format", I32(1)},
         {"channels", I32(1)},
         {"samples", I32(320)}}));
  AddAudioStream("ai", kFake, true);

  ASSERT_TRUE(PeerReceived(*peer, "ai", 100));
  JsonValue report = StreamReport(*peer, "ai", true);
  // Not one frame of sound among them.
  EXPECT_EQ(report["rms"].AsReal(), 0);
  EXPECT_EQ(report["decode_errors"].AsInteger(), 0);

  // The caller feeds 700 Hz at 16 kHz, 20 ms a frame, at the pace of a
  // capture.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const auto tone = devices::test::MakeTone(700, 16000, 16000 * 60, 12000);
    auto next = std::chrono::steady_clock::now();
    const std::string path = std::string("device.external.") + kFake + ".input";
    for (size_t i = 0; feeding && i + 320 <= tone.size(); i += 320) {
      vomrex_variant_t* buffer =
          Buf(std::string(reinterpret_cast<const char*>(tone.data() + i), 640));
      vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
      vomrex_variant_unref(buffer);
      Var value(D({{"media-frame", vomrex_variant_media_frame_alloc(frame)}}));
      EXPECT_EQ(vomrex_set_property(path.c_str(), value.get()), VOMREX_OK);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  const bool fed = WaitUntil(
      [&] {
        report = StreamReport(*peer, "ai", true);
        return std::abs(report["frequency_hz"].AsReal() - 700) <= 10;
      },
      kWaitMs);
  feeding = false;
  feeder.join();
  EXPECT_TRUE(fed) << report["frequency_hz"].AsReal();

  Set("stream.ai.input", A({S(kMic)}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        report = StreamReport(*peer, "ai", true);
        return std::abs(report["frequency_hz"].AsReal() - 1000) <= 10;
      },
      kWaitMs))
      << report["frequency_hz"].AsReal();
  EXPECT_EQ(StreamReport(*peer, "ai")["decode_errors"].AsInteger(), 0);
}

// A stream that sends the microphone and is switched to an external device
// while it sends falls silent at once, whatever the microphone hears, and
// then sends what is fed; the microphone's capture for it ends.
TEST_F(MediaLegTest, SwitchingASendingStreamToAnExternalDeviceTakesEffect) {
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  Join(*peer);
  constexpr const char* kFake = "fake_mic_device";
  Var settings(D({{"source-type", I32(4)}, {"pending-size", I32(512)}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, kFake, settings.get()),
            VOMREX_OK);
  AddAudioStream("ai", kMic, true);
  JsonValue report;
  auto hears = [&](double hz) {
    return WaitUntil(
        [&] {
          report = StreamReport(*peer, "ai", true);
          if (report["packets"].AsInteger() < 50) {
            return false;
          }
          return hz == 0 ? report["rms"].AsReal() == 0
                         : std::abs(report["frequency_hz"].AsReal() - hz) <= 10;
        },
        kWaitMs);
  };
  ASSERT_TRUE(hears(1000)) << report["frequency_hz"].AsReal();
  const uint64_t captured = Counters().frames_captured;
  ASSERT_GT(captured, 0u);

  Set("stream.ai.input", A({S(kFake)}));
  EXPECT_TRUE(hears(0)) << report["frequency_hz"].AsReal() << " Hz at rms "
                        << report["rms"].AsReal();
  // The microphone is no longer captured for the stream.
  const uint64_t after = Counters().frames_captured;
  const uint64_t sent = Counters().rtp_sent;
  ASSERT_TRUE(
      WaitUntil([&] { return Counters().rtp_sent >= sent + 25; }, kWaitMs));
  EXPECT_EQ(Counters().frames_captured, after);

  // Fed 700 Hz at 48 kHz, 20 ms a frame at a capture's pace, it sends that.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const auto tone = devices::test::MakeTone(700, kRate, kRate * 60, 12000);
    auto next = std::chrono::steady_clock::now();
    const std::string path = std::string("device.external.") + kFake + ".input";
    for (size_t i = 0; feeding && i + 960 <= tone.size(); i += 960) {
      vomrex_variant_t* buffer = Buf(
          std::string(reinterpret_cast<const char*>(tone.data() + i), 1920));
      vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
      vomrex_variant_unref(buffer);
      Var value(D({{"media-frame", vomrex_variant_media_frame_alloc(frame)}}));
      EXPECT_EQ(vomrex_set_property(path.c_str(), value.get()), VOMREX_OK);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  const bool fed = hears(700);
  feeding = false;
  feeder.join();
  EXPECT_TRUE(fed) << report["frequency_hz"].AsReal();
  EXPECT_EQ(StreamReport(*peer, "ai")["decode_errors"].AsInteger(), 0);
}

}  // namespace
}  // namespace vomrex::testing::media_leg
