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
//                     alone in them.
// The targets are printed beside the figures at the end, never asserted.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "devices/sound_server_for_test.h"
#include "shell_page_road.h"
#include "window_harness.h"

namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using call_road::CallSoundServer;
using call_road::SpeakerRecording;
using call_road::VoiceControl;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The status view model's values.
constexpr int64_t kConnecting = 0;
constexpr int64_t kListening = 1;
constexpr int64_t kThinking = 2;
constexpr int64_t kReplying = 3;
constexpr int64_t kReplyingAlt = 4;

constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 0.3;
constexpr int kToneMs = 400;
// A sample at or above this (of full scale 32767) is sound; a null sink's
// silence is all zeros. A 20 ms window is sounding at this rms.
constexpr double kSoundLevel = 300;
// The client's audio stream, as the voice service names it.
constexpr char kClientAudio[] = "ai-audio-stream";
constexpr char kAuthPath[] = "/api/user/vomrex/getAuthInfo";
constexpr char kCallIdPath[] = "/api/voicecall/generateId";
constexpr char kCallConfigPath[] = "/api/voicecall/getCallConfig";

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t WallMs() {
  return WallNs() / 1000000;
}

// A steady-clock time (the recordings' clock) on the wall clock (the
// service's and the page's), in ns.
int64_t WallNsOf(SteadyClock::time_point t) {
  const int64_t wall = WallNs();
  const SteadyClock::time_point now = SteadyClock::now();
  return wall -
         std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count();
}

// Asks `done` every `step` until it holds or `limit` passes.
bool Await(const std::function<bool()>& done,
           std::chrono::milliseconds limit,
           std::chrono::milliseconds step = 20ms) {
  const auto end = SteadyClock::now() + limit;
  for (;;) {
    if (done())
      return true;
    if (SteadyClock::now() >= end)
      return false;
    std::this_thread::sleep_for(step);
  }
}

std::vector<JsonValue> JsonLines(const std::string& path) {
  std::vector<JsonValue> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    JsonValue entry;
    if (entry.ParseFromJson(line.data(), line.size()) == 0)
      out.push_back(std::move(entry));
  }
  return out;
}

JsonValue Json(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text.data(), text.size());
  return value;
}

// The last `limit` characters of `text`, for a message.
std::string Tail(const std::string& text, size_t limit = 3000) {
  return text.substr(text.size() > limit ? text.size() - limit : 0);
}

// The index of the first sample of the first sound in `samples` (the first
// sample at kSoundLevel in or just before the first sounding 20 ms window),
// or -1.
long FirstSoundSample(const std::vector<int16_t>& samples, int rate) {
  const double window_ms = call_road::FirstSoundMs(samples, rate, kSoundLevel);
  if (window_ms < 0)
    return -1;
  const long window = rate / 50;
  const long at = std::lround(window_ms * rate / 1000.0);
  const long from = std::max(0L, at - window);
  const long to = std::min(static_cast<long>(samples.size()), at + window);
  for (long i = from; i < to; ++i) {
    if (std::abs(static_cast<int>(samples[static_cast<size_t>(i)])) >=
        kSoundLevel)
      return i;
  }
  return at;
}

// Whether the last `ms` of `recording` are quiet (and it holds that much).
bool QuietFor(const SpeakerRecording& recording, int ms) {
  const std::vector<int16_t> now = recording.Snapshot();
  const size_t span = static_cast<size_t>(recording.rate()) * ms / 1000;
  if (now.size() < span)
    return false;
  return std::all_of(now.end() - static_cast<ptrdiff_t>(span), now.end(),
                     [](int16_t s) { return std::abs(s) < kSoundLevel; });
}

// One line the call page wrote.
struct PageLine {
  std::string vm;
  std::string state;
  JsonValue value;
  int64_t t = 0;
};

// tavelin signed in on the chat, on a sound server, with the voice
// service's test-command line.
class CallRun {
 public:
  ~CallRun() {
    voice_.reset();
    window_.reset();
    std::error_code ignored;
    if (!folder_.empty())
      fs::remove_all(folder_, ignored);
  }

