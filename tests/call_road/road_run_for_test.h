// Tests and benchmarks only: what the programs that drive the call road and
// the read-aloud road through the real shell share beside the sound of
// call_audio_for_test.h. One run of the shell (the chat window's harness)
// with the stand-in's voice service on its command line, in a temporary
// folder of the run's own; the page's lines in the application's log; the
// stand-in's and the voice service's records; the clocks the page, the
// service and the recordings keep; plain players beside the library.
//
// Nothing here asserts: a test states its expectations on what these
// return, a benchmark turns a failure into its round's error. The waits
// both make are told how to wait (Wait): a test's bounds stretch with the
// build, a benchmark asks at its own pace and takes the time it takes; the
// waits only the benchmarks make (the sound's, the players') poll as Await
// does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "window_harness.h"

namespace call_road {

// ---- What the pages and the stand-in say ------------------------------------

// The call page's status ("CallStatusViewModel" "state").
namespace call_status {
inline constexpr int64_t kConnecting = 0;
inline constexpr int64_t kListening = 1;
inline constexpr int64_t kThinking = 2;
inline constexpr int64_t kReplying = 3;
// Replying as well (the page shows the same).
inline constexpr int64_t kReplyingAlt = 4;
inline constexpr int64_t kMicrophoneOff = 5;
inline constexpr int64_t kConnectionFailed = 6;
inline constexpr int64_t kDisconnected = 7;
}  // namespace call_status

// The call's way back to the chat while the call is on: a press hangs up
// (shell/content_package/call.js).
inline constexpr char kLeaveHangsUp[] = "Hang up and go back to the chat";

// The read-aloud control's status (its audio player view model's
// "status").
namespace read_aloud_status {
inline constexpr int64_t kIdle = 0;
inline constexpr int64_t kLoading = 1;
inline constexpr int64_t kPlaying = 2;
inline constexpr int64_t kPaused = 3;
inline constexpr int64_t kCompleted = 4;
inline constexpr int64_t kFailed = 5;
}  // namespace read_aloud_status

// What a call asks the stand-in for: the voice channel's authorisation (with
// its join), a call id and the agent's call configuration.
inline constexpr char kAuthPath[] = "/api/user/vomrex/getAuthInfo";
inline constexpr char kCallIdPath[] = "/api/voicecall/generateId";
inline constexpr char kCallConfigPath[] = "/api/voicecall/getCallConfig";

// ---- Clocks -----------------------------------------------------------------

// The wall clock (the page's and the voice service's), in ns and in ms.
int64_t WallNs();
int64_t WallMs();
// A steady-clock time (the recordings' clock) on the wall clock, in ns.
int64_t WallNsOf(std::chrono::steady_clock::time_point t);
// A wall-clock time in ns on the steady clock.
std::chrono::steady_clock::time_point SteadyOf(int64_t wall_ns);

// ---- Waits ------------------------------------------------------------------

// Asks `done` every `step` until it holds (true) or `limit`, as given,
// passes (false).
bool Await(const std::function<bool()>& done,
           std::chrono::milliseconds limit,
           std::chrono::milliseconds step = std::chrono::milliseconds(20));

// How a helper below waits: true once `done` holds, false when `limit`
// passed first.
using Wait = std::function<bool(const std::function<bool()>& done,
                                std::chrono::milliseconds limit)>;
// A benchmark's: Await every `step`.
Wait EveryStep(std::chrono::milliseconds step);
// A test's: base::threading::test::WaitUntil, its limit stretched by the
// build's test time factor.
Wait TestWait();

// ---- Records ----------------------------------------------------------------

// The entries of a JSON-lines file that parse.
std::vector<base::json::JsonValue> JsonLines(const std::string& path);
// `text` parsed; null when it is no JSON.
base::json::JsonValue Json(const std::string& text);
// The last `limit` characters of `text`, for a message.
std::string Tail(const std::string& text, size_t limit = 3000);
// The first entry of `read()` from index `from` on that `match` takes,
// waited for; null after `limit`.
base::json::JsonValue WaitEntry(
    const std::function<std::vector<base::json::JsonValue>()>& read,
    size_t from,
    const std::function<bool(const base::json::JsonValue&)>& match,
    std::chrono::milliseconds limit,
    const Wait& wait);

// Whether `e`, an entry of the stand-in's record, is its voice service's
// "played" call event of `what` ("greeting", "answer": written once it has
// all gone out).
bool Played(const base::json::JsonValue& e, const std::string& what);
// Whether `e`, an entry of the voice service's record, is a synthesis
// configure it got (a "tts_in" of type 0).
bool IsConfigure(const base::json::JsonValue& e);
// The synthesis configures in `voice_record` for the answer `msg`.
std::vector<base::json::JsonValue> Configures(
    const std::vector<base::json::JsonValue>& voice_record,
    const std::string& msg);
// Whether `e`, an entry of the voice service's record, is the speech it
// made on the synthesis stream `stream` ("tts_spoken").
bool SpokenOn(const base::json::JsonValue& e, const std::string& stream);

// ---- Sound ------------------------------------------------------------------

// A recording of "spk" once it has held `quiet_ms` without a sample at
// `level` (within 30 s); null with `error` otherwise.
std::unique_ptr<SpeakerRecording> QuietSpeaker(CallSoundServer& sound,
                                               int quiet_ms,
                                               double level,
                                               std::string* error);
// The loud part of `samples`: from the first 20 ms window at half the
// loudest window's level to the last one. What the assistant says back is
// the call's own hearing of a tone, which its noise suppression fades,
// the sooner the more often it heard that tone; what it leaves of the fade
// is too faint to tell a pitch by.
std::vector<int16_t> LoudPart(const std::vector<int16_t>& samples, int rate);
// The samples of `recording` from `from_ms` on, once a sound past
// `from_ms` (20 ms windows of rms `level`) has been followed by `quiet_ms`
// of silence, or after `limit`; the recording is stopped.
std::vector<int16_t> SoundUntilQuiet(SpeakerRecording& recording,
                                     double from_ms,
                                     double quiet_ms,
                                     double level,
                                     std::chrono::milliseconds limit);
// The steady-clock time of the first sound (FirstSoundSample at `level`)
// in `recording` from the time `after` on (from its start when none), once
// it holds one, asked every 20 ms; nothing after `limit`.
std::optional<std::chrono::steady_clock::time_point> FirstSoundAfter(
    const SpeakerRecording& recording,
    std::optional<std::chrono::steady_clock::time_point> after,
    double level,
    std::chrono::milliseconds limit);

// ---- Plain players beside the library ---------------------------------------

// A child running `args` with the sound server's environment (beside this
// process's), its standard input `input` (or /dev/null when -1), its output
// discarded; -1 when it did not start. Everything it needs is made before
// the fork: it only execs.
pid_t StartTool(const CallSoundServer& sound,
                std::vector<std::string> args,
                int input);
// Waits at most `limit` for `pid` to end by itself (then SIGKILL); whether
// it ended with status 0.
bool EndedWell(pid_t pid, std::chrono::milliseconds limit);
// pacat playing into `sink` with 20 ms latency; its input's format follows.
std::vector<std::string> Pacat(const std::string& sink);
// pacat playing raw mono 16-bit samples of `rate` written to its standard
// input at the pace they play, in 10 ms blocks: 600 ms of silence (the
// stream gets going), `samples`, 200 ms of silence. The steady-clock time
// of the write of the first of `samples`; nothing with `error` when pacat
// did not play them all.
std::optional<std::chrono::steady_clock::time_point> PlayPaced(
    const CallSoundServer& sound,
    const std::string& sink,
    const std::vector<int16_t>& samples,
    int rate,
    std::string* error);

// ---- The page's lines in the application's log ------------------------------

// One line a page wrote: its kind ("call-state", say) and its JSON, whose
// "t" is the page's wall-clock ms.
struct PageLine {
  std::string kind;
  base::json::JsonValue value;
  int64_t t = 0;
};

// Whether `line` is a line of `kind` on the state `state` of `owner`: its
// `key` ("vm" in a call's line, "msg" in a read-aloud line) is `owner`, its
// "state" `state`; its "value" is the state's value.
bool IsStateOf(const PageLine& line,
               const std::string& kind,
               const std::string& key,
               const std::string& owner,
               const std::string& state);

class PageLog {
 public:
  // The lines of `kinds` (each followed by a space and the JSON) among the
  // log lines of `run` that hold `part`. Reading them runs the log reader
  // over every log file: they are read again only when a log file grew,
  // and at most once in `interval`.
  PageLog(const chat_window::WindowRun& run,
          std::string part,
          std::vector<std::string> kinds,
          std::chrono::milliseconds interval = std::chrono::milliseconds(0));

