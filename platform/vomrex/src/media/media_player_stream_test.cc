// A media player on an incoming stream of speech chunks: dialogues played
// whole, faulty chunks, pause and flush, and stream URIs.
#include "media/media_player_test_fixture.h"

namespace vomrex::media {
namespace {

// ---- Incoming streams -----------------------------------------------------

constexpr char kStream[] = "ai-tts-stream-in";
constexpr double kSpeechHz = 600;

// One chunk of a stream's audio: version 1, flags, dialogue and chunk
// numbers, then each packet after its 2-byte length.
std::string ChunkBytes(uint16_t dialogue,
                       uint32_t number,
                       bool end,
                       const std::vector<std::string>& packets,
                       uint8_t version = 1) {
  std::string out;
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(end ? 1 : 0));
  for (int shift : {8, 0})
    out.push_back(static_cast<char>((dialogue >> shift) & 0xff));
  for (int shift : {24, 16, 8, 0})
    out.push_back(static_cast<char>((number >> shift) & 0xff));
  for (const std::string& packet : packets) {
    out.push_back(static_cast<char>(packet.size() >> 8));
    out.push_back(static_cast<char>(packet.size() & 0xff));
    out += packet;
  }
  return out;
}

// Speech as the server sends it: a tone, Opus packet after packet.
class Speech {
 public:
  Speech() : encoder_(OpusFrameEncoder::Create(1, 32000)) {}

  std::vector<std::string> Packets(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      const std::vector<int16_t> pcm = testing::Tone(
          kSpeechHz, kRate, 1, at_, static_cast<int>(kFrame), 12000);
      at_ += kFrame;
      const std::vector<uint8_t> packet = encoder_->Encode(pcm);
      out.emplace_back(packet.begin(), packet.end());
    }
    return out;
  }
  std::string Chunk(uint16_t dialogue,
                    uint32_t number,
                    bool end,
                    int packets = 5) {
    return ChunkBytes(dialogue, number, end, Packets(packets));
  }

 private:
  std::unique_ptr<OpusFrameEncoder> encoder_;
  int64_t at_ = 0;
};

class StreamPlayerTest : public MediaPlayerTest {
 protected:
  void SetUp() override {
    MediaPlayerTest::SetUp();
    ASSERT_EQ(Update(D({{"uri", S((std::string("vs://") + kStream).c_str())}})),
              VOMREX_OK);
    ASSERT_EQ(Preview(true), VOMREX_OK);
  }

  static void Send(const std::string& payload) {
    EXPECT_TRUE(DeliverStreamChunk(kStream, payload));
  }

  // Pulls until nothing is left to decode or play: every frame played.
  std::vector<int16_t> PlayOut() {
    std::vector<int16_t> out;
    std::vector<int16_t> frame(kFrame);
    EXPECT_TRUE(WaitUntil([&] {
      while (player_->ReadFrame(frame.data(), kFrame))
        out.insert(out.end(), frame.begin(), frame.end());
      return player_->queued_packets() == 0 && player_->buffered_samples() == 0;
    }));
    return out;
  }
  static size_t Frames(const std::vector<int16_t>& samples) {
    return samples.size() / kFrame;
  }

  // The share of the tone in what was played, past the codec's run-in.
  static double SpeechShare(const std::vector<int16_t>& samples) {
    const size_t skip = std::min(samples.size(), 3 * kFrame);
    const std::vector<double> x(samples.begin() + skip, samples.end());
    return testing::ToneShare(x, kSpeechHz, kRate);
  }

  static size_t Ends(const std::vector<PlayerEvent>& events) {
    return std::count_if(
        events.begin(), events.end(),
        [](const PlayerEvent& e) { return e.dialogue_end == 1u; });
  }

  Speech speech_;
};

