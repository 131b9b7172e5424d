// The call road's sound helpers against a real private sound server, and
// its voice-service command line against the real stand-in.
#include "call_audio_for_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/sound_server_for_test.h"
#include "devices/tone_for_test.h"

namespace call_road {
namespace call_audio_test {
namespace {

namespace dt = vomrex::devices::test;
using Clock = std::chrono::steady_clock;

// About -30 dBFS: far above the null sinks' silence, far below the tones.
constexpr double kSound = 1000;
constexpr double kAmplitude = 0.3;

std::vector<int16_t> Silence(int rate, int ms) {
  return std::vector<int16_t>(static_cast<size_t>(rate) * ms / 1000, 0);
}

std::vector<int16_t> Tone(int rate, double hz, int ms, double amplitude) {
  return dt::MakeTone(hz, static_cast<uint32_t>(rate),
                      static_cast<size_t>(rate) * ms / 1000, amplitude);
}

std::vector<int16_t> Join(std::vector<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Waits until the recording has held sound and then 200 ms of quiet: the
// whole tone is in.
bool WaitForSoundToEnd(const SpeakerRecording& recording) {
  const auto quiet = static_cast<size_t>(recording.rate() / 5);
  return dt::WaitFor([&] {
    const std::vector<int16_t> samples = recording.Snapshot();
    if (samples.size() < quiet ||
        FirstSoundMs(samples, recording.rate(), kSound) < 0) {
      return false;
    }
    const std::vector<int16_t> tail(
        samples.end() - static_cast<ptrdiff_t>(quiet), samples.end());
    return SecondsOfSound(tail, recording.rate(), kSound) == 0;
  });
}

Clock::time_point OnsetOf(const SpeakerRecording& recording,
                          const std::vector<int16_t>& samples) {
  const double ms = FirstSoundMs(samples, recording.rate(), kSound);
  return recording.TimeOfSample(
      static_cast<size_t>(std::lround(ms * recording.rate() / 1000)));
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One server for the suite: it takes a while to start (see Start).
class CallSoundServerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server_ = CallSoundServer::Start(&start_error_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_) << start_error_; }

  std::unique_ptr<SpeakerRecording> Record(const std::string& source) {
    std::string error;
    auto recording = server_->Record(source, &error);
    EXPECT_TRUE(recording) << source << ": " << error;
    return recording;
  }

  std::unique_ptr<SpeakerRecording> RecordDefaultSource() {
    return Record("@DEFAULT_SOURCE@");
  }
  std::unique_ptr<SpeakerRecording> RecordSpeaker() {
    std::string error;
    auto recording = server_->RecordSpeaker(&error);
    EXPECT_TRUE(recording) << error;
    return recording;
  }
  std::unique_ptr<SpeakerRecording> RecordMicrophone() {
    std::string error;
    auto recording = server_->RecordMicrophone(&error);
    EXPECT_TRUE(recording) << error;
    return recording;
  }

  static CallSoundServer* server_;
  static std::string start_error_;
};
CallSoundServer* CallSoundServerTest::server_ = nullptr;
std::string CallSoundServerTest::start_error_;

TEST_F(CallSoundServerTest, ItsEnvironmentNamesItsServerWithMicInAndSpk) {
  const auto& env = server_->env();
  ASSERT_TRUE(env.count("PULSE_SERVER"));
  for (const auto& [key, value] : env)
    EXPECT_EQ(key.rfind("PULSE_", 0), 0u) << key << " would replace the "
                                          << "program's own";
  // A program given only these finds the two sinks as its defaults.
  std::string info;
  ASSERT_TRUE(dt::RunCommand({"pactl", "info"}, env, &info));
  EXPECT_NE(info.find("Default Sink: spk\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Default Source: mic_in.monitor\n"), std::string::npos)
      << info;
}

TEST_F(CallSoundServerTest, AToneIsHeardWhereItWasPlayedAndNowhereElse) {
  using Recorder = std::unique_ptr<SpeakerRecording> (CallSoundServerTest::*)();
  struct Case {
    const char* name;
    // Played with PlayTone ("mic_in") or PlayToneTo this sink.
    const char* sink;
    double hz;
    int ms;
    // What hears it (as a program would), and the other side.
    Recorder hears;
    Recorder silent;
  } cases[] = {
      {"the microphone", nullptr, 1000, 500,
       &CallSoundServerTest::RecordDefaultSource,
       &CallSoundServerTest::RecordSpeaker},
      {"the speaker", "@DEFAULT_SINK@", 440, 800,
       &CallSoundServerTest::RecordSpeaker,
       &CallSoundServerTest::RecordMicrophone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hears = (this->*c.hears)();
    auto silent = (this->*c.silent)();
    ASSERT_TRUE(hears && silent);
    const Clock::time_point before = Clock::now();
    std::string error;
    ASSERT_TRUE(
        c.sink ? server_->PlayToneTo(c.sink, c.hz, c.ms, kAmplitude, &error)
               : server_->PlayTone(c.hz, c.ms, kAmplitude, &error))
        << error;
    ASSERT_TRUE(WaitForSoundToEnd(*hears));
    const Clock::time_point heard = Clock::now();
    const std::vector<int16_t> samples = hears->Stop();
    const std::vector<int16_t> other = silent->Stop();
    const int rate = hears->rate();

    EXPECT_NEAR(DominantHz(samples, rate, 50, 4000), c.hz, 2);
    EXPECT_NEAR(SecondsOfSound(samples, rate, kSound), c.ms / 1000.0,
                0.2 * c.ms / 1000.0);
    // The tone's own level: amplitude 0.3 of full scale.
    const double ms = FirstSoundMs(samples, rate, kSound);
    const auto first = static_cast<size_t>(ms * rate / 1000) + rate / 50;
    EXPECT_NEAR(dt::Rms(&samples[first], static_cast<size_t>(rate / 10)),
                32767 * kAmplitude / std::sqrt(2.0), 300);
    EXPECT_EQ(SecondsOfSound(other, rate, kSound), 0);
    // Its time: not before the player was started (less a window and the
    // server's render-ahead), not after the recording had it.
    const Clock::time_point onset = OnsetOf(*hears, samples);
    EXPECT_GT(Ms(onset - before), -60);
    EXPECT_LE(onset, heard);
  }
}

TEST_F(CallSoundServerTest, TwoRecordingsOfOneToneAgreeOnItsTime) {
  // The second recorder starts well after the first: the same sound at
  // sample indexes far apart must still be given the same time.
  auto early = RecordMicrophone();
  ASSERT_TRUE(early);
  const auto lead = static_cast<size_t>(CallSoundServer::kRate * 3 / 10);
  ASSERT_TRUE(dt::WaitFor([&] { return early->Snapshot().size() >= lead; }));
  auto late = Record("@DEFAULT_SOURCE@");
  ASSERT_TRUE(late);
  std::string error;
  ASSERT_TRUE(server_->PlayTone(1000, 300, kAmplitude, &error)) << error;
  ASSERT_TRUE(WaitForSoundToEnd(*early));
  ASSERT_TRUE(WaitForSoundToEnd(*late));
  const std::vector<int16_t> a = early->Stop();
  const std::vector<int16_t> b = late->Stop();
  const double a_ms = FirstSoundMs(a, early->rate(), kSound);
  const double b_ms = FirstSoundMs(b, late->rate(), kSound);
  EXPECT_GT(a_ms - b_ms, 250);
  // Each onset is a window's start (20 ms) and each start time is late by
  // its recorder's smallest delivery delay.
  EXPECT_NEAR(Ms(OnsetOf(*early, a) - OnsetOf(*late, b)), 0, 30);
}

TEST(CallAudioMeasuresTest, SoundIsFoundByItsWindows) {
  // At 1000 Hz a window is 20 samples; a DC level's rms is the level.
  constexpr int kRate = 1000;
  const auto level = [](int ms, int16_t value) {
    return std::vector<int16_t>(static_cast<size_t>(ms), value);
  };
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    double threshold;
    double first_ms;
    double seconds;
  } cases[] = {
      {"nothing", {}, 100, -1, 0},
      {"silence", level(200, 0), 100, -1, 0},
      {"too quiet", level(200, 99), 100, -1, 0},
      {"exactly at the threshold", level(200, 100), 100, 0, 0.2},
      {"sound after silence",
       Join({level(100, 0), level(200, 500), level(100, 0)}), 100, 100, 0.2},
      // 10 loud samples of 20: rms 500 / sqrt(2), still above; the window
      // holding the onset counts whole.
      {"an onset inside a window",
       Join({level(110, 0), level(200, -500), level(90, 0)}), 100, 100, 0.22},
      {"two sounds", Join({level(40, 300), level(60, 0), level(20, 300)}), 100,
       0, 0.06},
      // The short last window counts by its own length.
      {"a short last window", Join({level(40, 0), level(15, 400)}), 100, 40,
       0.015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(FirstSoundMs(c.samples, kRate, c.threshold), c.first_ms);
    EXPECT_NEAR(SecondsOfSound(c.samples, kRate, c.threshold), c.seconds, 1e-9);
  }
}

TEST(CallAudioMeasuresTest, TheDominantFrequencyIsOfTheSoundingPart) {
  constexpr int kRate = 48000;
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    double hz;  // 0: none
  } cases[] = {
      {"silence", Silence(kRate, 300), 0},
      {"a tone", Tone(kRate, 1000, 500, 8000), 1000},
      {"off the coarse steps", Tone(kRate, 1003, 500, 8000), 1003},
      {"a short tone in long silence",
       Join({Silence(kRate, 3000), Tone(kRate, 440, 120, 8000),
             Silence(kRate, 3000)}),
       440},
      {"the louder of two",
       Join({Tone(kRate, 700, 400, 12000), Tone(kRate, 1500, 400, 3000)}), 700},
      // More than 2 s of sound: only some of it is measured.
      {"a long tone", Tone(kRate, 250, 6000, 8000), 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(DominantHz(c.samples, kRate, 50, 4000), c.hz, 1);
  }
}

// The stand-in as the call road starts it, with its voice service's command
// line named in a file.
class VoiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string certs;
    ASSERT_TRUE(dt::RunCommand(
        {TAVELIN_PYTHON, TAVELIN_SOURCE_DIR "/tests/peers/test_certs.py",
         "--cache", TAVELIN_BINARY_DIR "/test-certs", "--name", "voice",
         "--host", "127.0.0.1"},
        {}, &certs));
    certs = certs.substr(0, certs.find('\n'));
    port_file_ = folder_.Path("voice_control.port");
    standin_ = std::make_unique<dt::ChildProcess>(
        std::vector<std::string>{
            TAVELIN_PYTHON,
            TAVELIN_SOURCE_DIR "/tools/service_standin/service_standin.py",
            "--cert", certs + "/voice_cert.pem", "--key",
            certs + "/voice_key.pem", "--record",
            folder_.Path("requests.jsonl"), "--parent",
            std::to_string(getpid()), "--voice-control-file", port_file_},
        std::map<std::string, std::string>{}, folder_.Path("standin.out"));
    ASSERT_TRUE(standin_->started());
  }

