// The call benchmark's road: the shell signed in to the stand-in on a
// sound server of the benchmark's own, a call up in it, the speaker's
// quiet, and the rows' figures. call_road_bench.cc times its rows on it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "devices/sound_server_for_test.h"
#include "devices/tone_for_test.h"
#include "media/opus_codec.h"
#include "process_cpu.h"
#include "road_run_for_test.h"
#include "shell_page_road.h"
#include "webshell/render_device.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"
#include "window_harness.h"

namespace call_road_bench {

using base::json::JsonValue;
using call_road::Await;
using call_road::CallSoundServer;
using call_road::Json;
using call_road::kAuthPath;
using call_road::kCallConfigPath;
using call_road::kCallIdPath;
using call_road::PageLine;
using call_road::SpeakerRecording;
using call_road::Tail;
using call_road::WallMs;
using call_road::WallNsOf;
using chat_window::AccessibleNode;
using chat_window::WindowRun;
using namespace call_road::call_status;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 0.3;
constexpr int kToneMs = 400;
// A sample at or above this (of full scale 32767) is sound; a null sink's
// silence is all zeros. A 20 ms window is sounding at this rms.
constexpr double kSoundLevel = 300;
// The client's audio stream, as the voice service names it.
constexpr char kClientAudio[] = "ai-audio-stream";

// Whether the last `ms` of `recording` are quiet (and it holds that much).
inline bool QuietFor(const SpeakerRecording& recording, int ms) {
  return call_road::QuietFor(recording, ms, kSoundLevel);
}

// tavelin signed in on the chat, on a sound server, with the voice
// service's test-command line.
class CallRun {
 public:
  bool Start(const CallSoundServer& sound, std::string* error) {
    WindowRun::Options options;
    options.artifacts = "call_road_bench";
    return road_.Start(sound, options, error) && AwaitChat(error);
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
    last_exit_ = window().StopShell();
    if (last_exit_ != 0) {
      std::fprintf(stderr, "tavelin ended with status %d\n%s\n", last_exit_,
                   Tail(window().Output()).c_str());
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
    if (!window().StartShell(error))
      return false;
    return AwaitChat(error);
  }

  // The exit status of the shell run Reopen ended (-1: none ended).
  int last_exit() const { return last_exit_; }

  WindowRun& window() { return road_.window(); }
  pid_t shell_pid() const { return road_.window().shell_pid(); }

  // Presses the enabled button `name`; `clicked` (when given) gets the wall
  // clock's ms just before the click.
  bool Press(const std::string& name,
             std::string* error,
             int64_t* clicked = nullptr) {
    return road_.Press(
        [&](const AccessibleNode& t) { return call_road::Button(t, name); },
        name, 30s, error, clicked);
  }

  // Waits for the chat, signed in, to offer a call: a shell run of a
  // signed-out account is signed in as a person does it.
  bool AwaitChat(std::string* error) {
    return road_.SignIn(
        [](const AccessibleNode& t) {
          return call_road::Button(t, "Call") != nullptr;
        },
        "call button", true, error);
  }

  // The page's time of the first line of `vm`'s `state` at or after `after`
  // that `match` takes (its value in `value`, when given); -1 after `limit`.
  int64_t WaitState(const std::string& vm,
                    const std::string& state,
                    const std::function<bool(const JsonValue&)>& match,
                    int64_t after,
                    std::chrono::milliseconds limit,
                    JsonValue* value = nullptr) {
    const std::optional<PageLine> hit = log_.WaitFor(
        [&](const PageLine& line) {
          return call_road::IsStateOf(line, "call-state", "vm", vm, state) &&
                 match(line.value["value"]);
        },
        after, limit, call_road::EveryStep(100ms));
    if (hit && value)
      *value = hit->value["value"];
    return hit ? hit->t : -1;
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
  std::vector<JsonValue> Record() const { return road_.Record(); }
  std::vector<JsonValue> VoiceRecord() const { return road_.VoiceRecord(); }

  // Waits for an entry of `read()` past `from` that `match` takes, asking
  // every 10 ms.
  static JsonValue WaitEntry(
      const std::function<std::vector<JsonValue>()>& read,
      size_t from,
      const std::function<bool(const JsonValue&)>& match,
      std::chrono::milliseconds limit) {
    return call_road::WaitEntry(read, from, match, limit,
                                call_road::EveryStep(10ms));
  }

  bool Voice(const std::string& command,
             JsonValue* answer,
             std::string* error) {
    return road_.Voice(command, answer, error);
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
      for (const PageLine& line : log_.Lines()) {
        if (line.t >= since)
          *error += " " + line.value["vm"].AsString() + "." +
                    line.value["state"].AsString() + "=" +
                    line.value["value"].ToCompactString();
      }
      *error += "\nthe voice service's events:";
      for (const JsonValue& e : VoiceRecord())
        *error += " " + e["event"].AsString();
      *error += "\nthe shell's output:\n" + Tail(window().Output());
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
  call_road::RoadRun road_{"call-road-bench"};
  // The page's "call-state" lines, read again only when a log file grew.
  call_road::PageLog log_{road_.window(), "call-state ", {"call-state"}};
  bool in_call_ = false;
  bool greeted_ = false;
  bool pressed_ = false;
  size_t call_record_start_ = 0;
  int last_exit_ = -1;
};

// What the timing rounds share: one sound server and one signed-in shell.
inline call_road::BenchRoad<CallRun>& Shared() {
  static call_road::BenchRoad<CallRun> road;
  return road;
}

inline CallSoundServer* Sound(std::string* error) {
  return Shared().Sound(error);
}

inline CallRun* SignedIn(std::string* error) {
  return Shared().Started(error);
}

// The shared shell in a call, listening, its greeting played out and the
// speaker quiet.
inline CallRun* InCall(std::string* error) {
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
        [](const JsonValue& e) { return call_road::Played(e, "greeting"); },
        40s);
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
inline bool SpeakerQuiet(CallSoundServer& sound, int ms, std::string* error) {
  return call_road::QuietSpeaker(sound, ms, kSoundLevel, error) != nullptr;
}

// After a tone into the microphone the voice service answers with it, and
// the page goes back to listening: waits for that and for a quiet speaker,
// so that the next round starts where this one did.
inline bool AnswerOver(CallRun& call,
                       CallSoundServer& sound,
                       size_t record_start,
                       std::string* error) {
  const JsonValue played = CallRun::WaitEntry(
      [&call] { return call.Record(); }, record_start,
      [](const JsonValue& e) { return call_road::Played(e, "answer"); }, 30s);
  if (played.IsNull()) {
    *error = "the voice service's answer to the tone was not played";
    return false;
  }
  return SpeakerQuiet(sound, 500, error);
}

inline double MedianOf(const std::string& comparison, const std::string& side) {
  const std::vector<double>& v = call_road::TimesOf(comparison, side);
  return v.empty() ? -1 : shell_pages::Readings::Median(v);
}

// "(min-max) of n" of a side's times.
inline std::string RangeOf(const std::string& comparison,
                           const std::string& side) {
  const std::vector<double>& v = call_road::TimesOf(comparison, side);
  if (v.empty())
    return "-";
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof(text), "(%.1f-%.1f) of %zu", *low, *high,
                v.size());
  return text;
}

}  // namespace call_road_bench
