// The device handlers over the library's real devices and its control leg,
// against the test voice service on 127.0.0.1 and a sound server of the
// test's own: kevda's main looper on a thread of its own, the channel
// joined, the speech-recognition routes as the recognition handler sets
// them up.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper_checker.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "kevda/av/vomrex_handlers/vomrex_device_handler.h"
#include "kevda/av/vomrex_handlers/vomrex_stream_handler.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/crypto/digest.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace vomrex_device_handler_peer_test {
namespace {

using base::json::JsonValue;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using ::test::VoicePeer;
using namespace test;  // NOLINT: the fixture's builders and the sound server

constexpr uint64_t kIdentifier = 0x10000000bull;
constexpr char kAudioDataDevice[] = "asr-audio-data-device";
constexpr char kSendDevice[] = "asr-send-device";
constexpr char kRecvDevice[] = "asr-recv-device";
constexpr char kSendStream[] = "newasr-send-stream";
// What the recognition route puts out: 16 kHz mono s16, 20 ms a frame.
constexpr uint32_t kAsrRate = 16000;
constexpr size_t kAsrFrameBytes = 320 * sizeof(int16_t);
// One second of frames.
constexpr size_t kSecond = 50;
// The largest data-frame payload the control leg carries.
constexpr size_t kLargestPayload = size_t{1} << 20;

std::vector<int16_t> SamplesOf(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
  if (!samples.empty())
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
  return samples;
}

// What the devices put out, by device, and whether it came on the main
// looper; main looper only.
class DeviceOutput : public VomrexDeviceHandlerDelegate {
 public:
  void OnOutputMediaframe(const std::string& device_id,
                          const void* data,
                          uint32_t size) override {
    all_on_main = all_on_main && checker_.IsOnLooper();
    frames[device_id].emplace_back(static_cast<const char*>(data), size);
  }

  std::map<std::string, std::vector<std::string>> frames;
  bool all_on_main = true;

 private:
  base::threading::LooperChecker checker_{"device output"};
};

class StreamStates : public VomrexStreamHandlerDelegate {
 public:
  void OnStreamStateChange(const std::string& /*stream_id*/,
                           StreamState state,
                           StreamResultCode reason) override {
    states.emplace_back(state, reason);
  }
  std::vector<std::pair<StreamState, StreamResultCode>> states;
};

// The channel states the dispatcher handed out.
struct ChannelStates : IChannelEventListener {
  void OnChannelEvent(vomrex::vomrex_data& event) override {
    const int32_t type =
        vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), "type"))
            .ToInt32();
    if (type == 2 || type == 3) {
      states.push_back(
          vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), "state"))
              .ToInt32());
    }
  }
  std::vector<int32_t> states;
};

