// The media leg's tests' common ground, through the C interface against the
// test voice service on a sound server of the test's own: the microphone
// is the monitor of a sink the test plays a tone into, the speaker a sink
// whose monitor it records. The service measures what it decodes and
// reports its RTCP; the test measures what the speaker played.
#pragma once

#include "media/media_session.h"
#include "vomrex/vomrex_test_hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper_test_util.h"
#include "devices/sound_server_for_test.h"
#include "devices/tone_for_test.h"
#include "engine.h"
#include "media/far_end.h"
#include "media/opus_codec.h"
#include "media/rtp.h"
#include "media/srtp_session.h"
#include "media/udp_socket.h"
#include "property_store.h"
#include "test_variants.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "transport/ws_transport.h"
#include "util/file/temp_dir_for_test.h"

namespace vomrex::testing::media_leg {
namespace {

using base::json::JsonValue;
using base::threading::test::WaitUntil;
using devices::test::ChildProcess;
using devices::test::PrivateSoundServer;
using internal::transport::MediaLegOf;

constexpr const char* kChannel = "tavelin-channel";
constexpr uint64_t kIdentifier = 0x100000007ull;
constexpr uint32_t kRate = 48000;
// The sinks: what the microphone hears, the speaker the calls play on,
// and the server's default, which the calls must not use unless told.
constexpr const char* kMicFeed = "micfeed";
constexpr const char* kMic = "micfeed.monitor";
constexpr const char* kSpeaker = "callspeaker";
constexpr const char* kOther = "elsewhere";
constexpr int kWaitMs = 30000;

std::mutex g_events_mu;
std::vector<std::string> g_voice_activity;  // the events' sources

void OnStreamEvent(void*, vomrex_variant_t* event) {
  Var type(vomrex_variant_dict_get(event, "type"));
  Var name(vomrex_variant_dict_get(event, "name"));
  Var source(vomrex_variant_dict_get(event, "source"));
  Var volume(vomrex_variant_dict_get(event, "volume"));
  if (type == nullptr || vomrex_variant_get_int32(type.get()) != 6 ||
      name == nullptr ||
      std::string(vomrex_variant_get_string(name.get())) != "voice-activity" ||
      volume == nullptr || vomrex_variant_get_type(volume.get()) != 'i') {
    return;
  }
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_voice_activity.push_back(source ? vomrex_variant_get_string(source.get())
                                    : "");
}

void Ignore(void*, vomrex_variant_t*) {}

// The records raised ("event.exception" of a report type): type, code and
// the "key=value" fields.
struct SeenRecord {
  std::string type;
  std::string code;
  std::vector<std::string> fields;
  bool Has(const std::string& field) const {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
  }
  // The value of `key`, "" when it is not there.
  std::string Value(const std::string& key) const {
    for (const std::string& field : fields) {
      if (field.rfind(key + "=", 0) == 0) {
        return field.substr(key.size() + 1);
      }
    }
    return "";
  }
};
std::vector<SeenRecord> g_records;

void OnExceptionEvent(void*, vomrex_variant_t* event) {
  Var type(vomrex_variant_dict_get(event, "type"));
  Var code(vomrex_variant_dict_get(event, "event-code"));
  Var fields(vomrex_variant_dict_get(event, "report-fields"));
  if (type == nullptr || code == nullptr || fields == nullptr) {
    return;
  }
  SeenRecord record{vomrex_variant_get_string(type.get()),
                    vomrex_variant_get_string(code.get()),
                    {}};
  for (uint32_t i = 0; i < vomrex_variant_get_size(fields.get()); ++i) {
    Var item(vomrex_variant_array_index(fields.get(), i));
    record.fields.push_back(vomrex_variant_get_string(item.get()));
  }
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_records.push_back(std::move(record));
}

// The records of `code` raised so far that hold every one of `fields`.
std::vector<SeenRecord> RecordsOf(const std::string& code,
                                  const std::vector<std::string>& fields = {}) {
  std::lock_guard<std::mutex> lock(g_events_mu);
  std::vector<SeenRecord> out;
  for (const SeenRecord& record : g_records) {
    if (record.code == code &&
        std::all_of(fields.begin(), fields.end(),
                    [&](const std::string& f) { return record.Has(f); })) {
      out.push_back(record);
    }
  }
  return out;
}

// The PCM frames external devices put out, by device, each as mapped.
std::mutex g_pcm_mu;
std::map<std::string, std::vector<std::vector<int16_t>>> g_pcm_frames;

// The players whose end was raised, in order.
std::vector<std::string> g_player_ends;

void OnDeviceEvent(void*, vomrex_variant_t* event) {
  Var type(vomrex_variant_dict_get(event, "type"));
  if (Var end(vomrex_variant_dict_get(event, "dialogue-end")); end != nullptr) {
    Var player(vomrex_variant_dict_get(event, "source"));
    std::lock_guard<std::mutex> lock(g_pcm_mu);
    g_player_ends.push_back(player ? vomrex_variant_get_string(player.get())
                                   : "");
    return;
  }
  Var device_class(vomrex_variant_dict_get(event, "class"));
  Var source(vomrex_variant_dict_get(event, "source"));
  Var media(vomrex_variant_dict_get(event, "media-frame"));
  if (type == nullptr || vomrex_variant_get_int32(type.get()) != 4 ||
      device_class == nullptr ||
      vomrex_variant_get_int32(device_class.get()) != VOMREX_DEVICE_EXTERNAL ||
      source == nullptr || media == nullptr) {
    return;
  }
  // Read as a caller reads a PCM device's output: plane 0 of the mapping.
  vomrex_media_frame_t* frame = vomrex_variant_get_media_frame(media.get());
  ASSERT_NE(frame, nullptr);
  vomrex_media_frame_mem_t* mem = vomrex_media_frame_mem_alloc();
  ASSERT_EQ(vomrex_media_frame_map(frame, mem, 1), VOMREX_OK);
  const auto* data =
      static_cast<const int16_t*>(vomrex_media_frame_mem_get_data(mem, 0));
  const int32_t stride = vomrex_media_frame_mem_get_stride(mem, 0);
  std::vector<int16_t> samples(data, data + stride / 2);
  vomrex_media_frame_unmap(frame, 1);
  vomrex_media_frame_unref(frame);
  std::lock_guard<std::mutex> lock(g_pcm_mu);
  g_pcm_frames[vomrex_variant_get_string(source.get())].push_back(
      std::move(samples));
}

// The device's latest `count` frames, when that many of `size` samples
// came after the first call asked for them.
std::vector<std::vector<int16_t>> LatestPcmFrames(const std::string& device,
                                                  size_t size,
                                                  size_t count) {
  std::lock_guard<std::mutex> lock(g_pcm_mu);
  const auto& all = g_pcm_frames[device];
  if (all.size() < count ||
      !std::all_of(all.end() - static_cast<ptrdiff_t>(count), all.end(),
                   [&](const auto& f) { return f.size() == size; })) {
    return {};
  }
  return {all.end() - static_cast<ptrdiff_t>(count), all.end()};
}

// A 16-bit PCM WAV file of mono samples.
std::string Wav(uint32_t rate, const std::vector<int16_t>& samples) {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const auto data = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) +
                    le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) +
                    le(2, 2) + le(16, 2) + "data" + le(data, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

size_t VoiceActivityOf(const std::string& stream) {
  std::lock_guard<std::mutex> lock(g_events_mu);
  return static_cast<size_t>(
      std::count(g_voice_activity.begin(), g_voice_activity.end(), stream));
}

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) {
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  }
  return samples;
}