TEST_F(StreamPlayerTest, DialoguesPlayWholeAndEndOncePlayedOut) {
  Var gap(I32(3));
  ASSERT_EQ(
      vomrex_set_property("preference.audio.volume-callback-gap", gap.get()),
      VOMREX_OK);
  ASSERT_EQ(Update(D({{"enable-volume-notify", B(true)}})), VOMREX_OK);
  // Started on a stream with nothing under way: not running.
  EXPECT_EQ(State(), 0);
  for (uint32_t n = 0; n < 4; ++n)
    Send(speech_.Chunk(7, n, n == 3));
  EXPECT_EQ(State(), 1);
  // Set again, as each enabling of the call audio does: what is held stays.
  ASSERT_EQ(Update(D({{"uri", S((std::string("vs://") + kStream).c_str())}})),
            VOMREX_OK);

  std::vector<int16_t> played = Pull(19);
  // Everything before the last frame: levels only, no end yet.
  std::vector<PlayerEvent> events = Events().WaitFor(6);
  EXPECT_EQ(events.size(), 6u);
  EXPECT_EQ(Ends(events), 0u);
  for (const PlayerEvent& e : events) {
    EXPECT_EQ(e.source, kPlayer);
    EXPECT_GT(e.volume.value_or(0), 10);
  }
  EXPECT_EQ(State(), 1);
  const std::vector<int16_t> last = Pull(1);
  played.insert(played.end(), last.begin(), last.end());
  events = Events().WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 7);
  EXPECT_EQ(events[0].device_class, VOMREX_DEVICE_MEDIA_PLAYER);
  EXPECT_EQ(events[0].dialogue_end, 1u);
  EXPECT_EQ(events[0].volume, 0);
  // Published before the event went out.
  EXPECT_EQ(State(), 0);
  int16_t frame[kFrame];
  EXPECT_FALSE(player_->ReadFrame(frame, kFrame));
  EXPECT_GT(SpeechShare(played), 0.9);
  // Each end leaves a record of its dialogue: 20 frames played of it.
  auto has = [](const std::vector<std::string>& record,
                const std::vector<std::string>& fields) {
    for (const std::string& field : fields) {
      if (std::find(record.begin(), record.end(), field) == record.end())
        return false;
    }
    return true;
  };
  std::vector<std::vector<std::string>> records = Events().WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], "e#ai_audio_player_info");
  EXPECT_TRUE(has(records[0], {"kind=stream", "played_ms=400", "chunks=4",
                               "dialogue_ends=1", "malformed=0"}))
      << ::testing::PrintToString(records[0]);

  // The player stays started: the next dialogue plays and ends as well,
  // its level notices first.
  Send(speech_.Chunk(8, 0, false, 4));
  Send(speech_.Chunk(8, 1, true, 2));
  EXPECT_EQ(State(), 1);
  played = PlayOut();
  EXPECT_EQ(Frames(played), 6u);
  events = Events().WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0].dialogue_end.has_value());
  EXPECT_FALSE(events[1].dialogue_end.has_value());
  EXPECT_EQ(events[2].dialogue_end, 1u);
  EXPECT_EQ(State(), 0);
  const MediaPlayer::StreamCounts counts = player_->stream_counts();
  EXPECT_EQ(counts.chunks, 6u);
  EXPECT_EQ(counts.dialogue_ends, 2u);
  EXPECT_EQ(counts.malformed + counts.missing + counts.late, 0u);
  records = Events().WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(has(records[0], {"kind=stream", "played_ms=120", "chunks=6",
                               "dialogue_ends=2"}))
      << ::testing::PrintToString(records[0]);
}