  bool Start(const CallSoundServer& sound, std::string* error) {
    char folder[] = "/tmp/call-road-bench-XXXXXX";
    if (!mkdtemp(folder)) {
      *error = "no temporary folder";
      return false;
    }
    folder_ = folder;
    WindowRun::Options options;
    const std::string control_file = folder_ + "/voice_control";
    options.standin_flags = {"--instant", "--voice-control-file", control_file};
    options.shell_environment = sound.env();
    options.artifacts = "call_road_bench";
    window_ = std::make_unique<WindowRun>();
    if (!window_->Start(options, error))
      return false;
    voice_ = VoiceControl::Open(control_file, error);
    if (!voice_)
      return false;
    return AwaitChat(error);
  }

  // Whether no call was pressed since the shell started.
  bool fresh() const { return !pressed_; }

  // Hangs up, ends tavelin and starts it again on the same folders, buses
  // and stand-in, as a person reopens the application, and waits for the
  // chat signed in: the next call is the first of a shell run again.
  bool Reopen(std::string* error) {
    if (!HangUp(error))
      return false;
    // The web processes of the ended shell go after it; until they have, a
    // reading of the new shell's memory would share pages with them.
    std::vector<pid_t> last_run;
    for (const bench::ProcessPss& process : bench::TreeProcesses(shell_pid())) {
      last_run.push_back(process.pid);
    }
    last_exit_ = window_->StopShell();
    if (last_exit_ != 0) {
      std::fprintf(stderr, "tavelin ended with status %d\n%s\n", last_exit_,
                   Tail(window_->Output()).c_str());
    }
    if (!Await(
            [&] {
              return std::none_of(last_run.begin(), last_run.end(),
                                  chat_window::ProcessRuns);
            },
            30s)) {
      *error = "the ended shell's processes still run";
      return false;
    }
    pressed_ = false;
    greeted_ = false;
    in_call_ = false;
    if (!window_->StartShell(error))
      return false;
    return AwaitChat(error);
  }

  // The exit status of the shell run Reopen ended (-1: none ended).
  int last_exit() const { return last_exit_; }

  WindowRun& window() { return *window_; }
  pid_t shell_pid() const { return window_->shell_pid(); }

  // Presses the enabled button `name`; `clicked` (when given) gets the wall
  // clock's ms just before the click.
  bool Press(const std::string& name,
             std::string* error,
             int64_t* clicked = nullptr) {
    std::optional<AccessibleNode> tree = window_->WaitForTree(
        [&](const AccessibleNode& t) { return Named(t, name) != nullptr; },
        30s);
    const AccessibleNode* button = tree ? Named(*tree, name) : nullptr;
    if (!button) {
      *error = "no " + name + " to press";
      return false;
    }
    if (clicked)
      *clicked = WallMs();
    if (!window_->Click(*button)) {
      *error = "the click on " + name + " did not go in";
      return false;
    }
    return true;
  }

  // Waits for the chat, signed in, to offer a call: a shell run of a
  // signed-out account is signed in as a person does it.
  bool AwaitChat(std::string* error) {
    const auto sign_in = [](const AccessibleNode& t) {
      const AccessibleNode* b = FindNode(t, "push button", "Sign in");
      return b && b->Has("enabled") ? b : nullptr;
    };
    std::optional<AccessibleNode> tree = window_->WaitForTree(
        [&](const AccessibleNode& t) {
          return sign_in(t) || Named(t, "Call") != nullptr;
        },
        90s);
    if (!tree) {
      *error = "tavelin's window did not come";
      return false;
    }
    if (Named(*tree, "Call"))
      return true;
    const AccessibleNode* button = sign_in(*tree);
    if (!button || !window_->Click(*button)) {
      *error = "no sign-in button:\n" + chat_window::Describe(*tree);
      return false;
    }
    tree = window_->WaitForTree(
        [](const AccessibleNode& t) { return Named(t, "Call") != nullptr; },
        60s);
    if (!tree || !Named(*tree, "Call")) {
      *error = "no call button after the sign-in";
      return false;
    }
    return true;
  }

