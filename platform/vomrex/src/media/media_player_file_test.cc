// A media player on a file: what it plays and at what pitch, loops and
// ends, its state through start, pause and stop, its volume, and the files
// it refuses.
#include "media/media_player_test_fixture.h"

namespace vomrex::media {
namespace {

TEST_F(MediaPlayerTest, PlaysAFileAtItsPitchWhateverItsRateOrCodec) {
  struct Case {
    const char* label;
    std::string path;
  };
  std::vector<Case> cases = {
      {"wav 44.1 kHz stereo",
       File("tone.wav",
            Wav(44100, 2, testing::Tone(440, 44100, 2, 0, 44100 * 3 / 2)))},
  };
  const std::string opus = dir_.Path("tone.opus");
  if (EncodeTone(opus, "ogg", "libopus", 48000, 1.5, 440))
    cases.push_back({"opus in ogg", opus});
  else
    ADD_FAILURE() << "this libav cannot make an Opus file";

  ASSERT_EQ(Preview(true), VOMREX_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Update(D({{"uri", S(c.path.c_str())}})), VOMREX_OK);
    const std::vector<int16_t> pulled = Pull(60);
    // The first frames hold the codec's and the resampler's run-in.
    const std::vector<double> x(pulled.begin() + 5 * kFrame, pulled.end());
    double best_hz = 0;
    double best = 0;
    for (double hz = 400; hz <= 480; hz += 0.5) {
      const double share = testing::ToneShare(x, hz, kRate);
      if (share > best) {
        best = share;
        best_hz = hz;
      }
    }
    EXPECT_NEAR(best_hz, 440, 1.5);
    EXPECT_GT(best, 0.9);
  }
}

TEST_F(MediaPlayerTest, ALoopStartsOverWithoutAGap) {
  // Not a whole number of frames: the wrap falls inside a frame.
  const std::vector<int16_t> ramp = Ramp(2500);
  ASSERT_EQ(Update(D({{"uri", S(File("r.wav", Wav(kRate, 1, ramp)).c_str())},
                      {"loop", B(true)}})),
            VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  const std::vector<int16_t> pulled = Pull(8);
  for (size_t i = 0; i < pulled.size(); ++i)
    ASSERT_EQ(pulled[i], ramp[i % ramp.size()]) << "sample " << i;
  EXPECT_EQ(State(), 1);
  EXPECT_TRUE(Events().Take().empty());
}

TEST_F(MediaPlayerTest, AFileThatDoesNotLoopEndsOnceAndPlaysAgainOnStart) {
  const std::vector<int16_t> ramp = Ramp(2500);
  ASSERT_EQ(Update(D({{"uri", S(File("r.wav", Wav(kRate, 1, ramp)).c_str())}})),
            VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::vector<int16_t> pulled = Pull(3);
    std::vector<int16_t> expected = ramp;
    expected.resize(3 * kFrame, 0);  // the last frame filled with silence
    EXPECT_EQ(pulled, expected);
    const std::vector<PlayerEvent> events = Events().WaitFor(1);
    int16_t frame[kFrame];
    EXPECT_FALSE(player_->ReadFrame(frame, kFrame));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 7);
    EXPECT_EQ(events[0].device_class, VOMREX_DEVICE_MEDIA_PLAYER);
    EXPECT_EQ(events[0].source, kPlayer);
    EXPECT_EQ(events[0].dialogue_end, 1u);
    EXPECT_FALSE(events[0].volume.has_value());  // notices are off
    // The end's publication follows its event.
    EXPECT_EQ(State(), 0);
    // "preview" is still stored as true: setting it again starts over.
    ASSERT_EQ(Preview(true), VOMREX_OK);
    EXPECT_EQ(State(), 1);
  }
}

// Each end of a file leaves a record of what the player played since it
// started; a stop in between starts the count again.
TEST_F(MediaPlayerTest, EachEndOfAFileIsRecordedWithWhatWasPlayed) {
  const std::vector<int16_t> ramp = Ramp(2500);  // 52 ms at 48 kHz
  ASSERT_EQ(Update(D({{"uri", S(File("r.wav", Wav(kRate, 1, ramp)).c_str())}})),
            VOMREX_OK);
  const std::vector<std::string> record = {"e#ai_audio_player_info",
                                           "kind=file", "played_ms=52"};
  ASSERT_EQ(Preview(true), VOMREX_OK);
  Pull(3);
  Events().WaitFor(1);
  EXPECT_EQ(Events().WaitForRecords(1),
            std::vector<std::vector<std::string>>{record});
  // Stopped halfway: the next run counts from its own start.
  ASSERT_EQ(Preview(true), VOMREX_OK);
  Pull(1);
  ASSERT_EQ(Preview(false), VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  Pull(3);
  Events().WaitFor(1);
  EXPECT_EQ(Events().WaitForRecords(1),
            std::vector<std::vector<std::string>>{record});
}

// Held for a speaker, the end of a file waits for its release: the player
// gives nothing more and still plays until then. What becomes of an end
// that waits, by what comes next.
TEST_F(MediaPlayerTest, AHeldEndWaitsForItsRelease) {
  struct Case {
    const char* label;
    std::function<void(MediaPlayer&)> then;
    bool ends;
  };
  const Case cases[] = {
      {"released", [](MediaPlayer& p) { p.ReleaseEnd(); }, true},
      {"no longer held", [](MediaPlayer& p) { p.HoldEnd(false); }, true},
      // A stop drops what was on its way, the end with it.
      {"stopped", [](MediaPlayer&) { ASSERT_EQ(Preview(false), VOMREX_OK); },
       false},
  };
  const std::string file = File("r.wav", Wav(kRate, 1, Ramp(2500)));
  ASSERT_EQ(Update(D({{"uri", S(file.c_str())}})), VOMREX_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    player_->HoldEnd(true);
    ASSERT_EQ(Preview(true), VOMREX_OK);
    // Each run plays the file from its start.
    std::vector<int16_t> expected = Ramp(2500);
    expected.resize(3 * kFrame, 0);
    EXPECT_EQ(Pull(3), expected);
    ASSERT_TRUE(WaitUntil([&] { return player_->end_due(); }));
    int16_t frame[kFrame];
    EXPECT_FALSE(player_->ReadFrame(frame, kFrame));
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    EXPECT_TRUE(Events().Take().empty());
    EXPECT_EQ(State(), 1);
    c.then(*player_);
    EXPECT_FALSE(player_->end_due());
    if (c.ends) {
      const std::vector<PlayerEvent> events = Events().WaitFor(1);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].dialogue_end, 1u);
      EXPECT_TRUE(WaitUntil([] { return State() == 0; }));
    } else {
      EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
      EXPECT_TRUE(Events().Take().empty());
      EXPECT_EQ(State(), 0);
    }
    ASSERT_EQ(Preview(false), VOMREX_OK);
  }
}