TEST_F(StreamPlayerTest, FaultyChunksAreCountedAndTheRestPlays) {
  const std::string packet = speech_.Packets(1)[0];
  std::string past_end = ChunkBytes(0, 1, true, {packet});
  past_end.pop_back();
  std::string zero_length = ChunkBytes(0, 1, true, {});
  zero_length += std::string("\0\0", 2) + packet;
  std::string cut_length = ChunkBytes(0, 1, true, {packet});
  cut_length.push_back('\x01');
  // A 10 ms SILK packet (configuration 0) and a code-3 packet that lacks
  // its frame count: neither is 20 ms of Opus.
  const std::string ten_ms = ChunkBytes(0, 1, true, {std::string(20, '\0')});
  const std::string not_opus = ChunkBytes(0, 1, true, {"\x03"});
  const std::string too_many =
      ChunkBytes(0, 1, true, std::vector<std::string>(51, packet));

  struct Case {
    const char* label;
    // Chunks of dialogue 0 (renumbered per case), in the order sent; an
    // empty `raw` is a good chunk of five packets.
    struct Sent {
      uint16_t dialogue;
      uint32_t number;
      bool end;
      std::string raw;
    };
    std::vector<Sent> sent;
    size_t frames;
    uint64_t malformed, missing, late, ends;
  };
  const Case cases[] = {
      {"shorter than the header",
       {{0, 0, false, ""},
        {0, 0, false, std::string("\x01\x01\0", 3)},
        {0, 1, true, ""}},
       10,
       1,
       0,
       0,
       1},
      // Nothing of another version counts, not its end flag.
      {"another version",
       {{0, 0, false, ""},
        {0, 1, true, ChunkBytes(0, 1, true, speech_.Packets(5), 2)},
        {0, 2, true, ""}},
       10,
       1,
       1,
       0,
       1},
      // A header that reads keeps its numbers and its end.
      {"a packet past the end",
       {{0, 0, false, ""}, {0, 1, true, past_end}},
       5,
       1,
       0,
       0,
       1},
      {"a packet of no length",
       {{0, 0, false, ""}, {0, 1, true, zero_length}},
       5,
       1,
       0,
       0,
       1},
      {"a length cut short",
       {{0, 0, false, ""}, {0, 1, true, cut_length}},
       5,
       1,
       0,
       0,
       1},
      {"a 10 ms packet",
       {{0, 0, false, ""}, {0, 1, true, ten_ms}},
       5,
       1,
       0,
       0,
       1},
      {"not Opus", {{0, 0, false, ""}, {0, 1, true, not_opus}}, 5, 1, 0, 0, 1},
      {"51 packets",
       {{0, 0, false, ""}, {0, 1, true, too_many}},
       5,
       1,
       0,
       0,
       1},
      {"a gap", {{0, 0, false, ""}, {0, 3, true, ""}}, 10, 0, 2, 0, 1},
      {"started in the middle", {{0, 2, true, ""}}, 5, 0, 2, 0, 1},
      {"a chunk twice",
       {{0, 0, false, ""}, {0, 0, false, ""}, {0, 1, true, ""}},
       10,
       0,
       0,
       1,
       1},
      {"a number behind",
       {{0, 0, false, ""},
        {0, 2, false, ""},
        {0, 1, false, ""},
        {0, 3, true, ""}},
       15,
       0,
       1,
       1,
       1},
      {"after the end", {{0, 0, true, ""}, {0, 1, true, ""}}, 5, 0, 0, 1, 1},
      // A new dialogue ends the one left open.
      {"no end before the next dialogue",
       {{0, 0, false, ""}, {1, 0, true, ""}},
       10,
       0,
       0,
       0,
       2},
  };
  uint16_t base = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MediaPlayer::StreamCounts before = player_->stream_counts();
    for (const Case::Sent& sent : c.sent) {
      const uint16_t dialogue = static_cast<uint16_t>(base + sent.dialogue);
      std::string bytes = sent.raw.empty()
                              ? speech_.Chunk(dialogue, sent.number, sent.end)
                              : sent.raw;
      if (!sent.raw.empty() && bytes.size() >= 8) {
        bytes[2] = static_cast<char>(dialogue >> 8);
        bytes[3] = static_cast<char>(dialogue & 0xff);
      }
      Send(bytes);
    }
    const std::vector<int16_t> played = PlayOut();
    EXPECT_EQ(Frames(played), c.frames);
    EXPECT_GT(SpeechShare(played), 0.8);
    const std::vector<PlayerEvent> events = Events().WaitFor(c.ends);
    EXPECT_EQ(Ends(events), c.ends);
    const MediaPlayer::StreamCounts after = player_->stream_counts();
    EXPECT_EQ(after.malformed - before.malformed, c.malformed);
    EXPECT_EQ(after.missing - before.missing, c.missing);
    EXPECT_EQ(after.late - before.late, c.late);
    EXPECT_EQ(after.dialogue_ends - before.dialogue_ends, c.ends);
    EXPECT_EQ(State(), 0);
    base = static_cast<uint16_t>(base + 10);
  }
  EXPECT_EQ(player_->stream_counts().undecodable, 0u);
}