  // The page's "call-state" lines, read afresh only when a log file grew,
  // oldest first.
  const std::vector<PageLine>& Lines() {
    std::string stamp;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(window_->root(), ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".dwelp")
        continue;
      std::error_code size_error;
      stamp += it->path().string() + ":" +
               std::to_string(fs::file_size(it->path(), size_error)) + ";";
    }
    if (stamp == log_stamp_)
      return lines_;
    log_stamp_ = stamp;
    lines_.clear();
    constexpr char kKind[] = "call-state ";
    std::istringstream in(window_->LogLines(kKind));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(kKind);
      const size_t end = line.rfind('}');
      if (at == std::string::npos || end == std::string::npos || end < at)
        continue;
      const size_t from = at + sizeof(kKind) - 1;
      const std::string text = line.substr(from, end + 1 - from);
      JsonValue value;
      if (value.ParseFromJson(text.data(), text.size()) != 0)
        continue;
      PageLine entry;
      entry.vm = value["vm"].AsString();
      entry.state = value["state"].AsString();
      entry.t = value["t"].AsInteger();
      entry.value = value["value"];
      lines_.push_back(std::move(entry));
    }
    std::stable_sort(
        lines_.begin(), lines_.end(),
        [](const PageLine& a, const PageLine& b) { return a.t < b.t; });
    return lines_;
  }

  // The page's time of the first line of `vm`'s `state` at or after `after`
  // that `match` takes (its value in `value`, when given); -1 after `limit`.
  int64_t WaitState(const std::string& vm,
                    const std::string& state,
                    const std::function<bool(const JsonValue&)>& match,
                    int64_t after,
                    std::chrono::milliseconds limit,
                    JsonValue* value = nullptr) {
    int64_t found = -1;
    Await(
        [&] {
          for (const PageLine& line : Lines()) {
            if (line.t >= after && line.vm == vm && line.state == state &&
                match(line.value)) {
              found = line.t;
              if (value)
                *value = line.value;
              return true;
            }
          }
          return false;
        },
        limit, 100ms);
    return found;
  }

  int64_t WaitStatus(int64_t status,
                     int64_t after,
                     std::chrono::milliseconds limit) {
    return WaitState(
        "CallStatusViewModel", "state",
        [status](const JsonValue& v) {
          return v.IsInteger() && v.AsInteger() == status;
        },
        after, limit);
  }

  // The first status of the call up at or after `after`, and which
  // (`status`). The service greets as the call starts: the status shows
  // listening, or, when the greeting's start comes before the page has
  // shown it, replying (listening only once the greeting has played). The
  // call hears the user in either (speaking cuts the greeting short).
  int64_t WaitCallUp(int64_t after,
                     std::chrono::milliseconds limit,
                     int64_t* status) {
    JsonValue value;
    const int64_t at = WaitState(
        "CallStatusViewModel", "state",
        [](const JsonValue& v) {
          if (!v.IsInteger())
            return false;
          const int64_t s = v.AsInteger();
          return s == kListening || s == kThinking || s == kReplying ||
                 s == kReplyingAlt;
        },
        after, limit, &value);
    *status = at < 0 ? -1 : value.AsInteger();
    return at;
  }

  int64_t WaitView(const std::string& value,
                   int64_t after,
                   std::chrono::milliseconds limit) {
    return WaitState(
        "CallPage", "view",
        [&](const JsonValue& v) {
          return v.IsString() && v.AsString() == value;
        },
        after, limit);
  }

  // What the stand-in was asked (and its voice service's call events), and
  // the voice service's own record.
  std::vector<JsonValue> Record() const {
    return JsonLines(window_->standin_dir() + "/requests.jsonl");
  }
  std::vector<JsonValue> VoiceRecord() const {
    return JsonLines(window_->standin_dir() + "/voice.jsonl");
  }

  // Waits for an entry of `record()` past `from` that `match` takes.
  static JsonValue WaitEntry(
      const std::function<std::vector<JsonValue>()>& read,
      size_t from,
      const std::function<bool(const JsonValue&)>& match,
      std::chrono::milliseconds limit) {
    JsonValue found;
    Await(
        [&] {
          const std::vector<JsonValue> entries = read();
          for (size_t i = from; i < entries.size(); ++i) {
            if (match(entries[i])) {
              found = entries[i];
              return true;
            }
          }
          return false;
        },
        limit, 10ms);
    return found;
  }

  static bool Played(const JsonValue& e, const std::string& what) {
    return e["kind"].AsString() == "voice_call" &&
           e["event"].AsString() == "played" && e["what"].AsString() == what;
  }

  bool Voice(const std::string& command,
             JsonValue* answer,
             std::string* error) {
    return voice_->Send(Json(command), answer, error);
  }

  // What one press of the call button took, by the page's clock, and when
  // the stand-in saw the call's requests.
  struct Connection {
    int64_t clicked = 0;  // the benchmark's wall clock
    int64_t open = -1;    // the page's
    int64_t connecting = -1;
    int64_t up = -1;                     // the first status of the call up
    int64_t up_status = -1;              // which
    std::map<std::string, double> seen;  // path -> the stand-in's epoch ms
    size_t record_start = 0;  // the stand-in's record before the press
  };

  // Presses the call button and waits for the call to be up.
  bool Connect(Connection* out, std::string* error) {
    const size_t record_start = out->record_start = call_record_start_ =
        Record().size();
    // The log holds the earlier shell runs' lines too: the press's own are
    // those from here on.
    const int64_t since = WallMs() - 1;
    pressed_ = true;
    if (!Press("Call", error, &out->clicked))
      return false;
    out->open = WaitView("open", since, 20s);
    if (out->open < 0) {
      *error = "the call's layer did not open";
      return false;
    }
    out->up = WaitCallUp(out->open, 40s, &out->up_status);
    if (out->up < 0) {
      *error = "the call did not come up; the page's states since the press:";
      for (const PageLine& line : Lines()) {
        if (line.t >= since)
          *error += " " + line.vm + "." + line.state + "=" +
                    line.value.ToCompactString();
      }
      *error += "\nthe voice service's events:";
      for (const JsonValue& e : VoiceRecord())
        *error += " " + e["event"].AsString();
      *error += "\nthe shell's output:\n" + Tail(window_->Output());
      return false;
    }
    out->connecting = WaitStatus(kConnecting, out->open, 1s);
    in_call_ = true;
    const std::vector<JsonValue> record = Record();
    for (size_t i = record_start; i < record.size(); ++i) {
      const JsonValue& e = record[i];
      const std::string kind = e["kind"].AsString();
      if ((kind == "call" || kind == "voice") && e["time"].IsReal()) {
        const std::string path = e["path"].AsString();
        if (!out->seen.count(path))
          out->seen[path] = e["time"].AsReal() * 1000.0;
      }
    }
    return true;
  }

  bool HangUp(std::string* error) {
    if (!in_call_)
      return true;
    const int64_t since = WallMs() - 1;
    if (!Press("Hang up", error))
      return false;
    if (WaitView("left", since, 20s) < 0) {
      *error = "the call's layer did not go";
      return false;
    }
    in_call_ = false;
    greeted_ = false;
    return true;
  }

  bool in_call() const { return in_call_; }
  bool greeted() const { return greeted_; }
  void set_greeted() { greeted_ = true; }
  // The stand-in's record before the last press of the call button.
  size_t call_record_start() const { return call_record_start_; }

 private:
  // The first enabled button named `name` exactly, of either kind.
  static const AccessibleNode* Named(const AccessibleNode& tree,
                                     const std::string& name) {
    return FindNode(tree, [&](const AccessibleNode& node) {
      return (node.role == "push button" || node.role == "toggle button") &&
             node.name == name && node.Has("enabled");
    });
  }

  std::string folder_;
  std::unique_ptr<WindowRun> window_;
  std::unique_ptr<VoiceControl> voice_;
  std::string log_stamp_;
  std::vector<PageLine> lines_;
  bool in_call_ = false;
  bool greeted_ = false;
  bool pressed_ = false;
  size_t call_record_start_ = 0;
  int last_exit_ = -1;
};

