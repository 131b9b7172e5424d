// A media player on an incoming stream ("vs://<stream id>") against the
// test voice service on 127.0.0.1: the service speaks a tone as audio
// chunks on the client's receive-only stream, the transport hands them to
// the player (through the stream's filters) instead of the stream's output
// device, and the test pulls the player as the local playback does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper_test_util.h"
#include "engine.h"
#include "filters.h"
#include "media/media_player.h"
#include "media/media_test_util.h"
#include "test_variants.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "transport/ws_transport.h"
#include "util/file/temp_dir_for_test.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::testing {
// Named, so that these helpers stay apart from those of the other transport
// cases they are compiled together with.
namespace stream_player_cases {
namespace {

using base::threading::test::WaitUntil;

constexpr const char* kChannel = "tavelin-channel";
constexpr uint64_t kIdentifier = 0x100000009ull;
constexpr const char* kStream = "ai-tts-stream-in";
constexpr const char* kPlayer = "call_ai_audio_player";
constexpr const char* kOutputDevice = "tts-dev";
constexpr size_t kFrame = 960;
constexpr int kRate = 48000;

struct Seen {
  // A media-player notice, or a frame an external device was given.
  bool frame = false;
  std::string source;
  std::optional<int32_t> volume;
  std::optional<uint32_t> dialogue_end;
};

std::mutex g_mu;
std::vector<Seen> g_seen;

void RecordDevice(void*, vomrex_variant_t* event) {
  Seen seen;
  Var source(vomrex_variant_dict_get(event, "source"));
  if (source != nullptr) {
    seen.source = vomrex_variant_get_string(source.get());
  }
  Var frame(vomrex_variant_dict_get(event, "media-frame"));
  seen.frame = frame != nullptr;
  if (Var volume(vomrex_variant_dict_get(event, "volume")); volume) {
    seen.volume = vomrex_variant_get_int32(volume.get());
  }
  if (Var end(vomrex_variant_dict_get(event, "dialogue-end")); end) {
    seen.dialogue_end = vomrex_variant_get_uint32(end.get());
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back(std::move(seen));
}

std::vector<Seen> SeenSoFar() {
  EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  std::lock_guard<std::mutex> lock(g_mu);
  return g_seen;
}

size_t EndsSeen() {
  const std::vector<Seen> seen = SeenSoFar();
  return std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
    return s.source == kPlayer && s.dialogue_end == 1u;
  });
}

struct FilterProbe {
  std::atomic<int> calls{0};
};

int32_t CountingFilter(vomrex_media_frame_t*, void*, void* user_data) {
  ++static_cast<FilterProbe*>(user_data)->calls;
  return 0;
}

class StreamPlayerOverTheNetworkTest : public VariantLeakCheck {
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
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    ASSERT_EQ(vomrex_handle_event("event.device", &RecordDevice, nullptr),
              VOMREX_OK);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_seen.clear();
    }
    internal::transport::Timings timings;
    timings.ping = std::chrono::milliseconds(100);
    // Room for a peer kept off two busy cores for a second (see the
    // transport's test fixture).
    timings.silence = std::chrono::milliseconds(2500);
    timings.first_retry = std::chrono::milliseconds(20);
    timings.last_retry = std::chrono::milliseconds(160);
    timings.close_grace = std::chrono::milliseconds(500);
    internal::transport::SetTimings(timings);
    Var start(D({{"product-id", S("tavelin-test")}}));
    ASSERT_EQ(vomrex_startup(start.get()), VOMREX_OK);
  }

  void TearDown() override {
    player_.reset();
    vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer);
    internal::ResetFilters();
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    VariantLeakCheck::TearDown();
    internal::transport::SetTimings(internal::transport::Timings());
  }

  static void Set(const std::string& path, vomrex_variant_t* value) {
    Var held(value);
    ASSERT_EQ(vomrex_set_property(path.c_str(), held.get()), VOMREX_OK) << path;
  }

  // The call audio in player mode: the receive-only stream (with an output
  // device that must get nothing), the player on it with its level notices,
  // started, and the channel joined.
  std::unique_ptr<test::VoicePeer> JoinInPlayerMode() {
    dir_ = std::make_unique<util::file::TempDirForTest>();
    for (const char* file : {"_cert.pem", "_key.pem"}) {
      std::filesystem::copy_file(
          certs_->Path(std::string("voice") + file),
          dir_->Path(std::string("voice") + file),
          std::filesystem::copy_options::overwrite_existing);
    }
    auto peer = std::make_unique<test::VoicePeer>(dir_->path(), "voice");
    EXPECT_GT(peer->port(), 0);

    Var player_settings(D({{"class", S("media-player")}}));
    EXPECT_EQ(vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer,
                                player_settings.get()),
              VOMREX_OK);
    Var gap(I32(5));
    EXPECT_EQ(
        vomrex_set_property("preference.audio.volume-callback-gap", gap.get()),
        VOMREX_OK);
    const std::string player = std::string("device.media-player.") + kPlayer;
    Var uri(D({{"uri", S((std::string("vs://") + kStream).c_str())},
               {"enable-volume-notify", B(true)}}));
    EXPECT_EQ(vomrex_update_property((player + ".setting").c_str(), uri.get()),
              VOMREX_OK);
    player_ = std::static_pointer_cast<media::MediaPlayer>(
        media::MediaPlayerSource(kPlayer));
    EXPECT_NE(player_, nullptr);
    // Started on the player itself: the test is its playback. Through the
    // store's "preview" the library's own playback would pull it as well,
    // and the frames counted here would be shared with it.
    if (player_ != nullptr) {
      player_->Preview(true);
    }

    Var device(D({{"source-type", I32(0)}, {"pending-size", I32(512)}}));
    EXPECT_EQ(
        vomrex_add_device(VOMREX_DEVICE_EXTERNAL, kOutputDevice, device.get()),
        VOMREX_OK);
    Var stream(D({{"type", I32(3)},
                  {"reliable", B(true)},
                  {"direct", I32(2)},
                  {"four-char-code", I32(544694642)}}));
    EXPECT_EQ(vomrex_add_stream("session", kStream, stream.get()), VOMREX_OK);
    Set(std::string("stream.") + kStream + ".setting",
        D({{"reliable", B(true)}, {"four-char-code", I32(544694642)}}));
    Set(std::string("stream.") + kStream + ".output", A({S(kOutputDevice)}));

    const std::string url =
        "https://voice.test:" + std::to_string(peer->port()) + "/v";
    Var join(D(
        {{"role", S("user")},
         {"appid", U32(7)},
         {"identifier", U64(kIdentifier)},
         {"relation_id", U32(5)},
         {"auth_info",
          D({{"auth_bits", I32(-1)},
             {"auth_buffer", Buf(test::VoicePeer::AuthBuffer(kIdentifier))}})},
         {"auth_type", I32(1)},
         {"sso", D({{"vosket-url", S(url.c_str())},
                    {"vosket-anycast", S("127.0.0.1")}})}}));
    EXPECT_EQ(vomrex_join_channel(kChannel, join.get()), VOMREX_OK);
    // The service answers the receive-only stream by announcing it back.
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (base::json::JsonValue& m : peer->Entries("message")) {
            if (m["direction"].AsString() == "out" &&
                m["op"].AsString() == "stream.added" &&
                m["message"]["id"].AsString() == kStream) {
              return true;
            }
          }
          return false;
        },
        20000));
    return peer;
  }

  // `frames` frames as the local playback pulls them.
  std::vector<int16_t> Pull(size_t frames) {
    std::vector<int16_t> out;
    std::vector<int16_t> frame(kFrame);
    for (size_t i = 0; i < frames; ++i) {
      if (!WaitUntil([&] { return player_->ReadFrame(frame.data(), kFrame); },
                     20000)) {
        ADD_FAILURE() << "no frame " << i;
        break;
      }
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }

  static bool Speak(const test::VoicePeer& peer,
                    int ms,
                    int hz,
                    bool pace = false) {
    return peer.Ok(R"({"cmd": "tts", "stream": ")" + std::string(kStream) +
                   R"(", "freq": )" + std::to_string(hz) + R"(, "ms": )" +
                   std::to_string(ms) + R"(, "pace": )" +
                   (pace ? "true" : "false") + "}");
  }

  // The frequency of the strongest tone between 500 and 700 Hz, past the
  // codec's run-in.
  static double Pitch(const std::vector<int16_t>& samples) {
    if (samples.size() < 4 * kFrame) {
      ADD_FAILURE() << "too little to measure: " << samples.size();
      return 0;
    }
    const std::vector<double> x(samples.begin() + 3 * kFrame, samples.end());
    double best_hz = 0;
    double best = 0;
    for (double hz = 500; hz <= 700; hz += 0.5) {
      const double share = media::testing::ToneShare(x, hz, kRate);
      if (share > best) {
        best = share;
        best_hz = hz;
      }
    }
    EXPECT_GT(best, 0.9);
    return best_hz;
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  std::unique_ptr<util::file::TempDirForTest> dir_;
  std::shared_ptr<media::MediaPlayer> player_;
};

