// The media leg's way in: the service's audio to the speaker, through loss,
// routes and silencers, hostile packets, and a leave while it flows.
#include "media/media_session_test_fixture.h"

namespace vomrex::testing::media_leg {
namespace {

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
  ASSERT_TRUE(ReceivesStreams(*peer, 1));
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
  ASSERT_TRUE(ReceivesStreams(*peer, 1));
  const std::string channel_output =
      std::string("channel.") + kChannel + ".audio.output";
  const bool by_stream = std::string(row.route) == "stream";
  if (by_stream) {
    Set("stream.mic-recv.output", A({S(kSpeaker)}));
  } else {
    Set(channel_output, S(kSpeaker));
  }
  // The tone lasts past every wait of the case, each of which may take its
  // whole bound on busy cores: what is counted after the silencer is the
  // tone still coming.
  ASSERT_TRUE(
      peer->Ok(R"({"cmd": "tone", "stream": "mic-recv", "freq": 600, "ms": )" +
               std::to_string(5 * kWaitMs) + "}"));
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

  // 600 Hz (a whole number of cycles to a frame, so that any frame follows
  // on from any other), paced by the layer itself: a frame goes once the
  // layer has taken the one before and played all but kAhead of those
  // sent. A clock of the test's own would leave the queue dry whenever a
  // busy machine holds the test's thread up, and flood it when the thread
  // catches up.
  constexpr int kToneFrames = 200;
  constexpr uint64_t kAhead = 2;
  const auto tone =
      devices::test::MakeTone(600, kRate, kRate * kToneFrames / 50, 12000);
  uint64_t good_sent = 0;
  // What the layer concealed while it had played every frame it was given,
  // waiting for the test's next one: the test's delay, not the rubbish's.
  uint64_t concealed_waiting = 0;
  media::MediaSessionCounters before;
  // The next good frame, sent: its payload and its packet as it went.
  struct Sent {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> packet;
  };
  auto send_good = [&]() -> Sent {
    const bool paced = WaitUntil(
        [&] {
          before = Counters(channel);
          return before.rtp_received >= good_sent &&
                 before.decoded + before.fec + before.concealed + kAhead >=
                     good_sent;
        },
        kWaitMs);
    EXPECT_TRUE(paced) << "frame " << good_sent << ": the layer took "
                       << before.rtp_received << " and played "
                       << before.decoded + before.fec;
    if (before.decoded + before.fec >= good_sent) {
      concealed_waiting = before.concealed;
    }
    const std::vector<uint8_t> payload =
        encoder->Encode(std::span<const int16_t>(
            tone.data() + (good_sent % kToneFrames) * media::kMediaFrameSamples,
            media::kMediaFrameSamples));
    std::vector<uint8_t> good = packetizer.Packetize(payload, 960);
    EXPECT_EQ(to_client->ProtectRtp(&good), media::SrtpResult::kOk);
    send_to(server, good);
    ++good_sent;
    return {payload, good};
  };

  // The speaker's stream opens with the first frame to play and takes
  // frames once the sound server runs it, which on a busy machine takes a
  // second or two; until then the frames go nowhere. The tone alone comes
  // first, until the speaker takes it, so that the case's own frames
  // sound.
  constexpr uint64_t kSpeakerTaking = 12;  // past the stream's own ring
  while (Counters(channel).frames_played < kSpeakerTaking) {
    ASSERT_LT(good_sent, uint64_t{kWaitMs / 20})
        << "the speaker took " << Counters(channel).frames_played << " frames";
    send_good();
    ASSERT_FALSE(HasFailure());
  }
  const uint64_t lead_in = good_sent;

  // Three seconds of it with rubbish around each frame.
  constexpr int kFrames = 150;
  for (int i = 0; i < kFrames; ++i) {
    const auto [payload, good] = send_good();
    ASSERT_FALSE(HasFailure());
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
  }

  EXPECT_NEAR(SpeakerFrequency(60, 400, 800), 600, 10);
  ASSERT_TRUE(WaitUntil(
      [&] { return Counters(channel).rtp_received >= good_sent; }, kWaitMs));
  const media::MediaSessionCounters c = Counters(channel);
  EXPECT_EQ(c.rtp_received, good_sent)
      << lead_in << " of them before the rubbish";
  // Forged RTP and RTCP, and the replays.
  EXPECT_EQ(c.auth_failures, static_cast<uint64_t>(kFrames / 6 * 3));
  EXPECT_EQ(c.foreign, static_cast<uint64_t>(kFrames / 6));
  EXPECT_EQ(c.oversize, static_cast<uint64_t>(kFrames / 6));
  // The junk that is not RTP, and the junk that only looks like RTCP.
  EXPECT_EQ(c.malformed, static_cast<uint64_t>(kFrames / 6 * 2));
  // No report of the impostor was taken.
  EXPECT_EQ(c.rtcp_received, 0u);
  EXPECT_EQ(c.unknown_ssrc, static_cast<uint64_t>(kFrames / 6));
  // Beyond what the test kept the layer waiting, at most the tail after the
  // last packet is concealed.
  EXPECT_LE(c.concealed - concealed_waiting, 10u)
      << c.concealed << " concealed, " << concealed_waiting
      << " of them while the layer waited for the test";

  media::OnChannelLeft(channel);
  close(server);
  close(stranger);
}

}  // namespace
}  // namespace vomrex::testing::media_leg
