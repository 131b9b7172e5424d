/*
 * Drives a media player through the library's property calls and pulls 960-sample frames from it
 * as a send stream would, then compares samples, events, counters and the published state with
 * what the input must give. The input is either a file written to a temporary folder, often a ramp
 * whose sample values tell their own position, or stream chunks of Opus packets built byte by
 * byte. The library's event callback copies what it gets into one process-wide log, which the
 * tests empty as they read it. The fixture registers the callback, then adds the device and keeps
 * a direct pointer to the player; its stream variant also names a stream and starts the player
 * before a test body runs. Decoding runs apart from the test, so checks that depend on it wait for
 * a condition and do not assume a frame or an event is there at once.
 */
#include "media/media_player.h"
#include "vomrex/vomrex_test_hooks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "layer_log.h"
#include "media/media_test_util.h"
#include "media/opus_codec.h"
#include "test_variants.h"
#include "util/file/temp_dir_for_test.h"

namespace vomrex::media {
namespace {

using base::threading::test::WaitUntil;
using vomrex::testing::B;
using vomrex::testing::D;
using vomrex::testing::I32;
using vomrex::testing::S;
using vomrex::testing::U32;
using vomrex::testing::Var;

// One pull, in samples: 960 at 48000 Hz is 20 ms. The expected sample counts below are worked out
// from it, so a file of 2500 samples takes three pulls and one of 24000 exactly 25.
constexpr size_t kFrame = 960;
constexpr int kRate = 48000;
constexpr char kPlayer[] = "bgm";

// ---- Files ----------------------------------------------------------------

void PutLe(std::string& out, uint32_t value, int bytes) {
  // Lowest byte first, as WAV wants its numbers: 48000 is 0xBB80 and goes out in four bytes as 80
  // BB 00 00. `bytes` must not be over 4, since a larger shift of a 32-bit value is undefined.
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV file of interleaved samples.
std::string Wav(uint32_t rate,
                uint16_t channels,
                const std::vector<int16_t>& samples) {
  // Size of the samples in bytes, from which the other sizes follow. A ramp of 2500 mono samples
  // gives 5000 here, 5036 in the RIFF field, which leaves out its own first 8 bytes, and a file of
  // 5044 bytes with the 44-byte header.
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  PutLe(out, 36 + data, 4);
  out += "WAVEfmt ";
  PutLe(out, 16, 4);
  PutLe(out, 1, 2);
  PutLe(out, channels, 2);
  PutLe(out, rate, 4);
  // Bytes per second, then bytes per sample group over all channels. 44100 Hz stereo gives 176400
  // and 4; a reader may seek or time the file by these, so they must agree with the rate and
  // channels above.
  PutLe(out, rate * channels * 2, 4);
  PutLe(out, channels * 2, 2);
  PutLe(out, 16, 2);
  out += "data";
  PutLe(out, data, 4);
  // The samples are copied as they lie in memory, which matches the format only on a little-endian
  // machine.
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

// Sample i is i: what comes out shows exactly where in the file it was.
std::vector<int16_t> Ramp(size_t count) {
  // Values stay equal to their index up to 32767, so `count` should not go over 32768; past that
  // they wrap to negative numbers and no longer tell a position. The longest ramp used here has
  // 30000 samples.
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(i);
  return out;
}

// `seconds` of a `hz` tone, mono, through a libav encoder into a container;
// false when this libav lacks the encoder or a step fails.
bool EncodeTone(const std::string& path,
                const char* container,
                const char* encoder_name,
                int rate,
                double seconds,
                double hz) {
  // Looked up before anything is allocated, so this return has nothing to free.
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
  av_channel_layout_default(&codec->ch_layout, 1);
  // The encoder's first listed format is taken, whatever it is. The fill loop below knows 16-bit
  // and float samples only, and another format makes the function return false.
  codec->sample_fmt = encoder->sample_fmts[0];
  codec->bit_rate = 64000;
  codec->time_base = AVRational{1, rate};
  // Some containers keep the codec's setup data in their own header. The flag has to be set before
  // the codec is opened, because that is when the encoder decides where to put the data.
  if (out->oformat->flags & AVFMT_GLOBALHEADER)
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The order matters: only an opened codec has the setup data that is copied into the stream's
  // parameters, and the file must be open before the header is written. The first failure skips
  // the steps after it, and the cleanup at the end still runs.
  bool ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
            avcodec_parameters_from_context(stream->codecpar, codec) >= 0 &&
            avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
  stream->time_base = codec->time_base;
  ok = ok && avformat_write_header(out, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  // Takes out the packets the encoder has ready and writes them. Writing the header may have
  // changed the stream's time base, so timestamps are converted from the codec's. After a failed
  // write the packets are still taken out but no longer written, and `ok` stays false.
  auto drain = [&] {
    while (avcodec_receive_packet(codec, packet) == 0) {
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      ok = ok && av_interleaved_write_frame(out, packet) >= 0;
    }
  };
  const int64_t total = static_cast<int64_t>(seconds * rate);
  // An encoder with a fixed frame size must get exactly that many samples in each frame but the
  // last; a size of 0 means that it takes any number, and 1024 is used. At 960 samples a frame,
  // 1.5 seconds at 48000 Hz are 72000 samples, or 75 frames.
  const int step = codec->frame_size > 0 ? codec->frame_size : 1024;
  for (int64_t at = 0; ok && at < total; at += step) {
    frame->nb_samples = static_cast<int>(std::min<int64_t>(step, total - at));
    frame->format = codec->sample_fmt;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    // Counted in samples, which is right because the codec's time base is 1/rate.
    frame->pts = at;
    ok = av_frame_get_buffer(frame, 0) >= 0;
    // Planar formats are reduced to their packed kind, so one branch serves both. With a single
    // channel the two have the same layout, and data[0] holds all the samples.
    const auto format =
        av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame->format));
    for (int i = 0; ok && i < frame->nb_samples; ++i) {
      // The phase comes from the position in the whole tone, not in this frame; starting from 0 in
      // each frame could put a click at the joints and spread the energy away from `hz`.
      const double v =
          0.4 * std::sin(2 * M_PI * hz * static_cast<double>(at + i) / rate);
      if (format == AV_SAMPLE_FMT_S16) {
        reinterpret_cast<int16_t*>(frame->data[0])[i] =
            static_cast<int16_t>(v * 32767);
      } else if (format == AV_SAMPLE_FMT_FLT) {
        reinterpret_cast<float*>(frame->data[0])[i] = static_cast<float>(v);
      } else {
        ok = false;
      }
    }
    ok = ok && avcodec_send_frame(codec, frame) >= 0;
    av_frame_unref(frame);
    drain();
  }
  // A null frame tells the encoder that no more input comes. It then gives out the packets it
  // still held back, which must be written before the trailer.
  avcodec_send_frame(codec, nullptr);
  drain();
  ok = ok && av_write_trailer(out) >= 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  // The output was opened by hand, so it has to be closed by hand too, while the format context
  // that holds the pointer still exists. Freeing that context also frees the stream.
  avio_closep(&out->pb);
  avformat_free_context(out);
  return ok;
}

// ---- Events ---------------------------------------------------------------

struct PlayerEvent {
  int32_t type = 0;
  int32_t device_class = 0;
  std::string source;
  std::string name;
  // Left empty when the event has no such key, which is not the same as 0: the end of a dialogue
  // carries a volume of 0 while volume notices are on and no volume at all while they are off.
  std::optional<int32_t> volume;
  std::optional<uint32_t> dialogue_end;
};

// The device events handed out, read into plain values so that no variant
// outlives its callback. Process-wide: the library keeps the callback
// registered after a test.
struct EventLog {
  // Guards `events`, which the callback fills while a test may be reading it.
  std::mutex mu;
  std::vector<PlayerEvent> events;

  // Empties the log, so an event is handed out once; tests also call it just to throw away what
  // came before. The flush comes ahead of the lock because delivering an event ends in
  // RecordEvent, which needs the same mutex.
  std::vector<PlayerEvent> Take() {
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(events, {});
  }

  // The players raise from their own threads: the events of what a test
  // did arrive a little after it.
  std::vector<PlayerEvent> WaitFor(size_t count) {
    // Collects over several rounds, since each Take empties the log. It stops at `count` or more,
    // so callers check the size to catch extra events. If the wait runs out, the failure is
    // recorded and what did come is returned; indexing into the result needs a size check first.
    std::vector<PlayerEvent> seen;
    EXPECT_TRUE(WaitUntil([&] {
      for (PlayerEvent& e : Take())
        seen.push_back(std::move(e));
      return seen.size() >= count;
    })) << seen.size()
        << " of " << count << " events";
    return seen;
  }
};

EventLog& Events() {
  // Never deleted on purpose: with the callback still registered, an event could come while
  // statics are being destroyed, and the log must still be there.
  static EventLog* log = new EventLog;
  return *log;
}

void RecordEvent(void*, vomrex_variant_t* event) {
  // Gives nullopt for a missing key, so the fields below keep their defaults and the two optionals
  // stay empty.
  auto read = [event](const char* key) -> std::optional<Var> {
    vomrex_variant_t* v = vomrex_variant_dict_get(event, key);
    if (!v)
      return std::nullopt;
    return Var(v);
  };
  PlayerEvent seen;
  if (auto v = read("type"))
    seen.type = vomrex_variant_get_int32(v->get());
  if (auto v = read("class"))
    seen.device_class = vomrex_variant_get_int32(v->get());
  if (auto v = read("source"))
    seen.source = vomrex_variant_get_string(v->get());
  if (auto v = read("name"))
    seen.name = vomrex_variant_get_string(v->get());
  if (auto v = read("volume")) {
    // The type is part of what a listener relies on: volume is a signed and the dialogue end an
    // unsigned 32-bit integer. A wrong type fails the running test, but the event is still
    // recorded.
    EXPECT_EQ(vomrex_variant_get_type(v->get()), VOMREX_TYPE_INT32);
    seen.volume = vomrex_variant_get_int32(v->get());
  }
  if (auto v = read("dialogue-end")) {
    EXPECT_EQ(vomrex_variant_get_type(v->get()), VOMREX_TYPE_UINT32);
    seen.dialogue_end = vomrex_variant_get_uint32(v->get());
  }
  // Locked only once the event has been read, so the log is held for no longer than the append.
  std::lock_guard<std::mutex> lock(Events().mu);
  Events().events.push_back(seen);
}

// ---- The fixture ----------------------------------------------------------

std::string Path(const std::string& leaf) {
  // Builds the property name of this player: "setting" becomes "device.media-player.bgm.setting".
  return std::string("device.media-player.") + kPlayer + "." + leaf;
}

class MediaPlayerTest : public vomrex::testing::VariantLeakCheck {
 protected:
  void SetUp() override {
    VariantLeakCheck::SetUp();
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    ASSERT_EQ(vomrex_handle_event("event.device", &RecordEvent, nullptr),
              VOMREX_OK);
    // Throws away events left by an earlier test, which the process-wide log may still hold,
    // before the new device can raise its own.
    Events().Take();
    Var settings(D({{"class", S("media-player")}}));
    ASSERT_EQ(
        vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer, settings.get()),
        VOMREX_OK);
    // The cast checks nothing at run time, so it relies on the source of this kind of device being
    // a MediaPlayer. A missing source stays null and is caught by the assertion.
    player_ = std::static_pointer_cast<MediaPlayer>(MediaPlayerSource(kPlayer));
    ASSERT_NE(player_, nullptr);
  }

  void TearDown() override {
    // The test's own reference goes first, so that removing the device is not held up by it. The
    // result of the removal is not checked, because a test may already have removed the device.
    // Late events are emptied out before the base class does its own check.
    player_.reset();
    vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer);
    EXPECT_EQ(MediaPlayerSource(kPlayer), nullptr);
    Events().Take();
    VariantLeakCheck::TearDown();
  }

