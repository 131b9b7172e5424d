// An answer read aloud through the real shell, library and stand-in (the
// chat window's harness: tavelin with the real libquenmark.so and its
// built-in content package under an X server of the benchmark's own, the
// stand-in with its voice service speaking the chat road's answers), on a
// sound server of the benchmark's own ("spk" the speaker, recorded from its
// monitor with honest sample times), in alternated rounds:
//   PressToFirstSound  a new answer (about 7 s of speech) shown in the
//                      signed-in chat, its "Read aloud" pressed: the voice
//                      service's first data frame of that synthesis leaving
//                      (its "tts_out" t_ns; the service speaks at full
//                      speed, pace_ms 0) -> the first sound on "spk"; the
//                      press (the page's "read-aloud-press" line) -> the
//                      first frame and -> the first sound beside it. Each
//                      round asks a question of its own, so that neither
//                      the voice service nor the read-aloud cache knows the
//                      answer, and hears it to its end. Beside a plain
//                      player (pacat into "spk", 20 ms latency, as
//                      call_road_bench's ToneOut) writing the same speech,
//                      rendered as the voice service renders it (espeak-ng,
//                      then sox to 16 kHz mono), at the pace it plays: from
//                      the write of the speech's first sample to its first
//                      sound heard. Both measures hold the speech's own
//                      lead-in silence (the counter speech_lead_ms).
//                      Target: within 300 ms of the first frame; the press
//                      -> first sound is printed beside the plain player's,
//                      with its ratio.
//   FirstAfterStart    as PressToFirstSound, but in a shell started for the
//                      round (signed in, one question asked), its first
//                      reading: the press -> the first sound on "spk", with
//                      the press -> first frame and first frame -> sound
//                      beside it. Beside espeak-ng speaking the same words
//                      straight to the same sound server: its start -> its
//                      first sound. Target: within twice the
//                      PressToFirstSound rounds' press -> first sound (the
//                      later readings of a shell).
//   CachedReplay       one answer read to its end once, then "Read aloud"
//                      pressed again every round: the press -> the first
//                      sound on "spk", the voice service getting no new
//                      synthesis configure for it (a round that sees one
//                      is an error: it measured no cache); heard to its end
//                      each round. Beside a plain player (pacat) of the
//                      same speech from a WAV file: its start -> its first
//                      sound. Target: within 300 ms of the press.
//   SlowStream         one answer of about a minute of speech, the voice
//                      service sending its 200 ms data frames 190 ms apart
//                      (a stream barely ahead of the speech it carries),
//                      read to its end once: the press -> the first sound,
//                      and the underruns of the library's audio engine over
//                      the reading (its "[audio engine] underrun" lines:
//                      each a gap heard). Target: no underrun.
// A press is the time of the page's "read-aloud-press" line, written in the
// button's click handler; click_to_press_ms is what the harness's pointer
// steps (xdotool: the window's geometry, the move, the tooltip check, the
// click) take before it. Five rounds unless --benchmark_repetitions says
// otherwise (SlowStream: one). The targets are printed beside the figures
// at the end, each "met" or "MISSED"; a missed one, or a target without a
// figure, makes the program exit with 1.
#include <signal.h>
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