class VomrexDeviceHandlerPeerTest : public AvEventsTest {
 protected:
  VomrexDeviceHandlerPeerTest() : AvEventsTest(/*network=*/true) {}

  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // Before the library starts: it finds the sound server through the
    // environment.
    ASSERT_TRUE(sound_.Start());
    AvEventsTest::SetUp();
    voice_ = std::make_unique<VoicePeerCase>(*certs_);
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();
    ASSERT_TRUE(RunOnMainLooper([&] {
      ChannelEventDispatcher::GetInstance()->AddListener(&channel_);
    }));
    Join();
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(OnMainLooper([&] { return output_.all_on_main; }));
    EXPECT_TRUE(RunOnMainLooper([&] {
      for (auto* device : {&audio_, &send_, &recv_}) {
        if (*device)
          (*device)->set_delegate(nullptr);
        device->reset();
      }
      if (mic_)
        mic_->set_delegate(nullptr);
      mic_.reset();
      if (stream_)
        stream_->set_delegate(nullptr);
      stream_.reset();
      ChannelEventDispatcher::GetInstance()->RemoveListener(&channel_);
    }));
    AvEventsTest::TearDown();
  }

  // Joins the channel and waits until it is connected.
  void Join() {
    const std::string url =
        "https://voice.test:" + std::to_string(peer_->port()) + "/v";
    const std::string auth = VoicePeer::AuthBuffer(kIdentifier);
    vomrex::vomrex_data parameters(
        D({{"role", S("user")},
           {"appid", U32(7)},
           {"identifier", vomrex_variant_uint64_alloc(kIdentifier)},
           {"relation_id", U32(5)},
           {"auth_info",
            D({{"auth_bits", I32(-1)},
               {"auth_buffer",
                vomrex_variant_buf_owned_alloc(
                    auth.data(), static_cast<uint32_t>(auth.size()))}})},
           {"auth_type", I32(1)},
           {"sso", D({{"vosket-url", S(url.c_str())},
                      {"vosket-anycast", S("127.0.0.1")}})}}));
    ASSERT_EQ(vomrex_join_channel(kTavelinChannel, parameters.handle()), 0);
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return !channel_.states.empty() && channel_.states.back() == 2; },
        kSoundWaitMs));
  }

  std::vector<std::string> FramesOf(const std::string& device) {
    return OnMainLooper([&] { return output_.frames[device]; });
  }

  // The client's data frames on `stream` as the service recorded them.
  std::vector<JsonValue> DataIn(const std::string& stream) const {
    std::vector<JsonValue> found;
    for (JsonValue& entry : peer_->Entries("data")) {
      if (entry["direction"].AsString() == "in" &&
          entry["stream"].AsString() == stream)
        found.push_back(std::move(entry));
    }
    return found;
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  CallSoundForTest sound_;
  std::unique_ptr<VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  // Main looper, all of them.
  ChannelStates channel_;
  DeviceOutput output_;
  StreamStates stream_states_;
  std::shared_ptr<VomrexExtDeviceHandler> audio_;
  std::shared_ptr<VomrexExtDeviceHandler> send_;
  std::shared_ptr<VomrexExtDeviceHandler> recv_;
  std::shared_ptr<VomrexMicDeviceHandler> mic_;
  std::shared_ptr<VomrexStreamHandler> stream_;
};

// The microphone bound to the PCM device, both started as a recognition
// starts them: every frame the device hands out is 320 mono samples, it
// carries what the microphone hears and nothing while it hears nothing.
// Silence comes first: the tone, once it plays, plays to the end.
TEST_F(VomrexDeviceHandlerPeerTest, TheMicrophoneReachesThePcmDeviceInFrames) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    audio_ = VomrexDeviceManager::GetInstance()->CreateExtDeviceHandler(
        {kAudioDataDevice, 4});
    audio_->set_delegate(&output_);
    EXPECT_EQ(audio_->Init(), 0);
    mic_ = VomrexDeviceManager::GetInstance()->CreateMicDeviceHandler({"", 0});
    // The sound server's default source, as the library's default.
    EXPECT_EQ(mic_->GetDeviceId(), kDefaultMicId);
    EXPECT_EQ(mic_->BindOutputDevice(kAudioDataDevice), 0);
    EXPECT_EQ(audio_->Preview(true), 0);
    EXPECT_EQ(mic_->Preview(true), 0);
  }));

  const struct {
    const char* what;
    double tone_hz;  // 0: nothing plays into the microphone
  } cases[] = {{"silence", 0}, {"a 1 kHz tone", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tone_hz > 0) {
      ASSERT_TRUE(sound_.PlayIntoMicrophone(c.tone_hz));
    }
    const size_t from = FramesOf(kAudioDataDevice).size();
    // A second of frames since the case began, the latest second all loud
    // for the tone (the sound server takes a moment to start playing).
    std::vector<std::string> frames;
    const bool heard = WaitUntil(
        [&] {
          frames = FramesOf(kAudioDataDevice);
          if (frames.size() < from + kSecond)
            return false;
          if (c.tone_hz == 0)
            return true;
          return std::all_of(
              frames.end() - kSecond, frames.end(), [](const std::string& f) {
                const std::vector<int16_t> s = SamplesOf(f);
                return vomrex::devices::test::Rms(s.data(), s.size()) >
                       kLoudRms;
              });
        },
        kSoundWaitMs);
    ASSERT_TRUE(heard) << frames.size() - from << " frames since the case "
                       << "began, of " << frames.size();
    for (size_t i = 0; i < frames.size(); ++i)
      ASSERT_EQ(frames[i].size(), kAsrFrameBytes) << "frame " << i;
    if (c.tone_hz == 0) {
      for (size_t i = from; i < frames.size(); ++i) {
        const std::vector<int16_t> s = SamplesOf(frames[i]);
        EXPECT_LT(vomrex::devices::test::Rms(s.data(), s.size()), kQuietRms)
            << "frame " << i;
      }
    } else {
      std::vector<int16_t> latest;
      for (auto f = frames.end() - kSecond; f != frames.end(); ++f) {
        const std::vector<int16_t> s = SamplesOf(*f);
        latest.insert(latest.end(), s.begin(), s.end());
      }
      EXPECT_NEAR(
          vomrex::devices::test::PeakFrequency(latest, kAsrRate, 500, 1500),
          c.tone_hz, 10);
    }
  }
}

