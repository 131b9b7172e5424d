// The camera of a video call through the real shell, library and stand-in
// (the chat window's harness: tavelin with the real libquenmark.so and its
// built-in content package under an X server of the benchmark's own, the
// stand-in with its voice service, a sound server of the benchmark's own),
// on the layer's test-pattern cameras that the build's vomrex.conf lists
// (a build with the tests, or one configured with -DVOMREX_TEST_CAMERAS=ON),
// in one call kept for all rounds, in alternated rounds:
//   CameraToKeyFrame   tavelin: the call page's camera button pressed, the
//                      camera off before: the page's press (its "call-state"
//                      line "camera" "pressed", written in the click's
//                      handler) -> the voice service's record of the first
//                      key frame of the call's video stream after it (its
//                      "video_key_frame" t_ns; the service records a key
//                      frame once it has all of its packets). Beside the
//                      layer's encoder alone in this process on the same
//                      frames (the test pattern at 1280 x 720, 30 a second,
//                      as the camera draws them): the encoder made and its
//                      first frame encoded, a key frame. Target: within the
//                      encoder's time + 300 ms.
//   CpuPerVideoSecond  tavelin: the camera on, 1280 x 720 at 30 frames a
//                      second: the CPU time of the shell's process (user and
//                      system, all of its threads; its web processes apart)
//                      while the voice service receives 150 frames, per
//                      second of those frames (frames / 30). The same
//                      process's CPU time per second of the call with the
//                      camera off, over as long just before, is the
//                      counter voice_only_ms_per_s (the video's own part is
//                      video_part_ms_per_s, the difference). Beside vpxenc --rt
//                      (vpx-tools) with the layer's encoder settings on the
//                      same 150 raw frames written to it through a pipe, and
//                      the layer's encoder alone on them in this process: their
//                      CPU time per second of video. Neither of those is paced:
//                      they encode as fast as they can, the shell's camera at
//                      the rate it runs.
// Five rounds unless --benchmark_repetitions says otherwise. The targets are
// printed beside the figures at the end, never asserted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "process_cpu.h"
#include "road_run_for_test.h"
#include "video/test_pattern.h"
#include "video/video_frame.h"
#include "video/vp8_encoder.h"
#include "window_harness.h"

extern char** environ;

namespace {

using base::json::JsonValue;
using call_road::Await;
using call_road::CallSoundServer;
using call_road::PageLine;
using call_road::WallMs;
using chat_window::AccessibleNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr char kVideoStream[] = "ai-video-stream";
constexpr char kAudioStream[] = "ai-audio-stream";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
// The frames a CPU round measures: five seconds of video.
constexpr int kCpuFrames = 150;
// The call status "listening".
constexpr int64_t kListening = call_road::call_status::kListening;

double Ms(const struct timeval& t) {
  return static_cast<double>(t.tv_sec) * 1000.0 +
         static_cast<double>(t.tv_usec) / 1000.0;
}

// This process's CPU time, every thread, in ms.
double SelfCpuMs() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return Ms(usage.ru_utime) + Ms(usage.ru_stime);
}

// Frame `number` of the test pattern at the camera's size, as the camera
// draws it.
vomrex::video::VideoFrame PatternFrame(uint64_t number) {
  vomrex::video::VideoFrame frame;
  frame.Resize(kWidth, kHeight);
  frame.number = number;
  frame.fps = kFps;
  vomrex::video::DrawTestPattern(number, &frame);
  return frame;
}

// --- The shell ---------------------------------------------------------------

// tavelin signed in on the chat, in a call, on a sound server, with the
// voice service's test-command line.
class VideoRun {
 public:
  bool Start(const CallSoundServer& sound, std::string* error) {
    if (road_.folder().empty()) {
      *error = "no temporary folder";
      return false;
    }
    WindowRun::Options options;
    options.artifacts = "video_bench";
    if (!road_.Start(sound, options, error) ||
        !road_.SignIn(
            [](const AccessibleNode& t) {
              return call_road::Button(t, "Call") != nullptr;
            },
            "call button", true, error)) {
      return false;
    }
    const int64_t since = WallMs() - 1;
    if (!Press("Call", error))
      return false;
    if (!WaitState(
            "CallStatusViewModel", "state",
            [](const JsonValue& v) { return v.AsInteger() == kListening; },
            since, 60s)) {
      *error = "the call did not connect";
      return false;
    }
    // A build without test cameras shows no camera button.
    std::optional<AccessibleNode> tree = call_road::Shown(
        road_.window(),
        [](const AccessibleNode& t) {
          return call_road::Button(t, "Camera off") ||
                 chat_window::TextOf(t).find("No camera found") !=
                     std::string::npos;
        },
        20s);
    if (!tree || !call_road::Button(*tree, "Camera off")) {
      *error =
          "the call shows no camera: this build's vomrex.conf lists no test "
          "cameras (configure with -DVOMREX_TEST_CAMERAS=ON)";
      return false;
    }
    return true;
  }

