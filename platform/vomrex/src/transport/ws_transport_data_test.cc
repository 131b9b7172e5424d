// The data frames of the caller's reliable raw streams against the test
// voice service: both ways byte for byte, bounded ahead of a slow handler,
// and across a connection that goes while they are written.
#include "transport/voice_transport_fixture_for_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vomrex::testing::voice_transport {
namespace {

// A device's data frame (type 4): the sound devices raise their own device
// events beside them (a sound server found or lost).
bool IsDataFrame(const Seen& seen) {
  return seen.category == "event.device" && seen.type == "4";
}

TEST_F(VoiceTransportTest, DataFramesTravelBothWaysByteForByte) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddExternalDevice("recv-dev");
  AddRawStream("up", "send-dev");
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  // The server answers the send stream with its receive stream, which enters
  // the registry so that its output can be bound.
  ASSERT_TRUE(Saw(StreamEvent(1, "up-recv")));
  Set("stream.up-recv.output", A({S("recv-dev")}));
  // The server's messages come in 16 KiB fragments from here on.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "fragment", "size": 16384})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "echo", "on": true})"));

  // Sizes around the text limit and up to the payload limit.
  std::vector<std::string> payloads;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{1} << 20}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 7 + size) & 0xFF);
    }
    payloads.push_back(std::move(bytes));
  }
  for (const std::string& payload : payloads) {
    ASSERT_EQ(Feed("send-dev", payload), VOMREX_OK);
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t frames = 0;
        for (const Seen& seen : SeenSoFar()) {
          frames += IsDataFrame(seen);
        }
        return frames >= payloads.size();
      },
      20000));
  std::vector<Seen> frames;
  for (const Seen& seen : SeenSoFar()) {
    if (IsDataFrame(seen)) {
      frames.push_back(seen);
    }
  }
  ASSERT_EQ(frames.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(frames[i].source, "recv-dev");
    EXPECT_TRUE(frames[i].frame == payloads[i]) << "frame " << i;
  }
  // The peer saw them in order, numbered from 0, on the stream it knows.
  std::vector<JsonValue> in;
  for (const JsonValue& data : peer->Entries("data")) {
    if (data["direction"].AsString() == "in")
      in.push_back(data);
  }
  ASSERT_EQ(in.size(), payloads.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(in[i]["stream"].AsString(), "up");
    EXPECT_EQ(in[i]["seq"].AsUInt64(), i);
    EXPECT_TRUE(in[i]["known"].AsBoolean());
    EXPECT_TRUE(in[i]["in_order"].AsBoolean());
    EXPECT_EQ(in[i]["length"].AsUInt64(), payloads[i].size());
  }

  // A frame of a stream this side does not know is dropped; the connection
  // goes on and the next frame arrives.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "data", "stream": "nobody", "size": 5})"));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "data", "stream": "up-recv", "payload_b64": "bGFzdA=="})"));
  ASSERT_TRUE(Saw(DeviceFrame("recv-dev", "last")));
  EXPECT_EQ(Count(NetworkState(true)), 0u);
}

