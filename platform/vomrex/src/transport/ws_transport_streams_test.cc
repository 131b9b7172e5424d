// The caller's streams and the server's against the test voice service:
// announced as the registry says, their transport state with the leg, the
// media leg's silence, and the server's streams past the limit or unknown.
#include "transport/voice_transport_fixture_for_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vomrex::testing::voice_transport {
namespace {

TEST_F(VoiceTransportTest, StreamsFollowTheRegistryAndTheServer) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  AddExternalDevice("send-dev");
  AddRawStream("late", "send-dev", /*up_only=*/true);
  ASSERT_TRUE(Saw(StreamUpdate("late", 2, /*own=*/true)));
  Set("stream.late.enabled", D({{"enabled", B(false)}}));
  ASSERT_TRUE(Saw(StreamUpdate("late", 3, /*own=*/true)));
  ASSERT_TRUE(PeerGot(*peer, "stream.enable"));
  EXPECT_FALSE(
      peer->Received("stream.enable")[0]["message"]["enabled"].AsBoolean());
  ASSERT_EQ(vomrex_remove_stream("session", "late"), VOMREX_OK);
  ASSERT_TRUE(PeerGot(*peer, "stream.remove"));

  // The server's own streams come and go as events and in the registry.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "add_stream", "id": "news", "type": 3})"));
  ASSERT_TRUE(Saw(StreamEvent(1, "news")));
  Var output(A({S("send-dev")}));
  EXPECT_EQ(vomrex_set_property("stream.news.output", output.get()), VOMREX_OK);
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "news", "state": 2})"));
  ASSERT_TRUE(Saw(StreamUpdate("news", 2, /*own=*/false)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "remove_stream", "id": "news"})"));
  ASSERT_TRUE(Saw(StreamEvent(3, "news")));
  EXPECT_EQ(vomrex_set_property("stream.news.output", output.get()),
            VOMREX_ERR_NOT_FOUND);
}

// The transport of one of the caller's streams is up once the server says
// the stream runs (said before that update, so that a caller waiting for
// the stream finds it up), and lost, once, when the connection breaks or
// the server ends the session; the caller's own disabling is no loss, and
// the stream is up again when it runs again.
TEST_F(VoiceTransportTest, AStreamsTransportIsUpWhileItRunsAndLostWithTheLeg) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddRawStream("up", "send-dev", /*up_only=*/true);
  Join(*peer);
  ASSERT_TRUE(Saw(StreamUpdate("up", 2, /*own=*/true)));
  ASSERT_TRUE(Saw(TransState("up", true, 0)));
  EXPECT_TRUE(
      SawInOrder(TransState("up", true, 0), StreamUpdate("up", 2, true)));

  ASSERT_TRUE(peer->Ok(R"({"cmd": "drop"})"));
  ASSERT_TRUE(Saw(TransState("up", false, 1)));
  EXPECT_TRUE(SawInOrder(NetworkState(true), TransState("up", false, 1)));
  ASSERT_TRUE(Saw(NetworkState(false)));
  ASSERT_TRUE(Saw(TransState("up", true, 0), 2));

  Set("stream.up.enabled", D({{"enabled", B(false)}}));
  ASSERT_TRUE(Saw(StreamUpdate("up", 3, /*own=*/true)));
  Set("stream.up.enabled", D({{"enabled", B(true)}}));
  ASSERT_TRUE(Saw(TransState("up", true, 0), 3));
  EXPECT_EQ(Count(TransState("up", false, 1)), 1u);

  ASSERT_TRUE(peer->Ok(R"({"cmd": "bye", "code": 0, "reason": "done"})"));
  ASSERT_TRUE(Saw(TransState("up", false, 1), 2));
  ASSERT_TRUE(Saw(Channel(3, 0)));
  EXPECT_EQ(Count(TransState("up", true, 0)), 3u);
}

