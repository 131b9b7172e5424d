// The speaker the call shares: media players beside the call's voice, what
// the microphones' echo cancellers hear of both and how far behind, and a
// file played out to its end.
#include "media/media_session_test_fixture.h"

namespace vomrex::testing::media_leg {
namespace {

// A media player plays on the default speaker while it previews, with no
// channel joined: pausing it silences the speaker, resuming plays on, and
// removing the device ends it.
TEST_F(MediaLegTest, AMediaPlayerPlaysOnTheSpeaker) {
  ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  RecordSpeaker();
  constexpr const char* kPlayer = "call_ai_bgm_player";
  const std::string file = sound_.folder().Write(
      "bgm.wav",
      Wav(kRate, devices::test::MakeTone(440, kRate, kRate * 2, 12000)));
  Var settings(D({{"class", S("media-player")}}));
  ASSERT_EQ(
      vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer, settings.get()),
      VOMREX_OK);
  const std::string player = std::string("device.media-player.") + kPlayer;
  Var setting(D({{"uri", S(file.c_str())}, {"loop", B(true)}}));
  ASSERT_EQ(
      vomrex_update_property((player + ".setting").c_str(), setting.get()),
      VOMREX_OK);
  Set(player + ".preview", B(true));
  EXPECT_NEAR(SpeakerFrequency(60, 300, 600), 440, 10);

  auto execute = [&](bool pause) {
    Var value(B(pause));
    ASSERT_EQ(vomrex_execute((player + ".pause").c_str(), value.get()),
              VOMREX_OK);
  };
  execute(true);
  EXPECT_TRUE(SpeakerTurns(/*quiet=*/true, 25));
  execute(false);
  EXPECT_TRUE(SpeakerTurns(/*quiet=*/false, 25));
  ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer),
            VOMREX_OK);
  EXPECT_TRUE(SpeakerTurns(/*quiet=*/true, 25));
}

// During a call the background music and the service's voice both play on
// the speaker, each on its own clock: the microphones' far end hears the
// two of them summed, the music's way as much as the call's.
TEST_F(MediaLegTest, TheMusicAndTheCallBothReachTheEchoCancellersFarEnd) {
  ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  std::shared_ptr<media::FarEndMix> far_end = media::ListenToSpeakers();
  auto peer = StartPeer();
  Join(*peer);
  AddAudioStream("mic", kMic, false);
  ASSERT_TRUE(ReceivesStreams(*peer, 1));
  constexpr const char* kPlayer = "call_ai_bgm_player";
  const std::string file = sound_.folder().Write(
      "bgm.wav",
      Wav(kRate, devices::test::MakeTone(440, kRate, kRate * 2, 8000)));
  Var settings(D({{"class", S("media-player")}}));
  ASSERT_EQ(
      vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer, settings.get()),
      VOMREX_OK);
  const std::string player = std::string("device.media-player.") + kPlayer;
  Var setting(D({{"uri", S(file.c_str())}, {"loop", B(true)}}));
  ASSERT_EQ(
      vomrex_update_property((player + ".setting").c_str(), setting.get()),
      VOMREX_OK);
  Set(player + ".preview", B(true));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "mic-recv", "freq": 1200, "ms": 6000})"));

  // Half a second in which both sound throughout.
  std::vector<int16_t> heard;
  std::vector<int16_t> taken;
  auto both = [&] {
    if (heard.size() < kRate / 2)
      return false;
    const std::vector<int16_t> last(heard.end() - kRate / 2, heard.end());
    // Each tone stands well above a frequency neither plays.
    const double none = devices::test::Goertzel(last, kRate, 800);
    return devices::test::Goertzel(last, kRate, 440) > 100 * none &&
           devices::test::Goertzel(last, kRate, 1200) > 100 * none;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        far_end->Take(media::FarEndMix::Clock::now(), &taken);
        heard.insert(heard.end(), taken.begin(), taken.end());
        return both();
      },
      kWaitMs))
      << heard.size() << " samples heard";
  ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer),
            VOMREX_OK);
}

// The microphone's echo canceller is told how long the speaker's frames
// take to come back to it: while the call plays on no speaker, the
// microphone's own buffer; once the service's voice plays, the speaker's
// ring and buffer as well. The microphone's stream wants no reply, so that
// no playback opens before the voice's stream comes: a playback counts
// from its start, before anything plays on it.
TEST_F(MediaLegTest, TheEchoCancellerIsToldTheWayBackFromTheSpeaker) {
  ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  Join(*peer);
  AddAudioStream("mic", kMic, true, /*up_only=*/true);
  ASSERT_TRUE(
      WaitUntil([] { return Counters().stream_delay_ms >= 0; }, kWaitMs));
  // The capture asks for fragments of one frame.
  EXPECT_GE(Counters().stream_delay_ms, 10);
  EXPECT_LE(Counters().stream_delay_ms, 40);
  // The service's voice comes on the reply of a stream that sends nothing.
  AddAudioStream("voice", kMic, false);
  ASSERT_TRUE(ReceivesStreams(*peer, 1));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "voice-recv", "freq": 600, "ms": 6000})"));
  // The speaker asks for three frames of buffer, and the ring holds at
  // most five.
  EXPECT_TRUE(
      WaitUntil([] { return Counters().stream_delay_ms >= 20 + 60; }, kWaitMs))
      << Counters().stream_delay_ms << " ms";
  EXPECT_LE(Counters().stream_delay_ms, 20 + 60 + 100 + 20);
}