  void TearDown() override {
    // The stand-in renders its greeting (espeak-ng, then sox) as it starts:
    // ended before, those tools would outlive it.
    EXPECT_TRUE(dt::WaitFor([&] {
      for (const auto& entry :
           std::filesystem::directory_iterator(folder_.path())) {
        if (entry.path().filename().string().rfind("voice_greeting-", 0) == 0)
          return true;
      }
      return false;
    })) << "no greeting rendered (espeak-ng and sox: scripts/bootstrap.sh)";
    standin_.reset();
  }

  dt::TempFolder folder_;
  std::string port_file_;
  std::unique_ptr<dt::ChildProcess> standin_;
};

TEST_F(VoiceControlTest, CommandsAreAnsweredInTurnOnOneLine) {
  std::string error;
  auto control = VoiceControl::Open(port_file_, &error);
  ASSERT_TRUE(control) << error;
  base::json::JsonValue command(base::json::kJsonObject), answer;

  command.SetJsonObject("cmd", "report");
  ASSERT_TRUE(control->Send(command, &answer, &error)) << error;
  EXPECT_TRUE(answer["sessions"].IsArray()) << answer.ToCompactString();

  // Refused: false, the service's reason, and its answer kept.
  command.SetJsonObject("cmd", "tone");
  EXPECT_FALSE(control->Send(command, &answer, &error));
  EXPECT_EQ(error, "no live session");
  EXPECT_FALSE(answer["ok"].AsBoolean());

  // The next command gets its own answer, not a left-over.
  for (bool on : {true, false}) {
    base::json::JsonValue hold(base::json::kJsonObject);
    hold.SetJsonObject("cmd", "hold_joins");
    hold.SetJsonObject("on", on);
    EXPECT_TRUE(control->Send(hold, &answer, &error)) << error;
    EXPECT_EQ(answer.ToCompactString(), "{\"ok\":true}");
  }
}

TEST(VoiceControlOpenTest, AFileWithoutAPortIsAnErrorInTime) {
  dt::TempFolder folder;
  for (const char* text : {"", "port\n", "70000\n", "12a\n"}) {
    SCOPED_TRACE(text);
    const std::string path = folder.Write("control.port", text);
    std::string error;
    EXPECT_FALSE(
        VoiceControl::Open(path, &error, std::chrono::milliseconds(100)));
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

// A command line of the test's own that answers only when told to: the
// first answer comes after the command's wait ran out.
TEST(VoiceControlSendTest, ALateAnswerIsNeverTakenAsTheNextCommands) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length),
      0);
  dt::TempFolder folder;
  std::string error;
  auto control = VoiceControl::Open(
      folder.Write("control.port",
                   std::to_string(ntohs(address.sin_port)) + "\n"),
      &error);
  ASSERT_TRUE(control) << error;
  const int line = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(line, 0);

  base::json::JsonValue command(base::json::kJsonObject), answer;
  command.SetJsonObject("cmd", "video_key_frame");
  EXPECT_FALSE(
      control->Send(command, &answer, &error, std::chrono::milliseconds(50)));
  EXPECT_EQ(error.rfind("no answer to ", 0), 0u) << error;
  const std::string late = "{\"ok\": true, \"path\": \"late\"}\n";
  ASSERT_EQ(::send(line, late.data(), late.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(late.size()));

  command.SetJsonObject("cmd", "report");
  EXPECT_FALSE(control->Send(command, &answer, &error));
  EXPECT_TRUE(answer.IsNull()) << answer.ToCompactString();
  EXPECT_NE(error.find("closed"), std::string::npos) << error;
  ::close(line);
}

}  // namespace
}  // namespace call_audio_test
}  // namespace call_road