// The microphone that follows the default moves to the source the system
// makes its default while it runs; one named when made stays on its own.
TEST_F(VomrexDeviceHandlerPeerTest, TheDefaultMovesAndANamedMicrophoneStays) {
  constexpr char kOtherMic[] = "othermic";
  ASSERT_TRUE(sound_.PlayIntoMicrophone(1000));
  ASSERT_TRUE(sound_.AddMicrophoneHearing(kOtherMic, 700));
  ASSERT_TRUE(RunOnMainLooper([&] {
    audio_ = VomrexDeviceManager::GetInstance()->CreateExtDeviceHandler(
        {kAudioDataDevice, 4});
    audio_->set_delegate(&output_);
    EXPECT_EQ(audio_->Init(), 0);
    EXPECT_EQ(audio_->Preview(true), 0);
  }));
  // The strongest frequency of the latest second once a second of loud
  // frames has come since `from`; -1 before.
  auto latest_pitch = [&](size_t from) {
    const std::vector<std::string> frames = FramesOf(kAudioDataDevice);
    if (frames.size() < from + kSecond)
      return -1.0;
    std::vector<int16_t> latest;
    for (auto f = frames.end() - kSecond; f != frames.end(); ++f) {
      const std::vector<int16_t> s = SamplesOf(*f);
      if (vomrex::devices::test::Rms(s.data(), s.size()) < kLoudRms)
        return -1.0;
      latest.insert(latest.end(), s.begin(), s.end());
    }
    return vomrex::devices::test::PeakFrequency(latest, kAsrRate, 500, 1500);
  };
  auto hears = [&](double hz) {
    const size_t from = FramesOf(kAudioDataDevice).size();
    double pitch = -1;
    const bool heard = WaitUntil(
        [&] {
          pitch = latest_pitch(from);
          return pitch > 0 && std::abs(pitch - hz) <= 10;
        },
        kSoundWaitMs);
    EXPECT_TRUE(heard) << "heard " << pitch << " Hz, not " << hz;
    return heard;
  };
  auto make_default = [&](const char* source) {
    ASSERT_TRUE(sound_.server().Pactl({"set-default-source", source}));
    ASSERT_TRUE(WaitUntil(
        [&] {
          vomrex::vomrex_data value(vomrex_get_property("device.mic.default"));
          const char* name = value.ToCString();
          return name != nullptr && std::string(name) == source;
        },
        kSoundWaitMs));
  };
  const struct {
    const char* made_for;  // empty: the default
    double after_the_change_hz;
  } cases[] = {{"", 700}, {kMicSource, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made_for);
    make_default(kMicSource);
    ASSERT_TRUE(RunOnMainLooper([&] {
      mic_ = VomrexDeviceManager::GetInstance()->CreateMicDeviceHandler(
          {c.made_for, 0});
      EXPECT_EQ(mic_->BindOutputDevice(kAudioDataDevice), 0);
      EXPECT_EQ(mic_->Preview(true), 0);
    }));
    ASSERT_TRUE(hears(1000));
    make_default(kOtherMic);
    // A second after the library has the new default, and more.
    EXPECT_TRUE(hears(c.after_the_change_hz));
    EXPECT_TRUE(hears(c.after_the_change_hz));
    ASSERT_TRUE(RunOnMainLooper([&] {
      EXPECT_EQ(mic_->Preview(false), 0);
      mic_.reset();
    }));
  }
}