TEST_F(StreamPlayerOverTheNetworkTest, SpeechPlaysAtItsPitchAndEndsAfterIt) {
  auto peer = JoinInPlayerMode();
  ASSERT_NE(player_, nullptr);
  // A second of speech, sent at once as a speech service has it.
  ASSERT_TRUE(Speak(*peer, 1000, 600));
  std::vector<int16_t> played = Pull(49);
  EXPECT_EQ(EndsSeen(), 0u);
  const std::vector<int16_t> last = Pull(1);
  played.insert(played.end(), last.begin(), last.end());
  EXPECT_NEAR(Pitch(played), 600, 1.5);
  ASSERT_TRUE(WaitUntil([] { return EndsSeen() == 1; }));

  const std::vector<Seen> seen = SeenSoFar();
  std::vector<Seen> notices;
  for (const Seen& s : seen) {
    // The stream's output device got none of the chunks.
    EXPECT_FALSE(s.frame) << s.source;
    if (s.source == kPlayer) {
      notices.push_back(s);
    }
  }
  // A level every 5 frames, the end after them with a level of 0.
  ASSERT_EQ(notices.size(), 11u);
  for (size_t i = 0; i + 1 < notices.size(); ++i) {
    EXPECT_GT(notices[i].volume.value_or(0), 10) << i;
    EXPECT_FALSE(notices[i].dialogue_end.has_value()) << i;
  }
  EXPECT_EQ(notices.back().dialogue_end, 1u);
  EXPECT_EQ(notices.back().volume, 0);
  int16_t frame[kFrame];
  EXPECT_FALSE(player_->ReadFrame(frame, kFrame));
  Var state(vomrex_get_property(
      (std::string("device.media-player.") + kPlayer + ".jitter-buffer-state")
          .c_str()));
  EXPECT_EQ(vomrex_variant_get_int32(state.get()), 0);
  const media::MediaPlayer::StreamCounts counts = player_->stream_counts();
  EXPECT_EQ(counts.chunks, 10u);
  EXPECT_EQ(counts.dialogue_ends, 1u);
}