  std::string File(const std::string& leaf, const std::string& bytes) {
    const std::string path = dir_.Path(leaf);
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before a player can open it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static int32_t Update(vomrex_variant_t* setting_taken) {
    // Takes over the dict, so callers pass a fresh one and do not touch it again. Keys that are
    // left out keep their values: tests write "volume" alone and the same file plays on.
    Var setting(setting_taken);
    return vomrex_update_property(Path("setting").c_str(), setting.get());
  }
  static int32_t Preview(bool on) {
    Var value(B(on));
    return vomrex_set_property(Path("preview").c_str(), value.get());
  }
  static int32_t Pause(bool on) {
    Var value(B(on));
    return vomrex_execute(Path("pause").c_str(), value.get());
  }
  static int32_t Flush() {
    Var value(I32(1));
    return vomrex_execute(Path("flush").c_str(), value.get());
  }
  static int32_t State() {
    // Tests see 1 while the player runs and 0 while it does not. Without the property this records
    // a failure and gives -1, so it cannot be used to check that a removed player has none.
    Var state(vomrex_get_property(Path("jitter-buffer-state").c_str()));
    EXPECT_NE(state, nullptr);
    return state ? vomrex_variant_get_int32(state.get()) : -1;
  }
  static std::string StoredSetting() {
    Var setting(vomrex_get_property(Path("setting").c_str()));
    return setting ? vomrex::testing::Dump(setting.get()) : "(none)";
  }

  // `frames` frames as the send stream pulls them; a pull that finds the
  // decoder behind is asked again.
  std::vector<int16_t> Pull(int frames) {
    // Call it only for frames that must come, because a false from ReadFrame is taken as "not yet"
    // and tried again. When a wait runs out, the failure is recorded and the buffer is appended
    // all the same, so the result has `frames` * 960 samples and callers may index it.
    std::vector<int16_t> out;
    std::vector<int16_t> frame(kFrame);
    for (int i = 0; i < frames; ++i) {
      if (!WaitUntil([&] { return player_->ReadFrame(frame.data(), kFrame); }))
        ADD_FAILURE() << "no frame " << i;
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }

  util::file::TempDirForTest dir_;
  std::shared_ptr<MediaPlayer> player_;
};

// ---- Tests ----------------------------------------------------------------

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

  // Started before a file is named. Setting the first uri then begins playback, and setting the
  // second one moves the running player on to the other file.
  ASSERT_EQ(Preview(true), VOMREX_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Update(D({{"uri", S(c.path.c_str())}})), VOMREX_OK);
    const std::vector<int16_t> pulled = Pull(60);
    // The first frames hold the codec's and the resampler's run-in.
    const std::vector<double> x(pulled.begin() + 5 * kFrame, pulled.end());
    double best_hz = 0;
    double best = 0;
    // Searching a range shows which pitch came out and not just that 440 Hz is weak. A 44100 Hz
    // file played without resampling would sound at 440 * 48000 / 44100, about 479 Hz, which is
    // still inside the range.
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
  // Eight frames are 7680 samples, so the 2500-sample ramp wraps three times, at 2500, 5000 and
  // 7500. The file is already mono at the player's rate, which lets the samples be compared
  // exactly. A wrap is not an end: the state stays 1 and no event comes.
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
    // Three frames hold 2880 samples: the 2500 of the ramp, then 380 zeros. The second round
    // passes only if the start at the bottom of the loop went back to the first sample.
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

// Held for a speaker, the end of a file waits for its release: the player
// gives nothing more and still plays until then. What becomes of an end
// that waits, by what comes next.
TEST_F(MediaPlayerTest, AHeldEndWaitsForItsRelease) {
  struct Case {
    const char* label;
    // What is done to the player while its end waits; `ends` says whether the end event must
    // follow.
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
    // Set again for each case, since one of them turns the hold off, and before the start, so that
    // the end cannot slip out unheld.
    player_->HoldEnd(true);
    ASSERT_EQ(Preview(true), VOMREX_OK);
    // Each run plays the file from its start.
    std::vector<int16_t> expected = Ramp(2500);
    expected.resize(3 * kFrame, 0);
    EXPECT_EQ(Pull(3), expected);
    // The last samples have been pulled, but the end may be noticed a little later, so it is
    // waited for. From here until `then` runs there must be no frame, no event and no change of
    // state.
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
      // Waited for, because the state is published after the event has gone out. A stop publishes
      // before it returns, so the other branch checks at once.
      EXPECT_TRUE(WaitUntil([] { return State() == 0; }));
    } else {
      EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
      EXPECT_TRUE(Events().Take().empty());
      EXPECT_EQ(State(), 0);
    }
    // Puts the player back to a stopped state so the next case starts at the first sample. In the
    // "stopped" case this is a second stop, which must succeed as well.
    ASSERT_EQ(Preview(false), VOMREX_OK);
  }
}

TEST_F(MediaPlayerTest, StateFollowsStartPauseAndStop) {
  // Nobody pulls during the steps, so the file cannot come to its end and change the state by
  // itself.
  const std::string file = File("r.wav", Wav(kRate, 1, Ramp(30000)));
  EXPECT_EQ(State(), 0);
  struct Step {
    const char* label;
    std::function<int32_t()> write;
    int32_t state;
  };
  // The steps build on each other, so their order counts. The state is 1 only when the player is
  // started, has a file and is not paused: a start alone gives 0 until the file is set, and
  // lifting a pause does not start a stopped player.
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
  // The three frames pulled before the pause were samples 0 to 2879, so the first one now must be
  // 2880.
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
  // After one pull, a full ring holds samples 960 up to 960 + kFull - 1. The first sample after
  // the flush must lie past those. It is checked only as a lower bound, since the decoder may have
  // had more in hand that was dropped too.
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
  // The reference level, at the default volume. The loop is needed because the test pulls 52
  // frames in all from a file of 50; one second of 440 Hz is 440 whole cycles, so the wrap makes
  // no jump that would disturb the level.
  const std::vector<int16_t> full = Pull(10);
  const double full_rms =
      testing::Rms(std::vector<double>(full.begin(), full.end()));
  // Makes sure there is a real signal to compare with; the ratios below divide by this value.
  ASSERT_GT(full_rms, 1000);
  struct Case {
    uint32_t volume;
    double db;
  };
  // Volume is a percentage of the sample values: 50 halves them, and 20 * log10(0.5) is -6.02 dB.
  // A value over 100 is accepted but plays like 100, so 250 expects no change.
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
  // At volume 0 frames still come, filled with exact zeros; the player does not stop.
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
  // With a gap of 3, nine frames give three notices. The level is 16000 / 32767 / sqrt(2), or 34.5
  // %, and about 17 once the volume is halved.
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
  // Frames 19 to 25 of a file that has exactly 25. Two notices fit at the gap of three frames, and
  // the last frame brings the end.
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
  // Opening a pipe that has no writer can block the caller, so it is tried both directly and
  // through a link, which a check of the link itself would miss.
  ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.Path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.Path("fifo").c_str(), dir_.Path("to-fifo").c_str()),
            0);
  const std::string log = dir_.Path("layer.log");
  ASSERT_TRUE(internal::SetLayerLogPath(log));