  pid_t shell_pid() const { return road_.window().shell_pid(); }

  bool Press(const std::string& name,
             std::string* error,
             int64_t* clicked = nullptr) {
    return road_.Press(
        [&](const AccessibleNode& t) { return call_road::Button(t, name); },
        name, 20s, error, clicked);
  }

  // The first state of `vm`'s `state` at or after `after` (page ms) that
  // `match` takes: its time, or nothing after `limit`.
  std::optional<int64_t> WaitState(
      const std::string& vm,
      const std::string& state,
      const std::function<bool(const JsonValue&)>& match,
      int64_t after,
      std::chrono::milliseconds limit = 20s) {
    const std::optional<PageLine> hit = log_.WaitFor(
        [&](const PageLine& line) {
          return call_road::IsStateOf(line, "call-state", "vm", vm, state) &&
                 match(line.value["value"]);
        },
        after, limit, call_road::EveryStep(20ms));
    if (!hit)
      return std::nullopt;
    return hit->t;
  }

  // Whether the page last said the call's video is on.
  bool CameraOn() {
    bool on = false;
    for (const PageLine& line : log_.Lines()) {
      if (call_road::IsStateOf(line, "call-state", "vm", "CallVideoViewModel",
                               "video_enable"))
        on = line.value["value"].AsBoolean();
    }
    return on;
  }

  // The live session's entry of the client stream `id` in the voice
  // service's report; null when there is none.
  JsonValue StreamIn(const std::string& id) {
    JsonValue answer;
    std::string error;
    if (!road_.Voice(R"({"cmd": "report"})", &answer, &error))
      return JsonValue();
    const JsonValue& sessions = answer["sessions"];
    for (size_t i = sessions.Size(); i-- > 0;) {
      if (sessions[i]["ended"].AsBoolean())
        continue;
      const JsonValue& streams = sessions[i]["streams_in"];
      for (size_t s = 0; s < streams.Size(); ++s) {
        if (streams[s]["id"].AsString() == id &&
            !streams[s]["removed"].AsBoolean())
          return streams[s];
      }
      break;
    }
    return JsonValue();
  }

  // Waits, asking every 50 ms, for the video stream's entry to satisfy
  // `done`; the entry, or null after `limit`.
  JsonValue WaitVideo(const std::function<bool(const JsonValue&)>& done,
                      std::chrono::milliseconds limit = 20s) {
    JsonValue video;
    if (!Await(
            [&] {
              video = StreamIn(kVideoStream);
              return !video.IsNull() && done(video);
            },
            limit, 50ms))
      return JsonValue();
    return video;
  }

  // Turns the camera on or off with its button and waits for the page to
  // say so; with it off, until the frames stopped. The page's time of the
  // press in `pressed`.
  bool SetCamera(bool on, std::string* error, int64_t* pressed = nullptr) {
    if (CameraOn() != on) {
      const int64_t since = WallMs() - 1;
      if (!Press(on ? "Camera off" : "Camera on", error))
        return false;
      const std::optional<int64_t> press = WaitState(
          "CallPage", "camera",
          [](const JsonValue& v) { return v.AsString() == "pressed"; }, since);
      if (!press || !WaitState(
                        "CallVideoViewModel", "video_enable",
                        [on](const JsonValue& v) {
                          return v.IsBoolean() && v.AsBoolean() == on;
                        },
                        *press)) {
        *error = std::string("the page did not turn the camera ") +
                 (on ? "on" : "off");
        return false;
      }
      if (pressed)
        *pressed = *press;
    }
    // Off: no frame for a second (or none ever).
    if (!on && !StreamIn(kVideoStream).IsNull() &&
        WaitVideo([](const JsonValue& v) {
          return v["frames"].AsInteger() == 0 ||
                 v["last_frame_ms_ago"].AsInteger() >= 1000;
        }).IsNull()) {
      *error = "frames went on with the camera off";
      return false;
    }
    return true;
  }