// An audio stream that sends while the server falls silent on the media
// leg (its reports and audio withheld, the control leg as it was): after
// the receive time-out the stream's transport is lost (err 2), said once
// with the record of what the session received, and up again with the
// first report after. The session's end leaves its record too.
TEST_F(VoiceTransportTest, ASilentMediaLegLosesTheSendingStreamsTransport) {
  constexpr auto kTimeout = std::chrono::milliseconds(1500);
  media::SetReceiveTimeout(kTimeout);
  struct Restore {
    ~Restore() { media::SetReceiveTimeout(std::chrono::milliseconds(0)); }
  } restore;
  // The server reports every 200 ms, as a live one does at least every
  // second.
  auto peer = StartPeer("voice", {"--rtcp-ms", "200"});
  ASSERT_GT(peer->port(), 0);
  // A microphone the caller feeds: silence while it feeds nothing.
  Var fake(D({{"source-type", I32(4)}, {"pending-size", I32(512)}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "fake-mic", fake.get()),
            VOMREX_OK);
  Set("device.external.fake-mic.setting", D({{"sample-rate", I32(16000)},
                                             {"format", I32(1)},
                                             {"channels", I32(1)},
                                             {"samples", I32(320)}}));
  Var settings(D({{"type", I32(1)},
                  {"source-type", I32(0)},
                  {"direct", I32(0)},
                  {"up-only", B(true)},
                  {"channels", I32(1)}}));
  ASSERT_EQ(vomrex_add_stream("session", "talk", settings.get()), VOMREX_OK);
  Set("stream.talk.input", A({S("fake-mic")}));
  Set("stream.talk.enabled", D({{"enabled", B(true)}}));
  Join(*peer);
  // Up once the server heard its first packet.
  ASSERT_TRUE(Saw(TransState("talk", true, 0)));

  // While the server's reports come, twice the time-out passes unremarked.
  auto reports = [] {
    const auto counters = media::MediaCountersOf(kChannel);
    return counters ? counters->rtcp_received : 0;
  };
  const uint64_t heard = reports();
  ASSERT_TRUE(WaitUntil([&] { return reports() >= heard + 15; }, 20000));
  EXPECT_EQ(Count(TransState("talk", false, 2)), 0u);

  ASSERT_TRUE(peer->Ok(R"({"cmd": "stop_media", "on": true})"));
  ASSERT_TRUE(Saw(TransState("talk", false, 2)));
  auto report_of = [](const std::string& type, const std::string& reason) {
    for (const SeenReport& r : ReportsSoFar()) {
      if (r.type == type && r.code == "e#ai_audio_stream_recv_info" &&
          std::find(r.fields.begin(), r.fields.end(), "reason=" + reason) !=
              r.fields.end()) {
        return std::optional<SeenReport>(r);
      }
    }
    return std::optional<SeenReport>();
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return report_of("report.immediately", "receive-timeout").has_value();
      },
      20000));
  const SeenReport lost = *report_of("report.immediately", "receive-timeout");
  // The reports heard before are in the record.
  EXPECT_EQ(
      std::find(lost.fields.begin(), lost.fields.end(), "rtcp_received=0"),
      lost.fields.end());
  for (const std::string& field : lost.fields) {
    EXPECT_NE(field.find('='), std::string::npos) << field;
  }

  ASSERT_TRUE(peer->Ok(R"({"cmd": "stop_media", "on": false})"));
  ASSERT_TRUE(Saw(TransState("talk", true, 0), 2));
  EXPECT_EQ(Count(TransState("talk", false, 2)), 1u);

  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  EXPECT_TRUE(WaitUntil(
      [&] { return report_of("report.leave-channel", "leave").has_value(); },
      20000));
  // Left by the caller: no loss to tell.
  EXPECT_EQ(Count(TransState("talk", false, 1)), 0u);
}

