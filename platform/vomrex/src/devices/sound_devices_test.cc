#include "devices/sound_devices.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/sound_server_for_test.h"
#include "devices/tone_for_test.h"

namespace vomrex::devices {
namespace {

using test::ChildProcess;
using test::PrivateSoundServer;
using test::WaitFor;

constexpr std::chrono::milliseconds kEventWait = std::chrono::seconds(20);

// What the layer told, in order, with a way to wait for what is to come.
class Recorder : public DeviceEventSink {
 public:
  void OnDeviceEvent(const DeviceEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void OnDeviceProperty(const std::string& path,
                        const DevicePropertyValue& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_[path] = value;
    changed_.notify_all();
  }

  // The first event at or after `*from` that `match` takes; `*from` moves
  // past it, so that the next wait looks at what came later.
  std::optional<DeviceEvent> Next(
      size_t* from,
      const std::function<bool(const DeviceEvent&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<DeviceEvent> found;
    changed_.wait_for(lock, test::Scaled(kEventWait), [&] {
      for (size_t i = *from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<DeviceEvent> Since(size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    return {events_.begin() + static_cast<ptrdiff_t>(from), events_.end()};
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

  std::optional<DevicePropertyValue> Property(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = properties_.find(path);
    if (it == properties_.end())
      return std::nullopt;
    return it->second;
  }
  bool WaitForProperty(const std::string& path,
                       const DevicePropertyValue& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test::Scaled(kEventWait), [&] {
      auto it = properties_.find(path);
      return it != properties_.end() && it->second == value;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeviceEvent> events_;
  std::map<std::string, DevicePropertyValue> properties_;
};

auto Custom(const char* name, const std::string& source = "") {
  return [name, source](const DeviceEvent& e) {
    return e.type == kDeviceCustom && e.name == name &&
           (source.empty() || e.source == source);
  };
}

auto Typed(int32_t type, int32_t device_class, const std::string& source) {
  return [=](const DeviceEvent& e) {
    return e.type == type && e.device_class == device_class &&
           e.source == source;
  };
}

std::vector<std::string> Names(const std::vector<SoundDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices)
    out.push_back(d.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Names as a desktop's sound server makes them: dots, dashes, digits.
constexpr char kSpeakerA[] = "one";
constexpr char kSpeakerB[] = "out.usb-Headset_2.0-00.analog-stereo";
constexpr char kMic[] = "in.usb-Headset_2.0-00.mono-fallback";

std::vector<std::string> StandardModules() {
  return {std::string("module-null-sink rate=48000 sink_name=") + kSpeakerA,
          std::string("module-null-sink rate=48000 sink_name=") + kSpeakerB,
          std::string("module-null-source rate=48000 source_name=") + kMic};
}

class SoundDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::unique_ptr<SoundDevices> StartLayer(SoundDevices::Options options = {}) {
    options.server = server_.server();
    auto layer = std::make_unique<SoundDevices>(options, &recorder_);
    EXPECT_TRUE(layer->Start());
    size_t from = 0;
    EXPECT_TRUE(recorder_.Next(&from, Custom(kServerConnectedEvent)));
    return layer;
  }

  // Ten seconds of 1 kHz played into speaker A (whose monitor hears it) by
  // a plain player of the test's server, from a file in `dir`.
  std::unique_ptr<ChildProcess> PlayToneOnSpeakerA(test::TempFolder& dir) {
    const auto tone = test::MakeTone(1000, kSampleRate, kSampleRate * 10);
    const std::string raw = dir.Write(
        "tone.raw", std::string(reinterpret_cast<const char*>(tone.data()),
                                tone.size() * sizeof(int16_t)));
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"pacat", "-s", server_.server(), "--playback",
                                 "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1",
                                 std::string("--device=") + kSpeakerA, raw},
        server_.env());
  }

  std::string PactlLine(std::vector<std::string> args) {
    std::string out;
    EXPECT_TRUE(server_.Pactl(std::move(args), &out));
    return out.substr(0, out.find('\n'));
  }

  PrivateSoundServer server_{StandardModules()};
  Recorder recorder_;
};

TEST_F(SoundDevicesTest, ListsDevicesWithTheirDefaults) {
  auto layer = StartLayer();
  EXPECT_TRUE(layer->connected());
  EXPECT_EQ(Names(layer->Speakers()),
            (std::vector<std::string>{kSpeakerA, kSpeakerB}));
  // Monitors are what speakers play, not microphones a person picks.
  EXPECT_EQ(Names(layer->Microphones()), std::vector<std::string>{kMic});

  const std::string system_speaker = PactlLine({"get-default-sink"});
  const std::string system_mic = PactlLine({"get-default-source"});
  EXPECT_EQ(layer->SystemDefaultSpeaker(), system_speaker);
  EXPECT_EQ(layer->SystemDefaultMicrophone(), system_mic);
  EXPECT_EQ(layer->DefaultSpeaker(), system_speaker);
  EXPECT_EQ(layer->DefaultMicrophone(), system_mic);
  EXPECT_EQ(recorder_.Property(kSpeakerDefaultPath),
            DevicePropertyValue(system_speaker));
  EXPECT_EQ(recorder_.Property(kSpeakerSystemDefaultPath),
            DevicePropertyValue(system_speaker));
  EXPECT_EQ(recorder_.Property(kMicDefaultPath),
            DevicePropertyValue(system_mic));
  EXPECT_EQ(recorder_.Property(SpeakerVolumePath(kSpeakerB)),
            DevicePropertyValue(int32_t{100}));

  // Each listed device was announced once, with its class, before the
  // connection was reported; no monitor was.
  size_t connected_at = 0;
  ASSERT_TRUE(recorder_.Next(&connected_at, Custom(kServerConnectedEvent)));
  std::vector<std::string> added;
  for (const DeviceEvent& e : recorder_.Since(0)) {
    if (e.type == kDeviceAdded)
      added.push_back(std::to_string(e.device_class) + ":" + e.source);
  }
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"5:" + std::string(kMic),
                                             "6:" + std::string(kSpeakerA),
                                             "6:" + std::string(kSpeakerB)}));

  // A chosen speaker is the library's default; the server's stays.
  const std::string other = system_speaker == kSpeakerA ? kSpeakerB : kSpeakerA;
  size_t from = recorder_.size();
  layer->ChooseSpeaker(other);
  auto changed = recorder_.Next(&from, Custom(kDefaultChangedEvent));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->device_class, VOMREX_DEVICE_SPEAKER);
  EXPECT_EQ(changed->source, other);
  EXPECT_EQ(layer->DefaultSpeaker(), other);
  EXPECT_EQ(layer->SystemDefaultSpeaker(), system_speaker);
  EXPECT_EQ(recorder_.Property(kSpeakerDefaultPath),
            DevicePropertyValue(other));
  EXPECT_EQ(recorder_.Property(kSpeakerSystemDefaultPath),
            DevicePropertyValue(system_speaker));
  // Back to following the server.
  layer->ChooseSpeaker("");
  changed = recorder_.Next(&from, Custom(kDefaultChangedEvent));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->source, system_speaker);
}

TEST_F(SoundDevicesTest, MonitorsAreListedWhenAskedFor) {
  SoundDevices::Options options;
  options.list_monitors = true;
  auto layer = StartLayer(options);
  std::vector<std::string> monitors;
  for (const SoundDevice& d : layer->Microphones()) {
    if (d.monitor)
      monitors.push_back(d.name);
  }
  std::sort(monitors.begin(), monitors.end());
  EXPECT_EQ(monitors,
            (std::vector<std::string>{std::string(kSpeakerA) + ".monitor",
                                      std::string(kSpeakerB) + ".monitor"}));
}

TEST_F(SoundDevicesTest, FollowsDevicesAndDefaultsAsTheyChange) {
  auto layer = StartLayer();
  size_t from = recorder_.size();

  // A new speaker is added, then made the server's default.
  const std::string hot = "hot.plug-1.analog-stereo";
  const std::string module =
      server_.LoadModule("module-null-sink", "sink_name=" + hot);
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(recorder_.Next(&from, Typed(kDeviceAdded, 6, hot)));
  EXPECT_TRUE(layer->Find(VOMREX_DEVICE_SPEAKER, hot));
  ASSERT_TRUE(server_.Pactl({"set-default-sink", hot}));
  auto system = recorder_.Next(&from, Custom(kSystemDefaultChangedEvent));
  ASSERT_TRUE(system);
  EXPECT_EQ(system->source, hot);
  EXPECT_EQ(system->device_class, VOMREX_DEVICE_SPEAKER);
  ASSERT_TRUE(recorder_.Next(&from, Custom(kDefaultChangedEvent, hot)));
  EXPECT_TRUE(recorder_.WaitForProperty(kSpeakerSystemDefaultPath, hot));
  EXPECT_TRUE(recorder_.WaitForProperty(kSpeakerDefaultPath, hot));

  // Something playing makes it run; the end of that makes it idle again.
  {
    auto playback = layer->OpenPlayback(hot, 2);
    ASSERT_TRUE(playback);
    auto running = recorder_.Next(&from, Typed(kDeviceUpdated, 6, hot));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->state, kStateRunning);
  }
  auto idle = recorder_.Next(&from, Typed(kDeviceUpdated, 6, hot));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->state, kStateIdle);