// 1 MiB frames faster than the caller's handler takes them: the stream's
// waiting frames stay within their byte bound, the oldest are dropped and
// counted, and the newest reach the handler once it catches up.
TEST_F(VoiceTransportTest, FramesAheadOfASlowHandlerAreBounded) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddExternalDevice("recv-dev");
  AddRawStream("up", "send-dev");
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(Saw(StreamEvent(1, "up-recv")));
  Set("stream.up-recv.output", A({S("recv-dev")}));
  struct Open {
    ~Open() { SetGate(false); }
  } open_at_end;
  SetGate(true);
  util::system::test::ResidentPeak peak;
  const int64_t held_before = HeldBytes();
  const uint64_t dropped_before = internal::DroppedDataFrames();
  constexpr size_t kSize = size_t{1} << 20;
  auto send = [&](size_t size, size_t count) {
    return peer->Ok(R"({"cmd": "data", "stream": "up-recv", "size": )" +
                    std::to_string(size) + R"(, "count": )" +
                    std::to_string(count) + "}");
  };
  // One frame the handler holds, then 63 more, each a byte shorter.
  ASSERT_TRUE(send(kSize, 1));
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_gate_mu);
    return g_gate_waiting == 1;
  }));
  constexpr size_t kMore = 63;
  ASSERT_TRUE(send(kSize - 1, kMore));
  // As many as fit in the bound wait; the others were dropped.
  const size_t waiting = internal::kQueuedFrameBytesLimit / kSize;
  const uint64_t expect_dropped = kMore - waiting;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return internal::DroppedDataFrames() - dropped_before >= expect_dropped;
      },
      30000));
  // Unbounded, the 64 MiB all waited.
  EXPECT_LT(HeldBytes() - held_before, 20 << 20);
  EXPECT_LT(peak.GrowthKiB(), kSanitizerKiB + 20 * 1024);
  SetGate(false);
  ASSERT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  EXPECT_EQ(internal::DroppedDataFrames() - dropped_before, expect_dropped);
  std::vector<size_t> sizes;
  for (const Seen& seen : SeenSoFar()) {
    if (IsDataFrame(seen)) {
      sizes.push_back(seen.frame.size());
    }
  }
  // The first, then the newest in order.
  ASSERT_EQ(sizes.size(), 1 + waiting);
  EXPECT_EQ(sizes.front(), kSize);
  for (size_t i = 1; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], kSize - 1 - (kMore - waiting - 1 + i)) << i;
  }
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

// A connection that goes while frames at the payload limit are still being
// written (the client closing on a bad message, or the server dropping the
// socket) leaves the frames behind unharmed; the session is restored.
TEST_F(VoiceTransportTest, AConnectionThatGoesMidFrameIsRestored) {
  const struct {
    const char* what;
    const char* command;
  } cases[] = {
      {"the client closes", R"({"cmd": "send", "text": "[\"joined\"]"})"},
      {"the server drops it", R"({"cmd": "drop"})"},
  };
  // The peer takes the 8 MiB in a second or so, seconds on busy cores, and
  // answers the pings only as it gets to them: a short silence bound would
  // break the session before the case does.
  Timings timings = internal::transport::CurrentTimings();
  timings.silence = Timings().silence;
  SetTimings(timings);
  AddExternalDevice("send-dev");
  AddRawStream("up", "send-dev");
  const std::string payload(size_t{1} << 20, '\x5a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = StartPeer();
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Join(*peer);
    ASSERT_TRUE(Saw(Channel(2, 2)));
    // Far more than the socket takes at once: the first frame has arrived
    // while the next ones are still being written.
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(Feed("send-dev", payload), VOMREX_OK);
    ASSERT_TRUE(WaitUntil([&] { return !peer->Entries("data").empty(); }));
    ASSERT_TRUE(peer->Ok(c.command));
    ASSERT_TRUE(Saw(NetworkState(true)));
    ASSERT_TRUE(Saw(NetworkState(false)));
    EXPECT_EQ(Sessions(*peer).size(), 2u);
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
    ASSERT_TRUE(Saw(Channel(3, 0)));
  }
}

TEST_F(VoiceTransportTest, FramesOfOtherDevicesAndStreamsAreNotSent) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddExternalDevice("other-dev");
  AddRawStream("up", "send-dev");
  // A data stream that is not reliable raw carries no frames of its device.
  Var plain(D({{"type", I32(3)}}));
  ASSERT_EQ(vomrex_add_stream("session", "plain", plain.get()), VOMREX_OK);
  Set("stream.plain.input", A({S("other-dev")}));
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(Saw(StreamUpdate("plain", 2, /*own=*/true)));
  ASSERT_EQ(Feed("other-dev", "not sent"), VOMREX_OK);
  ASSERT_EQ(Feed("send-dev", "sent"), VOMREX_OK);
  ASSERT_TRUE(WaitUntil([&] { return !peer->Entries("data").empty(); }));
  std::vector<JsonValue> data = peer->Entries("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["stream"].AsString(), "up");
  EXPECT_EQ(data[0]["length"].AsInteger(), 4);
}

}  // namespace
}  // namespace vomrex::testing::voice_transport