// The 20 ms frames of a recording louder than `rms`, joined.
std::vector<int16_t> LoudFrames(const std::vector<int16_t>& all, double rms) {
  std::vector<int16_t> loud;
  const size_t frame = media::kMediaFrameSamples;
  for (size_t i = 0; i + frame <= all.size(); i += frame) {
    if (devices::test::Rms(all.data() + i, frame) > rms) {
      loud.insert(loud.end(), all.begin() + static_cast<ptrdiff_t>(i),
                  all.begin() + static_cast<ptrdiff_t>(i + frame));
    }
  }
  return loud;
}

class MediaLegTest : public VariantLeakCheck {
 protected:
  static void SetUpTestSuite() {
    certs_ = test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    VariantLeakCheck::SetUp();
    // The first sink is the server's default: the call's speaker is named.
    ASSERT_TRUE(sound_.Start());
    media::SetSoundServer(sound_.server());
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    for (std::string_view category : internal::kEventCategories) {
      ASSERT_EQ(vomrex_handle_event(
                    category.data(),
                    category == "event.stream"      ? &OnStreamEvent
                    : category == "event.device"    ? &OnDeviceEvent
                    : category == "event.exception" ? &OnExceptionEvent
                                                    : &Ignore,
                    nullptr),
                VOMREX_OK);
    }
    {
      std::lock_guard<std::mutex> lock(g_events_mu);
      g_voice_activity.clear();
      g_records.clear();
    }
    {
      std::lock_guard<std::mutex> lock(g_pcm_mu);
      g_pcm_frames.clear();
      g_player_ends.clear();
    }
    Var start(D({{"product-id", S("tavelin-test")}}));
    ASSERT_EQ(vomrex_startup(start.get()), VOMREX_OK);
  }