  // It goes: removed, and the default falls back to one that is there.
  ASSERT_TRUE(server_.Pactl({"unload-module", module}));
  ASSERT_TRUE(recorder_.Next(&from, Typed(kDeviceRemoved, 6, hot)));
  auto fallback = recorder_.Next(&from, Custom(kDefaultChangedEvent));
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->source, hot);
  EXPECT_TRUE(layer->Find(VOMREX_DEVICE_SPEAKER, fallback->source));
  EXPECT_FALSE(layer->Find(VOMREX_DEVICE_SPEAKER, hot));

  // A microphone chosen before it exists becomes the default once it is
  // plugged in, and stops being it when it goes.
  // A capture that follows the default moves with it.
  const std::string later = "later.mic-3";
  const std::string mic_before = layer->DefaultMicrophone();
  auto follower = layer->OpenCapture("", nullptr);
  ASSERT_TRUE(
      recorder_.Next(&from, Custom(kCaptureStartDoneEvent, mic_before)));
  layer->ChooseMicrophone(later);
  EXPECT_EQ(layer->DefaultMicrophone(), mic_before);
  const std::string mic_module =
      server_.LoadModule("module-null-source", "source_name=" + later);
  ASSERT_FALSE(mic_module.empty());
  ASSERT_TRUE(recorder_.Next(&from, Typed(kDeviceAdded, 5, later)));
  ASSERT_TRUE(recorder_.Next(&from, Custom(kDefaultChangedEvent, later)));
  EXPECT_EQ(layer->DefaultMicrophone(), later);
  EXPECT_TRUE(recorder_.WaitForProperty(kMicDefaultPath, later));
  ASSERT_TRUE(WaitFor([&] { return follower->device() == later; }));
  ASSERT_TRUE(server_.Pactl({"unload-module", mic_module}));
  ASSERT_TRUE(recorder_.Next(&from, Typed(kDeviceRemoved, 5, later)));
  ASSERT_TRUE(recorder_.Next(&from, Custom(kDefaultChangedEvent, mic_before)));
  ASSERT_TRUE(WaitFor([&] { return follower->device() == mic_before; }));
}

TEST_F(SoundDevicesTest, CapturesAToneFromTheMicrophone) {
  SoundDevices::Options options;
  options.volume_gap_frames = 5;
  auto layer = StartLayer(options);

  std::mutex mutex;
  std::vector<std::vector<int16_t>> frames;
  const std::string monitor = std::string(kSpeakerA) + ".monitor";
  size_t from = recorder_.size();
  auto capture = layer->OpenCapture(monitor, [&](const int16_t* samples) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.emplace_back(samples, samples + kFrameSamples);
  });
  auto started = recorder_.Next(&from, Custom(kCaptureStartDoneEvent));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->success, 1);
  EXPECT_EQ(started->source, monitor);
  EXPECT_EQ(capture->device(), monitor);

  // Ten seconds of 1 kHz played into the speaker the microphone hears.
  test::TempFolder dir;
  const auto player = PlayToneOnSpeakerA(dir);
  ASSERT_TRUE(player->started());

  auto loud_frames = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& f : frames)
      n += test::Rms(f.data(), f.size()) > 5000 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return loud_frames() >= 30; }));
  std::vector<int16_t> heard;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& f : frames) {
      if (test::Rms(f.data(), f.size()) > 5000)
        heard.insert(heard.end(), f.begin(), f.end());
    }
  }
  heard.resize(kSampleRate / 2);
  const double peak = test::PeakFrequency(heard, kSampleRate, 900, 1100);
  EXPECT_NEAR(peak, 1000, 10);
  EXPECT_NEAR(test::Rms(heard.data(), heard.size()), 16000 / std::sqrt(2.0),
              1500);

  // The level reaches the listeners every fifth frame. The loudest one (a
  // frame of tone throughout, not its onset) says a half-scale sine: an RMS
  // of about 35 of 100.
  std::optional<DeviceEvent> loudest;
  size_t level_events = 0;
  for (const DeviceEvent& e : recorder_.Since(from)) {
    if (e.name != kMicVolumeEvent)
      continue;
    ++level_events;
    EXPECT_EQ(e.device_class, VOMREX_DEVICE_MIC);
    EXPECT_EQ(e.source, monitor);
    if (!loudest || e.level > loudest->level)
      loudest = e;
  }
  ASSERT_TRUE(loudest);
  // 30 frames of tone and the silence before them: 6 events at least.
  EXPECT_GE(level_events, 6u);
  EXPECT_NEAR(static_cast<double>(*loudest->level), 35, 2);
  EXPECT_NEAR(*loudest->volume_float, 0.345, 0.02);
  EXPECT_NEAR(static_cast<double>(*loudest->max_energy), 16000, 500);
  from = recorder_.size();

  // The master volume at 0 silences what follows while the tone plays.
  ASSERT_EQ(layer->SetMicMasterVolume(0), VOMREX_OK);
  EXPECT_EQ(recorder_.Property(kMicMasterVolumePath),
            DevicePropertyValue(uint32_t{0}));
  size_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen = frames.size();
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (frames.size() < seen + 10)
      return false;
    for (size_t i = frames.size() - 5; i < frames.size(); ++i) {
      if (test::Rms(frames[i].data(), kFrameSamples) != 0)
        return false;
    }
    return true;
  }));
  ASSERT_TRUE(recorder_.Next(&from, [&](const DeviceEvent& e) {
    return e.name == kMicVolumeEvent && e.level == 0u;
  }));

  // Closing reports the stop.
  capture.reset();
  ASSERT_TRUE(recorder_.Next(&from, Custom(kCaptureStopDoneEvent, monitor)));
}

