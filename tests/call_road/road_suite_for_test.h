// Tests only: a suite of end-to-end cases around one run of the shell
// (road_run_for_test.h) on a sound server of the suite's own, signed in
// once for all of its cases, and the voice service's command line as the
// cases use it; the steps the call road's cases share on the call page
// (CallRoadCase); and those the cases of more than one road share in the
// chat and on the speaker (a question asked, the speaker's sound followed).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "road_run_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace call_road {

// Made in a fixture's SetUpTestSuite (Start), deleted in its
// TearDownTestSuite: the run ends, then the sound server.
struct RoadSuite {
  std::unique_ptr<CallSoundServer> sound;
  std::unique_ptr<RoadRun> road;
  // What did not come up; empty when the cases can run.
  std::string error;

  RoadSuite() = default;
  // The shell's end is judged here, where the program would otherwise
  // never look at it: a leak its exit-time check finds, or a sanitizer
  // report, fails the suite (gtest counts a failure in TearDownTestSuite
  // against the program), as the end of a case's own shell fails that
  // case.
  ~RoadSuite() {
    if (!road || !road->started())
      return;
    std::string why;
    EXPECT_TRUE(road->EndShell(&why)) << "the suite's shell: " << why;
  }
  RoadSuite(const RoadSuite&) = delete;
  RoadSuite& operator=(const RoadSuite&) = delete;

  // Starts the sound server, then the run in $TMPDIR/<stem>-XXXXXX with
  // `options` (`prepare`, when given, filling in what depends on the run's
  // folder), and signs in as a person does until `signed_in` holds of the
  // window (`what` names that in the error).
  void Start(
      const std::string& stem,
      chat_window::WindowRun::Options options,
      const std::function<void(RoadRun&, chat_window::WindowRun::Options*)>&
          prepare,
      const std::function<bool(const chat_window::AccessibleNode&)>& signed_in,
      const std::string& what) {
    sound = CallSoundServer::Start(&error);
    if (!sound)
      return;
    road = std::make_unique<RoadRun>(stem);
    if (prepare)
      prepare(*road, &options);
    if (road->Start(*sound, options, &error))
      road->SignIn(signed_in, what, false, &error);
  }

  // Why no case can run, with the tail of the shell's output once the
  // shell was started.
  std::string Trouble() const {
    return error + (road && road->started()
                        ? chat_window::TailOf(road->window().Output())
                        : "");
  }

  // A command on the voice service's command line, the case failing when
  // the service refuses it; the service's answer.
  base::json::JsonValue Voice(const std::string& command) {
    base::json::JsonValue answer;
    std::string why;
    EXPECT_TRUE(road->Voice(command, &answer, &why)) << command << ": " << why;
    return answer;
  }
};

// A case on the call page of a suite's shell, as a person makes a call:
// the page's lines since the case's mark (since_) waited for, the page's
// controls pressed, a call made from the chat and hung up. A fixture
// derives from it and calls Begin in its SetUp; everything else needs
// Begin to have gone through (begun()).
class CallRoadCase : public ::testing::Test {
 protected:
  // Begins the case on `suite`, failing it (fatally) when the suite did
  // not come up: the page's lines of `kinds` among the application's log
  // lines that hold `part`, read at most every quarter second; the case's
  // mark now.
  void Begin(RoadSuite* suite,
             const std::string& part,
             std::vector<std::string> kinds);
  bool begun() const { return log_.has_value(); }

  chat_window::WindowRun& Run() const { return suite_->road->window(); }
  // The screenshot's path.
  std::string Shot(const std::string& name) { return Run().Screenshot(name); }

  // --- What the page wrote -------------------------------------------------

  const std::vector<PageLine>& Lines() { return log_->Lines(); }
  // The page's lines since the mark, one a line (each after its kind when
  // `with_kind`), read afresh: for a failure's message.
  std::string CaseLines(bool with_kind = false);
  // The states of `vm`'s `state` since the mark, oldest first.
  std::vector<PageLine> States(const std::string& vm, const std::string& state);
  // The last value the page wrote of `vm`'s `state` (null before any).
  base::json::JsonValue Last(const std::string& vm, const std::string& state);
  // Whether the call's layer is open: its last "view" line says so.
  bool CallOpen() { return Last("CallPage", "view").AsString() == "open"; }