  void TearDown() override {
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    VariantLeakCheck::TearDown();
    // The reset ended every session with its socket and thread.
    EXPECT_EQ(media::OpenUdpSocketCount(), 0);
    EXPECT_EQ(media::LiveMediaThreadCount(), 0);
    media::SetSoundServer("");
  }

  std::unique_ptr<test::VoicePeer> StartPeer(
      const std::vector<std::string>& args = {"--rtcp-ms", "500"}) {
    dirs_.push_back(std::make_unique<util::file::TempDirForTest>());
    for (const char* file : {"_cert.pem", "_key.pem"}) {
      std::filesystem::copy_file(
          certs_->Path(std::string("voice") + file),
          dirs_.back()->Path(std::string("voice") + file),
          std::filesystem::copy_options::overwrite_existing);
    }
    auto peer =
        std::make_unique<test::VoicePeer>(dirs_.back()->path(), "voice", args);
    EXPECT_GT(peer->port(), 0);
    return peer;
  }

  static void Join(const test::VoicePeer& peer) {
    const std::string url =
        "https://voice.test:" + std::to_string(peer.port()) + "/v";
    const std::string auth = test::VoicePeer::AuthBuffer(kIdentifier);
    Var parameters(D(
        {{"role", S("user")},
         {"appid", U32(7)},
         {"identifier", U64(kIdentifier)},
         {"relation_id", U32(5)},
         {"auth_info", D({{"auth_bits", I32(-1)}, {"auth_buffer", Buf(auth)}})},
         {"auth_type", I32(1)},
         {"sso", D({{"vosket-url", S(url.c_str())},
                    {"vosket-anycast", S("127.0.0.1")}})}}));
    ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
    ASSERT_TRUE(
        WaitUntil([] { return MediaLegOf(kChannel).has_value(); }, kWaitMs));
  }

  static void Set(const std::string& path, vomrex_variant_t* value) {
    Var held(value);
    ASSERT_EQ(vomrex_set_property(path.c_str(), held.get()), VOMREX_OK) << path;
  }

  // An audio send stream fed by `input` that expects replies (the server
  // adds "<id>-recv") unless it is `up_only`.
  static void AddAudioStream(const std::string& id,
                             const std::string& input,
                             bool enabled,
                             bool up_only = false) {
    Var settings(D({{"type", I32(1)},
                    {"source-type", I32(0)},
                    {"direct", I32(0)},
                    {"up-only", B(up_only)},
                    {"channels", I32(1)}}));
    ASSERT_EQ(vomrex_add_stream("session", id.c_str(), settings.get()),
              VOMREX_OK);
    Set("stream." + id + ".input", A({S(input.c_str())}));
    Set("stream." + id + ".enabled", D({{"enabled", B(enabled)}}));
  }