// The send device as input of a reliable data stream whose reply the
// receive device takes: each message reaches the service as it was given,
// in order, binary bytes and the largest payload the control leg carries
// included; the service's echo comes back out of the receive device the
// same.
TEST_F(VomrexDeviceHandlerPeerTest, MessagesReachTheServiceUnchanged) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    auto manager = VomrexDeviceManager::GetInstance();
    send_ = manager->CreateExtDeviceHandler({kSendDevice, 0});
    recv_ = manager->CreateExtDeviceHandler({kRecvDevice, 0});
    send_->set_delegate(&output_);
    recv_->set_delegate(&output_);
    StreamCreateParam param;
    param.stream_id = kSendStream;
    param.stream_type = 3;
    param.source_type = 0;
    param.with_recv_stream = true;
    param.connect_timeout_ms = 0;
    stream_ = std::make_shared<VomrexStreamHandler>(param);
    stream_->set_delegate(&stream_states_);
    EXPECT_EQ(stream_->Init(), 0);
    EXPECT_EQ(stream_->BindInputDevice(kSendDevice), 0);
    // Bound once the library reports the reply stream.
    stream_->BindOutputDevice(kRecvDevice);
    EXPECT_EQ(send_->Preview(true), 0);
    EXPECT_EQ(recv_->Preview(true), 0);
    EXPECT_EQ(stream_->Enable(true), 0);
  }));
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return stream_->state() == kStreamConnected; }, kSoundWaitMs));
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "echo", "on": true})"));

  std::string every_byte;
  for (int i = 0; i < 256; ++i)
    every_byte.push_back(static_cast<char>(i));
  std::string largest(kLargestPayload, '\0');
  for (size_t i = 0; i < largest.size(); ++i)
    largest[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"text", R"({"intent":"asr","data":{"seq":1}})"},
      {"every byte value, NULs among them", every_byte},
      {"a lone NUL", std::string(1, '\0')},
      // What a frame of all default fields serialises to.
      {"nothing at all", std::string()},
      {"the largest payload", largest},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& bytes = cases[i].bytes;
    EXPECT_EQ(OnMainLooper([&] { return send_->SendMessage(bytes); }), 0);
    std::vector<JsonValue> in;
    ASSERT_TRUE(WaitUntil(
        [&] {
          in = DataIn(kSendStream);
          return in.size() > i;
        },
        kSoundWaitMs));
    ASSERT_EQ(in.size(), i + 1);
    EXPECT_EQ(in[i]["length"].AsInteger(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(in[i]["sha256"].AsString(), util::crypto::Sha256(bytes));
    EXPECT_TRUE(in[i]["known"].AsBoolean());
    EXPECT_TRUE(in[i]["in_order"].AsBoolean());

    std::vector<std::string> echoed;
    ASSERT_TRUE(WaitUntil(
        [&] {
          echoed = FramesOf(kRecvDevice);
          return echoed.size() > i;
        },
        kSoundWaitMs));
    EXPECT_TRUE(echoed[i] == bytes)
        << echoed[i].size() << " bytes back of " << bytes.size();
  }
  // Nothing came out of the send device itself.
  EXPECT_TRUE(FramesOf(kSendDevice).empty());
  EXPECT_EQ(
      OnMainLooper([&] { return stream_states_.states; }),
      (std::vector<std::pair<StreamState, StreamResultCode>>{
          {kStreamConnecting, kStreamOk}, {kStreamConnected, kStreamOk}}));
}

}  // namespace
}  // namespace vomrex_device_handler_peer_test
}  // namespace kevda::av