// What the timing rounds share: one sound server and one signed-in shell.
struct Road {
  std::unique_ptr<CallSoundServer> sound;
  std::unique_ptr<CallRun> call;
  std::string error;
};

Road& Shared() {
  static Road road;
  return road;
}

CallSoundServer* Sound(std::string* error) {
  Road& road = Shared();
  if (!road.sound && road.error.empty())
    road.sound = CallSoundServer::Start(&road.error);
  *error = road.error;
  return road.sound.get();
}

CallRun* SignedIn(std::string* error) {
  Road& road = Shared();
  CallSoundServer* sound = Sound(error);
  if (!sound)
    return nullptr;
  if (!road.call && road.error.empty()) {
    auto call = std::make_unique<CallRun>();
    if (call->Start(*sound, &road.error))
      road.call = std::move(call);
  }
  *error = road.error;
  return road.call.get();
}

// The shared shell in a call, listening, its greeting played out and the
// speaker quiet.
CallRun* InCall(std::string* error) {
  CallRun* call = SignedIn(error);
  if (!call)
    return nullptr;
  if (!call->in_call()) {
    CallRun::Connection connection;
    if (!call->Connect(&connection, error))
      return nullptr;
  }
  if (!call->greeted()) {
    // The greeting from the call's start: "played" is written once it has
    // all gone out. The earlier calls' greetings are in the record before
    // this one's press.
    const JsonValue played = CallRun::WaitEntry(
        [call] { return call->Record(); }, call->call_record_start(),
        [](const JsonValue& e) { return CallRun::Played(e, "greeting"); }, 40s);
    if (played.IsNull()) {
      *error = "the greeting was not played";
      return nullptr;
    }
    // Its end puts the page back to listening (the same machine's clock).
    const int64_t over =
        static_cast<int64_t>(std::floor(played["time"].AsReal() * 1000.0));
    if (call->WaitStatus(kListening, over, 10s) < 0) {
      *error = "the call did not listen after the greeting";
      return nullptr;
    }
    call->set_greeted();
  }
  return call;
}