TEST_F(StreamPlayerOverTheNetworkTest, FramesPassFiltersAndABadChunkIsDropped) {
  auto peer = JoinInPlayerMode();
  ASSERT_NE(player_, nullptr);
  FilterProbe probe;
  Var settings(D({{"media-type", I32(3)}, {"realloc-frame", B(false)}}));
  ASSERT_EQ(vomrex_add_custom_filter(
                internal::FilterPath(kChannel, kStream).c_str(), "probe",
                &CountingFilter, &probe, settings.get()),
            VOMREX_OK);

  // Speech paced as it is spoken, a chunk that is not one, and more
  // speech: the second dialogue plays after the first, nothing lost.
  ASSERT_TRUE(Speak(*peer, 400, 600, true));
  ASSERT_TRUE(
      WaitUntil([&] { return !peer->Entries("tts_done").empty(); }, 20000));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "data", "stream": ")" + std::string(kStream) +
                       R"(", "size": 5})"));
  ASSERT_TRUE(Speak(*peer, 400, 600));
  const std::vector<int16_t> first = Pull(20);
  const std::vector<int16_t> second = Pull(20);
  EXPECT_NEAR(Pitch(first), 600, 1.5);
  EXPECT_NEAR(Pitch(second), 600, 1.5);
  ASSERT_TRUE(WaitUntil([] { return EndsSeen() == 2; }));
  EXPECT_EQ(probe.calls, 4 + 1 + 4);
  const media::MediaPlayer::StreamCounts counts = player_->stream_counts();
  EXPECT_EQ(counts.chunks, 8u);
  EXPECT_EQ(counts.malformed, 1u);
  EXPECT_EQ(counts.dialogue_ends, 2u);
  for (const Seen& s : SeenSoFar()) {
    EXPECT_FALSE(s.frame) << s.source;
  }
}

}  // namespace
}  // namespace stream_player_cases
}  // namespace vomrex::testing