TEST_F(StreamPlayerTest, PauseHoldsWhatArrivesAndFlushDropsTheDialogue) {
  Send(speech_.Chunk(1, 0, false));
  Send(speech_.Chunk(1, 1, false));
  Pull(2);
  ASSERT_EQ(Pause(true), VOMREX_OK);
  EXPECT_EQ(State(), 0);
  Send(speech_.Chunk(1, 2, false));
  // Decoded while paused, all of it (the ring has room for it).
  int16_t frame[kFrame];
  ASSERT_TRUE(
      WaitUntil([&] { return player_->buffered_samples() == 13 * kFrame; }));
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(player_->ReadFrame(frame, kFrame));
  ASSERT_EQ(Pause(false), VOMREX_OK);
  // Nothing was lost to the pause: the 13 frames left, then a wait for
  // more of the dialogue, which is still under way.
  EXPECT_EQ(Frames(PlayOut()), 13u);
  EXPECT_EQ(State(), 1);

  Send(speech_.Chunk(1, 3, false));
  Pull(1);
  ASSERT_EQ(Flush(), VOMREX_OK);
  EXPECT_EQ(player_->buffered_samples(), 0u);
  EXPECT_EQ(player_->queued_packets(), 0u);
  EXPECT_EQ(State(), 0);
  // The rest of the flushed dialogue is dropped as it comes, its end too.
  Send(speech_.Chunk(1, 4, false));
  Send(speech_.Chunk(1, 5, true));
  EXPECT_EQ(Frames(PlayOut()), 0u);
  EXPECT_EQ(player_->stream_counts().flushed, 2u);
  EXPECT_EQ(State(), 0);
  // The next dialogue plays, and its end is the only one raised.
  Send(speech_.Chunk(2, 0, true, 3));
  EXPECT_EQ(Frames(PlayOut()), 3u);
  const std::vector<PlayerEvent> events = Events().WaitFor(1);
  EXPECT_EQ(Ends(events), 1u);
  EXPECT_EQ(Ends(Events().Take()), 0u);

  // A stopped player drops what arrives; started again it has nothing.
  ASSERT_EQ(Preview(false), VOMREX_OK);
  Send(speech_.Chunk(3, 0, true));
  EXPECT_EQ(player_->stream_counts().unplayed, 1u);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  EXPECT_EQ(Frames(PlayOut()), 0u);
  EXPECT_EQ(State(), 0);
}

TEST_F(StreamPlayerTest, AStreamUriNamesItsStreamWhetherOrNotItExists) {
  const std::string longest(255, 'x');
  for (const std::string& id : {std::string("not-announced"), longest,
                                std::string("ai-tts-stream-in-recv")}) {
    SCOPED_TRACE(id);
    const std::string uri = "vs://" + id;
    Var setting(D({{"uri", S(uri.c_str())}}));
    EXPECT_EQ(CheckMediaPlayerSetting(kPlayer, setting.get()), 0);
    ASSERT_EQ(Update(D({{"uri", S(uri.c_str())}})), VOMREX_OK);
    EXPECT_EQ(player_->stream_id(), id);
    EXPECT_TRUE(StreamHasPlayer(id));
    EXPECT_FALSE(StreamHasPlayer(kStream));
    EXPECT_FALSE(DeliverStreamChunk(kStream, speech_.Chunk(0, 0, true)));
  }
  // A file in its place: no stream is named any more.
  ASSERT_EQ(
      Update(D({{"uri", S(File("r.wav", Wav(kRate, 1, Ramp(3000))).c_str())}})),
      VOMREX_OK);
  EXPECT_EQ(player_->stream_id(), "");
  EXPECT_FALSE(StreamHasPlayer("ai-tts-stream-in-recv"));
  EXPECT_EQ(Pull(1).front(), 0);
}

}  // namespace
}  // namespace vomrex::media