// Waits until the speaker has been quiet for `ms`.
bool SpeakerQuiet(CallSoundServer& sound, int ms, std::string* error) {
  std::unique_ptr<SpeakerRecording> speaker = sound.RecordSpeaker(error);
  return speaker && Await([&] { return QuietFor(*speaker, ms); }, 30s);
}

// After a tone into the microphone the voice service answers with it, and
// the page goes back to listening: waits for that and for a quiet speaker,
// so that the next round starts where this one did.
bool AnswerOver(CallRun& call,
                CallSoundServer& sound,
                size_t record_start,
                std::string* error) {
  const JsonValue played = CallRun::WaitEntry(
      [&call] { return call.Record(); }, record_start,
      [](const JsonValue& e) { return CallRun::Played(e, "answer"); }, 30s);
  if (played.IsNull()) {
    *error = "the voice service's answer to the tone was not played";
    return false;
  }
  return SpeakerQuiet(sound, 500, error);
}

// Each side's iteration times in ms, per comparison, for the targets.
std::map<std::string, std::map<std::string, std::vector<double>>>& Times() {
  static std::map<std::string, std::map<std::string, std::vector<double>>>
      times;
  return times;
}

void Note(const std::string& comparison, const std::string& side, double ms) {
  Times()[comparison][side].push_back(ms);
}

double MedianOf(const std::string& comparison, const std::string& side) {
  const std::vector<double>& v = Times()[comparison][side];
  return v.empty() ? -1 : shell_pages::Readings::Median(v);
}

// "(min-max) of n" of a side's times.
std::string RangeOf(const std::string& comparison, const std::string& side) {
  const std::vector<double>& v = Times()[comparison][side];
  if (v.empty())
    return "-";
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof(text), "(%.1f-%.1f) of %zu", *low, *high,
                v.size());
  return text;
}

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
    Note("PressToListening", "tavelin", ms);
    Note("PressToListening", "listening_status", listening_ms);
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
    Note("PressToListening", "plain_client", result["total_ms"].AsReal());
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
  long first = -1;
  Await(
      [&] {
        first = FirstSoundSample(recording.Snapshot(), recording.rate());
        return first >= 0;
      },
      limit);
  if (first < 0)
    return std::nullopt;
  return recording.TimeOfSample(static_cast<size_t>(first));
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
    Note("ToneIn", through_call ? "call" : "loopback", ms);
  }
}

// --- ToneOut -----------------------------------------------------------------

