// The media leg through the C interface against the test voice service, on
// a sound server of the test's own: the microphone is the monitor of a sink
// the test plays a tone into, the speaker a sink whose monitor it records.
// The service measures what it decodes and reports its RTCP; the test
// measures what the speaker played.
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
    media::SetSoundServerForTest(sound_.server());
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    for (std::string_view category : internal::kEventCategories) {
      ASSERT_EQ(
          vomrex_handle_event(category.data(),
                              category == "event.stream"   ? &OnStreamEvent
                              : category == "event.device" ? &OnDeviceEvent
                                                           : &Ignore,
                              nullptr),
          VOMREX_OK);
    }
    {
      std::lock_guard<std::mutex> lock(g_events_mu);
      g_voice_activity.clear();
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
    media::SetSoundServerForTest("");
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

  // An audio send stream that expects replies (the server adds
  // "<id>-recv"), fed by `input`.
  static void AddAudioStream(const std::string& id,
                             const std::string& input,
                             bool enabled) {
    Var settings(D({{"type", I32(1)},
                    {"source-type", I32(0)},
                    {"direct", I32(0)},
                    {"up-only", B(false)},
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

// With every 20th packet lost on the way in the tone still arrives whole:
// the service rebuilds single losses from the in-band FEC, reports the loss
// and our encoder plans for it.
TEST_F(MediaLegTest, FivePercentLossIsReportedAndConcealed) {
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  Join(*peer);
  AddAudioStream("mic", kMic, true);
  ASSERT_TRUE(PeerReceived(*peer, "mic", 25));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "loss", "direction": "in", "every": 20})"));
  const int64_t base = StreamReport(*peer, "mic")["packets"].AsInteger();

  // Fractions the service reported while the loss ran.
  auto fractions = [&] {
    std::vector<int64_t> out;
    for (const JsonValue& entry : peer->Entries("rtcp")) {
      if (entry["direction"].AsString() != "out")
        continue;
      const JsonValue& blocks = entry["blocks"];
      for (size_t i = 0; i < blocks.Size(); ++i)
        out.push_back(blocks[i]["fraction_lost"].AsInteger());
    }
    return out;
  };
  const size_t before = fractions().size();
  ASSERT_TRUE(
      WaitUntil([&] { return fractions().size() >= before + 13; }, kWaitMs));
  std::vector<int64_t> during = fractions();
  // The first interval straddles the start of the loss.
  during.erase(during.begin(),
               during.begin() + static_cast<ptrdiff_t>(before + 1));
  double sum = 0;
  for (int64_t f : during)
    sum += static_cast<double>(f);
  EXPECT_NEAR(sum / static_cast<double>(during.size()) / 256.0 * 100, 5, 2);

  const JsonValue report = StreamReport(*peer, "mic", true);
  EXPECT_GT(report["packets"].AsInteger(), base + 200);
  EXPECT_NEAR(report["frequency_hz"].AsReal(), 1000, 10);
  EXPECT_GT(report["fec"].AsInteger(), 5);
  EXPECT_EQ(report["decode_errors"].AsInteger(), 0);
  // What we took from the service's reports.
  EXPECT_TRUE(WaitUntil(
      [] {
        const media::MediaSessionCounters c = Counters();
        return c.reported_fraction_lost > 0 && c.expected_loss_percent >= 3;
      },
      kWaitMs));
}

// The service's tone on the reply stream plays on the speaker the caller
// named, by the receive stream's output or by the channel's, by its name or
// as the default speaker.
class MediaLegRouteTest : public MediaLegTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(MediaLegRouteTest, TheServersTonePlaysOnTheNamedSpeaker) {
  const std::string route = GetParam();
  const bool by_default = route.ends_with("-default");
  if (by_default) {
    ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  }
  const char* speaker = by_default ? "device.speaker.default" : kSpeaker;
  auto peer = StartPeer();
  RecordSpeaker();
  Join(*peer);
  // Not enabled: the reply stream comes all the same.
  AddAudioStream("mic", kMic, false);
  ASSERT_TRUE(
      WaitUntil([] { return Counters().receive_streams == 1; }, kWaitMs));
  if (route.starts_with("stream")) {
    Set("stream.mic-recv.output", A({S(speaker)}));
  } else {
    Set(std::string("channel.") + kChannel + ".audio.output", S(speaker));
  }
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "mic-recv", "freq": 600, "ms": 4000})"));
  EXPECT_NEAR(SpeakerFrequency(60, 400, 800), 600, 10);
  const media::MediaSessionCounters c = Counters();
  EXPECT_GT(c.rtp_received, 60u);
  EXPECT_GT(c.decoded, 60u);
  EXPECT_EQ(c.auth_failures + c.malformed + c.unknown_ssrc, 0u);

  // Our receiver reports reach the service about its stream.
  EXPECT_TRUE(WaitUntil(
      [&] {
        JsonValue answer = peer->Command(R"({"cmd": "report"})");
        const JsonValue& out = answer["sessions"][0]["streams_out"];
        for (size_t i = 0; i < out.Size(); ++i) {
          if (out[i]["id"].AsString() == "mic-recv" &&
              out[i]["client_report"]["highest"].AsInteger() > 0)
            return true;
        }
        return false;
      },
      kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Routes,
                         MediaLegRouteTest,
                         ::testing::Values("stream",
                                           "channel",
                                           "stream-default",
                                           "channel-default"));

// The server's tone stops reaching the speaker when the caller routes it
// nowhere (an empty output, as a call's audio that is switched off) or
// turns the speaker down to nothing; the stream is received all along.
struct Silencer {
  const char* name;
  // Where the tone plays first, and what silences it.
  const char* route;  // "stream" or "channel"
  const char* path;
  bool still_played;  // frames still go to the speaker
};

class MediaLegSilenceTest : public MediaLegTest,
                            public ::testing::WithParamInterface<Silencer> {};

TEST_P(MediaLegSilenceTest, TheServersToneFallsSilent) {
  const Silencer& row = GetParam();
  auto peer = StartPeer();
  RecordSpeaker();
  Join(*peer);
  AddAudioStream("mic", kMic, false);
  ASSERT_TRUE(
      WaitUntil([] { return Counters().receive_streams == 1; }, kWaitMs));
  const std::string channel_output =
      std::string("channel.") + kChannel + ".audio.output";
  const bool by_stream = std::string(row.route) == "stream";
  if (by_stream) {
    Set("stream.mic-recv.output", A({S(kSpeaker)}));
  } else {
    Set(channel_output, S(kSpeaker));
  }
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "mic-recv", "freq": 600, "ms": 30000})"));
  ASSERT_NEAR(SpeakerFrequency(60, 400, 800), 600, 10);

  const std::string path = row.path;
  if (path == "output") {
    if (by_stream) {
      Set("stream.mic-recv.output", A({S("")}));
    } else {
      Set(channel_output, S(""));
    }
  } else if (path == "disabled") {
    Set("stream.mic-recv.enabled", D({{"enabled", B(false)}}));
  } else if (path == "call-off") {
    // An application ending the call's audio: everything it writes then.
    Set("preference.audio.profile", I32(2));
    Set(channel_output, S(""));
    Set(std::string("device.mic.") + kMic + ".start", B(false));
    Set(std::string("device.speaker.") + kSpeaker + ".volume", I32(100));
    Set("stream.mic.enabled", D({{"enabled", B(false)}}));
    Set("stream.mic-recv.enabled", D({{"enabled", B(false)}}));
  } else {
    Set(path, I32(0));
  }
  ASSERT_TRUE(SpeakerTurns(/*quiet=*/true, 25));
  const media::MediaSessionCounters before = Counters();
  // Received and decoded all along.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const media::MediaSessionCounters now = Counters();
        return now.rtp_received >= before.rtp_received + 50 &&
               now.decoded >= before.decoded + 50;
      },
      kWaitMs));
  const media::MediaSessionCounters after = Counters();
  if (row.still_played) {
    EXPECT_GE(after.frames_played, before.frames_played + 40);
  } else {
    EXPECT_EQ(after.frames_played, before.frames_played);
  }
  EXPECT_TRUE(SpeakerTurns(/*quiet=*/true, 25));
}