  // The lines so far, oldest first (by "t"; those of one time as written).
  const std::vector<PageLine>& Lines();
  // The next Lines reads what the logs grew by at once, whatever the
  // interval.
  void Refresh() { read_at_.reset(); }
  // The lines so far at or after the page's time `after` that `match`
  // takes, oldest first.
  std::vector<PageLine> All(const std::function<bool(const PageLine&)>& match,
                            int64_t after);
  // The first line at or after the page's time `after` that `match` takes,
  // waited for; nothing after `limit`.
  std::optional<PageLine> WaitFor(
      const std::function<bool(const PageLine&)>& match,
      int64_t after,
      std::chrono::milliseconds limit,
      const Wait& wait);

 private:
  const chat_window::WindowRun& run_;
  const std::string part_;
  const std::vector<std::string> kinds_;
  const std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
  // The log files' paths and sizes at the last reading.
  std::string stamp_;
  std::vector<PageLine> lines_;
};

// ---- The chat window --------------------------------------------------------

// The first button (push or toggle) named `name` exactly; only an enabled
// one when `enabled`.
const chat_window::AccessibleNode* Button(const chat_window::AccessibleNode& t,
                                          const std::string& name,
                                          bool enabled = true);
// The chat's question box, once it takes a question.
const chat_window::AccessibleNode* QuestionBox(
    const chat_window::AccessibleNode& t);
// The chat's transcript, and its answers in order.
const chat_window::AccessibleNode* Transcript(
    const chat_window::AccessibleNode& t);
std::vector<const chat_window::AccessibleNode*> Answers(
    const chat_window::AccessibleNode& t);
// The push button of answer `index` whose name begins with `name`; only an
// enabled one when `enabled`.
const chat_window::AccessibleNode* InAnswer(
    const chat_window::AccessibleNode& t,
    size_t index,
    const std::string& name,
    bool enabled = true);

// Reads the window until `ready` holds of its tree (within `limit`): that
// tree, or nothing after `limit` (where WindowRun::WaitForTree gives the
// last tree it read all the same).
std::optional<chat_window::AccessibleNode> Shown(
    chat_window::WindowRun& run,
    const std::function<bool(const chat_window::AccessibleNode&)>& ready,
    std::chrono::milliseconds limit);

// ---- One run of the shell ---------------------------------------------------

// tavelin under the chat window's harness on a sound server, the stand-in
// with its voice service's test-command line, in a temporary folder of the
// run's own.
class RoadRun {
 public:
  // Makes the folder, $TMPDIR/<stem>-XXXXXX (folder() empty when it could
  // not), and the harness, not started; a program may put what the
  // stand-in reads in the folder before Start.
  explicit RoadRun(const std::string& stem);
  // The command line, the shell (with everything the harness started) and
  // the folder go, in that order.
  ~RoadRun();
  RoadRun(const RoadRun&) = delete;
  RoadRun& operator=(const RoadRun&) = delete;