// pacat playing raw 48 kHz mono samples written to its standard input at
// the pace they play: silence until the stream runs, then the tone.
// Answers the steady-clock time of the write of the tone's first sample.
std::optional<SteadyClock::time_point> PlayPaced(const CallSoundServer& sound,
                                                 const std::string& sink,
                                                 std::string* error) {
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> args = {
      "pacat",
      "--playback",
      "--device=" + sink,
      "--raw",
      "--format=s16le",
      "--channels=1",
      "--rate=" + std::to_string(CallSoundServer::kRate),
      "--latency-msec=20"};
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t equals = entry.find('=');
    if (equals != std::string::npos)
      env_map[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [key, value] : sound.env())
    env_map[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env_map)
    env_text.push_back(key + "=" + value);
  std::vector<char*> argv, envp;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = "pipe";
    return std::nullopt;
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[0], 0);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvpe("pacat", argv.data(), envp.data());
    ::_exit(127);
  }
  if (null >= 0)
    ::close(null);
  ::close(pipe_fds[0]);
  if (pid < 0) {
    ::close(pipe_fds[1]);
    *error = "fork";
    return std::nullopt;
  }
  constexpr int kBlockMs = 10;
  constexpr int kLeadMs = 600;
  constexpr int kTailMs = 200;
  const int rate = CallSoundServer::kRate;
  const size_t block = static_cast<size_t>(rate) * kBlockMs / 1000;
  std::vector<int16_t> samples(
      static_cast<size_t>(rate) * (kLeadMs + kToneMs + kTailMs) / 1000, 0);
  const size_t tone_at = static_cast<size_t>(rate) * kLeadMs / 1000;
  const size_t tone_samples = static_cast<size_t>(rate) * kToneMs / 1000;
  for (size_t i = 0; i < tone_samples; ++i) {
    samples[tone_at + i] = static_cast<int16_t>(std::lround(
        kToneAmplitude * 32767.0 *
        std::sin(2 * M_PI * kToneHz * static_cast<double>(i) / rate)));
  }
  std::optional<SteadyClock::time_point> written;
  const auto start = SteadyClock::now();
  bool failed = false;
  for (size_t at = 0; at < samples.size() && !failed; at += block) {
    std::this_thread::sleep_until(
        start + std::chrono::milliseconds(kBlockMs * (at / block)));
    if (at == tone_at)
      written = SteadyClock::now();
    const char* bytes = reinterpret_cast<const char*>(&samples[at]);
    size_t left = std::min(block, samples.size() - at) * 2;
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], bytes, left);
      if (n <= 0) {
        failed = true;
        break;
      }
      bytes += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::close(pipe_fds[1]);
  int status = 0;
  // pacat drains what it holds and ends at the end of its input.
  if (!Await([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    failed = true;
  }
  if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "pacat did not play the tone into \"" + sink + "\"";
    return std::nullopt;
  }
  return written;
}

void ToneOut(benchmark::State& state, bool through_call) {
  for (auto _ : state) {
    std::string error;
    CallRun* call = InCall(&error);
    CallSoundServer* sound = call ? Sound(&error) : nullptr;
    std::unique_ptr<SpeakerRecording> speaker =
        sound ? sound->RecordSpeaker(&error) : nullptr;
    if (!speaker || !Await([&] { return QuietFor(*speaker, 300); }, 30s)) {
      state.SkipWithError(error.empty() ? "the speaker is not quiet"
                                        : error.c_str());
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
    Note("ToneOut", through_call ? "call" : "loopback", ms);
  }
}

// --- CallMemory --------------------------------------------------------------

void PhotoIdle(benchmark::State& state) {
  for (auto _ : state) {
    // No other shell shares the pages of the one measured.
    Shared().call.reset();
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
  // The call's side of the memory is read in the PressToListening rounds.
  alternated_runs::Add(
      shell_pages::ShellRounds("CallMemory", {{"photo", PhotoIdle}}));
  return alternated_runs::Main(argc, argv, [] {
    Shared().call.reset();
    Shared().sound.reset();
    PrintTargets();
    shell_pages::Readings::Get().Print(
        "MB PSS of the whole process tree (CallMemoryAnon: its anonymous "
        "and shared-memory part)",
        {{"CallMemory", {"call", "photo", "chat_before_call"}},
         {"CallMemoryAnon", {"call", "photo", "chat_before_call"}}});
  });
}