  std::vector<JsonValue> VoiceRecord() const { return road_.VoiceRecord(); }

 private:
  call_road::RoadRun road_{"video-bench"};
  // The call page's lines, read again only when a log file grew.
  call_road::PageLog log_{road_.window(), "call-", {"call-state"}};
};

using Road = call_road::BenchRoad<VideoRun>;

Road& Shared() {
  static Road road;
  return road;
}

VideoRun* InACall(std::string* error) {
  return Shared().Started(error);
}

// --- CameraToKeyFrame --------------------------------------------------------

void ShellKeyFrame(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    VideoRun* run = InACall(&error);
    if (!run || !run->SetCamera(false, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const size_t from = run->VoiceRecord().size();
    int64_t pressed = -1;
    if (!run->SetCamera(true, &error, &pressed)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const JsonValue key = call_road::WaitEntry(
        [run] { return run->VoiceRecord(); }, from,
        [](const JsonValue& e) {
          return e["event"].AsString() == "video_key_frame" &&
                 e["stream"].AsString() == kVideoStream;
        },
        20s, call_road::EveryStep(10ms));
    if (key.IsNull()) {
      state.SkipWithError("the voice service got no key frame");
      break;
    }
    const double ms = static_cast<double>(key["t_ns"].AsInteger()) / 1e6 -
                      static_cast<double>(pressed);
    state.SetIterationTime(ms / 1000.0);
    state.counters["width"] = static_cast<double>(key["width"].AsInteger());
    state.counters["height"] = static_cast<double>(key["height"].AsInteger());
    state.counters["key_frame_bytes"] =
        static_cast<double>(key["length"].AsInteger());
    call_road::NoteTime("CameraToKeyFrame", "tavelin", ms);
  }
}

void EncoderKeyFrame(benchmark::State& state) {
  const vomrex::video::VideoFrame frame = PatternFrame(0);
  for (auto _ : state) {
    const SteadyClock::time_point start = SteadyClock::now();
    std::unique_ptr<vomrex::video::Vp8Encoder> encoder =
        vomrex::video::Vp8Encoder::Create({kWidth, kHeight, kFps, 0});
    const SteadyClock::time_point made = SteadyClock::now();
    std::optional<vomrex::video::EncodedVideoFrame> key =
        encoder ? encoder->Encode(frame, 0, true) : std::nullopt;
    const SteadyClock::time_point done = SteadyClock::now();
    if (!key || !key->key) {
      state.SkipWithError("the encoder made no key frame");
      break;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(done - start).count();
    state.SetIterationTime(ms / 1000.0);
    state.counters["create_ms"] =
        std::chrono::duration<double, std::milli>(made - start).count();
    state.counters["key_frame_bytes"] = static_cast<double>(key->data.size());
    call_road::NoteTime("CameraToKeyFrame", "encoder", ms);
  }
}

// --- CpuPerVideoSecond -------------------------------------------------------

void ShellCpu(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    VideoRun* run = InACall(&error);
    // The call without the camera first, for as long as the video's
    // measure lasts at 30 frames a second.
    if (!run || !run->SetCamera(false, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const pid_t pid = run->shell_pid();
    const int64_t packets0 = run->StreamIn(kAudioStream)["packets"].AsInteger();
    const double quiet0 = bench::ProcessCpuMs(pid);
    const SteadyClock::time_point q0 = SteadyClock::now();
    const auto quiet_for = std::chrono::milliseconds(kCpuFrames * 1000 / kFps);
    Await([&] { return SteadyClock::now() - q0 >= quiet_for; }, 60s, 50ms);
    const double quiet1 = bench::ProcessCpuMs(pid);
    const double quiet_s =
        std::chrono::duration<double>(SteadyClock::now() - q0).count();
    const int64_t packets1 = run->StreamIn(kAudioStream)["packets"].AsInteger();
    const double voice_only = (quiet1 - quiet0) / quiet_s;

    // Then the camera, at the full rate before the measure starts.
    if (!run->SetCamera(true, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const JsonValue first = run->WaitVideo([](const JsonValue& v) {
      return v["fps"].AsReal() >= kFps - 5 && v["width"].AsInteger() == kWidth;
    });
    if (first.IsNull()) {
      state.SkipWithError("the video does not run at 1280 x 720, 25 fps up");
      break;
    }
    const int64_t frames0 = first["frames"].AsInteger();
    const double cpu0 = bench::ProcessCpuMs(pid);
    const SteadyClock::time_point t0 = SteadyClock::now();
    const JsonValue last = run->WaitVideo(
        [&](const JsonValue& v) {
          return v["frames"].AsInteger() >= frames0 + kCpuFrames;
        },
        30s);
    const double cpu1 = bench::ProcessCpuMs(pid);
    const SteadyClock::time_point t1 = SteadyClock::now();
    if (last.IsNull() || quiet0 < 0 || cpu0 < 0 || cpu1 < 0) {
      state.SkipWithError(
          "the frames stopped, or the shell's CPU time is unreadable");
      break;
    }
    const double frames =
        static_cast<double>(last["frames"].AsInteger() - frames0);
    const double video_s = frames / kFps;
    const double wall_s = std::chrono::duration<double>(t1 - t0).count();
    const double per_s = (cpu1 - cpu0) / video_s;

    state.SetIterationTime(per_s / 1000.0);
    state.counters["frames"] = frames;
    state.counters["fps_wall"] = frames / wall_s;
    state.counters["voice_only_ms_per_s"] = voice_only;
    state.counters["video_part_ms_per_s"] = per_s - voice_only;
    state.counters["audio_packets_per_s"] =
        static_cast<double>(packets1 - packets0) / quiet_s;
    call_road::NoteTime("CpuPerVideoSecond", "tavelin", per_s);
    call_road::NoteTime("CpuPerVideoSecond", "voice_only", voice_only);
  }
}

// The layer's encoder's settings as vpxenc's options (vp8_encoder.cc).
std::vector<std::string> VpxencArgs(const std::string& out) {
  return {"vpxenc",
          "--codec=vp8",
          "--rt",
          "--cpu-used=-6",
          "--threads=2",
          "--end-usage=cbr",
          "--target-bitrate=" +
              std::to_string(vomrex::video::DefaultVideoBitrateKbps(
                  kWidth, kHeight, kFps)),
          "--error-resilient=1",
          "--lag-in-frames=0",
          "--kf-max-dist=" + std::to_string(kFps * 10),
          "--min-q=2",
          "--max-q=56",
          "--undershoot-pct=100",
          "--overshoot-pct=15",
          "--buf-initial-sz=500",
          "--buf-optimal-sz=600",
          "--buf-sz=1000",
          "--drop-frame=0",
          "--static-thresh=1",
          "--noise-sensitivity=0",
          "--token-parts=0",
          "--max-intra-rate=900",
          "--i420",
          "--width=" + std::to_string(kWidth),
          "--height=" + std::to_string(kHeight),
          "--fps=" + std::to_string(kFps) + "/1",
          "--limit=" + std::to_string(kCpuFrames),
          "--quiet",
          "-o",
          out,
          "-"};
}

// The raw frames of a CPU round, drawn once.
const std::vector<vomrex::video::VideoFrame>& RawFrames() {
  static const std::vector<vomrex::video::VideoFrame> frames = [] {
    std::vector<vomrex::video::VideoFrame> all;
    for (int i = 0; i < kCpuFrames; ++i)
      all.push_back(PatternFrame(static_cast<uint64_t>(i)));
    return all;
  }();
  return frames;
}

void VpxencCpu(benchmark::State& state) {
  const std::vector<vomrex::video::VideoFrame>& frames = RawFrames();
  const std::string out =
      (std::filesystem::temp_directory_path() /
       ("video-bench-" + std::to_string(::getpid()) + ".ivf"))
          .string();
  for (auto _ : state) {
    // Everything the child needs is made before it starts.
    std::vector<std::string> args = VpxencArgs(out);
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, "vpxenc", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (spawned != 0) {
      ::close(pipe_fds[1]);
      state.SkipWithError(
          "vpxenc does not start (vpx-tools, "
          "scripts/bootstrap.sh)");
      break;
    }
    bool written = true;
    for (const vomrex::video::VideoFrame& frame : frames) {
      const uint8_t* at = frame.data.data();
      size_t left = frame.data.size();
      while (left > 0 && written) {
        const ssize_t n = ::write(pipe_fds[1], at, left);
        if (n <= 0) {
          written = false;
          break;
        }
        at += n;
        left -= static_cast<size_t>(n);
      }
    }
    ::close(pipe_fds[1]);
    int status = 0;
    struct rusage usage {};
    const pid_t ended = ::wait4(pid, &status, 0, &usage);
    if (ended != pid || !written || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("vpxenc failed on the frames");
      break;
    }
    const double video_s = static_cast<double>(kCpuFrames) / kFps;
    const double per_s = (Ms(usage.ru_utime) + Ms(usage.ru_stime)) / video_s;
    std::error_code ec;
    const double bytes =
        static_cast<double>(std::filesystem::file_size(out, ec));
    state.SetIterationTime(per_s / 1000.0);
    state.counters["kbps"] = ec ? -1 : bytes * 8 / video_s / 1000;
    call_road::NoteTime("CpuPerVideoSecond", "vpxenc", per_s);
  }
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
}

void EncoderCpu(benchmark::State& state) {
  const std::vector<vomrex::video::VideoFrame>& frames = RawFrames();
  for (auto _ : state) {
    std::unique_ptr<vomrex::video::Vp8Encoder> encoder =
        vomrex::video::Vp8Encoder::Create({kWidth, kHeight, kFps, 0});
    if (!encoder) {
      state.SkipWithError("no encoder");
      break;
    }
    const double cpu0 = SelfCpuMs();
    size_t bytes = 0;
    int encoded = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::optional<vomrex::video::EncodedVideoFrame> out =
          encoder->Encode(frames[i], static_cast<int64_t>(i) * 90000 / kFps,
                          i == 0);
      if (out) {
        bytes += out->data.size();
        ++encoded;
      }
    }
    const double cpu1 = SelfCpuMs();
    const double video_s = static_cast<double>(frames.size()) / kFps;
    const double per_s = (cpu1 - cpu0) / video_s;
    state.SetIterationTime(per_s / 1000.0);
    state.counters["encoded"] = encoded;
    state.counters["kbps"] = static_cast<double>(bytes) * 8 / video_s / 1000;
    call_road::NoteTime("CpuPerVideoSecond", "encoder", per_s);
  }
}

// --- The figures beside their targets ----------------------------------------

void PrintTargets() {
  std::printf(
      "\nFigures (median [min-max] of the rounds; reported, not asserted)\n");
  double shell = -1;
  double encoder = -1;
  const std::string shell_figure =
      call_road::RoundsFigure("CameraToKeyFrame", "tavelin", &shell);
  const std::string encoder_figure =
      call_road::RoundsFigure("CameraToKeyFrame", "encoder", &encoder);
  if (shell >= 0) {
    std::printf("%-40s %-30s", "CameraToKeyFrame ms (press->key frame)",
                shell_figure.c_str());
    if (encoder >= 0) {
      std::printf(" target <= %.1f  %s", encoder + 300,
                  shell <= encoder + 300 ? "met" : "missed");
    }
    std::printf("\n%-40s %s\n", "  the encoder alone (made, key frame)",
                encoder_figure.c_str());
  }
  std::printf("%-40s %s\n", "CPU ms per s of 720p30 video, tavelin",
              call_road::RoundsFigure("CpuPerVideoSecond", "tavelin").c_str());
  std::printf(
      "%-40s %s\n", "  the same call, camera off (per s)",
      call_road::RoundsFigure("CpuPerVideoSecond", "voice_only").c_str());
  std::printf("%-40s %s\n", "  vpxenc --rt on the same frames",
              call_road::RoundsFigure("CpuPerVideoSecond", "vpxenc").c_str());
  std::printf("%-40s %s\n", "  the layer's encoder alone on them",
              call_road::RoundsFigure("CpuPerVideoSecond", "encoder").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A child that ends early is an error of its round, not the end of the
  // program.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> args = call_road::WithDefaultRounds(argc, argv, 5);
  auto once = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  alternated_runs::Add(
      {"CameraToKeyFrame",
       once,
       {{"tavelin", ShellKeyFrame}, {"encoder", EncoderKeyFrame}}});
  alternated_runs::Add({"CpuPerVideoSecond",
                        once,
                        {{"tavelin", ShellCpu},
                         {"vpxenc", VpxencCpu},
                         {"encoder", EncoderCpu}}});
  return alternated_runs::Main(static_cast<int>(args.size()), args.data(), [] {
    Shared().run.reset();
    Shared().sound.reset();
    PrintTargets();
  });
}