namespace {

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

bool RenderSpeech(const std::string& folder, Speech* out, std::string* error) {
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

Road& Shared() {
  static Road road;
  return road;
}

CallSoundServer* Sound(std::string* error) {
  return Shared().Sound(error);
}

ReadRun* SignedIn(std::string* error) {
  return Shared().Started(error);
}

// A recording of "spk" once it has been quiet for 300 ms.
std::unique_ptr<SpeakerRecording> QuietSpeaker(CallSoundServer& sound,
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

bool Read(ReadRun& run,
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
bool WaitConfigure(const ReadRun& run,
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

// --- PressToFirstSound -------------------------------------------------------

// A new answer in `run`, pressed and heard to its end: its reading, the
// voice service's synthesis configure for it and its first data frame (read
// from the service's record while the answer plays).
struct NewReading {
  Reading reading;
  JsonValue configure;
  JsonValue first_frame;
};

bool ReadNewAnswer(ReadRun& run,
                   CallSoundServer& sound,
                   NewReading* out,
                   std::string* error) {
  run.StopAll();
  const long answer = run.Ask(error);
  if (answer < 0)
    return false;
  const auto synthesis = [&](std::string* why) {
    if (!WaitConfigure(run, out->reading, &out->configure, why))
      return false;
    const std::string reply = out->configure["stream"].AsString() + "-recv";
    out->first_frame =
        run.WaitVoice(out->reading.voice_start, [&](const JsonValue& e) {
          return e["event"].AsString() == "tts_out" &&
                 e["stream"].AsString() == reply && e["type"].AsInteger() == 1;
        });
    if (out->first_frame.IsNull()) {
      *why = "the voice service sent no data frame on " + reply;
      return false;
    }
    return true;
  };
  return Read(run, sound, static_cast<size_t>(answer), &out->reading, error,
              synthesis);
}

void FirstReading(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    Round round;
    if (!round.Begin(state, true, false))
      break;
    ReadRun* run = round.run;
    NewReading read;
    if (!ReadNewAnswer(*run, *round.sound, &read, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const Reading& reading = read.reading;
    const JsonValue& configure = read.configure;
    const JsonValue& first_frame = read.first_frame;
    const double pressed_ns = static_cast<double>(reading.pressed) * 1e6;
    const double frame_ns =
        static_cast<double>(first_frame["t_ns"].AsInteger());
    const double heard_ns = static_cast<double>(reading.heard_ns);
    const double ms = (heard_ns - frame_ns) / 1e6;
    state.SetIterationTime(ms / 1000.0);
    const auto page = [&](int64_t t) {
      return t < 0 ? -1.0 : static_cast<double>(t - reading.pressed);
    };
    state.counters["click_to_press_ms"] =
        static_cast<double>(reading.pressed - reading.clicked);
    state.counters["press_to_configure_ms"] =
        (static_cast<double>(configure["t_ns"].AsInteger()) - pressed_ns) / 1e6;
    state.counters["press_to_first_frame_ms"] = (frame_ns - pressed_ns) / 1e6;
    state.counters["press_to_sound_ms"] = (heard_ns - pressed_ns) / 1e6;
    state.counters["press_to_loading_ms"] = page(reading.loading);
    state.counters["press_to_playing_ms"] = page(reading.playing);
    state.counters["playing_to_sound_ms"] =
        reading.playing < 0
            ? -1
            : heard_ns / 1e6 - static_cast<double>(reading.playing);
    state.counters["speech_lead_ms"] = run->speech().lead_ms;
    const JsonValue spoken =
        run->WaitVoice(reading.voice_start, [&](const JsonValue& e) {
          return call_road::SpokenOn(e, configure["stream"].AsString());
        });
    state.counters["spoken_ms"] =
        spoken.IsNull() ? -1
                        : static_cast<double>(spoken["audio_ms"].AsInteger());
    state.counters["data_frames"] =
        spoken.IsNull() ? -1 : static_cast<double>(spoken["data"].AsInteger());
    state.counters["completed_after_press_ms"] = page(reading.completed);
    call_road::NoteTime("PressToFirstSound", "tavelin", ms);
    call_road::NoteTime("PressToFirstSound", "press_to_first_frame",
                        (frame_ns - pressed_ns) / 1e6);
    call_road::NoteTime("PressToFirstSound", "press_to_sound",
                        (heard_ns - pressed_ns) / 1e6);
  }
}

void PlainSpeech(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    Round round;
    if (!round.Begin(state, true, true))
      break;
    ReadRun* run = round.run;
    CallSoundServer* sound = round.sound;
    SpeakerRecording* speaker = round.speaker.get();
    const std::optional<SteadyClock::time_point> written = call_road::PlayPaced(
        *sound, "spk", run->speech().samples, kSpeechRate, &error);
    const std::optional<SteadyClock::time_point> heard =
        written
            ? call_road::FirstSoundAfter(*speaker, *written, kSoundLevel, 2s)
            : std::nullopt;
    if (!heard) {
      state.SkipWithError(error.empty() ? "the plain player's speech did not "
                                          "reach the speaker"
                                        : error.c_str());
      break;
    }
    if (!Await([&] { return call_road::QuietFor(*speaker, 300, kSoundLevel); },
               10s)) {
      state.SkipWithError("the speaker did not fall quiet after the speech");
      break;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(*heard - *written).count();
    state.SetIterationTime(ms / 1000.0);
    state.counters["speech_lead_ms"] = run->speech().lead_ms;
    call_road::NoteTime("PressToFirstSound", "plain_player", ms);
  }
}

// --- FirstAfterStart ---------------------------------------------------------

void FreshShellReading(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    Round round;
    if (!round.Begin(state, false, false))
      break;
    // A shell of this round's own, its first reading; it ends with the
    // round.
    auto fresh = std::make_unique<ReadRun>();
    NewReading read;
    if (!fresh->Start(*round.sound, &error) ||
        !ReadNewAnswer(*fresh, *round.sound, &read, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const Reading& reading = read.reading;
    const double pressed_ns = static_cast<double>(reading.pressed) * 1e6;
    const double frame_ns =
        static_cast<double>(read.first_frame["t_ns"].AsInteger());
    const double heard_ns = static_cast<double>(reading.heard_ns);
    const double ms = (heard_ns - pressed_ns) / 1e6;
    state.SetIterationTime(ms / 1000.0);
    state.counters["click_to_press_ms"] =
        static_cast<double>(reading.pressed - reading.clicked);
    state.counters["press_to_configure_ms"] =
        (static_cast<double>(read.configure["t_ns"].AsInteger()) - pressed_ns) /
        1e6;
    state.counters["press_to_first_frame_ms"] = (frame_ns - pressed_ns) / 1e6;
    state.counters["frame_to_sound_ms"] = (heard_ns - frame_ns) / 1e6;
    state.counters["press_to_playing_ms"] =
        reading.playing < 0
            ? -1
            : static_cast<double>(reading.playing - reading.pressed);
    state.counters["speech_lead_ms"] = fresh->speech().lead_ms;
    call_road::NoteTime("FirstAfterStart", "tavelin", ms);
    call_road::NoteTime("FirstAfterStart", "press_to_first_frame",
                        (frame_ns - pressed_ns) / 1e6);
    call_road::NoteTime("FirstAfterStart", "frame_to_sound",
                        (heard_ns - frame_ns) / 1e6);
  }
}

// espeak-ng speaking the same words straight to the sound server's default
// sink ("spk"): its start -> its first sound, the lead-in silence of its
// speech in it as in ours.
void EspeakDirect(benchmark::State& state) {
  for (auto _ : state) {
    Round round;
    if (!round.Begin(state, false, true))
      break;
    const SteadyClock::time_point started = SteadyClock::now();
    const pid_t pid = call_road::StartTool(
        *round.sound,
        {"espeak-ng", "-v", "en", "-s", "170", std::string(kAnswerWords)}, -1);
    if (pid < 0) {
      state.SkipWithError("fork");
      break;
    }
    const std::optional<SteadyClock::time_point> heard =
        call_road::FirstSoundAfter(*round.speaker, started, kSoundLevel, 5s);
    const bool ended = call_road::EndedWell(pid, 30s);
    if (!heard || !ended) {
      state.SkipWithError(heard ? "espeak-ng did not end well"
                                : "espeak-ng's speech did not reach the "
                                  "speaker");
      break;
    }
    if (!Await(
            [&] {
              return call_road::QuietFor(*round.speaker, 300, kSoundLevel);
            },
            10s)) {
      state.SkipWithError("the speaker did not fall quiet after espeak-ng");
      break;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(*heard - started).count();
    state.SetIterationTime(ms / 1000.0);
    call_road::NoteTime("FirstAfterStart", "espeak_ng", ms);
  }
}

// --- CachedReplay ------------------------------------------------------------

// The answer of the cached rounds, read to its end once.
bool CachedAnswer(ReadRun& run, CallSoundServer& sound, std::string* error) {
  Road& road = Shared();
  if (road.cached_answer >= 0)
    return true;
  run.StopAll();
  const long answer = run.Ask(error);
  if (answer < 0)
    return false;
  Reading reading;
  if (!Read(run, sound, static_cast<size_t>(answer), &reading, error))
    return false;
  if (run.Configures(reading.msg).size() != 1) {
    *error = "the first reading was not one synthesis";
    return false;
  }
  road.cached_answer = answer;
  road.cached_msg = reading.msg;
  return true;
}

void ReadAgain(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    Round round;
    if (!round.Begin(state, true, false))
      break;
    ReadRun* run = round.run;
    CallSoundServer* sound = round.sound;
    if (!CachedAnswer(*run, *sound, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const Road& road = Shared();
    const size_t configures = run->Configures(road.cached_msg).size();
    Reading reading;
    if (!Read(*run, *sound, static_cast<size_t>(road.cached_answer), &reading,
              &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    if (reading.msg != road.cached_msg) {
      state.SkipWithError(
          ("read " + reading.msg + ", not the cached " + road.cached_msg)
              .c_str());
      break;
    }
    const size_t asked = run->Configures(road.cached_msg).size() - configures;
    state.counters["new_configures"] = static_cast<double>(asked);
    if (asked != 0) {
      state.SkipWithError(
          "the voice service was asked to synthesize the cached answer again");
      break;
    }
    const double ms = static_cast<double>(reading.heard_ns) / 1e6 -
                      static_cast<double>(reading.pressed);
    state.SetIterationTime(ms / 1000.0);
    state.counters["click_to_press_ms"] =
        static_cast<double>(reading.pressed - reading.clicked);
    state.counters["click_to_sound_ms"] =
        static_cast<double>(reading.heard_ns) / 1e6 -
        static_cast<double>(reading.clicked);
    state.counters["press_to_loading_ms"] =
        reading.loading < 0
            ? -1
            : static_cast<double>(reading.loading - reading.pressed);
    state.counters["press_to_playing_ms"] =
        reading.playing < 0
            ? -1
            : static_cast<double>(reading.playing - reading.pressed);
    call_road::NoteTime("CachedReplay", "tavelin", ms);
  }
}

void PlainFile(benchmark::State& state) {
  for (auto _ : state) {
    Round round;
    if (!round.Begin(state, true, true))
      break;
    ReadRun* run = round.run;
    CallSoundServer* sound = round.sound;
    SpeakerRecording* speaker = round.speaker.get();
    std::vector<std::string> args = call_road::Pacat("spk");
    args.insert(args.end(), {"--file-format=wav", run->speech().wav});
    const SteadyClock::time_point started = SteadyClock::now();
    const pid_t pid = call_road::StartTool(*sound, args, -1);
    if (pid < 0) {
      state.SkipWithError("fork");
      break;
    }
    const std::optional<SteadyClock::time_point> heard =
        call_road::FirstSoundAfter(*speaker, started, kSoundLevel, 5s);
    const bool ended = call_road::EndedWell(
        pid, std::chrono::milliseconds(static_cast<int64_t>(run->speech().ms) +
                                       10000));
    if (!heard || !ended) {
      state.SkipWithError(heard ? "pacat did not play the file"
                                : "the plain player's file did not reach "
                                  "the speaker");
      break;
    }
    if (!Await([&] { return call_road::QuietFor(*speaker, 300, kSoundLevel); },
               10s)) {
      state.SkipWithError("the speaker did not fall quiet after the file");
      break;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(*heard - started).count();
    state.SetIterationTime(ms / 1000.0);
    call_road::NoteTime("CachedReplay", "plain_file", ms);
  }
}

// --- SlowStream --------------------------------------------------------------

// The underruns of the SlowStream rounds, in order.
std::vector<size_t>& SlowUnderruns() {
  static std::vector<size_t> underruns;
  return underruns;
}

void SlowStream(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    Round round;
    if (!round.Begin(state, true, false))
      break;
    ReadRun* run = round.run;
    CallSoundServer* sound = round.sound;
    run->StopAll();
    run->AnswerWith(kLongAnswerWords);
    const long answer = run->Ask(&error);
    // The other comparisons' questions get the short answer again,
    // whatever became of this round.
    run->AnswerWith(kAnswerWords);
    if (answer < 0 || !run->Pace(kSlowPaceMs, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const size_t underruns_before = run->Underruns();
    Reading reading;
    JsonValue configure;
    const auto synthesis = [&](std::string* why) {
      return WaitConfigure(*run, reading, &configure, why);
    };
    const bool read = Read(*run, *sound, static_cast<size_t>(answer), &reading,
                           &error, synthesis, 180s);
    // Full speed again for the other comparisons.
    std::string pace_error;
    const bool paced = run->Pace(0, &pace_error);
    if (!read || !paced) {
      state.SkipWithError(read ? pace_error.c_str() : error.c_str());
      break;
    }
    const JsonValue spoken =
        run->WaitVoice(reading.voice_start, [&](const JsonValue& e) {
          return call_road::SpokenOn(e, configure["stream"].AsString());
        });
    const size_t underruns = run->Underruns() - underruns_before;
    const double ms = static_cast<double>(reading.heard_ns) / 1e6 -
                      static_cast<double>(reading.pressed);
    state.SetIterationTime(ms / 1000.0);
    state.counters["underruns"] = static_cast<double>(underruns);
    state.counters["spoken_ms"] =
        spoken.IsNull() ? -1
                        : static_cast<double>(spoken["audio_ms"].AsInteger());
    state.counters["completed_after_press_ms"] =
        reading.completed < 0
            ? -1
            : static_cast<double>(reading.completed - reading.pressed);
    SlowUnderruns().push_back(underruns);
    call_road::NoteTime("SlowStream", "tavelin", ms);
  }
}

// --- The figures beside their targets ----------------------------------------

// The ratio of two medians as "x.xx", "-" without either.
std::string Ratio(double ours, double peer) {
  if (ours <= 0 || peer <= 0)
    return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", ours / peer);
  return text;
}

// One target's line; false when it was missed or has no figure.
bool Target(const char* name,
            const std::string& figure,
            double value,
            double target,
            const char* unit) {
  const bool met = value >= 0 && value <= target;
  std::printf("%-34s %-30s target <= %g %s  %s\n", name, figure.c_str(), target,
              unit,
              value < 0 ? "MISSED (no figure)" : (met ? "met" : "MISSED"));
  return met;
}

// Prints the figures beside their targets; false when one was missed.
bool PrintTargets() {
  std::printf(
      "\nTargets (ms, median [min-max] of the rounds; ratio = ours / the "
      "plain player, below 1 when ours is faster)\n");
  bool met = true;
  double first = -1;
  const std::string first_figure =
      call_road::RoundsFigure("PressToFirstSound", "tavelin", &first);
  met = Target("PressToFirstSound (frame->sound)", first_figure, first, 300,
               "ms") &&
        met;
  double plain = -1;
  std::printf(
      "%-34s %s\n", "  plain player (write->sound)",
      call_road::RoundsFigure("PressToFirstSound", "plain_player", &plain)
          .c_str());
  std::printf("%-34s %s\n", "  ratio frame->sound / plain",
              Ratio(first, plain).c_str());
  std::printf(
      "%-34s %s\n", "  press->first frame",
      call_road::RoundsFigure("PressToFirstSound", "press_to_first_frame")
          .c_str());
  std::printf(
      "%-34s %s\n", "  press->first sound",
      call_road::RoundsFigure("PressToFirstSound", "press_to_sound").c_str());
  double later = -1;
  call_road::RoundsFigure("PressToFirstSound", "press_to_sound", &later);
  double fresh = -1;
  const std::string fresh_figure =
      call_road::RoundsFigure("FirstAfterStart", "tavelin", &fresh);
  // Within twice the later readings' press -> first sound; no figure of
  // theirs is no target.
  met = Target("FirstAfterStart (press->sound)", fresh_figure, fresh,
               later > 0 ? 2 * later : -1, "ms") &&
        met;
  double espeak = -1;
  std::printf(
      "%-34s %s\n", "  espeak-ng (start->sound)",
      call_road::RoundsFigure("FirstAfterStart", "espeak_ng", &espeak).c_str());
  std::printf("%-34s %s\n", "  ratio press->sound / espeak-ng",
              Ratio(fresh, espeak).c_str());
  std::printf("%-34s %s\n", "  ratio / later readings",
              Ratio(fresh, later).c_str());
  std::printf("%-34s %s\n", "  press->first frame",
              call_road::RoundsFigure("FirstAfterStart", "press_to_first_frame")
                  .c_str());
  std::printf(
      "%-34s %s\n", "  first frame->sound",
      call_road::RoundsFigure("FirstAfterStart", "frame_to_sound").c_str());
  double cached = -1;
  const std::string cached_figure =
      call_road::RoundsFigure("CachedReplay", "tavelin", &cached);
  met =
      Target("CachedReplay (press->sound)", cached_figure, cached, 300, "ms") &&
      met;
  double file = -1;
  std::printf(
      "%-34s %s\n", "  plain player of the file",
      call_road::RoundsFigure("CachedReplay", "plain_file", &file).c_str());
  std::printf("%-34s %s\n", "  ratio press->sound / plain",
              Ratio(cached, file).c_str());
  const std::vector<size_t>& underruns = SlowUnderruns();
  size_t worst = 0;
  std::string counts;
  for (size_t n : underruns) {
    worst = std::max(worst, n);
    counts += (counts.empty() ? "" : " ") + std::to_string(n);
  }
  met = Target("SlowStream underruns (1 min)",
               underruns.empty() ? "-" : "rounds: " + counts,
               underruns.empty() ? -1 : static_cast<double>(worst), 0,
               "underruns") &&
        met;
  std::printf("%-34s %s\n", "  press->first sound",
              call_road::RoundsFigure("SlowStream", "tavelin").c_str());
  std::fflush(stdout);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  // A player that ends early is an error of its round, not the end of the
  // program.
  ::signal(SIGPIPE, SIG_IGN);
  // Five rounds unless told otherwise: each reads a 7 s answer.
  std::vector<char*> args = call_road::WithDefaultRounds(argc, argv, 5);
  auto once = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  alternated_runs::Add(
      {"PressToFirstSound",
       once,
       {{"tavelin", FirstReading}, {"plain_player", PlainSpeech}}});
  alternated_runs::Add(
      {"FirstAfterStart",
       once,
       {{"tavelin", FreshShellReading}, {"espeak_ng", EspeakDirect}}});
  alternated_runs::Add({"CachedReplay",
                        once,
                        {{"tavelin", ReadAgain}, {"plain_file", PlainFile}}});
  // Ours alone, one round: it reads a minute of speech.
  once(benchmark::RegisterBenchmark("SlowStream/tavelin", SlowStream));
  bool met = false;
  const int result =
      alternated_runs::Main(static_cast<int>(args.size()), args.data(), [&met] {
        Shared().run.reset();
        Shared().sound.reset();
        met = PrintTargets();
      });
  return result != 0 ? result : (met ? 0 : 1);
}
