// The read-aloud benchmark's road: the shell signed in to the stand-in on a
// sound server of the benchmark's own, the speech the voice service
// renders, and the steps of a reading (a press, its first sound, the
// synthesis configure). read_aloud_bench.cc times its rows on it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "devices/sound_server_for_test.h"
#include "road_run_for_test.h"
#include "window_harness.h"

namespace read_aloud_bench {

using base::json::JsonValue;
using call_road::Answers;
using call_road::Await;
using call_road::CallSoundServer;
using call_road::InAnswer;
using call_road::PageLine;
using call_road::QuestionBox;
using call_road::SpeakerRecording;
using call_road::Tail;
using call_road::WallMs;
using chat_window::AccessibleNode;
using chat_window::WindowRun;
using namespace call_road::read_aloud_status;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Every question's answer: about 7 s of speech, longer than the part of a
// growing cache file the player waits for before it starts (4 s of 16 kHz
// mono PCM), so that a first reading starts on a file still being written.
constexpr char kAnswerWords[] =
    "Leaves turn in autumn because their green pigment breaks down as days "
    "grow short, letting the yellow and red beneath it show through.";
// The SlowStream answer: about a minute of speech at the voice service's
// 170 words a minute.
constexpr char kLongAnswerWords[] =
    "A river begins as rain and melting snow high in the hills, gathering in "
    "small streams that join as they run downhill. Where the ground is steep "
    "the water moves quickly, cutting narrow valleys and carrying stones, "
    "sand and mud along with it. As the land flattens the river slows, and "
    "it drops the heaviest stones first, then the sand, and at last the fine "
    "mud that makes the soil of its plain so rich for farming. Over many "
    "years the river wanders across that plain, wearing away the outside of "
    "each bend and building up the inside, so that its loops grow wider "
    "until a flood cuts straight through and leaves a quiet lake behind. "
    "Near the sea the water spreads into many channels, and the last of the "
    "mud settles into wide flat islands where birds and fish find shelter. "
    "People have always lived beside rivers, for the water, the fish, the "
    "fertile land and the easy road they offer to boats, and many of the "
    "oldest towns in the world still stand on their banks today, watching "
    "the same water move slowly past on its long journey to the sea. Some "
    "rivers run dry for part of every year, and wake again with the rain.";
// The voice service's pace in SlowStream: its frames carry 200 ms each.
constexpr int kSlowPaceMs = 190;

// The speech as the voice service renders it (voice_peer.py,
// render_speech), and as its data frames carry it.
constexpr int kSpeechRate = 16000;
// A sample at or above this (of full scale 32767) is sound; a null sink's
// silence is all zeros. A 20 ms window is sounding at this rms.
constexpr double kSoundLevel = 300;

// The speech as the voice service renders it, raw and as a WAV file.
struct Speech {
  std::vector<int16_t> samples;  // kSpeechRate, mono
  std::string wav;
  double lead_ms = -1;  // its own silence before its first sound
  double ms = 0;
};

inline bool RenderSpeech(const std::string& folder,
                         Speech* out,
                         std::string* error) {
  const std::string text = folder + "/speech.txt";
  const std::string spoken = folder + "/spoken.wav";
  const std::string raw = folder + "/speech.raw";
  out->wav = folder + "/speech.wav";
  std::ofstream(text) << kAnswerWords << "\n";
  const std::vector<std::string> to_16k = {"-r", std::to_string(kSpeechRate),
                                           "-c", "1",
                                           "-b", "16",
                                           "-e", "signed-integer"};
  std::vector<std::string> raw_args = {"timeout", "60", "sox",
                                       spoken,    "-t", "raw"};
  raw_args.insert(raw_args.end(), to_16k.begin(), to_16k.end());
  raw_args.insert(raw_args.end(), {"-L", raw});
  std::vector<std::string> wav_args = {"timeout", "60", "sox", spoken};
  wav_args.insert(wav_args.end(), to_16k.begin(), to_16k.end());
  wav_args.push_back(out->wav);
  if (!vomrex::devices::test::RunCommand(
          {"timeout", "60", "espeak-ng", "-v", "en", "-s", "170", "-f", text,
           "-w", spoken},
          {}) ||
      !vomrex::devices::test::RunCommand(raw_args, {}) ||
      !vomrex::devices::test::RunCommand(wav_args, {})) {
    *error = "espeak-ng and sox did not render the speech";
    return false;
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  out->samples.resize(bytes.size() / 2);
  std::memcpy(out->samples.data(), bytes.data(), out->samples.size() * 2);
  const long first =
      call_road::FirstSoundSample(out->samples, kSpeechRate, kSoundLevel);
  if (first < 0) {
    *error = "the rendered speech holds no sound";
    return false;
  }
  out->lead_ms = 1000.0 * static_cast<double>(first) / kSpeechRate;
  out->ms = 1000.0 * static_cast<double>(out->samples.size()) / kSpeechRate;
  return true;
}

// --- The shell ---------------------------------------------------------------

// tavelin signed in on the chat, on a sound server, with the voice
// service's test-command line.
class ReadRun {
 public:
  bool Start(const CallSoundServer& sound, std::string* error) {
    if (road_.folder().empty()) {
      *error = "no temporary folder";
      return false;
    }
    if (!RenderSpeech(road_.folder(), &speech_, error))
      return false;
    WindowRun::Options options;
    options.control_json = road_.AnswerControl(kAnswerWords);
    options.artifacts = "read_aloud_bench";
    // Full speed: every data frame as soon as it is rendered.
    JsonValue answer;
    return road_.Start(sound, options, error) &&
           road_.Voice(R"({"cmd": "tts_plan", "pace_ms": 0})", &answer,
                       error) &&
           road_.SignIn(
               [](const AccessibleNode& t) {
                 return QuestionBox(t) != nullptr;
               },
               "question box", true, error);
  }

  WindowRun& window() { return road_.window(); }
  const Speech& speech() const { return speech_; }

  // What the next questions are answered with.
  void AnswerWith(const std::string& words) { road_.AnswerControl(words); }
  // The voice service's pause between the data frames of the syntheses
  // configured from now on.
  bool Pace(int pace_ms, std::string* error) {
    JsonValue answer;
    return road_.Voice(
        R"({"cmd": "tts_plan", "pace_ms": )" + std::to_string(pace_ms) + "}",
        &answer, error);
  }

  // The library's audio engine's underruns so far, over the whole run.
  size_t Underruns() const {
    const std::string lines =
        road_.window().LogLines("[audio engine] underrun ");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }

  // Asks a question of its own and waits for its answer's "Read aloud":
  // the answer's place among the transcript's answers, -1 with `error`.
  long Ask(std::string* error) {
    const std::string question = "Read aloud bench question " +
                                 std::to_string(++questions_) + " " +
                                 std::to_string(WallMs() % 100000);
    std::optional<AccessibleNode> tree = window().WaitForTree(
        [](const AccessibleNode& t) { return QuestionBox(t) != nullptr; }, 30s);
    const AccessibleNode* box = tree ? QuestionBox(*tree) : nullptr;
    if (!box) {
      *error = "no question box";
      return -1;
    }
    const size_t before = Answers(*tree).size();
    if (!window().Click(*box) || !window().Type(question, 5) ||
        !window().Key("Return")) {
      *error = "the question did not go in";
      return -1;
    }
    tree = window().WaitForTree(
        [&](const AccessibleNode& t) {
          return Answers(t).size() == before + 1 &&
                 InAnswer(t, before, "Read aloud");
        },
        60s);
    if (!tree || !InAnswer(*tree, before, "Read aloud")) {
      *error = "the answer shows no Read aloud:\n" +
               (tree ? chat_window::Describe(*tree, 6000) : "no tree");
      return -1;
    }
    return static_cast<long>(before);
  }

  // Presses the button of answer `index` whose name begins with `name`;
  // `clicked` (when given) gets the wall clock's ms just before the click.
  bool Press(size_t index,
             const std::string& name,
             std::string* error,
             int64_t* clicked = nullptr) {
    return road_.Press(
        [&](const AccessibleNode& t) { return InAnswer(t, index, name); },
        name + " in answer " + std::to_string(index), 20s, error, clicked);
  }

  // Stops every answer still being read (what a failed round left).
  void StopAll() {
    std::optional<AccessibleNode> tree = window().ReadTree();
    if (!tree)
      return;
    const std::vector<const AccessibleNode*> answers = Answers(*tree);
    for (size_t i = 0; i < answers.size(); ++i) {
      if (const AccessibleNode* stop = InAnswer(*tree, i, "Stop reading"))
        window().Click(*stop);
    }
  }

  // The first press of `control` at or after `after` (page ms): its time,
  // and its answer's id in `msg`; -1 after `limit`.
  int64_t WaitPress(const std::string& control,
                    int64_t after,
                    std::string* msg,
                    std::chrono::milliseconds limit = 20s) {
    const std::optional<PageLine> press = log_.WaitFor(
        [&](const PageLine& line) {
          return line.kind == "read-aloud-press" &&
                 line.value["control"].AsString() == control;
        },
        after, limit, call_road::EveryStep(100ms));
    if (!press)
      return -1;
    *msg = press->value["msg"].AsString();
    return press->t;
  }

  // The time of the first status `status` of `msg` at or after `after`;
  // -1 after `limit`. A failure (5) ends the wait early.
  int64_t WaitStatus(const std::string& msg,
                     int64_t status,
                     int64_t after,
                     std::chrono::milliseconds limit = 30s) {
    const std::optional<PageLine> hit = log_.WaitFor(
        [&](const PageLine& line) {
          if (!call_road::IsStateOf(line, "read-aloud-state", "msg", msg,
                                    "status"))
            return false;
          const int64_t value = line.value["value"].AsInteger();
          return value == status || value == kFailed;
        },
        after, limit, call_road::EveryStep(100ms));
    return hit && hit->value["value"].AsInteger() == status ? hit->t : -1;
  }

  // The page's read-aloud lines of `msg` since `after`, for a message.
  std::string LinesOf(const std::string& msg, int64_t after) {
    std::string out;
    for (const PageLine& line : log_.Lines()) {
      if (line.t >= after && line.value["msg"].AsString() == msg)
        out += line.kind + " " + line.value.ToCompactString() + "\n";
    }
    return out;
  }

  std::vector<JsonValue> VoiceRecord() const { return road_.VoiceRecord(); }

  // The synthesis configures the voice service got for the answer `msg`.
  std::vector<JsonValue> Configures(const std::string& msg) const {
    return call_road::Configures(VoiceRecord(), msg);
  }

  // Waits for an entry of the voice service's record past `from` that
  // `match` takes, asking every 10 ms; null after `limit`.
  JsonValue WaitVoice(size_t from,
                      const std::function<bool(const JsonValue&)>& match,
                      std::chrono::milliseconds limit = 20s) const {
    return call_road::WaitEntry([this] { return VoiceRecord(); }, from, match,
                                limit, call_road::EveryStep(10ms));
  }

  // The library's read-aloud log lines, for a message.
  std::string LibraryLines() const {
    return Tail(road_.window().LogLines("[tts manager]") +
                    road_.window().LogLines("[tts handler]") +
                    road_.window().LogLines("[tts bizmodel]"),
                8000);
  }

 private:
  call_road::RoadRun road_{"read-aloud-bench"};
  // The page's read-aloud lines, read again only when a log file grew.
  call_road::PageLog log_{road_.window(),
                          "read-aloud-",
                          {"read-aloud-state", "read-aloud-press"}};
  Speech speech_;
  int questions_ = 0;
};

// What the rounds share: one sound server and one signed-in shell, and the
// answer the cached rounds read again.
struct Road : call_road::BenchRoad<ReadRun> {
  long cached_answer = -1;
  std::string cached_msg;
};

inline Road& Shared() {
  static Road road;
  return road;
}

inline CallSoundServer* Sound(std::string* error) {
  return Shared().Sound(error);
}

inline ReadRun* SignedIn(std::string* error) {
  return Shared().Started(error);
}

// A recording of "spk" once it has been quiet for 300 ms.
inline std::unique_ptr<SpeakerRecording> QuietSpeaker(CallSoundServer& sound,
                                                      std::string* error) {
  return call_road::QuietSpeaker(sound, 300, kSoundLevel, error);
}

// What a round begins with: the shared signed-in shell (with `shell`), the
// sound server, and (with `speaker`) a recording of "spk" once it is quiet.
// false once the round was marked failed with the reason.
struct Round {
  ReadRun* run = nullptr;
  CallSoundServer* sound = nullptr;
  std::unique_ptr<SpeakerRecording> speaker;

  bool Begin(benchmark::State& state, bool shell, bool quiet_speaker) {
    std::string error;
    run = shell ? SignedIn(&error) : nullptr;
    sound = !shell || run ? Sound(&error) : nullptr;
    speaker = sound && quiet_speaker ? QuietSpeaker(*sound, &error) : nullptr;
    if (sound && (speaker || !quiet_speaker))
      return true;
    state.SkipWithError(error.c_str());
    return false;
  }
};

// One reading of answer `index`, pressed now and heard to its end.
struct Reading {
  std::string msg;
  int64_t clicked = 0;   // the benchmark's wall ms
  int64_t pressed = -1;  // the page's "play" press, ms
  int64_t loading = -1;  // the page's statuses, ms
  int64_t playing = -1;
  int64_t completed = -1;
  int64_t heard_ns = -1;   // the first sound on "spk"
  size_t voice_start = 0;  // the voice record before the press
};

inline bool Read(
    ReadRun& run,
    CallSoundServer& sound,
    size_t index,
    Reading* out,
    std::string* error,
    const std::function<bool(std::string*)>& while_playing = nullptr,
    std::chrono::milliseconds complete_within = 60s) {
  std::unique_ptr<SpeakerRecording> speaker = QuietSpeaker(sound, error);
  if (!speaker)
    return false;
  out->voice_start = run.VoiceRecord().size();
  const int64_t since = WallMs() - 1;
  if (!run.Press(index, "Read aloud", error, &out->clicked))
    return false;
  out->pressed = run.WaitPress("play", since, &out->msg);
  if (out->pressed < 0) {
    *error = "the page wrote no play press";
    return false;
  }
  const std::optional<SteadyClock::time_point> heard =
      call_road::FirstSoundAfter(*speaker,
                                 call_road::SteadyOf(out->pressed * 1000000),
                                 kSoundLevel, 20s);
  if (!heard) {
    *error = "no sound on the speaker after the press; the page's lines:\n" +
             run.LinesOf(out->msg, out->pressed) + "the library's:\n" +
             run.LibraryLines();
    return false;
  }
  out->heard_ns = call_road::WallNsOf(*heard);
  if (while_playing && !while_playing(error))
    return false;
  out->loading = run.WaitStatus(out->msg, kLoading, out->pressed, 1s);
  out->playing = run.WaitStatus(out->msg, kPlaying, out->pressed, 10s);
  out->completed =
      run.WaitStatus(out->msg, kCompleted, out->pressed, complete_within);
  if (out->completed < 0 ||
      run.WaitStatus(out->msg, kIdle, out->completed, 10s) < 0) {
    *error = "the reading did not complete; the page's lines:\n" +
             run.LinesOf(out->msg, out->pressed);
    return false;
  }
  // Heard to its end before the next round.
  if (!Await([&] { return call_road::QuietFor(*speaker, 300, kSoundLevel); },
             20s)) {
    *error = "the speaker did not fall quiet after the reading";
    return false;
  }
  return true;
}

// Waits for the voice service's synthesis configure of the reading's
// answer, into `configure`; false with `why` when none came.
inline bool WaitConfigure(const ReadRun& run,
                          const Reading& reading,
                          JsonValue* configure,
                          std::string* why) {
  *configure = run.WaitVoice(reading.voice_start, [&](const JsonValue& e) {
    return call_road::IsConfigure(e) &&
           e["verdict"]["values"]["msg_id"].AsString() == reading.msg;
  });
  if (!configure->IsNull())
    return true;
  *why = "the voice service got no configure for " + reading.msg;
  return false;
}

}  // namespace read_aloud_bench
