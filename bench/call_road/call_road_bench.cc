// A voice call with the assistant through the real shell, library and
// stand-in (the chat window's harness: tavelin with the real libquenmark.so
// and its built-in content package under an X server of the benchmark's
// own, the stand-in with its voice service), on a sound server of the
// benchmark's own ("mic_in" as the microphone, "spk" as the speaker), in
// alternated rounds:
//   PressToListening  the click on the chat's call button -> the call page's
//                     status "listening", both from the page's own log lines
//                     (its "view" "open", written in the click's handler,
//                     and the status view model's state 1, or its 3,
//                     "replying", when the service's greeting starts before
//                     the page has shown listening: the call hears the user
//                     in either, and shows listening after the greeting
//                     only; the counters say which and when): beside
//                     plain_call_client.py asking the same stand-in for the
//                     channel's authorisation, a call id and the call
//                     configuration and making the voice service's
//                     WebSocket handshake. Each round's call is the first
//                     of a shell run of its own: the round before hangs
//                     up, ends tavelin and starts it again on the same
//                     folders, buses and stand-in, as a person reopens the
//                     application, and waits for the chat signed in (the
//                     last round's call stays open for the tone rounds).
//                     The round reads the memory of its shell too (see
//                     CallMemory). Target: within twice the
//                     plain client + 300 ms, and under 1.5 s.
//   FirstAudio        the click on the chat's call button -> the first sound
//                     of the service's greeting in a recording of
//                     "spk.monitor" (the call before hung up and the speaker
//                     quiet first); beside plain_first_audio_client.py
//                     making the same requests, joining the same voice
//                     service, starting the call on its control stream and
//                     playing the greeting's Opus packets with pacat into
//                     "spk" as they come, from its start. Target: within
//                     twice the plain client + 300 ms.
//   ToneIn            a 1 kHz tone into "mic_in": its first sample in a
//                     recording of "mic_in.monitor" -> the voice service's
//                     onset record of the first packet carrying it (the
//                     packet's arrival), the call listening; beside a plain
//                     recorder of the same monitor getting the same first
//                     sample. Target: within the loopback + 150 ms.
//   ToneOut           a 1 kHz tone sent by the voice service: its first
//                     packet leaving -> its first sample in a recording of
//                     "spk.monitor"; beside a plain player (pacat, 20 ms
//                     latency) writing the same tone into "spk", from the
//                     write of its first sample. Target: within the
//                     loopback + 150 ms.
//   CallMemory        PSS of the shell and its web processes during a call
//                     (listening, the greeting played, 10 s idle), read in
//                     every PressToListening round, beside the photo-answer
//                     page idle after its answer (as chat_window_bench
//                     measures it, a shell of its own, its rounds here).
//                     The memory table at the end gives the difference; the
//                     same rounds' chat before the call ("chat_before_call",
//                     signed in, 10 s idle) is in it too: the call's own
//                     part, the harness being the same. CallMemoryAnon
//                     gives the same readings' anonymous and shared-memory
//                     part, which other programs mapping the same
//                     libraries move much less. A filter that leaves the
//                     PressToListening rounds out leaves the photo page
//                     alone in them. Beside them, minimal_call_page: the
//                     minimal GTK + WebKit program of bench/shell_start
//                     showing the call page alone (call.html of the built
//                     content package, no call behind it), 13 s after its
//                     start; the table gives the call's difference to it.
//   IdleCallCpu       CPU time (user and system, every thread) per second
//                     of the shell and its web processes over 5 s of the
//                     call idle (listening, the greeting played, nobody
//                     speaking); beside the plain libopus loop of the
//                     call's own audio, one 20 ms frame at the call's
//                     settings encoded and decoded every 20 ms (the part
//                     of the call's cost no page can shed), and the
//                     minimal GTK + WebKit program of bench/shell_start
//                     showing the same call page idle in a window of the
//                     same size (the page with a bridge that answers the
//                     states of an idle call, idle_call_bridge.js, and no
//                     library), painting on the CPU where the shell does:
//                     the page's own painting told apart from the shell's.
//                     Target: the shell's tree within 3 x the plain loop,
//                     from the per-round ratios.
// The targets are printed beside the figures at the end, never asserted.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "call_road_for_bench.h"

