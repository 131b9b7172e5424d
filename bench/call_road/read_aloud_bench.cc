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

#include "read_aloud_road_for_bench.h"

namespace {

using namespace read_aloud_bench;
using namespace call_road::read_aloud_status;
using namespace std::chrono_literals;

// Runs `body` in each round of `state`, with the round begun as
// Round::Begin says; a round that could not begin, or a body that returns
// false (having said why), ends the rounds.
template <typename Body>
void EachRound(benchmark::State& state,
               bool shell,
               bool quiet_speaker,
               const Body& body) {
  for (auto _ : state) {
    Round round;
    if (!round.Begin(state, shell, quiet_speaker) || !body(round))
      break;
  }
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
  EachRound(state, true, false, [&](Round& round) {
    std::string error;
    ReadRun* run = round.run;
    NewReading read;
    if (!ReadNewAnswer(*run, *round.sound, &read, &error)) {
      state.SkipWithError(error.c_str());
      return false;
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
    return true;
  });
}

void PlainSpeech(benchmark::State& state) {
  EachRound(state, true, true, [&](Round& round) {
    std::string error;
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
      return false;
    }
    if (!Await([&] { return call_road::QuietFor(*speaker, 300, kSoundLevel); },
               10s)) {
      state.SkipWithError("the speaker did not fall quiet after the speech");
      return false;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(*heard - *written).count();
    state.SetIterationTime(ms / 1000.0);
    state.counters["speech_lead_ms"] = run->speech().lead_ms;
    call_road::NoteTime("PressToFirstSound", "plain_player", ms);
    return true;
  });
}

// --- FirstAfterStart ---------------------------------------------------------

void FreshShellReading(benchmark::State& state) {
  EachRound(state, false, false, [&](Round& round) {
    std::string error;
    // A shell of this round's own, its first reading; it ends with the
    // round.
    auto fresh = std::make_unique<ReadRun>();
    NewReading read;
    if (!fresh->Start(*round.sound, &error) ||
        !ReadNewAnswer(*fresh, *round.sound, &read, &error)) {
      state.SkipWithError(error.c_str());
      return false;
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
    return true;
  });
}

// espeak-ng speaking the same words straight to the sound server's default
// sink ("spk"): its start -> its first sound, the lead-in silence of its
// speech in it as in ours.
void EspeakDirect(benchmark::State& state) {
  EachRound(state, false, true, [&](Round& round) {
    const SteadyClock::time_point started = SteadyClock::now();
    const pid_t pid = call_road::StartTool(
        *round.sound,
        {"espeak-ng", "-v", "en", "-s", "170", std::string(kAnswerWords)}, -1);
    if (pid < 0) {
      state.SkipWithError("fork");
      return false;
    }
    const std::optional<SteadyClock::time_point> heard =
        call_road::FirstSoundAfter(*round.speaker, started, kSoundLevel, 5s);
    const bool ended = call_road::EndedWell(pid, 30s);
    if (!heard || !ended) {
      state.SkipWithError(heard ? "espeak-ng did not end well"
                                : "espeak-ng's speech did not reach the "
                                  "speaker");
      return false;
    }
    if (!Await(
            [&] {
              return call_road::QuietFor(*round.speaker, 300, kSoundLevel);
            },
            10s)) {
      state.SkipWithError("the speaker did not fall quiet after espeak-ng");
      return false;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(*heard - started).count();
    state.SetIterationTime(ms / 1000.0);
    call_road::NoteTime("FirstAfterStart", "espeak_ng", ms);
    return true;
  });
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
  EachRound(state, true, false, [&](Round& round) {
    std::string error;
    ReadRun* run = round.run;
    CallSoundServer* sound = round.sound;
    if (!CachedAnswer(*run, *sound, &error)) {
      state.SkipWithError(error.c_str());
      return false;
    }
    const Road& road = Shared();
    const size_t configures = run->Configures(road.cached_msg).size();
    Reading reading;
    if (!Read(*run, *sound, static_cast<size_t>(road.cached_answer), &reading,
              &error)) {
      state.SkipWithError(error.c_str());
      return false;
    }
    if (reading.msg != road.cached_msg) {
      state.SkipWithError(
          ("read " + reading.msg + ", not the cached " + road.cached_msg)
              .c_str());
      return false;
    }
    const size_t asked = run->Configures(road.cached_msg).size() - configures;
    state.counters["new_configures"] = static_cast<double>(asked);
    if (asked != 0) {
      state.SkipWithError(
          "the voice service was asked to synthesize the cached answer again");
      return false;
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
    return true;
  });
}

void PlainFile(benchmark::State& state) {
  EachRound(state, true, true, [&](Round& round) {
    ReadRun* run = round.run;
    CallSoundServer* sound = round.sound;
    SpeakerRecording* speaker = round.speaker.get();
    std::vector<std::string> args = call_road::Pacat("spk");
    args.insert(args.end(), {"--file-format=wav", run->speech().wav});
    const SteadyClock::time_point started = SteadyClock::now();
    const pid_t pid = call_road::StartTool(*sound, args, -1);
    if (pid < 0) {
      state.SkipWithError("fork");
      return false;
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
      return false;
    }
    if (!Await([&] { return call_road::QuietFor(*speaker, 300, kSoundLevel); },
               10s)) {
      state.SkipWithError("the speaker did not fall quiet after the file");
      return false;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(*heard - started).count();
    state.SetIterationTime(ms / 1000.0);
    call_road::NoteTime("CachedReplay", "plain_file", ms);
    return true;
  });
}

// --- SlowStream --------------------------------------------------------------

// The underruns of the SlowStream rounds, in order.
std::vector<size_t>& SlowUnderruns() {
  static std::vector<size_t> underruns;
  return underruns;
}

void SlowStream(benchmark::State& state) {
  EachRound(state, true, false, [&](Round& round) {
    std::string error;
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
      return false;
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
      return false;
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
    return true;
  });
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