  const std::string& folder() const { return folder_; }
  // Writes the recorded answer of `words` into the folder as `name`.txt:
  // the stand-in's control JSON (WindowRun::Options::control_json, its
  // chat_road.json) that has its chat road replay it to every question,
  // under ids of its own.
  std::string AnswerControl(const std::string& words,
                            const std::string& name = "answer") const;

  // Starts the harness with `options` (its artifacts, the stand-in's
  // control JSON, the shell's environment, ...), tavelin on `sound`, the
  // stand-in instant with its voice service's command line, and connects to
  // that line. False with `error` when a part does not come up.
  bool Start(const CallSoundServer& sound,
             chat_window::WindowRun::Options options,
             std::string* error);

  // Whether Start got as far as the harness, come up or not (its output
  // says how far it came).
  bool started() const { return started_; }
  chat_window::WindowRun& window() { return *window_; }
  const chat_window::WindowRun& window() const { return *window_; }

  // Sends `command` (a JSON text) on the voice service's command line: true
  // when the service says ok; its answer in `answer` (when given), or false
  // with `error`.
  bool Voice(const std::string& command,
             base::json::JsonValue* answer,
             std::string* error);

  // Takes the voice channel away (its connection ended, no bye) with every
  // later join held, and waits (within `limit`) for the client's join again
  // to be held: true then, or false with `error`. A channel that was going
  // already when asked (its session ending, the client about to join anew)
  // is no failure: the drop is sent again while no join was held yet, as
  // soon as a session is live.
  bool DropVoiceChannel(std::chrono::milliseconds limit, std::string* error);