// The service's voice that comes while the sound server is slow to start
// the speaker's new playback (held here for as long as the whole tone takes
// to arrive) waits for it: once the server goes on, the speaker plays the
// tone from its first frame to its last. The call's stream opens a
// playback on its speaker before anything plays.
TEST_F(MediaLegTest, TheVoiceWaitsForASpeakerTheServerIsSlowToStart) {
  auto peer = StartPeer();
  RecordSpeaker();
  Join(*peer);
  AddAudioStream("mic", kMic, false);
  ASSERT_TRUE(ReceivesStreams(*peer, 1));
  // The stream's playback on the default speaker, with nothing to play
  // yet: the layer has reached the server.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string inputs;
        return sound_.Pactl({"list", "short", "sink-inputs"}, &inputs) &&
               !inputs.empty();
      },
      kWaitMs));
  ASSERT_TRUE(sound_.Freeze());
  // Thawed however the case ends: the fixture's teardown needs the server.
  struct Thaw {
    PrivateSoundServer& sound;
    ~Thaw() { sound.Thaw(); }
  } thaw{sound_};
  Set(std::string("channel.") + kChannel + ".audio.output", S(kSpeaker));
  // Twelve frames: more than the playback's ring takes before the server
  // starts the stream, fewer than the ring and the jitter buffer hold.
  constexpr int kToneFrames = 12;
  const uint64_t received = Counters().rtp_received;
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "mic-recv", "freq": 600, "ms": 240})"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Counters().rtp_received >= received + kToneFrames; },
      kWaitMs));
  ASSERT_TRUE(sound_.Thaw());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return LoudFrames(ReadRaw(recording_), 2000).size() >=
               media::kMediaFrameSamples;
      },
      kWaitMs));
  ASSERT_TRUE(SpeakerTurns(/*quiet=*/true, 25));
  const std::vector<int16_t> recorded = ReadRaw(recording_);
  const std::vector<int16_t> loud_samples = LoudFrames(recorded, 2000);
  const size_t frame = media::kMediaFrameSamples;
  const size_t loud = loud_samples.size() / frame;
  // What sounds is the tone's twelve frames and the decoder's fade after
  // the last (its concealment once the packets stop), of which two frames
  // stay above the threshold. The recording's frames start wherever the
  // server's monitor began, not on the tone's: when they straddle its
  // onset those fourteen frames of sound touch fifteen, the first partly
  // quiet (and at each edge one may fall below the threshold).
  EXPECT_GE(loud, static_cast<size_t>(kToneFrames - 1));
  EXPECT_LE(loud, static_cast<size_t>(kToneFrames + 3));
  // Played once, however the frames fall: the energy of all that sounded,
  // in frames of the steady tone, is the tone's and under one frame's worth
  // of fade (four fifths of one), where a frame played twice or concealed
  // between two of the tone's would add a whole one.
  std::vector<double> energies;
  for (size_t i = 0; i + frame <= loud_samples.size(); i += frame) {
    const double rms = devices::test::Rms(loud_samples.data() + i, frame);
    energies.push_back(rms * rms);
  }
  ASSERT_FALSE(energies.empty());
  std::nth_element(energies.begin(), energies.begin() + energies.size() / 2,
                   energies.end());
  const double tone_frame = energies[energies.size() / 2];
  double total = 0;
  for (const int16_t sample : recorded) {
    total += static_cast<double>(sample) * sample;
  }
  EXPECT_LT(total / frame / tone_frame, kToneFrames + 1.0);
}

// A file that does not loop plays to its last frame on the speaker before
// its end is told and the player stops: nothing written to the speaker is
// cut off, whether the caller stops the preview on the end or not.
TEST_F(MediaLegTest, AFileThatEndsIsPlayedOutBeforeItsEnd) {
  ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  RecordSpeaker();
  constexpr const char* kPlayer = "once_player";
  // 30 frames, loud from the first sample to the last.
  const std::string file = sound_.folder().Write(
      "once.wav", Wav(kRate, devices::test::MakeTone(
                                 440, kRate, kRate * 600 / 1000, 12000)));
  Var settings(D({{"class", S("media-player")}}));
  ASSERT_EQ(
      vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer, settings.get()),
      VOMREX_OK);
  const std::string player = std::string("device.media-player.") + kPlayer;
  Var setting(D({{"uri", S(file.c_str())}, {"loop", B(false)}}));
  ASSERT_EQ(
      vomrex_update_property((player + ".setting").c_str(), setting.get()),
      VOMREX_OK);
  for (const bool stop_on_end : {true, false}) {
    SCOPED_TRACE(stop_on_end ? "stopped on the end" : "left started");
    const size_t before = ReadRaw(recording_).size();
    Set(player + ".preview", B(true));
    ASSERT_TRUE(WaitUntil(
        [&] {
          EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
          std::lock_guard<std::mutex> lock(g_pcm_mu);
          return !g_player_ends.empty();
        },
        kWaitMs));
    {
      std::lock_guard<std::mutex> lock(g_pcm_mu);
      EXPECT_EQ(g_player_ends, std::vector<std::string>{kPlayer});
      g_player_ends.clear();
    }
    // A caller that stops the player on its end, as an application does,
    // cuts nothing off either: what was written has been played already.
    if (stop_on_end) {
      Set(player + ".preview", B(false));
    }
    ASSERT_TRUE(SpeakerTurns(/*quiet=*/true, 25));
    const std::vector<int16_t> all = ReadRaw(recording_);
    const std::vector<int16_t> since(
        all.begin() + static_cast<ptrdiff_t>(before), all.end());
    const size_t loud =
        LoudFrames(since, 2000).size() / media::kMediaFrameSamples;
    // The recording's frames straddle the file's: one at each edge may be
    // partly quiet.
    EXPECT_GE(loud, 28u);
    EXPECT_LE(loud, 33u);
  }
}

}  // namespace
}  // namespace vomrex::testing::media_leg