// A server that answers nothing for a while (held by SIGSTOP, as one on a
// busy machine) hands the microphone's samples on late, but every one of
// them: a tone heard across the stalls has no silence in it, and the
// stream reports no hole. Silence there would be speech with a gap in it.
TEST_F(SoundDevicesTest, AStalledServerLeavesNoGapInTheCapture) {
  auto layer = StartLayer();
  std::mutex mutex;
  std::vector<std::vector<int16_t>> frames;
  const std::string monitor = std::string(kSpeakerA) + ".monitor";
  size_t from = recorder_.size();
  auto capture = layer->OpenCapture(monitor, [&](const int16_t* samples) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.emplace_back(samples, samples + kFrameSamples);
  });
  ASSERT_TRUE(recorder_.Next(&from, Custom(kCaptureStartDoneEvent)));

  test::TempFolder dir;
  const auto player = PlayToneOnSpeakerA(dir);
  ASSERT_TRUE(player->started());
  auto loud = [](const std::vector<int16_t>& f) {
    return test::Rms(f.data(), f.size()) > 5000;
  };
  auto loud_frames = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), loud));
  };
  ASSERT_TRUE(WaitFor([&] { return loud_frames() >= 10; }));

  // Stalls shorter and longer than the server's record buffer; each one
  // lasts for its length (that is the stall, nothing is waited for), then
  // the tone goes on being heard.
  for (const auto stall :
       {std::chrono::milliseconds(100), std::chrono::milliseconds(1000)}) {
    SCOPED_TRACE(stall.count());
    ASSERT_TRUE(server_.Freeze());
    std::this_thread::sleep_for(stall);
    ASSERT_TRUE(server_.Thaw());
    const size_t heard = loud_frames();
    ASSERT_TRUE(WaitFor([&] { return loud_frames() >= heard + 10; }));
  }

  std::lock_guard<std::mutex> lock(mutex);
  const auto first = std::find_if(frames.begin(), frames.end(), loud);
  const auto last = std::find_if(frames.rbegin(), frames.rend(), loud).base();
  std::string marks;
  for (auto f = first; f < last; ++f)
    marks += loud(*f) ? '#' : '.';
  EXPECT_EQ(marks.find('.'), std::string::npos) << marks;
  EXPECT_EQ(capture->holes(), 0u);
  EXPECT_EQ(capture->hole_samples(), 0u);
}

