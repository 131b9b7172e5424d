// The media leg through the C interface against the test voice service, on
// a sound server of the test's own: the microphone is the monitor of a sink
// the test plays a tone into, the speaker a sink whose monitor it records.
// The service measures what it decodes and reports its RTCP; the test
// measures what the speaker played.
#include "media/media_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    certs_ = new util::file::TempDirForTest;
    ASSERT_TRUE(base::net::test::MakeTestCertificates(certs_->path(), "voice",
                                                      "voice.test"));
    ASSERT_TRUE(base::net::AddTrustedCaFile(certs_->Path("voice_ca.pem")));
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
          vomrex_handle_event(
              category.data(),
              category == "event.stream" ? &OnStreamEvent : &Ignore, nullptr),
          VOMREX_OK);
    }
    {
      std::lock_guard<std::mutex> lock(g_events_mu);
      g_voice_activity.clear();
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
// named, by the receive stream's output or by the channel's.
class MediaLegRouteTest : public MediaLegTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(MediaLegRouteTest, TheServersTonePlaysOnTheNamedSpeaker) {
  auto peer = StartPeer();
  RecordSpeaker();
  Join(*peer);
  // Not enabled: the reply stream comes all the same.
  AddAudioStream("mic", kMic, false);
  ASSERT_TRUE(
      WaitUntil([] { return Counters().receive_streams == 1; }, kWaitMs));
  const std::string route = GetParam();
  if (route == "stream") {
    Set("stream.mic-recv.output", A({S(kSpeaker)}));
  } else {
    Set(std::string("channel.") + kChannel + ".audio.output", S(kSpeaker));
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
                         ::testing::Values("stream", "channel"));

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

}  // namespace
}  // namespace vomrex::testing::media_leg