  ASSERT_EQ(Update(D({{"uri", S(good.c_str())}, {"volume", U32(80)}})),
            VOMREX_OK);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  // Taken before the refused writes and compared after each one, so any key that got through would
  // show.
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
  // Switched off before the log is read and before the temporary folder that holds it goes away.
  internal::SetLayerLogPath("");

  // Still the first file, from where it was, at its volume.
  const std::vector<int16_t> next = Pull(1);
  // The second frame starts at sample 960 of the ramp, and 80 % of that is 768. Had one of the
  // refused writes got its volume of 5 through, it would be 48.
  EXPECT_EQ(next.front(), static_cast<int16_t>(kFrame * 80 / 100));
  EXPECT_EQ(State(), 1);
  std::ifstream in(log, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  // The empty uri is looked for as well: its line has two spaces between "refused" and "for".
  for (const std::string& uri : refused) {
    EXPECT_NE(written.find("[media player] refused " + uri + " for player"),
              std::string::npos)
        << uri;
  }
  Var ok(D({{"uri", S(good.c_str())}}));
  // The same check accepts the good file, so the -1 results above were not a blanket refusal.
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
  // Drops the test's direct pointer, which leaves `held` as the reference on this side that
  // outlives the device.
  player_.reset();
  std::atomic<int> frames{0};
  std::atomic<bool> stop{false};
  std::atomic<int> after_removal{0};
  std::atomic<int> tries_after_removal{0};
  std::atomic<bool> removed{false};
  std::thread puller([&] {
    int16_t frame[kFrame];
    while (!stop) {
      // Read before the pull, so only pulls begun after the removal had returned are counted. One
      // that was under way at that moment may still deliver a frame without failing the test.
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
  // The zero expected below means something only after many tries, so the thread is kept going for
  // more than 200 pulls after the removal.
  ASSERT_TRUE(WaitUntil([&] { return tries_after_removal > 200; }));
  stop = true;
  puller.join();
  EXPECT_EQ(after_removal, 0);
  EXPECT_EQ(MediaPlayerSource(kPlayer), nullptr);
  int16_t frame[kFrame];
  EXPECT_FALSE(held->ReadFrame(frame, kFrame));
  // Read directly and not through State, which would record a failure for the missing property
  // that is expected here.
  Var state(vomrex_get_property(Path("jitter-buffer-state").c_str()));
  EXPECT_EQ(state, nullptr);
  held.reset();
}

// ---- Incoming streams -----------------------------------------------------

constexpr char kStream[] = "ai-tts-stream-in";
// At 600 Hz one 20 ms frame holds exactly 12 cycles. Frames therefore join without a jump in phase
// even where a chunk between them was dropped, and the share of the tone can stay high.
constexpr double kSpeechHz = 600;

// One chunk of a stream's audio: version 1, flags, dialogue and chunk
// numbers, then each packet after its 2-byte length.
std::string ChunkBytes(uint16_t dialogue,
                       uint32_t number,
                       bool end,
                       const std::vector<std::string>& packets,
                       uint8_t version = 1) {
  // Numbers go highest byte first and the header takes 8 bytes: dialogue 7, number 3 with the end
  // flag gives 01 01 00 07 00 00 00 03. A packet must be under 65536 bytes to fit its length
  // field. Nothing else is checked, so faulty chunks can be built here too.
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

  // The tone and the encoder carry on from call to call, so packets sent in the order they were
  // made sound like one unbroken tone. A call moves both on even if its packets are never sent.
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
    // Five packets, the default, are 100 ms of sound.
    return ChunkBytes(dialogue, number, end, Packets(packets));
  }

 private:
  std::unique_ptr<OpusFrameEncoder> encoder_;
  // Samples encoded so far, which is where the next packet's tone begins.
  int64_t at_ = 0;
};

class StreamPlayerTest : public MediaPlayerTest {
 protected:
  void SetUp() override {
    // The base class adds the device, so it has to run before the setting can be written.
    // Afterwards the player is started but has nothing to play, and its state is 0 until a chunk
    // comes.
    MediaPlayerTest::SetUp();
    ASSERT_EQ(Update(D({{"uri", S((std::string("vs://") + kStream).c_str())}})),
              VOMREX_OK);
    ASSERT_EQ(Preview(true), VOMREX_OK);
  }

  static void Send(const std::string& payload) {
    // True means that a player is named for the stream, not that the chunk was good: faulty chunks
    // and those for a stopped player pass here too and show up only in the counters.
    EXPECT_TRUE(DeliverStreamChunk(kStream, payload));
  }

  // Pulls until nothing is left to decode or play: every frame played.
  std::vector<int16_t> PlayOut() {
    // ReadFrame may return false just because the decoder is behind, so the wait goes on until
    // both the packet queue and the ring are empty. A paused player that holds samples would never
    // get there, so call it only while frames can come out.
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
    // Limited to the size, so that fewer than three frames leave an empty range and not one that
    // starts past the end. Of five frames, the last two are measured.
    const size_t skip = std::min(samples.size(), 3 * kFrame);
    const std::vector<double> x(samples.begin() + skip, samples.end());
    return testing::ToneShare(x, kSpeechHz, kRate);
  }

  static size_t Ends(const std::vector<PlayerEvent>& events) {
    // An event without the key does not compare equal to 1, so level notices are not counted.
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
  // Four chunks of five packets are 20 frames, and only the last chunk carries the end flag.
  for (uint32_t n = 0; n < 4; ++n)
    Send(speech_.Chunk(7, n, n == 3));
  EXPECT_EQ(State(), 1);
  // Set again, as each enabling of the call audio does: what is held stays.
  ASSERT_EQ(Update(D({{"uri", S((std::string("vs://") + kStream).c_str())}})),
            VOMREX_OK);

  // Stops one frame short of the end. Levels come after frames 3, 6, 9, 12, 15 and 18, which makes
  // six, and the 20th frame then brings the end without a level notice of its own.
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

  // The player stays started: the next dialogue plays and ends as well,
  // its level notices first.
  Send(speech_.Chunk(8, 0, false, 4));
  Send(speech_.Chunk(8, 1, true, 2));
  EXPECT_EQ(State(), 1);
  // Four and two packets make six frames: two level notices at the gap of three, then the end.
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
}

TEST_F(StreamPlayerTest, FaultyChunksAreCountedAndTheRestPlays) {
  const std::string packet = speech_.Packets(1)[0];
  // In the three strings built here the packet itself is good and only the framing is wrong: a
  // length one byte larger than what is left, a length of 0 ahead of a good packet, and a lone
  // byte where a 2-byte length should start. The whole chunk is given up, so the good packet is
  // not played either.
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
  // Each of the 51 packets is good; it is their number in one chunk that is refused.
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
      // Sent as it stands except for the dialogue number. The chunk number and end flag that count
      // are then those inside these bytes, not the two fields above.
      std::string raw;
    };
    std::vector<Sent> sent;
    size_t frames;
    // Growth of the counters over one case. "a gap" jumps from chunk 0 to 3, so 2 are missing. In
    // "a number behind" chunk 2 makes 1 missing, and when 1 then comes it is late and dropped but
    // stays counted as missing, which leaves 15 frames from three chunks.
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
  // Each case gets dialogue numbers of its own, 100, 110 and so on, because chunks of a dialogue
  // that has ended count as late. Steps of 10 leave room for the case that uses two dialogues.
  uint16_t base = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The counters run on for the life of the player, so a case is judged by the difference.
    const MediaPlayer::StreamCounts before = player_->stream_counts();
    for (const Case::Sent& sent : c.sent) {
      const uint16_t dialogue = static_cast<uint16_t>(base + sent.dialogue);
      std::string bytes = sent.raw.empty()
                              ? speech_.Chunk(dialogue, sent.number, sent.end)
                              : sent.raw;
      // Writes this case's dialogue number into bytes 2 and 3 of the header, highest byte first.
      // The 3-byte chunk has no complete header and is left as it is.
      if (!sent.raw.empty() && bytes.size() >= 8) {
        bytes[2] = static_cast<char>(dialogue >> 8);
        bytes[3] = static_cast<char>(dialogue & 0xff);
      }
      Send(bytes);
    }
    const std::vector<int16_t> played = PlayOut();
    EXPECT_EQ(Frames(played), c.frames);
    EXPECT_GT(SpeechShare(played), 0.8);
    // Volume notices are off here, so ends are the events to expect. Too few make the wait fail,
    // and too many are caught by the comparison.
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
  // The bad packets were turned away as malformed before decoding, so none of them counts as a
  // packet the decoder failed on.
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
  // Ten frames were sent and two pulled, which leaves 8; the chunk that came during the pause adds
  // 5.
  ASSERT_TRUE(
      WaitUntil([&] { return player_->buffered_samples() == 13 * kFrame; }));
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(player_->ReadFrame(frame, kFrame));
  ASSERT_EQ(Pause(false), VOMREX_OK);
  // Nothing was lost to the pause: the 13 frames left, then a wait for
  // more of the dialogue, which is still under way.
  EXPECT_EQ(Frames(PlayOut()), 13u);
  // No end flag has come yet, so an empty player still counts as running and raises no end.
  EXPECT_EQ(State(), 1);

  Send(speech_.Chunk(1, 3, false));
  Pull(1);
  ASSERT_EQ(Flush(), VOMREX_OK);
  EXPECT_EQ(player_->buffered_samples(), 0u);
  EXPECT_EQ(player_->queued_packets(), 0u);
  // A flushed stream has nothing under way and goes to 0, while a flushed file plays on and stays
  // at 1.
  EXPECT_EQ(State(), 0);
  // The rest of the flushed dialogue is dropped as it comes, its end too.
  Send(speech_.Chunk(1, 4, false));
  Send(speech_.Chunk(1, 5, true));
  EXPECT_EQ(Frames(PlayOut()), 0u);
  // Counts the two chunks that came after the flush, not the frames the flush itself threw away.
  EXPECT_EQ(player_->stream_counts().flushed, 2u);
  EXPECT_EQ(State(), 0);
  // The next dialogue plays, and its end is the only one raised.
  Send(speech_.Chunk(2, 0, true, 3));
  EXPECT_EQ(Frames(PlayOut()), 3u);
  const std::vector<PlayerEvent> events = Events().WaitFor(1);
  EXPECT_EQ(Ends(events), 1u);
  // The end flag of the flushed dialogue came in with chunk 5 and must not have raised an event.
  EXPECT_EQ(Ends(Events().Take()), 0u);

  // A stopped player drops what arrives; started again it has nothing.
  ASSERT_EQ(Preview(false), VOMREX_OK);
  // The uri still names the stream while the player is stopped, so the delivery is accepted; the
  // chunk is counted as unplayed and is not kept for the next start.
  Send(speech_.Chunk(3, 0, true));
  EXPECT_EQ(player_->stream_counts().unplayed, 1u);
  ASSERT_EQ(Preview(true), VOMREX_OK);
  EXPECT_EQ(Frames(PlayOut()), 0u);
  EXPECT_EQ(State(), 0);
}

TEST_F(StreamPlayerTest, AStreamUriNamesItsStreamWhetherOrNotItExists) {
  const std::string longest(255, 'x');
  // 255 bytes is the longest id accepted. The last id begins with the whole of kStream, so the
  // checks below also show that ids are compared in full and not by their beginning.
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
    // The player has moved to another stream, so a chunk for the old one finds no taker and the
    // delivery says so.
    EXPECT_FALSE(DeliverStreamChunk(kStream, speech_.Chunk(0, 0, true)));
  }
  // A file in its place: no stream is named any more.
  ASSERT_EQ(
      Update(D({{"uri", S(File("r.wav", Wav(kRate, 1, Ramp(3000))).c_str())}})),
      VOMREX_OK);
  EXPECT_EQ(player_->stream_id(), "");
  EXPECT_FALSE(StreamHasPlayer("ai-tts-stream-in-recv"));
  // The player was never stopped, so the file starts by itself, at its first sample.
  EXPECT_EQ(Pull(1).front(), 0);
}

}  // namespace
}  // namespace vomrex::media