TEST_F(SoundDevicesTest, PlaysAToneToTheSpeakerAndCountsUnderruns) {
  auto layer = StartLayer();
  auto playback = layer->OpenPlayback(kSpeakerB, 1);
  ASSERT_TRUE(playback);
  EXPECT_EQ(layer->OpenPlayback(kSpeakerB, 3), nullptr);

  test::TempFolder dir;
  const std::string recorded = dir.Path("recorded.raw");
  ChildProcess recorder({"parec", "-s", server_.server(), "--raw",
                         "--format=s16le", "--rate=48000", "--channels=1",
                         std::string("--device=") + kSpeakerB + ".monitor"},
                        server_.env(), recorded);
  ASSERT_TRUE(recorder.started());

  // The producer keeps the ring full until told to stop.
  std::atomic<bool> feeding{true};
  const auto tone = test::MakeTone(600, kSampleRate, kSampleRate);
  std::thread producer([&] {
    size_t at = 0;
    while (feeding.load()) {
      if (playback->Write(tone.data() + at, 1, std::chrono::milliseconds(50)) ==
          1) {
        at = (at + kFrameSamples) % tone.size();
      }
    }
  });
  auto file_size = [&] {
    struct stat st;
    return ::stat(recorded.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size)
                                              : size_t{0};
  };
  auto tone_samples = [&] {
    std::ifstream in(recorded, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
    std::vector<int16_t> all(bytes.size() / 2);
    std::memcpy(all.data(), bytes.data(), all.size() * 2);
    std::vector<int16_t> loud;
    for (size_t i = 0; i + kFrameSamples <= all.size(); i += kFrameSamples) {
      if (test::Rms(all.data() + i, kFrameSamples) > 5000)
        loud.insert(loud.end(), all.begin() + static_cast<ptrdiff_t>(i),
                    all.begin() + static_cast<ptrdiff_t>(i + kFrameSamples));
    }
    return loud;
  };
  // Wait for half a second of tone in the recording.
  ASSERT_TRUE(WaitFor([&] {
    return file_size() >= kSampleRate &&
           tone_samples().size() >= kSampleRate / 2;
  }));
  std::vector<int16_t> heard = tone_samples();
  heard.resize(kSampleRate / 2);
  EXPECT_NEAR(test::PeakFrequency(heard, kSampleRate, 500, 700), 600, 10);
  EXPECT_GT(playback->played_samples(), kSampleRate / 2);
  EXPECT_EQ(playback->device(), kSpeakerB);

  // Once the producer stops, the speaker is given silence and the
  // shortfall is counted.
  feeding = false;
  producer.join();
  const uint64_t silence_before = playback->silence_samples();
  ASSERT_TRUE(WaitFor([&] {
    return playback->underruns() > 0 &&
           playback->silence_samples() > silence_before + kFrameSamples;
  }));
  // After a flush the silence is owed to nobody: while the speaker goes on
  // (the recording grows by a fifth of a second) nothing more is counted.
  playback->Flush();
  const uint64_t underruns = playback->underruns();
  const size_t recorded_bytes = file_size();
  ASSERT_TRUE(WaitFor(
      [&] { return file_size() >= recorded_bytes + kSampleRate * 2 / 5; }));
  EXPECT_EQ(playback->underruns(), underruns);
}

TEST_F(SoundDevicesTest, SetsAndReportsVolumes) {
  auto layer = StartLayer();
  size_t from = recorder_.size();

  ASSERT_EQ(layer->SetVolume(VOMREX_DEVICE_SPEAKER, kSpeakerB, 40), VOMREX_OK);
  auto changed = recorder_.Next(&from, Custom(kVolumeChangedEvent, kSpeakerB));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->device_class, VOMREX_DEVICE_SPEAKER);
  EXPECT_EQ(changed->volume, 40);
  EXPECT_EQ(layer->Volume(VOMREX_DEVICE_SPEAKER, kSpeakerB), 40);
  EXPECT_TRUE(
      recorder_.WaitForProperty(SpeakerVolumePath(kSpeakerB), int32_t{40}));
  std::string pactl;
  ASSERT_TRUE(server_.Pactl({"get-sink-volume", kSpeakerB}, &pactl));
  EXPECT_NE(pactl.find("40%"), std::string::npos) << pactl;

  // A change made by someone else is reported the same way.
  ASSERT_TRUE(server_.Pactl({"set-sink-volume", kSpeakerB, "70%"}));
  changed = recorder_.Next(&from, Custom(kVolumeChangedEvent, kSpeakerB));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->volume, 70);

  ASSERT_EQ(layer->SetVolume(VOMREX_DEVICE_MIC, kMic, 25), VOMREX_OK);
  changed = recorder_.Next(&from, Custom(kVolumeChangedEvent, kMic));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->device_class, VOMREX_DEVICE_MIC);
  EXPECT_EQ(changed->volume, 25);

  struct Refusal {
    int32_t device_class;
    std::string name;
    int32_t volume;
    int32_t expected;
  };
  const Refusal refusals[] = {
      {VOMREX_DEVICE_SPEAKER, kSpeakerB, -1, VOMREX_ERR_INVALID_ARGUMENT},
      {VOMREX_DEVICE_SPEAKER, kSpeakerB, 101, VOMREX_ERR_INVALID_ARGUMENT},
      {VOMREX_DEVICE_MEDIA_PLAYER, kSpeakerB, 50, VOMREX_ERR_INVALID_ARGUMENT},
      {VOMREX_DEVICE_SPEAKER, "absent.sink", 50, VOMREX_ERR_NOT_FOUND},
      // A speaker's name is no microphone's.
      {VOMREX_DEVICE_MIC, kSpeakerB, 50, VOMREX_ERR_NOT_FOUND},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.volume));
    EXPECT_EQ(layer->SetVolume(r.device_class, r.name, r.volume), r.expected);
  }
  EXPECT_EQ(layer->Volume(VOMREX_DEVICE_SPEAKER, kSpeakerB), 70);
  EXPECT_EQ(layer->SetMicMasterVolume(101), VOMREX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(layer->MicMasterVolume(), 100u);
}

