// The records the media leg and the sound devices leave for the caller's
// analytics, each raised by what it tells of: the sound server's devices
// coming and going, a microphone's capture, a session's devices and its
// microphone clean-up as it ends.
#include <csignal>

#include "media/media_session_test_fixture.h"

namespace vomrex::testing::media_leg {
namespace {

constexpr const char* kSystemDevice = "e#vomrex_sys_device";
constexpr const char* kCapture = "e#ai_audio_device_info";
constexpr const char* kSessionDevices = "e#meeting_audio_device_info";
constexpr const char* kPreprocess = "e#ai_audio_preprocess";

size_t CountOf(const std::string& code, const std::vector<std::string>& f) {
  return RecordsOf(code, f).size();
}

// A speaker the server adds and removes is recorded each time, without its
// name; so is the server itself going away.
TEST_F(MediaLegTest, TheSystemsDevicesComingAndGoingAreRecorded) {
  const std::vector<std::string> added = {"action=added", "class=speaker"};
  const std::vector<std::string> removed = {"action=removed", "class=speaker"};
  // The first listing records the three sinks the server starts with.
  ASSERT_TRUE(
      WaitUntil([&] { return CountOf(kSystemDevice, added) >= 3; }, kWaitMs));
  ASSERT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  const size_t before = CountOf(kSystemDevice, added);
  const std::string module =
      sound_.LoadModule("module-null-sink", "rate=48000 sink_name=plugged");
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(WaitUntil(
      [&] { return CountOf(kSystemDevice, added) == before + 1; }, kWaitMs));
  EXPECT_EQ(CountOf(kSystemDevice, removed), 0u);
  ASSERT_TRUE(sound_.Pactl({"unload-module", module}));
  EXPECT_TRUE(
      WaitUntil([&] { return CountOf(kSystemDevice, removed) == 1; }, kWaitMs));
  for (const SeenRecord& record : RecordsOf(kSystemDevice)) {
    EXPECT_EQ(record.type, "report.immediately");
    for (const std::string& field : record.fields) {
      EXPECT_EQ(field.find("plugged"), std::string::npos) << field;
    }
  }

  EXPECT_EQ(CountOf(kSystemDevice, {"action=server-lost"}), 0u);
  sound_.Stop(SIGKILL);
  EXPECT_TRUE(WaitUntil(
      [&] { return CountOf(kSystemDevice, {"action=server-lost"}) == 1; },
      kWaitMs));
}

// A microphone the caller starts by hand records its capture's start once
// the server runs it, and its stop.
TEST_F(MediaLegTest, AMicrophonesCaptureStartAndStopAreRecorded) {
  const std::string start = std::string("device.mic.") + kMic + ".start";
  Set(start, B(true));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return CountOf(kCapture, {"class=mic", "action=start", "success=1"}) ==
               1;
      },
      kWaitMs));
  EXPECT_EQ(CountOf(kCapture, {"action=stop"}), 0u);
  Set(start, B(false));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountOf(kCapture, {"class=mic", "action=stop"}) == 1;
      },
      kWaitMs));
  EXPECT_EQ(RecordsOf(kCapture)[0].type, "report.immediately");
}

// A session that captured and played leaves, as it ends, the record of its
// devices and of its microphone's clean-up; one that used no device
// neither.
TEST_F(MediaLegTest, ASessionsDevicesAndCleanUpAreRecordedAsItEnds) {
  ASSERT_TRUE(sound_.Pactl({"set-default-sink", kSpeaker}));
  Set("preference.audio.profile", I32(1));
  auto peer = StartPeer();
  Join(*peer);
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  ASSERT_TRUE(WaitUntil(
      [] {
        return !RecordsOf("e#ai_audio_stream_recv_info", {"reason=leave"})
                    .empty();
      },
      kWaitMs));
  ASSERT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  EXPECT_TRUE(RecordsOf(kSessionDevices).empty());
  EXPECT_TRUE(RecordsOf(kPreprocess).empty());

  PlayIntoMicrophone(1000);
  Join(*peer);
  AddAudioStream("mic", kMic, true);
  ASSERT_TRUE(ReceivesStreams(*peer, 1));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "tone", "stream": "mic-recv", "freq": 600, "ms": 6000})"));
  ASSERT_TRUE(WaitUntil(
      [] {
        const media::MediaSessionCounters c = Counters();
        return c.frames_played >= 10 && c.frames_processed >= 10;
      },
      kWaitMs));
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  ASSERT_TRUE(WaitUntil(
      [] {
        return !RecordsOf(kSessionDevices).empty() &&
               !RecordsOf(kPreprocess).empty();
      },
      kWaitMs));
  const SeenRecord devices = RecordsOf(kSessionDevices).at(0);
  EXPECT_EQ(devices.type, "report.leave-channel");
  EXPECT_EQ(devices.Value("channel"), kChannel);
  EXPECT_GE(std::stoll(devices.Value("frames_captured")), 10);
  EXPECT_GE(std::stoll(devices.Value("frames_played")), 10);
  EXPECT_GE(std::stoll(devices.Value("stream_delay_ms")), 0);
  EXPECT_TRUE(devices.Has("send_streams=1"));
  EXPECT_TRUE(devices.Has("receive_streams=1"));

  const SeenRecord cleaned = RecordsOf(kPreprocess).at(0);
  EXPECT_EQ(cleaned.type, "report.leave-channel");
  EXPECT_TRUE(cleaned.Has("profile=1"));
  EXPECT_GE(std::stoll(cleaned.Value("frames_processed")), 10);
  EXPECT_TRUE(cleaned.Has("frames_unprocessed=0"));
  EXPECT_NE(cleaned.Value("voice_frames"), "");
}

}  // namespace
}  // namespace vomrex::testing::media_leg
