// The media players' tests' common ground: the sound files they play (made
// with libav), the players' events as the library raises them, and the
// fixture that starts the library with a player device.
#pragma once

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

// At 48000 samples a second, 960 samples are 20 ms; Pull asks the player for this many at a time.
constexpr size_t kFrame = 960;
constexpr int kRate = 48000;
constexpr char kPlayer[] = "bgm";

// ---- Files ----------------------------------------------------------------

void PutLe(std::string& out, uint32_t value, int bytes) {
  // Lowest byte first, as RIFF fields are stored: 0x1234 in two bytes goes out as 0x34, 0x12.
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV file of interleaved samples.
std::string Wav(uint32_t rate,
                uint16_t channels,
                const std::vector<int16_t>& samples) {
  // Sizes in the header are bytes, two for each sample of any channel, so 480 samples make 960.
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // The RIFF size leaves out its own eight-byte chunk head: 960 bytes of samples give 996 here and
  // a file of 1004 bytes.
  PutLe(out, 36 + data, 4);
  out += "WAVEfmt ";
  PutLe(out, 16, 4);
  PutLe(out, 1, 2);
  PutLe(out, channels, 2);
  PutLe(out, rate, 4);
  // Bytes per second, then bytes per sample across all channels: 48000 Hz stereo gives 192000 and
  // 4.
  PutLe(out, rate * channels * 2, 4);
  PutLe(out, channels * 2, 2);
  PutLe(out, 16, 2);
  out += "data";
  PutLe(out, data, 4);
  // The samples are copied as they lie in memory, which is the file's byte order on a
  // little-endian machine.
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

// Sample i is i: what comes out shows exactly where in the file it was.
std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> out(count);
  // The values wrap at 16 bits, 32768 becoming -32768, so a value names one position only within a
  // stretch of 65536 samples, about 1.36 s at 48000 Hz mono.
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(i);
  return out;
}

// `seconds` of a `hz` tone, mono, through a libav encoder into a container;
// false when this libav lacks the encoder or a step fails.
inline bool EncodeTone(const std::string& path,
                       const char* container,
                       const char* encoder_name,
                       int rate,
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
  av_channel_layout_default(&codec->ch_layout, 1);
  // The encoder's first listed format is taken as it is. The sample loop below can fill 16-bit
  // integers and floats; with any other format the function returns false.
  codec->sample_fmt = encoder->sample_fmts[0];
  codec->bit_rate = 64000;
  codec->time_base = AVRational{1, rate};
  // Some containers keep the codec's setup data in their own header. The encoder has to know this
  // before it is opened, or it puts that data in the packets instead.
  if (out->oformat->flags & AVFMT_GLOBALHEADER)
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The order matters: opening the encoder settles its frame size and setup data, which are then
  // copied to the stream for the header to write.
  bool ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
            avcodec_parameters_from_context(stream->codecpar, codec) >= 0 &&
            avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
  // This is only a request. Writing the header may choose another time base for the stream, which
  // is why drain rescales each packet's timestamps.
  stream->time_base = codec->time_base;
  ok = ok && avformat_write_header(out, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    // Runs until the encoder has no packet ready, either because it wants more input or because it
    // is finished. The write takes over the packet's data and leaves it blank for the next round.
    while (avcodec_receive_packet(codec, packet) == 0) {
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      ok = ok && av_interleaved_write_frame(out, packet) >= 0;
    }
  };
  const int64_t total = static_cast<int64_t>(seconds * rate);
  // A frame size of 0 means the encoder takes any number of samples, as PCM encoders do, so 1024
  // serves as the step.
  const int step = codec->frame_size > 0 ? codec->frame_size : 1024;
  for (int64_t at = 0; ok && at < total; at += step) {
    // The last frame may be short: 0.05 s at 48000 Hz is 2400 samples, which in steps of 960 go as
    // 960, 960 and 480.
    frame->nb_samples = static_cast<int>(std::min<int64_t>(step, total - at));
    frame->format = codec->sample_fmt;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    frame->pts = at;
    // The buffer is sized from the sample count, format and channel layout, so those must be set
    // first. They are set anew each round because the unref below clears them.
    ok = av_frame_get_buffer(frame, 0) >= 0;
    // With one channel, planar and packed samples lie alike in data[0], so the packed name covers
    // both.
    const auto format =
        av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame->format));
    for (int i = 0; ok && i < frame->nb_samples; ++i) {
      // The phase comes from the position in the whole tone, not in the frame, so there is no jump
      // where frames meet. In 16 bits the peak is 13106.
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
  // A null frame tells the encoder that the input has ended; the packets it still held back come
  // out in the drain that follows.
  avcodec_send_frame(codec, nullptr);
  drain();
  ok = ok && av_write_trailer(out) >= 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  // The file was opened here with avio_open, and freeing the format context does not close it.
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
  // Empty when the event had no such key, which a test can tell from a value of 0.
  std::optional<int32_t> volume;
  std::optional<uint32_t> dialogue_end;
};

// The device events handed out, read into plain values so that no variant
// outlives its callback. Process-wide: the library keeps the callback
// registered after a test.
struct EventLog {
  // Guards both lists, which the library's callbacks fill while the test's thread empties them.
  std::mutex mu;
  std::vector<PlayerEvent> events;
  // The records ("event.exception" of a report type), each as its code
  // followed by its fields.
  std::vector<std::vector<std::string>> records;

  std::vector<std::vector<std::string>> TakeRecords() {
    // Flushed before locking: the callbacks take the same mutex, so holding it here would block
    // the very events being waited for.
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(records, {});
  }

  std::vector<PlayerEvent> Take() {
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(events, {});
  }

  // A player raises a dialogue's record after its end event, from its own
  // thread: a test that has seen the event waits for the record too.
  std::vector<std::vector<std::string>> WaitForRecords(size_t count) {
    // Each TakeRecords empties the log, so the records are gathered here across tries. The count
    // is a minimum: more may come back, or fewer, with a test failure, when the wait runs out.
    std::vector<std::vector<std::string>> seen;
    EXPECT_TRUE(WaitUntil([&] {
      for (std::vector<std::string>& r : TakeRecords())
        seen.push_back(std::move(r));
      return seen.size() >= count;
    })) << seen.size()
        << " of " << count << " records";
    return seen;
  }

  // The players raise from their own threads: the events of what a test
  // did arrive a little after it.
  std::vector<PlayerEvent> WaitFor(size_t count) {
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

// The log is never deleted, so a callback that comes late, even while the process exits, still
// finds it.
EventLog& Events() {
  static EventLog* log = new EventLog;
  return *log;
}

void RecordEvent(void*, vomrex_variant_t* event) {
  // A missing key gives nullopt, and the field of the PlayerEvent then keeps its default.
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
    EXPECT_EQ(vomrex_variant_get_type(v->get()), VOMREX_TYPE_INT32);
    seen.volume = vomrex_variant_get_int32(v->get());
  }
  if (auto v = read("dialogue-end")) {
    EXPECT_EQ(vomrex_variant_get_type(v->get()), VOMREX_TYPE_UINT32);
    seen.dialogue_end = vomrex_variant_get_uint32(v->get());
  }
  std::lock_guard<std::mutex> lock(Events().mu);
  Events().events.push_back(seen);
}

// Keeps only reports of type "report.immediately" that carry a code and fields; others are dropped
// without failing the test. A code with two fields becomes a record of three strings.
void RecordReport(void*, vomrex_variant_t* event) {
  Var type(vomrex_variant_dict_get(event, "type"));
  Var code(vomrex_variant_dict_get(event, "event-code"));
  Var fields(vomrex_variant_dict_get(event, "report-fields"));
  if (type == nullptr || code == nullptr || fields == nullptr ||
      std::string(vomrex_variant_get_string(type.get())) !=
          "report.immediately") {
    return;
  }
  std::vector<std::string> record{vomrex_variant_get_string(code.get())};
  for (uint32_t i = 0; i < vomrex_variant_get_size(fields.get()); ++i) {
    Var item(vomrex_variant_array_index(fields.get(), i));
    record.push_back(vomrex_variant_get_string(item.get()));
  }
  std::lock_guard<std::mutex> lock(Events().mu);
  Events().records.push_back(std::move(record));
}

// ---- The fixture ----------------------------------------------------------

std::string Path(const std::string& leaf) {
  // For the leaf "setting" this gives "device.media-player.bgm.setting".
  return std::string("device.media-player.") + kPlayer + "." + leaf;
}

class MediaPlayerTest : public vomrex::testing::VariantLeakCheck {
 protected:
  void SetUp() override {
    VariantLeakCheck::SetUp();
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    ASSERT_EQ(vomrex_handle_event("event.device", &RecordEvent, nullptr),
              VOMREX_OK);
    ASSERT_EQ(vomrex_handle_event("event.exception", &RecordReport, nullptr),
              VOMREX_OK);
    // The log outlives each test, so whatever an earlier one left behind is thrown away before
    // this test's player exists.
    Events().Take();
    Events().TakeRecords();
    Var settings(D({{"class", S("media-player")}}));
    ASSERT_EQ(
        vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer, settings.get()),
        VOMREX_OK);
    // The cast is unchecked: it relies on the source registered under kPlayer being the
    // MediaPlayer just added.
    player_ = std::static_pointer_cast<MediaPlayer>(MediaPlayerSource(kPlayer));
    ASSERT_NE(player_, nullptr);
  }

  void TearDown() override {
    // The fixture's own reference goes first, so that it does not keep the player alive past the
    // device's removal and into the leak check.
    player_.reset();
    vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer);
    EXPECT_EQ(MediaPlayerSource(kPlayer), nullptr);
    // Delivers and drops the events still waiting, so the base class's check comes after their
    // callbacks have run.
    Events().Take();
    VariantLeakCheck::TearDown();
  }

  std::string File(const std::string& leaf, const std::string& bytes) {
    const std::string path = dir_.Path(leaf);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a player can open it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Takes over the variant passed in; the caller must not release it or use it afterwards.
  static int32_t Update(vomrex_variant_t* setting_taken) {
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
    Var state(vomrex_get_property(Path("jitter-buffer-state").c_str()));
    EXPECT_NE(state, nullptr);
    // A missing state fails the test and reads as -1, so callers need no null check.
    return state ? vomrex_variant_get_int32(state.get()) : -1;
  }
  static std::string StoredSetting() {
    Var setting(vomrex_get_property(Path("setting").c_str()));
    return setting ? vomrex::testing::Dump(setting.get()) : "(none)";
  }

  // `frames` frames as the send stream pulls them; a pull that finds the
  // decoder behind is asked again.
  std::vector<int16_t> Pull(int frames) {
    std::vector<int16_t> out;
    std::vector<int16_t> frame(kFrame);
    for (int i = 0; i < frames; ++i) {
      // After a time-out the failure is noted and the loop goes on, so the result keeps its
      // length: Pull(3) gives 2880 samples, and frame i starts at 960 * i.
      if (!WaitUntil([&] { return player_->ReadFrame(frame.data(), kFrame); }))
        ADD_FAILURE() << "no frame " << i;
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }

  // Declared before the player, so it is destroyed after it: the files' directory outlasts the
  // fixture's hold on the player.
  util::file::TempDirForTest dir_;
  std::shared_ptr<MediaPlayer> player_;
};

}  // namespace
}  // namespace vomrex::media