  // Plays `hz` into the microphone's sink for as long as the test runs.
  void PlayIntoMicrophone(double hz) {
    const auto tone = devices::test::MakeTone(hz, kRate, kRate * 60, 12000);
    const std::string raw = sound_.folder().Write(
        "tone.raw", std::string(reinterpret_cast<const char*>(tone.data()),
                                tone.size() * sizeof(int16_t)));
    player_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pacat", "-s", sound_.server(), "--playback",
                                 "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1",
                                 std::string("--device=") + kMicFeed, raw},
        sound_.env());
    ASSERT_TRUE(player_->started());
  }

  // Records what the call's speaker plays into `recording_`.
  void RecordSpeaker() {
    recording_ = sound_.folder().Path("speaker.raw");
    recorder_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "parec", "-s", sound_.server(), "--raw", "--format=s16le",
            "--rate=48000", "--channels=1",
            std::string("--device=") + kSpeaker + ".monitor"},
        sound_.env(), recording_);
    ASSERT_TRUE(recorder_->started());
  }

  // Waits until the speaker's recording holds `frames` loud frames; their
  // strongest frequency between `low` and `high`, or -1.
  double SpeakerFrequency(size_t frames, double low, double high) {
    std::vector<int16_t> loud;
    if (!WaitUntil(
            [&] {
              loud = LoudFrames(ReadRaw(recording_), 2000);
              return loud.size() >= frames * media::kMediaFrameSamples;
            },
            kWaitMs)) {
      return -1;
    }
    // The middle of it: past the onset, before any fade.
    std::vector<int16_t> part(
        loud.begin() + static_cast<ptrdiff_t>(loud.size() / 4),
        loud.begin() + static_cast<ptrdiff_t>(loud.size() / 4 + kRate / 2));
    return devices::test::PeakFrequency(part, kRate, low, high);
  }

  // Waits until the speaker's recording has grown by `frames` frames since
  // the call and its latest `frames` frames are all quiet (`quiet`) or all
  // loud.
  bool SpeakerTurns(bool quiet, size_t frames) {
    const size_t frame = media::kMediaFrameSamples;
    const size_t start = ReadRaw(recording_).size();
    return WaitUntil(
        [&] {
          const std::vector<int16_t> all = ReadRaw(recording_);
          if (all.size() < start + frames * frame) {
            return false;
          }
          const size_t end = all.size() / frame * frame;
          for (size_t i = end - frames * frame; i < end; i += frame) {
            const double rms = devices::test::Rms(all.data() + i, frame);
            if (quiet ? rms > 100 : rms < 2000) {
              return false;
            }
          }
          return true;
        },
        kWaitMs);
  }

  // The peer's report entry of the client stream `id` (null when none).
  static JsonValue StreamReport(const test::VoicePeer& peer,
                                const std::string& id,
                                bool frequency = false) {
    JsonValue answer = peer.Command(
        std::string("{\"cmd\": \"report\", \"frequency\": ") +
        (frequency ? "true" : "false") + ", \"lo\": 500, \"hi\": 1500}");
    const JsonValue& sessions = answer["sessions"];
    for (size_t s = sessions.Size(); s-- > 0;) {
      const JsonValue& streams = sessions[s]["streams_in"];
      for (size_t i = 0; i < streams.Size(); ++i) {
        if (streams[i]["id"].AsString() == id) {
          return streams[i];
        }
      }
    }
    return JsonValue();
  }

  static bool PeerReceived(const test::VoicePeer& peer,
                           const std::string& id,
                           int64_t packets) {
    return WaitUntil(
        [&] {
          return StreamReport(peer, id)["packets"].AsInteger() >= packets;
        },
        kWaitMs);
  }

  // Waits until the channel's session receives `count` of the service's
  // streams. When it does not, the failure says how far the way there got:
  // the service's record of the streams announced each way, the transport's
  // leg and the media leg's session.
  static ::testing::AssertionResult ReceivesStreams(const test::VoicePeer& peer,
                                                    int count) {
    if (WaitUntil([&] { return Counters().receive_streams == count; },
                  kWaitMs)) {
      return ::testing::AssertionSuccess();
    }
    auto ids = [&](const std::string& direction, const std::string& op) {
      std::string out;
      for (const JsonValue& entry : peer.Entries("message", op)) {
        if (entry["direction"].AsString() == direction) {
          out += " " + entry["message"]["id"].AsString();
        }
      }
      return out;
    };
    return ::testing::AssertionFailure()
           << Counters().receive_streams << " streams received, not " << count
           << "; the service took stream.add of [" << ids("in", "stream.add")
           << " ] and sent stream.added of [" << ids("out", "stream.added")
           << " ], refused " << peer.Entries("stream_refused").size()
           << "; the transport " << (MediaLegOf(kChannel) ? "has a" : "has no")
           << " leg, the media leg "
           << (media::MediaCountersOf(kChannel) ? "has a" : "has no")
           << " session";
  }

  static media::MediaSessionCounters Counters(
      const std::string& channel = kChannel) {
    return media::MediaCountersOf(channel).value_or(
        media::MediaSessionCounters{});
  }

  PrivateSoundServer sound_{
      {std::string("module-null-sink rate=48000 sink_name=") + kOther,
       std::string("module-null-sink rate=48000 sink_name=") + kMicFeed,
       std::string("module-null-sink rate=48000 sink_name=") + kSpeaker}};
  std::unique_ptr<ChildProcess> player_;
  std::unique_ptr<ChildProcess> recorder_;
  std::string recording_;
  static inline util::file::TempDirForTest* certs_ = nullptr;
  std::vector<std::unique_ptr<util::file::TempDirForTest>> dirs_;
};

}  // namespace
}  // namespace vomrex::testing::media_leg