INSTANTIATE_TEST_SUITE_P(
    Silencers,
    MediaLegSilenceTest,
    ::testing::Values(
        Silencer{"StreamOutputEmpty", "stream", "output", false},
        Silencer{"ChannelOutputEmpty", "channel", "output", false},
        Silencer{"SpeakerVolumeZero", "stream",
                 "device.speaker.callspeaker.volume", true},
        // A disabled receive stream plays nothing, also where
        // its own output names a speaker.
        Silencer{"StreamDisabled", "stream", "disabled", false},
        Silencer{"ChannelStreamDisabled", "channel", "disabled", false},
        Silencer{"CallOffByStream", "stream", "call-off", false},
        Silencer{"CallOffByChannel", "channel", "call-off", false}),
    [](const ::testing::TestParamInfo<Silencer>& info) {
      return std::string(info.param.name);
    });

// Leaving while audio flows both ways ends the session at once: no socket,
// no thread, and the service hears nothing more.
TEST_F(MediaLegTest, LeavingDuringFlowClosesEverything) {
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  RecordSpeaker();
  Join(*peer);
  AddAudioStream("mic", kMic, true);
  Set("stream.mic.output", A({S(kSpeaker)}));
  ASSERT_TRUE(PeerReceived(*peer, "mic", 25));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "mic-recv", "freq": 600, "ms": 20000})"));
  ASSERT_TRUE(WaitUntil([] { return Counters().frames_played > 10; }, kWaitMs));
  EXPECT_EQ(media::OpenUdpSocketCount(), 1);
  EXPECT_EQ(media::LiveMediaThreadCount(), 1);

  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  EXPECT_TRUE(WaitUntil(
      [] {
        return !media::MediaCountersOf(kChannel).has_value() &&
               media::OpenUdpSocketCount() == 0 &&
               media::LiveMediaThreadCount() == 0;
      },
      kWaitMs));
}