// Stopped, the layer lets go of the server at once and tells nothing more:
// its client leaves the server's list, its streams are closed yet remain
// objects that can be dropped later, and it does not start again.
TEST_F(SoundDevicesTest, StopEndsTheConnectionAndTheStreamsQuietly) {
  auto layer = StartLayer();
  const std::string monitor = std::string(kSpeakerA) + ".monitor";
  size_t from = recorder_.size();
  std::atomic<uint64_t> frames{0};
  auto capture = layer->OpenCapture(monitor, [&](const int16_t*) { ++frames; });
  auto playback = layer->OpenPlayback(kSpeakerB, 1);
  ASSERT_TRUE(playback);
  ASSERT_TRUE(recorder_.Next(&from, Custom(kCaptureStartDoneEvent, monitor)));
  ASSERT_TRUE(WaitFor([&] { return frames.load() >= 3; }));
  auto our_client = [&] {
    std::string clients;
    EXPECT_TRUE(server_.Pactl({"list", "clients"}, &clients));
    return clients.find("application.name = \"tavelin\"") != std::string::npos;
  };
  ASSERT_TRUE(our_client());

  layer->Stop();
  const size_t told = recorder_.size();
  const uint64_t frames_at_stop = frames.load();
  EXPECT_FALSE(layer->connected());
  EXPECT_TRUE(layer->Speakers().empty());
  EXPECT_TRUE(layer->Microphones().empty());
  EXPECT_EQ(layer->DefaultSpeaker(), "");
  EXPECT_EQ(capture->device(), "");
  EXPECT_EQ(playback->device(), "");
  EXPECT_EQ(layer->SetVolume(VOMREX_DEVICE_SPEAKER, kSpeakerA, 10),
            VOMREX_ERR_NOT_READY);
  EXPECT_TRUE(WaitFor([&] { return !our_client(); }));
  EXPECT_FALSE(layer->Start());
  layer->Stop();
  capture.reset();
  playback.reset();
  EXPECT_EQ(frames.load(), frames_at_stop);
  EXPECT_EQ(recorder_.size(), told);
}