  // What the stand-in was asked (its voice service's call events too), and
  // the voice service's own record.
  std::vector<base::json::JsonValue> Record() const;
  std::vector<base::json::JsonValue> VoiceRecord() const;

  // Signs in as a person does: clicks the enabled "Sign in" once it shows
  // and waits for `signed_in` to hold of the window (`what` names that in
  // an error). With `may_be_signed_in` a window `signed_in` holds of first
  // is taken as it is: a shell started again on the same folders is still
  // signed in.
  bool SignIn(
      const std::function<bool(const chat_window::AccessibleNode&)>& signed_in,
      const std::string& what,
      bool may_be_signed_in,
      std::string* error);

  // Ends the shell (as WindowRun::StopShell does) and judges its end as a
  // shell of a single case is judged: true when it exited with status 0
  // and its output holds no sanitizer report (the exit-time leak check's
  // among them); otherwise false with `error` saying how it ended and the
  // report. Once: the run has no shell after it.
  bool EndShell(std::string* error);

  // Clicks the node `find` finds once the window shows one (within
  // `limit`); `clicked` (when given) gets the wall clock's ms just before
  // the click. False with `error` naming `what`.
  bool Press(const std::function<const chat_window::AccessibleNode*(
                 const chat_window::AccessibleNode&)>& find,
             const std::string& what,
             std::chrono::milliseconds limit,
             std::string* error,
             int64_t* clicked = nullptr);

 private:
  std::string folder_;
  std::unique_ptr<chat_window::WindowRun> window_;
  std::unique_ptr<VoiceControl> voice_;
  bool started_ = false;
};

// ---- A benchmark's rounds ---------------------------------------------------

// Each side's round times in ms, per comparison, kept for the targets a
// benchmark prints beside its figures at its end.
void NoteTime(const std::string& comparison,
              const std::string& side,
              double ms);
const std::vector<double>& TimesOf(const std::string& comparison,
                                   const std::string& side);
// A side's times as a benchmark prints them, "median [min-max] of n" ("-"
// without any), and their median in `median` (-1 without any).
std::string RoundsFigure(const std::string& comparison,
                         const std::string& side,
                         double* median = nullptr);

// A benchmark's arguments with "--benchmark_repetitions=<rounds>" added
// unless they name a count of their own. The pointers are argv's and the
// returned list's own flag text, which lives as long as the program.
std::vector<char*> WithDefaultRounds(int argc, char** argv, int rounds);

// What a benchmark's rounds share: one sound server and one `Run` on it (a
// class with bool Start(const CallSoundServer&, std::string* error)), each
// made at its first use and kept for the rounds after. The first failure
// is kept as well: every later round gets it.
template <typename Run>
struct BenchRoad {
  std::unique_ptr<CallSoundServer> sound;
  std::unique_ptr<Run> run;
  std::string error;

  CallSoundServer* Sound(std::string* out) {
    if (!sound && error.empty())
      sound = CallSoundServer::Start(&error);
    *out = error;
    return sound.get();
  }

  Run* Started(std::string* out) {
    CallSoundServer* server = Sound(out);
    if (!server)
      return nullptr;
    if (!run && error.empty()) {
      auto started = std::make_unique<Run>();
      if (started->Start(*server, &error))
        run = std::move(started);
    }
    *out = error;
    return run.get();
  }
};

}  // namespace call_road