// A server that has not reported on the leg gives no silence to go by: a
// stream that sends to it for longer than the time-out is not lost.
TEST_F(VoiceTransportTest, AServerThatNeverReportsLeavesTheLegUnwatched) {
  media::SetReceiveTimeout(std::chrono::milliseconds(500));
  struct Restore {
    ~Restore() { media::SetReceiveTimeout(std::chrono::milliseconds(0)); }
  } restore;
  auto peer = StartPeer();  // reports only when told
  ASSERT_GT(peer->port(), 0);
  Var fake(D({{"source-type", I32(4)}, {"pending-size", I32(512)}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "fake-mic", fake.get()),
            VOMREX_OK);
  Var settings(D({{"type", I32(1)},
                  {"source-type", I32(0)},
                  {"direct", I32(0)},
                  {"up-only", B(true)},
                  {"channels", I32(1)}}));
  ASSERT_EQ(vomrex_add_stream("session", "talk", settings.get()), VOMREX_OK);
  Set("stream.talk.input", A({S("fake-mic")}));
  Set("stream.talk.enabled", D({{"enabled", B(true)}}));
  Join(*peer);
  ASSERT_TRUE(Saw(TransState("talk", true, 0)));
  // 1.5 s of 20 ms packets: three time-outs.
  auto sent = [] {
    const auto counters = media::MediaCountersOf(kChannel);
    return counters ? counters->rtp_sent : 0;
  };
  const uint64_t from = sent();
  ASSERT_TRUE(WaitUntil([&] { return sent() >= from + 75; }, 20000));
  EXPECT_EQ(Count(TransState("talk", false, 2)), 0u);
}

// A server that announces its own audio streams without end: the first 16
// are entered and told, the rest refused, and what the client holds stays
// bounded however many come.
TEST_F(VoiceTransportTest, ServerStreamsPastTheLimitAreRefused) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  util::system::test::ResidentPeak peak;
  const int64_t held_before = HeldBytes();
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "add_stream", "id": "hostile", "type": 1, "count": 2000})"));
  // Messages are taken in order: once this one is seen, all are. A stream
  // refused has no states either.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "hostile-17", "state": 2})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "hostile-1", "state": 3})"));
  // Behind it the client works through the 4,000 messages of the flood (an
  // announcement and a state each), a second's work alone and many times
  // that on two cores shared with other test programs: how soon is not what
  // the case is about.
  ASSERT_TRUE(Saw(StreamUpdate("hostile-1", 3, false), 1, 120000));
  EXPECT_EQ(Count(StreamUpdate("hostile-17", 2, false)), 0u);
  size_t added = 0;
  for (const Seen& seen : SeenSoFar()) {
    added += seen.category == "event.stream" && seen.type == "1";
  }
  EXPECT_EQ(added, 16u);
  EXPECT_EQ(Count(StreamEvent(1, "hostile-16", -1)), 1u);
  EXPECT_EQ(Count(StreamEvent(1, "hostile-17", -1)), 0u);
  // Unbounded, 2,000 streams kept some 80 MiB.
  EXPECT_LT(HeldBytes() - held_before, 4 << 20);
  EXPECT_LT(peak.GrowthKiB(), kSanitizerKiB + 16 * 1024);
  // A removal makes room for the next one.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "remove_stream", "id": "hostile-3"})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "add_stream", "id": "late", "type": 1})"));
  ASSERT_TRUE(Saw(StreamEvent(1, "late", -1)));
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

// The server says how streams run that the client does not hold: one never
// announced, one the server removed, one the caller removed (past the
// server's answer to the removal). Each state is dropped with no update and
// no transport state for the caller; those of the streams it holds are told
// as before.
TEST_F(VoiceTransportTest, StatesOfStreamsTheClientDoesNotHoldAreDropped) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  AddExternalDevice("send-dev");
  AddRawStream("mine", "send-dev", /*up_only=*/true);
  ASSERT_TRUE(Saw(StreamUpdate("mine", 2, /*own=*/true)));
  AddRawStream("left", "send-dev", /*up_only=*/true);
  ASSERT_TRUE(Saw(StreamUpdate("left", 2, /*own=*/true)));
  // The caller's removal is answered with state 3, which is told once.
  ASSERT_EQ(vomrex_remove_stream("session", "left"), VOMREX_OK);
  ASSERT_TRUE(Saw(StreamUpdate("left", 3, /*own=*/false)));
  for (const char* id : {"theirs", "gone"}) {
    ASSERT_TRUE(peer->Ok(std::string(R"({"cmd": "add_stream", "id": ")") + id +
                         R"(", "type": 3})"));
    ASSERT_TRUE(Saw(StreamEvent(1, id)));
  }
  ASSERT_TRUE(peer->Ok(R"({"cmd": "remove_stream", "id": "gone"})"));
  ASSERT_TRUE(Saw(StreamEvent(3, "gone")));
  const char* const dropped[] = {"nobody", "gone", "left"};
  // What the caller was told of them so far: of "left" and "gone" while
  // they were there.
  const auto told = [&] {
    std::map<std::string, size_t> n;
    for (const Seen& seen : SeenSoFar()) {
      for (const char* id : dropped) {
        n[id] += (seen.category == "event.stream" && seen.type == "2" &&
                  seen.source == id) ||
                 (seen.type == "vosket-trans-state" && seen.id == id);
      }
    }
    return n;
  };
  const std::map<std::string, size_t> before = told();
  for (const char* id : dropped) {
    for (const char* state : {"1", "2", "3", "2"}) {
      ASSERT_TRUE(peer->Ok(std::string(R"({"cmd": "state", "id": ")") + id +
                           R"(", "state": )" + state + "}"));
    }
  }
  // Messages are taken in order: once these are seen, all before are.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "theirs", "state": 3})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "mine", "state": 3})"));
  ASSERT_TRUE(Saw(StreamUpdate("theirs", 3, /*own=*/false)));
  ASSERT_TRUE(Saw(StreamUpdate("mine", 3, /*own=*/true)));
  EXPECT_EQ(told(), before);
  EXPECT_EQ(before.at("nobody"), 0u);
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

}  // namespace
}  // namespace vomrex::testing::voice_transport