// Stopped while it retries a server that is down, the layer tries no more,
// though its next attempt was armed: a second layer on the same schedule,
// started at the stop, makes several attempts meanwhile.
TEST(SoundDevicesStopTest, NoAttemptFollowsTheStop) {
  test::HangUpSocket down;
  test::HangUpSocket witness_down;
  ASSERT_TRUE(down.listening());
  ASSERT_TRUE(witness_down.listening());
  SoundDevices::Options options;
  options.retry_first = std::chrono::milliseconds(20);
  options.retry_longest = std::chrono::milliseconds(20);
  options.server = down.server();
  Recorder recorder;
  SoundDevices layer(options, &recorder);
  ASSERT_TRUE(layer.Start());
  ASSERT_TRUE(down.WaitForClients(3));
  layer.Stop();
  const uint64_t tried = down.Settled();
  ASSERT_GE(tried, 3u);
  ASSERT_NE(tried, UINT64_MAX);

  options.server = witness_down.server();
  Recorder witness_events;
  SoundDevices witness(options, &witness_events);
  ASSERT_TRUE(witness.Start());
  ASSERT_TRUE(witness_down.WaitForClients(5));
  EXPECT_EQ(down.Settled(), tried);
}

// The layer may start before the server, and the server may die and come
// back: both are events, and the open capture runs again afterwards.
TEST(SoundDevicesReconnectTest, WaitsForTheServerAndComesBackAfterACrash) {
  PrivateSoundServer server(StandardModules());
  Recorder recorder;
  SoundDevices::Options options;
  options.server = server.server();
  options.retry_first = std::chrono::milliseconds(20);
  options.retry_longest = std::chrono::milliseconds(200);
  SoundDevices layer(options, &recorder);
  ASSERT_TRUE(layer.Start());
  size_t from = 0;
  ASSERT_TRUE(recorder.Next(&from, Custom(kServerLostEvent)));
  EXPECT_FALSE(layer.connected());
  EXPECT_TRUE(layer.Speakers().empty());
  EXPECT_EQ(layer.SetVolume(VOMREX_DEVICE_SPEAKER, kSpeakerA, 10),
            VOMREX_ERR_NOT_READY);

  std::atomic<uint64_t> frames{0};
  const std::string monitor = std::string(kSpeakerA) + ".monitor";
  auto capture = layer.OpenCapture(monitor, [&](const int16_t*) { ++frames; });

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(recorder.Next(&from, Custom(kServerConnectedEvent)));
  ASSERT_TRUE(recorder.Next(&from, Custom(kCaptureStartDoneEvent, monitor)));
  ASSERT_TRUE(WaitFor([&] { return frames.load() >= 5; }));
  EXPECT_EQ(Names(layer.Speakers()),
            (std::vector<std::string>{kSpeakerA, kSpeakerB}));

  // A crash: everything known goes, reported once.
  const size_t before_crash = from;
  server.Stop(SIGKILL);
  ASSERT_TRUE(recorder.Next(&from, Custom(kServerLostEvent)));
  EXPECT_FALSE(layer.connected());
  EXPECT_TRUE(layer.Speakers().empty());
  EXPECT_EQ(layer.DefaultSpeaker(), "");
  std::vector<std::string> removed;
  for (const DeviceEvent& e : recorder.Since(before_crash)) {
    if (e.type == kDeviceRemoved)
      removed.push_back(e.source);
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{kMic, kSpeakerA, kSpeakerB}));
  EXPECT_TRUE(recorder.WaitForProperty(kSpeakerDefaultPath, ""));

  // Back at the same address: devices, defaults and the capture return.
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(recorder.Next(&from, Custom(kServerConnectedEvent)));
  EXPECT_TRUE(layer.connected());
  EXPECT_EQ(Names(layer.Speakers()),
            (std::vector<std::string>{kSpeakerA, kSpeakerB}));
  EXPECT_FALSE(layer.DefaultSpeaker().empty());
  ASSERT_TRUE(recorder.Next(&from, Custom(kCaptureStartDoneEvent, monitor)));
  const uint64_t after = frames.load();
  ASSERT_TRUE(WaitFor([&] { return frames.load() >= after + 5; }));
  size_t lost = 0;
  for (const DeviceEvent& e : recorder.Since(0))
    lost += e.name == kServerLostEvent ? 1 : 0;
  EXPECT_EQ(lost, 2u);
}

}  // namespace
}  // namespace vomrex::devices