  // The time of the first line of `kind` on `owner`'s `state` (`key`
  // naming the owner: "vm", or "msg" in a read-aloud line) at or after
  // `after`, and not before the mark, whose value `match` takes; -1 after
  // `limit`, with a test failure that lists what the state was since the
  // mark.
  int64_t WaitLine(
      const std::string& kind,
      const std::string& key,
      const std::string& owner,
      const std::string& state,
      const std::function<bool(const base::json::JsonValue&)>& match,
      int64_t after,
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same of a "call-state" line of the view model `vm`.
  int64_t WaitState(
      const std::string& vm,
      const std::string& state,
      const std::function<bool(const base::json::JsonValue&)>& match,
      int64_t after,
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same of the page's own `state` with the text `value`.
  int64_t WaitPage(const std::string& state,
                   const std::string& value,
                   int64_t after,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same of the call's status (call_status).
  int64_t WaitStatus(
      int64_t status,
      int64_t after,
      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // --- Presses -------------------------------------------------------------

  // Clicks the node `find` finds once it has stayed put (RoadRun::Press),
  // and again when the page never saw the click: no line from the click
  // on that `seen` takes, within a bound. A click the window system lost
  // on a loaded machine leaves no line and changes nothing; one the page
  // saw is never repeated, so a control that ignores its press still
  // fails the case. `clicked` (when given) gets the wall clock's ms just
  // before the last click. Fails the case (fatally) when nothing could be
  // clicked or no click was seen.
  void PressSeen(const std::function<const chat_window::AccessibleNode*(
                     const chat_window::AccessibleNode&)>& find,
                 const std::string& what,
                 const std::function<bool(const PageLine&)>& seen,
                 int64_t* clicked = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same, where `taken(first)` tells (waiting as long as it needs)
  // whether the page took a click from the first one's time `first` (the
  // wall clock's ms) on: for a press whose effect must be watched from the
  // click on, before the page's lines could be read.
  void PressTaken(const std::function<const chat_window::AccessibleNode*(
                      const chat_window::AccessibleNode&)>& find,
                  const std::string& what,
                  const std::function<bool(int64_t first)>& taken,
                  int64_t* clicked = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The line the page writes when it took a click on the call page's
  // button (or the chat's Call) named `name`; a test failure, and a
  // matcher of nothing, for a name it has none for.
  static std::function<bool(const PageLine&)> PressLineOf(
      const std::string& name);
  // The call page's button (or the chat's Call) named `name`, pressed as
  // above, the line the page writes for that button telling that it saw
  // the click.
  void Press(const std::string& name,
             int64_t* clicked = nullptr,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

  // --- The call --------------------------------------------------------------

  // Presses the chat's call button and waits for the call's layer; the
  // time of the press in `pressed` (when given).
  void OpenCall(int64_t* pressed = nullptr);
  // The same, and waits for the call to listen.
  void Connect(int64_t* pressed = nullptr);
  // Waits for the stand-in's record from `record_from` on to say the
  // greeting has played out, and for the call to listen after it; when it
  // ended in `played_at` (when given).
  void AwaitGreetingPlayed(size_t record_from, int64_t* played_at = nullptr);
  // Connect, and AwaitGreetingPlayed of this call's greeting.
  void ConnectGreeted();
  // Hangs up through the layer's button and waits for the layer to go.
  void HangUp();
  // For a fixture's TearDown: a call the case left open (it failed
  // halfway) is left through its way back to the chat, so that none is
  // there for the next case.
  void LeaveOpenCall();
  // From the chat: the settings' theme `theme` ("System", "Light" or
  // "Dark") chosen, back in the chat; the theme chosen before.
  std::string SetTheme(const std::string& theme);

  RoadSuite* suite_ = nullptr;
  int64_t since_ = 0;
  std::optional<PageLog> log_;
};

// ---- The chat and the speaker -----------------------------------------------

// The place among the transcript's answers of the answer that follows the
// question `question`, when there is one.
std::optional<size_t> AnswerTo(const chat_window::AccessibleNode& tree,
                               const std::string& question);

// Asks `question` in `run`'s chat as a person does (a click in the question
// box, the keys, Return) and waits for its answer to offer "Read aloud":
// the answer's place among the transcript's answers; 0 with a test failure
// when no question box or no such answer shows.
size_t AskInChat(chat_window::WindowRun& run, const std::string& question);

// The loudest 20 ms window between the two times (ms of the recording), in
// sample units (full scale 32767).
double LoudestBetween(const std::vector<int16_t>& samples,
                      int rate,
                      double from_ms,
                      double to_ms);

// A recording of "spk" with the page's clock: `At(t)` is where in the
// recording (ms) the page's time t (epoch ms) lies. The waits poll every
// few ms for up to a minute of recording: each look copies and measures
// only the samples that came since the one before, and keeps which 20 ms
// windows (from sample 0, as SoundBetween counts them) held sound, that is
// reached `sound_rms`.
class Speaker {
 public:
  Speaker(std::unique_ptr<SpeakerRecording> recording, double sound_rms)
      : recording_(std::move(recording)),
        sound_rms_(sound_rms),
        window_(static_cast<size_t>(recording_->rate()) / 50) {}

  // Epoch ms of sample 0, by the steady clock's start time.
  double StartMs() const {
    return static_cast<double>(WallNsOf(recording_->start_time())) / 1e6;
  }
  double At(int64_t t) const { return static_cast<double>(t) - StartMs(); }
  int rate() const { return recording_->rate(); }
  std::vector<int16_t> Stop() { return recording_->Stop(); }
  // Waits until the recording reaches the page's time t.
  bool WaitPast(int64_t t,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until sound has come after the page's time t and has then held
  // `quiet_ms` of silence.
  bool WaitQuietAfterSound(int64_t t,
                           double quiet_ms,
                           std::chrono::milliseconds limit);
  // Waits until `ms` of sound have been heard since the page's time t.
  bool WaitSoundFor(int64_t t, double ms, std::chrono::milliseconds limit);

 private:
  // Takes in the samples recorded since the last look.
  void CatchUp();
  double HeardMs() const {
    return static_cast<double>(heard_) * 1000.0 / rate();
  }
  // What SoundBetween(recording, rate(), sound_rms_, from_ms) finds in the
  // whole windows taken in so far.
  SoundSpan SoundSince(double from_ms) const;

  std::unique_ptr<SpeakerRecording> recording_;
  const double sound_rms_;
  const size_t window_;
  // Samples taken in so far, and those of them after the last whole window.
  size_t heard_ = 0;
  std::vector<int16_t> pending_;
  // Whole windows measured, and the indices of those that held sound.
  size_t windows_ = 0;
  std::vector<size_t> loud_;
};

}  // namespace call_road