// A server that is not the server, or one that sends rubbish: each packet
// is dropped and counted, and the tone around them still plays.
TEST_F(MediaLegTest, HostilePacketsAreDroppedAndCounted) {
  ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  RecordSpeaker();
  // The service's side, played by the test on two sockets: the server's
  // media address and a stranger's.
  auto bind_any = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  };
  const int server = bind_any();
  const int stranger = bind_any();
  sockaddr_in server_address{};
  socklen_t length = sizeof(server_address);
  getsockname(server, reinterpret_cast<sockaddr*>(&server_address), &length);

  internal::transport::MediaLeg leg;
  leg.session = "hostile";
  leg.host = "127.0.0.1";
  leg.port = ntohs(server_address.sin_port);
  leg.client_key = std::string(30, 'c');
  leg.server_key = std::string(30, 's');
  leg.client_ssrc = 0x1000;
  leg.server_ssrc_base = 0x2000;
  const std::string channel = "hostile";
  media::OnChannelJoined(channel, leg);
  media::OnServerStreamAdded(channel, "tone-recv", 0x2000, 1);

  // The first thing that comes is our receiver report, under our key.
  std::vector<uint8_t> in(2048);
  sockaddr_in client{};
  socklen_t client_length = sizeof(client);
  const ssize_t got =
      recvfrom(server, in.data(), in.size(), 0,
               reinterpret_cast<sockaddr*>(&client), &client_length);
  ASSERT_GT(got, 0);
  in.resize(static_cast<size_t>(got));
  auto key = [](const std::string& k) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()),
                                    k.size());
  };
  auto from_client = media::SrtpSession::Create(media::SrtpDirection::kReceive,
                                                key(leg.client_key));
  ASSERT_EQ(from_client->UnprotectRtcp(&in), media::SrtpResult::kOk);
  auto first = media::ParseRtcpCompound(in);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->receiver_reports.size(), 1u);
  EXPECT_EQ(first->receiver_reports[0].ssrc, leg.client_ssrc);

  auto send_to = [&](int fd, const std::vector<uint8_t>& packet) {
    sendto(fd, packet.data(), packet.size(), 0,
           reinterpret_cast<sockaddr*>(&client), client_length);
  };
  auto to_client = media::SrtpSession::Create(media::SrtpDirection::kSend,
                                              key(leg.server_key));
  auto impostor = media::SrtpSession::Create(media::SrtpDirection::kSend,
                                             key(std::string(30, 'x')));
  auto encoder = media::OpusFrameEncoder::Create(1, 32000);
  media::RtpPacketizer packetizer(0x2000, media::kOpusPayloadType,
                                  &media::SystemRandom32);
  media::RtpPacketizer unknown(0x7777, media::kOpusPayloadType,
                               &media::SystemRandom32);
  media::RtpPacketizer forged(0x2000, media::kOpusPayloadType,
                              &media::SystemRandom32);

  // Three seconds of 600 Hz at the pace of a sender, each frame with its
  // rubbish around it.
  constexpr int kFrames = 150;
  const auto tone = devices::test::MakeTone(600, kRate, kRate * 4, 12000);
  auto next = std::chrono::steady_clock::now();
  std::vector<uint8_t> last_good;
  for (int i = 0; i < kFrames; ++i) {
    const std::vector<uint8_t> payload = encoder->Encode(
        std::span<const int16_t>(tone.data() + i * media::kMediaFrameSamples,
                                 media::kMediaFrameSamples));
    std::vector<uint8_t> good = packetizer.Packetize(payload, 960);
    ASSERT_EQ(to_client->ProtectRtp(&good), media::SrtpResult::kOk);
    send_to(server, good);
    switch (i % 6) {
      case 0: {  // the right SSRC under another key
        std::vector<uint8_t> p = forged.Packetize(payload, 960);
        impostor->ProtectRtp(&p);
        send_to(server, p);
        break;
      }
      case 1:  // a replay of the last good packet
        send_to(server, good);
        break;
      case 2:  // a good packet, from a stranger
        send_to(stranger, good);
        break;
      case 3:  // too big for the media leg, and not RTP at all
        send_to(server, std::vector<uint8_t>(1600, 0x80));
        send_to(server, std::vector<uint8_t>(40, 0x00));
        break;
      case 4: {  // a report under another key, and RTCP-shaped junk
        media::RtcpReportToSend report;
        report.ssrc = 0x2000;
        report.cname = "impostor";
        std::vector<uint8_t> rtcp = media::BuildRtcpCompound(report);
        impostor->ProtectRtcp(&rtcp);
        send_to(server, rtcp);
        std::vector<uint8_t> junk(64, 0x5a);
        junk[0] = 0x80;
        junk[1] = 200;
        send_to(server, junk);
        break;
      }
      case 5: {  // an SSRC nobody announced
        std::vector<uint8_t> p = unknown.Packetize(payload, 960);
        to_client->ProtectRtp(&p);
        send_to(server, p);
        break;
      }
    }
    // Paced as the media itself is, not waiting for anything.
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }

  EXPECT_NEAR(SpeakerFrequency(60, 400, 800), 600, 10);
  ASSERT_TRUE(WaitUntil(
      [&] { return Counters(channel).rtp_received >= kFrames; }, kWaitMs));
  const media::MediaSessionCounters c = Counters(channel);
  EXPECT_EQ(c.rtp_received, static_cast<uint64_t>(kFrames));
  // Forged RTP and RTCP, and the replays.
  EXPECT_EQ(c.auth_failures, static_cast<uint64_t>(kFrames / 6 * 3));
  EXPECT_EQ(c.foreign, static_cast<uint64_t>(kFrames / 6));
  EXPECT_EQ(c.oversize, static_cast<uint64_t>(kFrames / 6));
  // The junk that is not RTP, and the junk that only looks like RTCP.
  EXPECT_EQ(c.malformed, static_cast<uint64_t>(kFrames / 6 * 2));
  // No report of the impostor was taken.
  EXPECT_EQ(c.rtcp_received, 0u);
  EXPECT_EQ(c.unknown_ssrc, static_cast<uint64_t>(kFrames / 6));
  // At most the tail after the last packet is concealed.
  EXPECT_LE(c.concealed, 10u);

  media::OnChannelLeft(channel);
  close(server);
  close(stranger);
}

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
  ASSERT_TRUE(
      WaitUntil([] { return Counters().receive_streams == 1; }, kWaitMs));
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
  const size_t frame = media::kMediaFrameSamples;
  std::vector<int16_t> heard;
  std::vector<int16_t> taken(frame);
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
        while (far_end->Take(taken.data()))
          heard.insert(heard.end(), taken.begin(), taken.end());
        return both();
      },
      kWaitMs))
      << heard.size() << " samples heard";
  ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer),
            VOMREX_OK);
}

// The microphone's echo canceller is told how long the speaker's frames
// take to come back to it: before anything plays, the microphone's own
// buffer; once the service's voice plays, the speaker's ring and buffer
// as well.
TEST_F(MediaLegTest, TheEchoCancellerIsToldTheWayBackFromTheSpeaker) {
  ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  auto peer = StartPeer();
  PlayIntoMicrophone(1000);
  Join(*peer);
  AddAudioStream("mic", kMic, true);
  ASSERT_TRUE(
      WaitUntil([] { return Counters().stream_delay_ms >= 0; }, kWaitMs));
  // The capture asks for fragments of one frame.
  EXPECT_GE(Counters().stream_delay_ms, 10);
  EXPECT_LE(Counters().stream_delay_ms, 40);
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "mic-recv", "freq": 600, "ms": 6000})"));
  // The speaker asks for three frames of buffer, and the ring holds at
  // most five.
  EXPECT_TRUE(
      WaitUntil([] { return Counters().stream_delay_ms >= 20 + 60; }, kWaitMs))
      << Counters().stream_delay_ms << " ms";
  EXPECT_LE(Counters().stream_delay_ms, 20 + 60 + 100 + 20);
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