TEST_F(MediaPlayerTest, StateFollowsStartPauseAndStop) {
  const std::string file = File("r.wav", Wav(kRate, 1, Ramp(30000)));
  EXPECT_EQ(State(), 0);
  struct Step {
    const char* label;
    std::function<int32_t()> write;
    int32_t state;
  };
  const Step steps[] = {
      {"started without a file", [] { return Preview(true); }, 0},
      {"file set",
       [&] {
         return Update(D({{"uri", S(file.c_str())}}));
       },
       1},
      {"paused", [] { return Pause(true); }, 0},
      {"resumed", [] { return Pause(false); }, 1},
      {"flushed", [] { return Flush(); }, 1},
      {"stopped", [] { return Preview(false); }, 0},
      {"resumed while stopped", [] { return Pause(false); }, 0},
      {"started again", [] { return Preview(true); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_EQ(step.write(), VOMREX_OK);
    EXPECT_EQ(State(), step.state);
    EXPECT_EQ(player_->playing(), step.state == 1);
  }
  // A stop rewinds: the start after it plays from the first sample.
  const std::vector<int16_t> pulled = Pull(1);
  EXPECT_EQ(pulled.front(), 0);
}

TEST_F(MediaPlayerTest, PauseHoldsThePlaceAndResumesThere) {
  ASSERT_EQ(Update(D({{"uri",
                       S(File("r.wav", Wav(kRate, 1, Ramp(30000))).c_str())}})),
            VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  Pull(3);
  ASSERT_EQ(Pause(true), VOMREX_OK);
  // Paused with a full ring: still nothing comes out.
  ASSERT_TRUE(WaitUntil([&] {
    return player_->buffered_samples() == MediaPlayer::kRingFrames * kFrame;
  }));
  int16_t frame[kFrame];
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(player_->ReadFrame(frame, kFrame));
  ASSERT_EQ(Pause(false), VOMREX_OK);
  const std::vector<int16_t> pulled = Pull(2);
  for (size_t i = 0; i < pulled.size(); ++i)
    ASSERT_EQ(pulled[i], static_cast<int16_t>(3 * kFrame + i)) << i;
}

TEST_F(MediaPlayerTest, FlushDropsWhatWasDecodedAhead) {
  ASSERT_EQ(Update(D({{"uri",
                       S(File("r.wav", Wav(kRate, 1, Ramp(30000))).c_str())}})),
            VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  Pull(1);
  constexpr size_t kFull = MediaPlayer::kRingFrames * kFrame;
  ASSERT_TRUE(WaitUntil([&] { return player_->buffered_samples() == kFull; }));
  // Nothing held is played after the flush (the decoder may already be
  // filling the ring again, so its fill level says nothing).
  ASSERT_EQ(Flush(), VOMREX_OK);
  const std::vector<int16_t> pulled = Pull(2);
  // Past everything that was held, and whole again from there on.
  EXPECT_GE(pulled.front(), static_cast<int16_t>(kFrame + kFull));
  for (size_t i = 1; i < pulled.size(); ++i)
    ASSERT_EQ(pulled[i], pulled[0] + static_cast<int16_t>(i)) << i;
}

TEST_F(MediaPlayerTest, VolumeScalesWhatIsPulledAtOnce) {
  ASSERT_EQ(
      Update(D(
          {{"uri", S(File("t.wav",
                          Wav(kRate, 1, testing::Tone(440, kRate, 1, 0, kRate)))
                         .c_str())},
           {"loop", B(true)}})),
      VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  const std::vector<int16_t> full = Pull(10);
  const double full_rms =
      testing::Rms(std::vector<double>(full.begin(), full.end()));
  ASSERT_GT(full_rms, 1000);
  struct Case {
    uint32_t volume;
    double db;
  };
  for (const Case& c :
       {Case{50, -6.02}, Case{25, -12.04}, Case{100, 0}, Case{250, 0}}) {
    SCOPED_TRACE(c.volume);
    ASSERT_EQ(Update(D({{"volume", U32(c.volume)}})), VOMREX_OK);
    // The very next frame: the ring ahead holds the file as it is.
    const std::vector<int16_t> pulled = Pull(10);
    const double rms =
        testing::Rms(std::vector<double>(pulled.begin(), pulled.end()));
    EXPECT_NEAR(20 * std::log10(rms / full_rms), c.db, 1.0);
  }
  ASSERT_EQ(Update(D({{"volume", U32(0)}})), VOMREX_OK);
  const std::vector<int16_t> silent = Pull(2);
  EXPECT_EQ(silent, std::vector<int16_t>(2 * kFrame, 0));
}

TEST_F(MediaPlayerTest, VolumeNoticesComeAtTheGapWhileEnabled) {
  Var gap(I32(3));
  ASSERT_EQ(
      vomrex_set_property("preference.audio.volume-callback-gap", gap.get()),
      VOMREX_OK);
  // 16000 of full scale: an RMS of 34.5 %.
  ASSERT_EQ(
      Update(D({{"uri", S(File("t.wav", Wav(kRate, 1,
                                            testing::Tone(440, kRate, 1, 0,
                                                          kRate / 2, 16000)))
                              .c_str())},
                {"enable-volume-notify", B(true)}})),
      VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  Pull(9);
  std::vector<PlayerEvent> events = Events().WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  for (const PlayerEvent& e : events) {
    EXPECT_EQ(e.type, 7);
    EXPECT_EQ(e.device_class, VOMREX_DEVICE_MEDIA_PLAYER);
    EXPECT_EQ(e.source, kPlayer);
    ASSERT_TRUE(e.volume.has_value());
    EXPECT_NEAR(*e.volume, 35, 1);
    EXPECT_FALSE(e.dialogue_end.has_value());
  }
  // The level is of what is played, after the volume.
  ASSERT_EQ(Update(D({{"volume", U32(50)}})), VOMREX_OK);
  Pull(3);
  events = Events().WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NEAR(events[0].volume.value_or(-1), 17, 1);

  // Off: nothing for these frames. A notice raised for them would come
  // before the ones below.
  ASSERT_EQ(Update(D({{"enable-volume-notify", B(false)}})), VOMREX_OK);
  Pull(6);

  // On again to the end (25 frames in all): the end carries a level of 0.
  ASSERT_EQ(Update(D({{"enable-volume-notify", B(true)}})), VOMREX_OK);
  Pull(7);
  events = Events().WaitFor(3);
  ASSERT_EQ(events.size(), 3u);  // two at the gap, then the end
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(events[i].volume.value_or(-1), 17, 1) << i;
    EXPECT_FALSE(events[i].dialogue_end.has_value()) << i;
  }
  EXPECT_EQ(events[2].dialogue_end, 1u);
  EXPECT_EQ(events[2].volume, 0);
}

TEST_F(MediaPlayerTest, RefusesWhatIsNoLocalRegularMediaFile) {
  const std::string good = File("good.wav", Wav(kRate, 1, Ramp(30000)));
  const std::string text = File("notes.txt", "no sound in here\n");
  ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.Path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.Path("fifo").c_str(), dir_.Path("to-fifo").c_str()),
            0);
  const std::string log = dir_.Path("layer.log");
  ASSERT_TRUE(internal::SetLayerLogPath(log));

  ASSERT_EQ(Update(D({{"uri", S(good.c_str())}, {"volume", U32(80)}})),
            VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  const Var stored(vomrex_get_property(Path("setting").c_str()));
  ASSERT_NE(stored, nullptr);
  const std::vector<int16_t> first = Pull(1);
  ASSERT_EQ(first.front(), 0);

  const std::string refused[] = {
      "",
      dir_.Path("missing.wav"),
      dir_.Path("folder"),
      dir_.Path("fifo"),
      dir_.Path("to-fifo"),
      text,
      "/dev/zero",
      "http://127.0.0.1:9/a.wav",
      "file://" + good,
      // A stream uri needs a stream id of 1 to 255 bytes; no other scheme
      // names a stream.
      "vs://",
      "vs://" + std::string(256, 's'),
      "vs:/ai-tts-stream-in",
      "VS://ai-tts-stream-in",
      "vss://ai-tts-stream-in",
      "rtsp://127.0.0.1/ai-tts-stream-in",
  };
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    Var setting(D({{"uri", S(uri.c_str())}}));
    EXPECT_EQ(CheckMediaPlayerSetting(kPlayer, setting.get()), -1);
    // The write is refused, and its other keys are not taken either.
    EXPECT_EQ(
        Update(D(
            {{"uri", S(uri.c_str())}, {"loop", B(true)}, {"volume", U32(5)}})),
        -1);
    Var now(vomrex_get_property(Path("setting").c_str()));
    EXPECT_EQ(vomrex_variant_compare(now.get(), stored.get()), 0)
        << StoredSetting();
  }
  internal::SetLayerLogPath("");

  // Still the first file, from where it was, at its volume.
  const std::vector<int16_t> next = Pull(1);
  EXPECT_EQ(next.front(), static_cast<int16_t>(kFrame * 80 / 100));
  EXPECT_EQ(State(), 1);
  std::ifstream in(log, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  for (const std::string& uri : refused) {
    EXPECT_NE(written.find("[media player] refused " + uri + " for player"),
              std::string::npos)
        << uri;
  }
  Var ok(D({{"uri", S(good.c_str())}}));
  EXPECT_EQ(CheckMediaPlayerSetting(kPlayer, ok.get()), 0);
}

TEST_F(MediaPlayerTest, RemovingTheDeviceWhilePulledStopsTheSource) {
  ASSERT_EQ(
      Update(D({{"uri", S(File("r.wav", Wav(kRate, 1, Ramp(2500))).c_str())},
                {"loop", B(true)},
                {"enable-volume-notify", B(true)}})),
      VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  // The send stream holds the source as the media session does.
  std::shared_ptr<FrameSource> held = MediaPlayerSource(kPlayer);
  player_.reset();
  std::atomic<int> frames{0};
  std::atomic<bool> stop{false};
  std::atomic<int> after_removal{0};
  std::atomic<int> tries_after_removal{0};
  std::atomic<bool> removed{false};
  std::thread puller([&] {
    int16_t frame[kFrame];
    while (!stop) {
      const bool was_removed = removed;
      const bool got = held->ReadFrame(frame, kFrame);
      if (got)
        ++frames;
      if (was_removed) {
        ++tries_after_removal;
        after_removal += got ? 1 : 0;
      }
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return frames > 20; }));
  ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer),
            VOMREX_OK);
  removed = true;
  ASSERT_TRUE(WaitUntil([&] { return tries_after_removal > 200; }));
  stop = true;
  puller.join();
  EXPECT_EQ(after_removal, 0);
  EXPECT_EQ(MediaPlayerSource(kPlayer), nullptr);
  int16_t frame[kFrame];
  EXPECT_FALSE(held->ReadFrame(frame, kFrame));
  Var state(vomrex_get_property(Path("jitter-buffer-state").c_str()));
  EXPECT_EQ(state, nullptr);
  held.reset();
}

}  // namespace
}  // namespace vomrex::media