namespace {

using namespace call_road_bench;
using namespace call_road::call_status;
using namespace std::chrono_literals;

// --- PressToListening --------------------------------------------------------

// Keeps a memory reading of CountTree(state, `program`, ...) (`kb`) as
// `side` of CallMemory, and its anonymous part as the same side of
// CallMemoryAnon: the whole falls and rises as other programs on the
// machine map the same libraries, the anonymous part much less.
void AddMemory(benchmark::State& state,
               const std::string& program,
               const std::string& side,
               long kb) {
  shell_pages::Readings& readings = shell_pages::Readings::Get();
  readings.Add("CallMemory", side, static_cast<double>(kb) / 1024.0);
  readings.Add("CallMemoryAnon", side,
               state.counters[program + "_anon_pss_kb"].value / 1024.0);
}

// Memory is read after a settle of this long, not on an event: the pages
// and the toolkit go on freeing what their start made (caches, collected
// garbage) for a while after the last thing shown, with nothing to say when
// they are done; chat_window_bench reads the photo page after as long.
constexpr auto kMemorySettle = 10s;

// One reading a round: the first call of a shell run of its own.
void PressToListening(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    CallRun* call = SignedIn(&error);
    if (call && !call->fresh() && !call->Reopen(&error))
      call = nullptr;
    if (!call) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["last_shell_exit"] = call->last_exit();
    // The chat idle before the call: the call's own part of its memory.
    std::this_thread::sleep_for(kMemorySettle);
    const long chat_kb =
        shell_pages::CountTree(state, "chat", call->shell_pid());
    CallRun::Connection connection;
    if (!call->Connect(&connection, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const double ms = static_cast<double>(connection.up - connection.open);
    state.SetIterationTime(ms / 1000.0);
    state.counters["click_to_open_ms"] =
        static_cast<double>(connection.open - connection.clicked);
    state.counters["open_to_connecting_ms"] =
        connection.connecting < 0
            ? -1
            : static_cast<double>(connection.connecting - connection.open);
    // When the stand-in saw each of the call's requests, from the open.
    for (const auto& [path, name] :
         std::vector<std::pair<std::string, std::string>>{
             {kAuthPath, "auth_seen_ms"},
             {kCallIdPath, "call_id_seen_ms"},
             {kCallConfigPath, "config_seen_ms"},
             {"/v1/channel", "upgrade_seen_ms"}}) {
      auto found = connection.seen.find(path);
      state.counters[name] =
          found == connection.seen.end()
              ? -1
              : found->second - static_cast<double>(connection.open);
    }
    // The call's memory, its greeting played out and the call idle.
    if (!InCall(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    // Which status the call came up in (listening 1, or the greeting's
    // replying 3), and when the page first said listening: before the
    // greeting, or only after it.
    state.counters["up_status"] = static_cast<double>(connection.up_status);
    const double listening_ms = static_cast<double>(
        call->WaitStatus(kListening, connection.open, 1s) - connection.open);
    state.counters["open_to_listening_ms"] = listening_ms;
    std::this_thread::sleep_for(kMemorySettle);
    const long call_kb =
        shell_pages::CountTree(state, "call", call->shell_pid());
    // Kept only once the whole round held, as the time table keeps it.
    call_road::NoteTime("PressToListening", "tavelin", ms);
    call_road::NoteTime("PressToListening", "listening_status", listening_ms);
    AddMemory(state, "call", "call", call_kb);
    AddMemory(state, "chat", "chat_before_call", chat_kb);
  }
}

void PlainClient(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    CallRun* call = SignedIn(&error);
    if (!call) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::string output;
    const bool ok = vomrex::devices::test::RunCommand(
        {TAVELIN_PYTHON,
         std::string(TAVELIN_SOURCE_DIR) +
             "/bench/call_road/plain_call_client.py",
         "--port", std::to_string(call->window().port()), "--ca",
         call->window().standin_dir() + "/ca.pem"},
        {}, &output);
    const JsonValue result = Json(output.substr(0, output.find('\n')));
    if (!ok || !result["ok"].IsBoolean() || !result["ok"].AsBoolean()) {
      state.SkipWithError(("the plain client failed: " + output).c_str());
      break;
    }
    state.SetIterationTime(result["total_ms"].AsReal() / 1000.0);
    call_road::NoteTime("PressToListening", "plain_client",
                        result["total_ms"].AsReal());
    for (const char* step : {"auth_ms", "call_id_ms", "config_ms"})
      state.counters[step] = result[step].AsReal();
  }
}

// --- ToneIn ------------------------------------------------------------------

// The steady-clock time of the first sound of `recording` once it holds
// one, or nothing after `limit`.
std::optional<SteadyClock::time_point> FirstSoundOf(
    const SpeakerRecording& recording,
    std::chrono::milliseconds limit) {
  return call_road::FirstSoundAfter(recording, std::nullopt, kSoundLevel,
                                    limit);
}

// Watches `recording` from its own thread and stamps when its samples
// first hold a sound: when a plain reader of the same source has it.
class SoundWatch {
 public:
  explicit SoundWatch(const SpeakerRecording& recording)
      : thread_([this, &recording] {
          size_t checked = 0;
          while (!stop_) {
            const std::vector<int16_t> now = recording.Snapshot();
            for (size_t i = checked; i < now.size(); ++i) {
              if (std::abs(static_cast<int>(now[i])) >= kSoundLevel) {
                heard_ = SteadyClock::now();
                found_ = true;
                return;
              }
            }
            checked = now.size();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~SoundWatch() { Stop(); }

  std::optional<SteadyClock::time_point> Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (!found_)
      return std::nullopt;
    return heard_;
  }

 private:
  std::atomic<bool> stop_{false};
  bool found_ = false;
  SteadyClock::time_point heard_;
  std::thread thread_;
};

void ToneIn(benchmark::State& state, bool through_call) {
  for (auto _ : state) {
    std::string error;
    CallRun* call = InCall(&error);
    CallSoundServer* sound = call ? Sound(&error) : nullptr;
    if (!sound || !SpeakerQuiet(*sound, 300, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const size_t record_start = call->Record().size();
    const size_t voice_start = call->VoiceRecord().size();
    if (through_call &&
        !call->Voice(std::string(R"({"cmd": "onset", "stream": ")") +
                         kClientAudio + R"(", "freq": 1000, "level": 0.05})",
                     nullptr, &error)) {
      state.SkipWithError(("onset: " + error).c_str());
      break;
    }
    std::unique_ptr<SpeakerRecording> microphone =
        sound->RecordMicrophone(&error);
    std::unique_ptr<SpeakerRecording> plain =
        microphone ? sound->RecordMicrophone(&error) : nullptr;
    if (!plain) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::optional<SoundWatch> watch;
    if (!through_call)
      watch.emplace(*plain);
    if (!sound->PlayTone(kToneHz, kToneMs, kToneAmplitude, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const std::optional<SteadyClock::time_point> entered =
        FirstSoundOf(*microphone, 2s);
    if (!entered) {
      state.SkipWithError("the tone is not in the microphone's recording");
      break;
    }
    double ms = -1;
    if (through_call) {
      const JsonValue onset = CallRun::WaitEntry(
          [call] { return call->VoiceRecord(); }, voice_start,
          [](const JsonValue& e) {
            return e["event"].AsString() == "onset" &&
                   e["stream"].AsString() == kClientAudio;
          },
          5s);
      if (onset.IsNull()) {
        state.SkipWithError("the voice service recorded no onset");
        break;
      }
      ms = static_cast<double>(onset["arrival_ns"].AsInteger() -
                               WallNsOf(*entered)) /
           1e6;
    } else {
      const std::optional<SteadyClock::time_point> heard = watch->Stop();
      if (!heard) {
        state.SkipWithError("the plain recorder got no tone");
        break;
      }
      ms = std::chrono::duration<double, std::milli>(*heard - *entered).count();
    }
    if (!AnswerOver(*call, *sound, record_start, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    call_road::NoteTime("ToneIn", through_call ? "call" : "loopback", ms);
  }
}

// --- FirstAudio --------------------------------------------------------------

// The speaker recorded from a quiet moment on, no call playing into it: the
// round's greeting is then the first sound in it.
std::unique_ptr<SpeakerRecording> QuietWithoutCall(CallRun& call,
                                                   CallSoundServer& sound,
                                                   std::string* error) {
  if (!call.HangUp(error))
    return nullptr;
  return call_road::QuietSpeaker(sound, 300, kSoundLevel, error);
}

void FirstAudio(benchmark::State& state, bool through_shell) {
  for (auto _ : state) {
    std::string error;
    CallRun* call = SignedIn(&error);
    CallSoundServer* sound = call ? Sound(&error) : nullptr;
    std::unique_ptr<SpeakerRecording> speaker =
        sound ? QuietWithoutCall(*call, *sound, &error) : nullptr;
    if (!speaker) {
      state.SkipWithError(error.c_str());
      break;
    }
    double ms = -1;
    if (through_shell) {
      CallRun::Connection connection;
      if (!call->Connect(&connection, &error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      const std::optional<SteadyClock::time_point> heard =
          FirstSoundOf(*speaker, 20s);
      if (!heard) {
        state.SkipWithError("the greeting did not reach the speaker");
        break;
      }
      ms = static_cast<double>(WallNsOf(*heard)) / 1e6 -
           static_cast<double>(connection.clicked);
      // Where the set-up's time goes, from the click: the page's layer
      // open, its "connecting", the stand-in's sight of each request, and
      // the status of the call up.
      const double clicked = static_cast<double>(connection.clicked);
      state.counters["click_to_open_ms"] =
          static_cast<double>(connection.open) - clicked;
      state.counters["click_to_connecting_ms"] =
          connection.connecting < 0
              ? -1
              : static_cast<double>(connection.connecting) - clicked;
      for (const auto& [path, name] :
           std::vector<std::pair<std::string, std::string>>{
               {kAuthPath, "click_to_auth_ms"},
               {kCallIdPath, "click_to_call_id_ms"},
               {kCallConfigPath, "click_to_config_ms"}}) {
        auto found = connection.seen.find(path);
        state.counters[name] =
            found == connection.seen.end() ? -1 : found->second - clicked;
      }
      // The page's Connect sent: its view models made and followed.
      const int64_t sent = call->WaitState(
          "CallPage", "connect",
          [](const JsonValue& v) {
            return v.IsString() && v.AsString() == "sent";
          },
          connection.open, 1s);
      state.counters["click_to_connect_sent_ms"] =
          sent < 0 ? -1 : static_cast<double>(sent) - clicked;
      state.counters["click_to_up_ms"] =
          static_cast<double>(connection.up) - clicked;
    } else {
      std::string output;
      const bool ok = vomrex::devices::test::RunCommand(
          {TAVELIN_PYTHON,
           std::string(TAVELIN_SOURCE_DIR) +
               "/bench/call_road/plain_first_audio_client.py",
           "--port", std::to_string(call->window().port()), "--ca",
           call->window().standin_dir() + "/ca.pem", "--sink", "spk"},
          sound->env(), &output);
      const JsonValue result = Json(output.substr(0, output.find('\n')));
      if (!ok || !result["ok"].IsBoolean() || !result["ok"].AsBoolean()) {
        state.SkipWithError(("the plain client failed: " + output).c_str());
        break;
      }
      const std::optional<SteadyClock::time_point> heard =
          FirstSoundOf(*speaker, 5s);
      if (!heard) {
        state.SkipWithError("the plain client's greeting was not heard");
        break;
      }
      ms = static_cast<double>(WallNsOf(*heard) -
                               result["start_wall_ns"].AsInteger()) /
           1e6;
      for (const char* step : {"joined_ms", "configured_ms", "first_packet_ms"})
        state.counters[step] = result[step].AsReal();
    }
    state.SetIterationTime(ms / 1000.0);
    call_road::NoteTime("FirstAudio",
                        through_shell ? "tavelin" : "plain_client", ms);
  }
}

// --- ToneOut -----------------------------------------------------------------

// pacat playing the tone into `sink`, written to its standard input at the
// pace it plays: the steady-clock time of the write of its first sample.
std::optional<SteadyClock::time_point> PlayPaced(const CallSoundServer& sound,
                                                 const std::string& sink,
                                                 std::string* error) {
  const int rate = CallSoundServer::kRate;
  return call_road::PlayPaced(
      sound, sink,
      vomrex::devices::test::MakeTone(
          kToneHz, rate, static_cast<size_t>(rate) * kToneMs / 1000,
          kToneAmplitude * 32767.0),
      rate, error);
}

void ToneOut(benchmark::State& state, bool through_call) {
  for (auto _ : state) {
    std::string error;
    CallRun* call = InCall(&error);
    CallSoundServer* sound = call ? Sound(&error) : nullptr;
    std::unique_ptr<SpeakerRecording> speaker =
        sound ? call_road::QuietSpeaker(*sound, 300, kSoundLevel, &error)
              : nullptr;
    if (!speaker) {
      state.SkipWithError(error.c_str());
      break;
    }
    double ms = -1;
    if (through_call) {
      const size_t voice_start = call->VoiceRecord().size();
      JsonValue answer;
      if (!call->Voice(R"({"cmd": "tone", "freq": 1000, "ms": 400,
                           "amplitude": 0.3})",
                       &answer, &error)) {
        state.SkipWithError(("tone: " + error).c_str());
        break;
      }
      const std::string stream = answer["stream"].AsString();
      const JsonValue sent = CallRun::WaitEntry(
          [call] { return call->VoiceRecord(); }, voice_start,
          [&](const JsonValue& e) {
            return e["event"].AsString() == "tone_first_packet" &&
                   e["stream"].AsString() == stream;
          },
          5s);
      const std::optional<SteadyClock::time_point> heard =
          FirstSoundOf(*speaker, 5s);
      if (sent.IsNull() || !heard) {
        state.SkipWithError(sent.IsNull()
                                ? "the voice service sent no tone"
                                : "the tone from the voice service did not "
                                  "reach the speaker");
        break;
      }
      ms = static_cast<double>(WallNsOf(*heard) - sent["t_ns"].AsInteger()) /
           1e6;
    } else {
      const std::optional<SteadyClock::time_point> written =
          PlayPaced(*sound, "spk", &error);
      const std::optional<SteadyClock::time_point> heard =
          written ? FirstSoundOf(*speaker, 2s) : std::nullopt;
      if (!heard) {
        state.SkipWithError(error.empty() ? "the plain player's tone did not "
                                            "reach the speaker"
                                          : error.c_str());
        break;
      }
      ms = std::chrono::duration<double, std::milli>(*heard - *written).count();
    }
    // The tone played out before the next round.
    if (!Await([&] { return QuietFor(*speaker, 300); }, 10s)) {
      state.SkipWithError("the speaker did not fall quiet after the tone");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    call_road::NoteTime("ToneOut", through_call ? "call" : "loopback", ms);
  }
}

// --- CallMemory --------------------------------------------------------------

void PhotoIdle(benchmark::State& state) {
  for (auto _ : state) {
    // No other shell shares the pages of the one measured.
    Shared().run.reset();
    shell_pages::PageRun what;
    what.page = "photo";
    chat_road::ChatRoadRun run;
    std::string error;
    const shell_pages::ProbeRecord record =
        shell_pages::RunPage(run, what, &error);
    if (!error.empty() || record.answers.empty() ||
        record.answers[0].markdown.empty()) {
      state.SkipWithError(error.empty() ? "no answer shown" : error.c_str());
      break;
    }
    std::this_thread::sleep_for(kMemorySettle);
    const long kb = shell_pages::CountTree(state, "photo", run.shell_pid());
    run.Stop();
    AddMemory(state, "photo", "photo", kb);
    state.SetIterationTime(kb / 1024.0 / 1000.0);
  }
}

// --- IdleCallCpu -------------------------------------------------------------

// How long a side settles before its CPU time is read (the page's start,
// the call's last change), and how long the reading runs.
constexpr auto kCpuSettle = 3s;
constexpr auto kCpuSpan = 5s;
// The shell's main window opens at this size; the minimal program's window
// is made as large, the drawn surfaces growing with it.
constexpr char kWindowSize[] = "1200x800";
// The call's microphone stream: mono at this bitrate (media_session.cc).
constexpr int32_t kCallBitrate = 32000;

// The CPU time per second of `root` and every process below it over
// kCpuSpan, with counters named after `program`: the whole tree, the root
// alone and its web processes. False with `error` when a process of the
// tree went or could not be read meanwhile.
bool TreeCpuPerSecond(benchmark::State& state,
                      const std::string& program,
                      pid_t root,
                      double* per_s,
                      std::string* error) {
  struct Reading {
    pid_t pid;
    bool web;
    double start;
  };
  std::vector<Reading> tree;
  const auto started = SteadyClock::now();
  for (const bench::ProcessPss& process : bench::TreeProcesses(root)) {
    tree.push_back({process.pid, process.name.rfind("WebKitWebProces", 0) == 0,
                    bench::ProcessCpuMs(process.pid)});
  }
  std::this_thread::sleep_for(kCpuSpan);
  const double span_s =
      std::chrono::duration<double>(SteadyClock::now() - started).count();
  double total = 0, root_ms = 0, web_ms = 0;
  for (const Reading& process : tree) {
    const double end = bench::ProcessCpuMs(process.pid);
    if (process.start < 0 || end < 0) {
      *error = program + ": the CPU time of process " +
               std::to_string(process.pid) + " is unreadable";
      return false;
    }
    total += end - process.start;
    if (process.pid == root)
      root_ms += end - process.start;
    else if (process.web)
      web_ms += end - process.start;
  }
  *per_s = total / span_s;
  state.counters[program + "_cpu_ms_per_s"] = *per_s;
  state.counters[program + "_ui_cpu_ms_per_s"] = root_ms / span_s;
  state.counters[program + "_web_cpu_ms_per_s"] = web_ms / span_s;
  state.counters[program + "_processes"] = static_cast<double>(tree.size());
  return true;
}

// Keeps a round's ms of CPU per second as its time and in the table the
// targets are read from.
void NoteCpu(benchmark::State& state, const std::string& side, double per_s) {
  state.SetIterationTime(per_s / 1000.0);
  call_road::NoteTime("IdleCallCpu", side, per_s);
}

void ShellIdleCall(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    CallRun* call = InCall(&error);
    if (!call) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::this_thread::sleep_for(kCpuSettle);
    double per_s = 0;
    if (!TreeCpuPerSecond(state, "tavelin", call->shell_pid(), &per_s,
                          &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    NoteCpu(state, "tavelin", per_s);
  }
}

// The call's audio alone: a 20 ms frame of quiet noise (what an idle
// microphone hears) encoded and the packet decoded at the call's settings,
// one frame every 20 ms, on a thread of its own whose CPU time is read.
void OpusLoop(benchmark::State& state) {
  for (auto _ : state) {
    double per_s = -1;
    std::thread loop([&per_s] {
      auto encoder = vomrex::media::OpusFrameEncoder::Create(1, kCallBitrate);
      auto decoder = vomrex::media::OpusFrameDecoder::Create(1);
      if (!encoder || !decoder)
        return;
      std::vector<int16_t> frame(vomrex::media::kMediaFrameSamples);
      std::vector<int16_t> out;
      uint32_t noise = 1;
      const auto cpu_ms = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1000.0 +
               static_cast<double>(t.tv_nsec) / 1e6;
      };
      const double cpu0 = cpu_ms();
      const auto started = SteadyClock::now();
      auto next = started;
      while (next - started < kCpuSpan) {
        for (int16_t& sample : frame) {
          noise = noise * 1664525u + 1013904223u;
          sample =
              static_cast<int16_t>(static_cast<int32_t>(noise >> 24) - 128);
        }
        const std::vector<uint8_t> packet = encoder->Encode(frame);
        decoder->Decode(packet, &out);
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
      const double span_s =
          std::chrono::duration<double>(SteadyClock::now() - started).count();
      per_s = (cpu_ms() - cpu0) / span_s;
    });
    loop.join();
    if (per_s < 0) {
      state.SkipWithError("libopus refused the call's settings");
      break;
    }
    state.counters["opus_loop_cpu_ms_per_s"] = per_s;
    NoteCpu(state, "opus_loop", per_s);
  }
}

// A copy of the built content package whose bridge is idle_call_bridge.js,
// made once for the rounds; empty with `error` when it could not be made.
const std::string& IdleCallPackage(std::string* error) {
  namespace fs = std::filesystem;
  static std::string dir;
  static std::string failed;
  if (dir.empty() && failed.empty()) {
    char pattern[] = "/tmp/call-road-bench-page-XXXXXX";
    if (!::mkdtemp(pattern)) {
      failed = "cannot make a folder for the call page";
    } else {
      std::error_code ec;
      fs::copy(TAVELIN_CONTENT_DIR, pattern, fs::copy_options::recursive, ec);
      if (!ec) {
        fs::copy_file(fs::path(TAVELIN_SOURCE_DIR) / "bench" / "call_road" /
                          "idle_call_bridge.js",
                      fs::path(pattern) / "bridge.js",
                      fs::copy_options::overwrite_existing, ec);
      }
      if (ec)
        failed = "cannot copy the call page: " + ec.message();
      else
        dir = pattern;
    }
  }
  *error = failed;
  return dir;
}

void RemoveIdleCallPackage() {
  std::string error;
  const std::string& dir = IdleCallPackage(&error);
  if (dir.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The minimal GTK + WebKit program of bench/shell_start showing `url` of
// the content folder `dir` in a window of the chat window's size, painting
// on the CPU where the shell does (no GPU); its pid, or 0 with the
// iteration skipped.
pid_t StartMinimalCallPage(benchmark::State& state,
                           const std::string& dir,
                           const char* url) {
  std::vector<std::string> arguments = {MINIMAL_WEBVIEW_EXECUTABLE};
  if (!webshell::HasGpuDevice("/dev"))
    arguments.push_back("--cpu-drawing");
  arguments.insert(arguments.end(),
                   {"--size", kWindowSize, "--content", dir, url});
  const pid_t minimal = webshell::testing::Spawn(arguments, "/dev/null");
  if (minimal <= 0) {
    state.SkipWithError("cannot start the minimal program");
    return 0;
  }
  return minimal;
}

void MinimalCallPageCpu(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    const std::string& dir = IdleCallPackage(&error);
    if (dir.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    auto display = webshell::testing::TestDisplay::Start(&error);
    if (!display) {
      state.SkipWithError(error.c_str());
      break;
    }
    const pid_t minimal = StartMinimalCallPage(
        state, dir, "halvenor://tavelin/call.html?agent=chat");
    if (minimal == 0)
      break;
    std::this_thread::sleep_for(kCpuSettle);
    double per_s = 0;
    const bool read =
        TreeCpuPerSecond(state, "minimal", minimal, &per_s, &error);
    webshell::testing::EndChild(minimal, 5s);
    if (!read) {
      state.SkipWithError(error.c_str());
      break;
    }
    NoteCpu(state, "minimal_call_page", per_s);
  }
}

// "median [min-max] of n" of the per-round ratios `side` / the plain loop.
std::string CpuRatios(const std::string& side, double* median) {
  const std::vector<double>& ours = call_road::TimesOf("IdleCallCpu", side);
  const std::vector<double>& loop =
      call_road::TimesOf("IdleCallCpu", "opus_loop");
  const std::string name = side + "_per_opus_loop";
  for (size_t i = 0; i < ours.size() && i < loop.size(); ++i) {
    if (loop[i] > 0)
      call_road::NoteTime("IdleCallCpuRatio", name, ours[i] / loop[i]);
  }
  return call_road::RoundsFigure("IdleCallCpuRatio", name, median);
}

// The minimal GTK + WebKit program of bench/shell_start showing the call
// page of the built content package on a page of its own, in a window of
// the chat window's size, painting as the shell's views do (on the CPU
// without a GPU): what the call page's drawing costs with neither the
// shell, nor the library, nor a call behind it.
void MinimalCallPageMemory(benchmark::State& state) {
  for (auto _ : state) {
    // No shell shares the pages of the one measured.
    Shared().run.reset();
    std::string error;
    auto display = webshell::testing::TestDisplay::Start(&error);
    if (!display) {
      state.SkipWithError(error.c_str());
      break;
    }
    const pid_t minimal = StartMinimalCallPage(state, TAVELIN_CONTENT_DIR,
                                               "halvenor://tavelin/call.html");
    if (minimal == 0)
      break;
    // Its start, then the same settle as the call's reading.
    std::this_thread::sleep_for(3s + kMemorySettle);
    const long kb = shell_pages::CountTree(state, "minimal_call_page", minimal);
    webshell::testing::EndChild(minimal, 5s);
    AddMemory(state, "minimal_call_page", "minimal_call_page", kb);
    state.SetIterationTime(kb / 1024.0 / 1000.0);
  }
}

// --- The figures beside their targets ----------------------------------------

void PrintTargets() {
  std::printf(
      "\nTargets (medians of every iteration, ms; reported, not asserted)\n");
  const double press = MedianOf("PressToListening", "tavelin");
  const double plain = MedianOf("PressToListening", "plain_client");
  if (press >= 0 && plain >= 0) {
    const double bound = std::min(2 * plain + 300, 1500.0);
    std::printf(
        "%-18s %8.1f %-22s target <= min(2 x %.1f %s + 300, 1500) = %.1f  "
        "%s\n",
        "PressToListening", press,
        RangeOf("PressToListening", "tavelin").c_str(), plain,
        RangeOf("PressToListening", "plain_client").c_str(), bound,
        press <= bound ? "met" : "missed");
    // The status "listening" itself, which the greeting puts off when it
    // starts first.
    const double status = MedianOf("PressToListening", "listening_status");
    std::printf("%-18s %8.1f %-22s the same bound: %s\n", "  (listening)",
                status, RangeOf("PressToListening", "listening_status").c_str(),
                status <= bound ? "met" : "missed");
  }
  const double first = MedianOf("FirstAudio", "tavelin");
  const double plain_first = MedianOf("FirstAudio", "plain_client");
  if (first >= 0 && plain_first >= 0) {
    std::printf("%-18s %8.1f %-22s target <= 2 x %.1f %s + 300 = %.1f  %s\n",
                "FirstAudio", first, RangeOf("FirstAudio", "tavelin").c_str(),
                plain_first, RangeOf("FirstAudio", "plain_client").c_str(),
                2 * plain_first + 300,
                first <= 2 * plain_first + 300 ? "met" : "missed");
  }
  for (const char* tone : {"ToneIn", "ToneOut"}) {
    const double ours = MedianOf(tone, "call");
    const double loop = MedianOf(tone, "loopback");
    if (ours < 0 || loop < 0)
      continue;
    std::printf("%-18s %8.1f %-22s target <= %.1f %s + 150 = %.1f  %s\n", tone,
                ours, RangeOf(tone, "call").c_str(), loop,
                RangeOf(tone, "loopback").c_str(), loop + 150,
                ours <= loop + 150 ? "met" : "missed");
  }
  std::printf("\nCPU ms per s of the idle call (median [min-max] of rounds)\n");
  for (const char* side : {"tavelin", "minimal_call_page", "opus_loop"}) {
    std::printf("%-40s %s\n", side,
                call_road::RoundsFigure("IdleCallCpu", side).c_str());
  }
  for (const char* side : {"tavelin", "minimal_call_page"}) {
    double ratio = -1;
    const std::string figure = CpuRatios(side, &ratio);
    if (ratio < 0)
      continue;
    std::printf("%-40s %s  target <= 3  %s\n",
                (std::string(side) + " / opus_loop").c_str(), figure.c_str(),
                std::string(side) == "tavelin" ? (ratio <= 3 ? "met" : "missed")
                                               : "(the page alone)");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A player that ends early is an error of its round, not the end of the
  // program.
  ::signal(SIGPIPE, SIG_IGN);
  auto rounds = [](benchmark::internal::Benchmark* b, int iterations) {
    b->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  };
  alternated_runs::Comparison press{
      "PressToListening",
      [&](benchmark::internal::Benchmark* b) { rounds(b, 1); },
      {{"tavelin", PressToListening}, {"plain_client", PlainClient}}};
  alternated_runs::Add(press);
  alternated_runs::Comparison first_audio{
      "FirstAudio",
      [&](benchmark::internal::Benchmark* b) { rounds(b, 3); },
      {{"tavelin", [](benchmark::State& s) { FirstAudio(s, true); }},
       {"plain_client", [](benchmark::State& s) { FirstAudio(s, false); }}}};
  alternated_runs::Add(first_audio);
  alternated_runs::Comparison tone_in{
      "ToneIn",
      [&](benchmark::internal::Benchmark* b) { rounds(b, 3); },
      {{"call", [](benchmark::State& s) { ToneIn(s, true); }},
       {"loopback", [](benchmark::State& s) { ToneIn(s, false); }}}};
  alternated_runs::Add(tone_in);
  alternated_runs::Comparison tone_out{
      "ToneOut",
      [&](benchmark::internal::Benchmark* b) { rounds(b, 3); },
      {{"call", [](benchmark::State& s) { ToneOut(s, true); }},
       {"loopback", [](benchmark::State& s) { ToneOut(s, false); }}}};
  alternated_runs::Add(tone_out);
  // After the tone rounds, whose call stays open for it.
  alternated_runs::Comparison idle_cpu{
      "IdleCallCpu",
      [&](benchmark::internal::Benchmark* b) { rounds(b, 1); },
      {{"tavelin", ShellIdleCall},
       {"opus_loop", OpusLoop},
       {"minimal_call_page", MinimalCallPageCpu}}};
  alternated_runs::Add(idle_cpu);
  // The call's side of the memory is read in the PressToListening rounds.
  alternated_runs::Add(shell_pages::ShellRounds(
      "CallMemory",
      {{"photo", PhotoIdle}, {"minimal_call_page", MinimalCallPageMemory}}));
  return alternated_runs::Main(argc, argv, [] {
    Shared().run.reset();
    Shared().sound.reset();
    RemoveIdleCallPackage();
    PrintTargets();
    shell_pages::Readings::Get().Print(
        "MB PSS of the whole process tree (CallMemoryAnon: its anonymous "
        "and shared-memory part)",
        {{"CallMemory",
          {"call", "photo", "chat_before_call", "minimal_call_page"}},
         {"CallMemoryAnon",
          {"call", "photo", "chat_before_call", "minimal_call_page"}}});
  });
}
