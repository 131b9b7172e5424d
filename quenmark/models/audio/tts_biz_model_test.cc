// "kTTS" over a scripted read-aloud controller: its argument rules, results
// and codes, the play status it reports as event 0 for each of the
// controller's callbacks, its pause, resume and stop bookkeeping, and its
// reactions to a new default output device and a locked session.
#include "quenmark/models/audio/tts_biz_model.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/audio/media_config_for_test.h"
#include "quenmark/models/audio/tts_biz_model_fixture_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/devicechange/audio_device_monitor.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "quenmark/platform/desktop/sessionchange/platform_sessionchange.h"
#include "util/networkinfo/network_info.h"

namespace tv {
// Named: the unity build puts several test files into one unit.
namespace tts_biz_model_test {
namespace {

using Strings = std::vector<std::string>;
using test::TTSBizModelCaseTest;

using TTSBizModelTest = TTSBizModelCaseTest;

// The three play requests: what they accept, what they answer, and what a
// refusal reports to the controller.
TEST_F(TTSBizModelTest, PlayRequestsCheckTheirKeysAndAnswerStatusOne) {
  // A row's args go through the JSON helper, where an empty string means a call with no arguments
  // at all. The result is "none" when the call left no "code" in the result map, which is how a
  // request turned down for its keys is told from one the controller refused.
  struct Case {
    const char* what;
    int method;
    std::string args;
    std::map<std::string, bool> answers;
    bool ok;
    std::string result;  // "<status>/<code>/<session>", "none": untouched
    Strings calls;
  };
  // A key counts as missing when it is absent, empty or no text, so msg_id 5 and msg_id "" give
  // the same report. The report is a fixed prefix with "<key> empty," added for each missing key,
  // in the order trace_id, conversation_id, agent_id. Scene "translate" lifts the need for
  // conversation_id; "Translate" does not, because the comparison minds the case of letters.
  const Case cases[] = {
      {"real time of scene translate needs no conversation",
       TTSBizModel::kPlayRealTime,
       R"({"trace_id": "t", "agent_id": "a", "scene_type": "translate"})",
       {},
       true,
       "1/0/s1",
       {"play_real_time s1"}},
      {"the scene is matched with its case",
       TTSBizModel::kPlayRealTime,
       R"({"trace_id": "t", "agent_id": "a", "scene_type": "Translate"})",
       {},
       false,
       "none",
       {"illegal play real, conversation_id empty,"}},
      {"real time with no key names all three, in order",
       TTSBizModel::kPlayRealTime,
       "{}",
       {},
       false,
       "none",
       {"illegal play real, trace_id empty,conversation_id empty,agent_id "
        "empty,"}},
      {"real time without arguments at all",
       TTSBizModel::kPlayRealTime,
       "",
       {},
       false,
       "none",
       {"illegal play real, trace_id empty,conversation_id empty,agent_id "
        "empty,"}},
      {"an empty msg_id is a missing one",
       TTSBizModel::kPlayHistory,
       R"({"msg_id": "", "conversation_id": "c", "agent_id": "a"})",
       {},
       false,
       "none",
       {"illegal play history, msg_id empty,"}},
      {"a msg_id that is no text",
       TTSBizModel::kPlayHistory,
       R"({"msg_id": 5, "conversation_id": "c", "agent_id": "a"})",
       {},
       false,
       "none",
       {"illegal play history, msg_id empty,"}},
      {"history accepted",
       TTSBizModel::kPlayHistory,
       R"({"msg_id": "m", "conversation_id": "c", "agent_id": "a"})",
       {},
       true,
       "1/0/s1",
       {"play_history s1"}},
      {"history refused by the controller keeps its session id",
       TTSBizModel::kPlayHistory,
       R"({"msg_id": "m", "conversation_id": "c", "agent_id": "a"})",
       {{"play_history", false}},
       false,
       "5/1/s1",
       {"play_history s1"}},
      {"text accepted",
       TTSBizModel::kPlayText,
       R"({"text": "hello"})",
       {},
       true,
       "1/0/s1",
       {"play_text s1"}},
      {"an empty text",
       TTSBizModel::kPlayText,
       R"({"text": ""})",
       {},
       false,
       "none",
       {"illegal play text, text empty,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_ = Make();
    // A new scripted controller starts its session count at 0, so the play of each row that gets
    // that far is "s1". The assignment also clears the delegate that Init set just before; this
    // table raises no callbacks, so nothing here depends on it.
    OnMain([&] { controller_ = test::ScriptedTTSController(); });
    controller_.answers = c.answers;
    bool ok = false;
    EXPECT_EQ(CallResult(c.method, c.args, &ok), c.result);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(TakeCalls(), c.calls);
    const int32_t status = FromMain([&] { return model_->GetPlayStatus(); });
    // The expected status is the first digit of the result: "1/0/s1" gives 1 and "5/1/s1" gives 5.
    // With "none" the model was never asked to play, so its status is still the 0 it began with.
    EXPECT_EQ(status, c.result == "none" ? 0 : c.result[0] - '0');
    // A refused play hands "s1" back in its result but does not make it the current session, so
    // the result's id and the model's id differ in that row.
    EXPECT_EQ(FromMain([&] { return model_->GetCurrentSessionId(); }),
              c.ok ? "s1" : "");
    // The model lets go of the controller here, before the next row builds another model over the
    // same controller object.
    OnMain([&] { model_->UnInit(); });
  }
}

// A result that is not a map fails every request, with all keys there;
// real time and text always ask for a real-time record; a second play
// stops the first.
TEST_F(TTSBizModelTest, PlayRequestRecordsAndTheStopOfThePreviousSession) {
  // A text where a map is expected. The arguments below carry all their keys, so the shape of the
  // result is the one thing that can fail the request.
  kevda::Variant text_result("already text");
  kevda::Variant args = base::json::JsonStrToVariant(
      R"({"msg_id": "m", "conversation_id": "c", "agent_id": "a"})");
  // The method is invoked directly because the fixture's helpers always pass a map as the result
  // and could not reach this check.
  EXPECT_FALSE(
      FromMain([&] { return model_->InvokePlayHistory(&args, &text_result); }));
  EXPECT_EQ(TakeCalls(), Strings{"illegal play history, result param error,"});

  bool ok = false;
  // The request asks for realtime_play false and the record still says true: a text play overrides
  // the argument. The speed and the index, by contrast, are taken over as given, the index in
  // index32.
  CallResult(TTSBizModel::kPlayText,
             R"({"text": "t", "realtime_play": false, "speed": 1.5,
                 "index": 3})",
             &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(controller_.last_config.realtime_play);
  EXPECT_EQ(controller_.last_config.speed, 1.5);
  EXPECT_EQ(controller_.last_config.index32, 3u);
  // History is the kind of play that honours realtime_play false. This second play also finds "s1"
  // current, which sets off the stop checked below.
  CallResult(TTSBizModel::kPlayHistory,
             R"({"msg_id": "m", "conversation_id": "c", "agent_id": "a",
                 "realtime_play": false})",
             &ok);
  EXPECT_FALSE(controller_.last_config.realtime_play);
  // The order matters: the stop of "s1" goes out before the controller is asked for "s2", so two
  // sessions never play at once.
  EXPECT_EQ(TakeCalls(),
            (Strings{"play_text s1", "stop s1", "play_history s2"}));
  // One event for two plays. A play tells its status 1 in the result and raises no event; the line
  // here, status 0, code 0, empty message, session "s1", comes from the stop.
  EXPECT_EQ(TakeEvents(), Strings{"0/0//s1"});
}

// Pause, resume and stop: their results, their events and the status they
// leave, for the answers the controller gives.
TEST_F(TTSBizModelTest, PauseResumeAndStopFollowTheControllersAnswer) {
  // Events and calls are compared as whole lists, so an extra event or a second call to the
  // controller fails a row just as a missing one does.
  struct Case {
    const char* what;
    bool play_first;
    int method;
    std::string args;
    std::map<std::string, bool> answers;
    bool ok;
    std::string result;
    Strings events;
    Strings calls;  // after the play
  };
  // Refusals share status 5 and differ by code: 2 for pause, 3 for stop, 4 for resume. A refused
  // pause or stop raises no event, while a refused resume does. Id "x" is one the scripted
  // controller never made, so it accepts a resume of it unless the row's answers say no.
  const Case cases[] = {
      {"pause accepted",
       true,
       TTSBizModel::kPausePlay,
       R"({"session_id": "s1"})",
       {},
       true,
       "3/0/s1",
       {"3/0//s1"},
       {"pause s1"}},
      {"pause refused",
       true,
       TTSBizModel::kPausePlay,
       R"({"session_id": "s1"})",
       {{"pause", false}},
       false,
       "5/2/s1",
       {},
       {"pause s1"}},
      {"pause without a session id",
       true,
       TTSBizModel::kPausePlay,
       "{}",
       {},
       false,
       "none",
       {},
       {"illegal pause, session_id empty"}},
      {"stop accepted",
       true,
       TTSBizModel::kStopPlay,
       R"({"session_id": "s1"})",
       {},
       true,
       "0/0/s1",
       {"0/0//s1"},
       {"stop s1"}},
      {"stop of an empty id never reaches the controller",
       true,
       TTSBizModel::kStopPlay,
       R"({"session_id": ""})",
       {},
       false,
       "5/3/",
       {},
       {}},
      {"stop of an unknown session refused",
       true,
       TTSBizModel::kStopPlay,
       R"({"session_id": "x"})",
       {{"stop", false}},
       false,
       "5/3/x",
       {},
       {"stop x"}},
      {"resume with nothing playing, refused",
       false,
       TTSBizModel::kResumePlay,
       R"({"session_id": "x"})",
       {{"resume", false}},
       false,
       "5/4/x",
       {"5/0//x"},
       {"resume x"}},
      {"resume stops what plays first",
       true,
       TTSBizModel::kResumePlay,
       R"({"session_id": "x"})",
       {},
       true,
       "2/0/x",
       {"0/0//s1", "2/0//x"},
       {"stop s1", "resume x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // UnInit comes first so that the old model withdraws from the controller it knows. The
    // controller is replaced before the next model is made, because the assignment clears the
    // delegate and would otherwise undo what that model's Init sets.
    OnMain([&] {
      model_->UnInit();
      controller_ = test::ScriptedTTSController();
    });
    model_ = Make();
    OnMain([&] {
      // The subscription from SetUp belonged to the model that was just replaced. Without a new
      // one the event lists would stay empty and the rows that expect events would fail.
      model_->Subscribe(
          TTSBizModel::kEventPlayStatusChanged, kSubscriber,
          [this](const kevda::Variant* p) {
            events_.push_back(std::to_string(p->GetInt32("status", -1)) + "/" +
                              std::to_string(p->GetInt32("code", -1)) + "/" +
                              p->GetString("message") + "/" +
                              p->GetString("session_id"));
          });
    });
    // The play runs while the controller still says yes to everything. The row's answers are set
    // after it, so a refusal meets the method under test and not the play that prepares it.
    if (c.play_first)
      PlayHistory();
    // Drops "play_history s1", so that the calls compared below begin with the method under test.
    // Events need no such step, since a first play raises none.
    TakeCalls();
    controller_.answers = c.answers;
    bool ok = false;
    EXPECT_EQ(CallResult(c.method, c.args, &ok), c.result);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(TakeCalls(), c.calls);
    // The status in the result and the one the model keeps must agree. Rows with "none" have no
    // digit to compare and are passed over.
    if (c.result != "none") {
      EXPECT_EQ(FromMain([&] { return model_->GetPlayStatus(); }),
                c.result[0] - '0');
    }
  }
}

// Every callback of the controller for the playing session, and the
// events and stops each one brings.
TEST_F(TTSBizModelTest, PlayerCallbacksBecomePlayStatusEvents) {
  using Model = TTSBizModel;
  // The callbacks name "s1" outright, so each row needs a controller whose count starts afresh and
  // exactly one play before the callback.
  struct Case {
    const char* what;
    std::function<void(Model&)> callback;
    std::map<std::string, bool> answers;
    Strings events;
    Strings calls;
  };
  // In the row for an end without playback the first stop removes "s1" from the controller's live
  // sessions, so the second stop is refused. A refused stop raises no event, as the row that
  // leaves 4 shows, yet a second 0 is still reported: the reset to idle does not hang on the
  // controller's answer.
  const Case cases[] = {
      {"prepared",
       [](Model& m) { m.PlayerOnPrepared("s1"); },
       {},
       {"2/0//s1"},
       {}},
      {"completion, then the stop",
       [](Model& m) { m.PlayerOnCompletion("s1"); },
       {},
       {"4/0//s1", "0/0//s1"},
       {"stop s1"}},
      {"completion whose stop is refused leaves 4",
       [](Model& m) { m.PlayerOnCompletion("s1"); },
       {{"stop", false}},
       {"4/0//s1"},
       {"stop s1"}},
      {"a player error carries its code and message",
       [](Model& m) { m.PlayerOnError("s1", 7, "boom"); },
       {},
       {"5/7/boom/s1", "0/0//s1"},
       {"stop s1"}},
      {"a normal end of stream",
       [](Model& m) { m.EOFStatus("s1", 0, 0); },
       {},
       {},
       {}},
      {"a failed end of stream",
       [](Model& m) { m.EOFStatus("s1", 2, 8); },
       {},
       {"5/0//s1", "0/0//s1"},
       {"stop s1"}},
      {"an end without playback resets to idle",
       [](Model& m) { m.EOFStatus("s1", 2, 1001); },
       {},
       {"5/0//s1", "0/0//s1", "0/0//s1"},
       {"stop s1", "stop s1"}},
      {"the loader runs short",
       [](Model& m) {
         // Codes 300 and 301 move the reported status between 1 and 2 without a call to the
         // controller; 302 is the loader code that makes the model pause.
         m.PlayerResourceLoaderError("s1", 300, "resource loader lack start");
       },
       {},
       {"1/0//s1"},
       {}},
      {"the loader has data again",
       [](Model& m) {
         m.PlayerResourceLoaderError("s1", 301, "resource loader lack stop");
       },
       {},
       {"2/0//s1"},
       {}},
      {"an unknown loader code",
       [](Model& m) { m.PlayerResourceLoaderError("s1", 303, "x"); },
       {},
       {},
       {}},
      {"a lack too long pauses",
       [](Model& m) {
         m.PlayerResourceLoaderError("s1", 302, "resource loader lack timeout");
       },
       {},
       {"3/0//s1"},
       {"pause s1"}},
      {"an old player of the same answer is stopped",
       [](Model& m) { m.DetectOldRepeatPlayer("s1"); },
       {},
       {"0/0//s1"},
       {"stop s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnMain([&] { controller_.answers.clear(); });
    PlayHistory();
    TakeCalls();
    TakeEvents();
    // The callback runs as one task with the row's answers already in place, so the stop or pause
    // it sets off meets them. ASSERT_EQ leaves only this lambda when it fails: the callback is
    // then skipped, and the comparisons below still run.
    OnMain([&] {
      controller_.answers = c.answers;
      // The callback is called on the model directly and not through the controller's pointer.
      // This check ties the two together: the model tested is the one the controller would call.
      ASSERT_EQ(controller_.delegate, model_.get());
      c.callback(*model_);
    });
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(TakeCalls(), c.calls);
    // The next case starts from a fresh session: "s1" again.
    OnMain([&] {
      // Refusals are lifted before UnInit, so the model is taken down over a controller that
      // accepts. Then the controller is replaced, and only after that is the next model made, so
      // that the delegate set by its Init survives.
      controller_.answers.clear();
      model_->UnInit();
      controller_ = test::ScriptedTTSController();
    });
    model_ = Make();
    OnMain([&] {
      // The new model has no subscribers yet; it is given one with the same line format as in
      // SetUp, so the rows can be compared alike.
      model_->Subscribe(
          TTSBizModel::kEventPlayStatusChanged, kSubscriber,
          [this](const kevda::Variant* p) {
            events_.push_back(std::to_string(p->GetInt32("status", -1)) + "/" +
                              std::to_string(p->GetInt32("code", -1)) + "/" +
                              p->GetString("message") + "/" +
                              p->GetString("session_id"));
          });
    });
  }
}

// The player calls back from its own threads; the subscribers live on the
// main looper and hear every event there, in the order of the callbacks.
TEST_F(TTSBizModelTest, CallbacksFromThePlayersThreadsFireOnTheMainLooper) {
  using Model = TTSBizModel;
  // Each row needs at least one event, because the status check below reads the last one. That is
  // why a normal end of stream, which raises none, has no row here.
  struct Case {
    const char* what;
    std::function<void(Model&)> callback;
    Strings events;
    Strings calls;
  };
  const Case cases[] = {
      {"prepared", [](Model& m) { m.PlayerOnPrepared("s1"); }, {"2/0//s1"}, {}},
      {"the loader runs short and has data again",
       [](Model& m) {
         m.PlayerResourceLoaderError("s1", 300, "resource loader lack start");
         m.PlayerResourceLoaderError("s1", 301, "resource loader lack stop");
       },
       {"1/0//s1", "2/0//s1"},
       {}},
      {"completion, then its stop",
       [](Model& m) { m.PlayerOnCompletion("s1"); },
       {"4/0//s1", "0/0//s1"},
       {"stop s1"}},
      {"a player error, then its stop",
       [](Model& m) { m.PlayerOnError("s1", 7, "boom"); },
       {"5/7/boom/s1", "0/0//s1"},
       {"stop s1"}},
      {"an end without playback: 5, the first stop's 0, then 0",
       [](Model& m) { m.EOFStatus("s1", 2, 1001); },
       {"5/0//s1", "0/0//s1", "0/0//s1"},
       {"stop s1", "stop s1"}},
      {"an old player of the same answer",
       [](Model& m) { m.DetectOldRepeatPlayer("s1"); },
       {"0/0//s1"},
       {"stop s1"}},
      {"a lack too long pauses and marks the session",
       [](Model& m) {
         m.PlayerResourceLoaderError("s1", 302, "resource loader lack timeout");
       },
       {"3/0//s1"},
       {"pause s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayHistory();
    TakeCalls();
    TakeEvents();
    // Filled by the second subscriber and read by a task on the same looper, so it needs no lock.
    // It lives for one pass of the loop and is captured by reference, so the subscriber has to be
    // removed before the pass ends.
    std::vector<bool> on_main;
    OnMain([&] {
      // A second subscriber under an id of its own, next to the fixture's: one collects the text
      // of the events, this one notes the thread they arrive on.
      model_->Subscribe(
          TTSBizModel::kEventPlayStatusChanged, kSubscriber + 1,
          [&on_main](const kevda::Variant*) {
            on_main.push_back(base::threading::LooperThread::IsCurrentLooper(
                base::threading::LooperThread::MainLooper()));
          });
    });
    std::thread player([&] { c.callback(*model_); });
    // Joining first makes sure that whatever the callback posted is already queued; the empty task
    // that follows then waits for it to run. Without the join the empty task could overtake the
    // callback.
    player.join();
    // What the callbacks posted runs before what is posted after them.
    OnMain([] {});
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(TakeCalls(), c.calls);
    OnMain([&] {
      // Checks the count and the thread together: for the three events of an end without playback,
      // the list must be exactly three times true.
      EXPECT_EQ(on_main, std::vector<bool>(c.events.size(), true));
      model_->Unsubscribe(TTSBizModel::kEventPlayStatusChanged,
                          kSubscriber + 1);
      // The status left behind is the first digit of the last event: after "5/7/boom/s1" and
      // "0/0//s1" it is 0.
      EXPECT_EQ(model_->GetPlayStatus(),
                std::stoi(c.events.back().substr(0, 1)));
    });
    bool ok = false;
    // The lack-paused mark reached the model: its resume reports loading.
    if (c.calls == Strings{"pause s1"}) {
      // An ordinary pause would make this resume answer "2/0/s1"; the 1 shows that the mark set
      // from the player's thread is there.
      EXPECT_EQ(
          CallResult(TTSBizModel::kResumePlay, R"({"session_id": "s1"})", &ok),
          "1/0/s1");
    }
    // Ends the rows that leave the session going. Where the callback already stopped it the
    // controller refuses, so the answer is not checked. The events of this stop and of the resume
    // above are dropped by the TakeEvents at the start of the next row.
    CallResult(TTSBizModel::kStopPlay, R"({"session_id": "s1"})", &ok);
    OnMain([&] {
      model_->UnInit();
      controller_ = test::ScriptedTTSController();
    });
    model_ = Make();
    OnMain([&] {
      model_->Subscribe(
          TTSBizModel::kEventPlayStatusChanged, kSubscriber,
          [this](const kevda::Variant* p) {
            events_.push_back(std::to_string(p->GetInt32("status", -1)) + "/" +
                              std::to_string(p->GetInt32("code", -1)) + "/" +
                              p->GetString("message") + "/" +
                              p->GetString("session_id"));
          });
    });
  }
}

// A session the player paused for lack of data resumes as loading (1),
// once; a refused pause still marks it.
TEST_F(TTSBizModelTest, AResumeAfterALackPauseReportsLoadingOnce) {
  // Both passes share one model and one controller, so the ids run on: "s1", then "s2". That is
  // why the id is taken from the play and not written out.
  for (bool pause_accepted : {true, false}) {
    SCOPED_TRACE(pause_accepted ? "pause accepted" : "pause refused");
    const std::string id = PlayHistory(pause_accepted ? "m1" : "m2");
    TakeEvents();
    // The answer is set and cleared within one task, so it governs the pause that code 302 sets
    // off and no later one.
    OnMain([&] {
      controller_.answers["pause"] = pause_accepted;
      model_->PlayerResourceLoaderError(id, 302,
                                        "resource loader lack timeout");
      controller_.answers.clear();
    });
    // A refused pause is silent. The mark it leaves shows itself in the status of the resume that
    // follows.
    EXPECT_EQ(TakeEvents(), pause_accepted ? Strings{"3/0//" + id} : Strings{});
    bool ok = false;
    // A refused pause left the session current: resuming stops it first.
    EXPECT_EQ(CallResult(TTSBizModel::kResumePlay,
                         R"({"session_id": ")" + id + R"("})", &ok),
              "1/0/" + id);
    EXPECT_TRUE(ok);
    EXPECT_EQ(TakeEvents().back(), "1/0//" + id);
    OnMain([&] { model_->PlayerOnPrepared(id); });
    TakeEvents();
    // Now a pause asked for by the user. After the first resume and the prepared notice the mark
    // is gone, so the next resume of the same session answers 2 and not 1.
    EXPECT_EQ(CallResult(TTSBizModel::kPausePlay,
                         R"({"session_id": ")" + id + R"("})", &ok),
              "3/0/" + id);
    EXPECT_EQ(CallResult(TTSBizModel::kResumePlay,
                         R"({"session_id": ")" + id + R"("})", &ok),
              "2/0/" + id);
    // Stops the session, so the second pass begins with nothing playing and its play does not have
    // to stop a leftover first.
    CallResult(TTSBizModel::kStopPlay, R"({"session_id": ")" + id + R"("})",
               &ok);
    TakeEvents();
  }
}

// The played time: the controller's for the current session (never past
// what was downloaded), the recorded pair of the last paused one, 0 for
// any other.
TEST_F(TTSBizModelTest, PlayTimeComesFromTheControllerOrTheRecordedPair) {
  const std::string id = PlayHistory();
  // Played time is set beyond downloaded time, 500 against 300; the answer below caps it and gives
  // 300 for both.
  controller_.download_time = 300;
  controller_.play_time = 500;
  std::string json;
  EXPECT_TRUE(Call(TTSBizModel::kGetPlayTime,
                   R"({"session_id": ")" + id + R"("})", &json));
  EXPECT_EQ(json, R"({"download_time":300,"play_time":300})");

  // Here the played time lies below the downloaded one, so it is kept as it is. The pause that
  // follows records the pair 900 and 400.
  controller_.download_time = 900;
  controller_.play_time = 400;
  bool ok = false;
  CallResult(TTSBizModel::kPausePlay, R"({"session_id": ")" + id + R"("})",
             &ok);
  // The controller now knows nothing but zeros, so 900 and 400 in the next answer can only come
  // from the recorded pair.
  controller_.download_time = 0;
  controller_.play_time = 0;
  EXPECT_TRUE(Call(TTSBizModel::kGetPlayTime,
                   R"({"session_id": ")" + id + R"("})", &json));
  EXPECT_EQ(json, R"({"download_time":900,"play_time":400})");

  // An unknown session is no error: the call succeeds and gives zeros. A missing session_id, tried
  // next, does fail.
  EXPECT_TRUE(
      Call(TTSBizModel::kGetPlayTime, R"({"session_id": "other"})", &json));
  EXPECT_EQ(json, R"({"download_time":0,"play_time":0})");
  EXPECT_FALSE(Call(TTSBizModel::kGetPlayTime, "{}", &json));
  // A bad argument of this method is not reported to the controller.
  for (const std::string& call : TakeCalls())
    EXPECT_NE(call.rfind("illegal", 0), 0u) << call;
}

// The settings methods, the numbers outside the table and the
// asynchronous door.
TEST_F(TTSBizModelTest, SettingsAndUnknownNumbers) {
  // Unlike in the tables above, the result is the whole JSON text. "{}" means that the method left
  // the map untouched, as it does for bad arguments and for unknown numbers.
  struct Case {
    const char* what;
    int method;
    std::string args;
    std::map<std::string, bool> answers;
    bool ok;
    std::string result;
    Strings calls;
  };
  // Session "s9" was never played, yet its speed goes through: the model passes the id on and
  // leaves the verdict to the controller. "1.500000" is how std::to_string writes 1.5. The codecs
  // are expected as a bare JSON text, so a map holding them is turned down. Numbers outside the
  // table fail without even an "illegal" report.
  const Case cases[] = {
      {"speed",
       TTSBizModel::kUpdatePlaySpeed,
       R"({"session_id": "s9", "speed": 1.5})",
       {},
       true,
       R"({"session_id":"s9","code":0,"message":""})",
       {"speed s9/1.500000"}},
      {"speed refused",
       TTSBizModel::kUpdatePlaySpeed,
       R"({"session_id": "s9", "speed": 1.5})",
       {{"speed", false}},
       false,
       R"({"session_id":"s9","code":1,"message":""})",
       {"speed s9/1.500000"}},
      {"speed without a speed",
       TTSBizModel::kUpdatePlaySpeed,
       R"({"session_id": "s9"})",
       {},
       false,
       "{}",
       {"illegal update play speed, params error."}},
      {"voice",
       TTSBizModel::kUpdateVoice,
       R"({"voice_type": "v", "voice_source": 2})",
       {},
       true,
       R"({"session_id":"","code":0,"message":""})",
       {"voice v/2"}},
      {"voice without a source",
       TTSBizModel::kUpdateVoice,
       R"({"voice_type": "v"})",
       {},
       false,
       "{}",
       {"illegal update voice, params error."}},
      {"codecs as text",
       TTSBizModel::kUpdateAcceptCodecs,
       R"("aac,pcm")",
       {},
       true,
       R"({"session_id":"","code":0,"message":""})",
       {"codecs aac,pcm"}},
      {"codecs as a map",
       TTSBizModel::kUpdateAcceptCodecs,
       R"({"codecs": "aac"})",
       {},
       false,
       "{}",
       {"illegal update accept codecs, params error."}},
      {"init config without a path",
       TTSBizModel::kInitConfig,
       "{}",
       {},
       false,
       "{}",
       {"illegal init config, media config path no exist."}},
      {"app will suspend",
       TTSBizModel::kAppWillSuspend,
       "",
       {},
       true,
       "{}",
       {}},
      {"12 is no method", 12, "{}", {}, false, "{}", {}},
      {"nor is -1", -1, "{}", {}, false, "{}", {}},
  };
  // One model serves all rows, since none of them starts a session that could carry over to the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the whole map, so a refusal set by one row does not reach the next.
    OnMain([&] { controller_.answers = c.answers; });
    std::string json;
    EXPECT_EQ(Call(c.method, c.args, &json), c.ok);
    EXPECT_EQ(json, c.result);
    EXPECT_EQ(TakeCalls(), c.calls);
  }
  bool called = false;
  // The asynchronous door is shut even for a method that the synchronous one knows: the call
  // returns false and its callback is not run.
  EXPECT_FALSE(FromMain([&] {
    return model_->AsyncCall(
        TTSBizModel::kPlayText, nullptr,
        [&](const kevda::Variant&) { called = true; }, nullptr);
  }));
  EXPECT_FALSE(called);
}

// The model is the controller's delegate from Init; it withdraws in UnInit,
// and at its destruction only while it is still the delegate.
TEST_F(TTSBizModelTest, TheModelWithdrawsAsTheControllersDelegate) {
  EXPECT_EQ(controller_.delegate, model_.get());
  // model_ stays set, so TearDown calls UnInit on it a second time; UnInit has to bear being
  // repeated.
  OnMain([&] { model_->UnInit(); });
  EXPECT_EQ(controller_.delegate, nullptr);

  // Two models over one controller, which holds a single delegate pointer: the Init that runs last
  // takes it.
  std::shared_ptr<TTSBizModel> first = Make();
  std::shared_ptr<TTSBizModel> second = Make();
  EXPECT_EQ(controller_.delegate, second.get());
  // The first is no longer the delegate: its going leaves the second.
  OnMain([&] { first.reset(); });
  EXPECT_EQ(controller_.delegate, second.get());
  // Released without UnInit, as the provider may at shut-down.
  OnMain([&] { second.reset(); });
  EXPECT_EQ(controller_.delegate, nullptr);
}

// A new default output device pauses an ordinary reading and stops a
// real-time one of a special scene; with nothing current it does nothing.
// The monitor calls from the sound server's thread.
TEST_F(TTSBizModelTest, ANewDefaultOutputPausesOrStops) {
  // The event is a beginning to which the session id is added, for example "3/0//" and "s1". The
  // controller is not replaced between rows, so the ids differ from row to row.
  struct Case {
    const char* what;
    std::string play;  // empty: nothing plays
    std::string event;
  };
  // The last row starts no play and relies on the rows before it having left no current session.
  const Case cases[] = {
      {"ordinary", "history", "3/0//"},
      {"translate", "translate", "0/0//"},
      {"nothing current", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id;
    bool ok = false;
    if (c.play == "history") {
      id = PlayHistory();
    } else if (c.play == "translate") {
      // No conversation_id is given, which this scene allows. The scene is also what makes
      // IsSpecialScenePlaying true and turns the reaction from a pause into a stop.
      CallResult(TTSBizModel::kPlayRealTime,
                 R"({"trace_id": "t", "agent_id": "a",
                     "scene_type": "translate"})",
                 &ok);
      id = FromMain([&] { return model_->GetCurrentSessionId(); });
      EXPECT_TRUE(FromMain([&] { return model_->IsSpecialScenePlaying(); }));
    }
    TakeEvents();
    TakeCalls();
    // A plain thread takes the place of the sound server's. Joined before the empty task below, it
    // has queued its reaction by then, so the checks after it see the outcome.
    std::thread server([] {
      AudioDeviceMonitor::GetInstance()->OnDefaultDeviceChanged(
          AudioDeviceMonitor::kRender, AudioDeviceMonitor::kConsole, 2);
    });
    server.join();
    // The posted reaction runs before anything posted after it.
    OnMain([] {});
    if (c.event.empty()) {
      EXPECT_EQ(TakeEvents(), Strings{});
      EXPECT_EQ(TakeCalls(), Strings{});
    } else {
      EXPECT_EQ(TakeEvents(), Strings{c.event + id});
      // Holds for both kinds of reading: an ordinary one never set the special scene, and the stop
      // must clear it for the other.
      EXPECT_FALSE(FromMain([&] { return model_->IsSpecialScenePlaying(); }));
    }
    // A paused reading is no longer current either. It can still be resumed by its id, but the
    // model reports an empty one.
    EXPECT_EQ(FromMain([&] { return model_->GetCurrentSessionId(); }), "");
  }
}

// A locked session stops the current reading through the monitor's lookup.
TEST_F(TTSBizModelTest, ALockedSessionStopsTheReading) {
  const std::string id = PlayHistory();
  TakeEvents();
  TTSBizModel* model = model_.get();
  // The lookup holds a raw pointer to the case's model and is not tied to the case's lifetime, so
  // it must be taken back before TearDown releases the model.
  SetReadAloudLookup([model]() -> ReadAloudControl* { return model; });
  OnMain([] { InvokeStopPlay(); });
  SetReadAloudLookup(nullptr);
  EXPECT_EQ(TakeEvents(), Strings{"0/0//" + id});
  EXPECT_EQ(FromMain([&] { return model_->GetCurrentSessionId(); }), "");
}

// What the user selected to be read is no information line: the text is
// written at level 7 only, its length at 6.
TEST_F(TTSBizModelTest, TheTextOfAPlayTextIsLoggedAtDebugLevelOnly) {
  // Sixteen characters, counting both spaces; the "text length = 16" looked for below depends on
  // it.
  constexpr char kSelected[] = "my private words";
  const std::string args = std::string(R"({"text": ")") + kSelected + "\"}";
  // Level 6 has to come first. The log's count runs on through the case, so the text is found 0
  // times after the first play and once after the second; the other way round, the line written at
  // level 7 would still be counted at 6.
  for (int level : {6, 7}) {
    SCOPED_TRACE(level);
    base::log::SetLogLevel(level);
    bool ok = false;
    CallResult(TTSBizModel::kPlayText, args, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(env_.log().Count(kSelected), level == 7 ? 1u : 0u);
    EXPECT_GE(env_.log().Count("text length = 16"), 1u);
  }
  // The log level is not the fixture's own state and outlives the case, so it is set explicitly at
  // the end.
  base::log::SetLogLevel(7);
}

// Without a network a play fails with status 5, code 1 and no session, and
// the playing session is still asked to stop. The main looper's thread is
// moved into a network namespace of its own with no route for the call.
TEST_F(TTSBizModelTest, WithoutANetworkAPlayFailsWithCodeOne) {
  const std::string first = PlayHistory();
  TakeCalls();
  TakeEvents();
  std::string result;
  // Starts as true, so that the false expected below has to come from the call itself.
  bool ok = true;
  bool ran = false;
  kevda::Variant args = base::json::JsonStrToVariant(
      R"({"msg_id": "m2", "conversation_id": "c", "agent_id": "a"})");
  // unshare and setns change the calling thread alone, so the whole exchange happens in one task
  // on the main looper: leave the namespace, play, come back. No other task can run there without
  // a network in between.
  OnMain([&] {
    // A handle on the thread's present namespace, opened before leaving it; without it there would
    // be no way back. If it cannot be opened nothing is changed, and ran stays false.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
      return;
    // The network adapter is taken down before the namespace changes and set up again once the
    // thread is home, so that it is not initialised inside the empty namespace.
    util::networkinfo::UninitializeNetworkAdapter();
    // A new network namespace starts with nothing but a loopback interface that is down. Making
    // one takes a privilege that the test's process may lack; the block is then passed over and
    // the test reports itself skipped.
    if (::unshare(CLONE_NEWNET) == 0) {
      kevda::Variant out(base::variant::kVariantTypeMap);
      ok = model_->InvokePlayHistory(&args, &out);
      result = base::json::VariantToJsonStr(out);
      ran = true;
      // An EXPECT and not an ASSERT: a failure must not leave the lambda before the handle is
      // closed and the adapter is set up again.
      EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
    }
    ::close(home);
    util::networkinfo::InitializeNetworkAdapter();
  });
  // The skip is decided out here because GTEST_SKIP returns from the function it stands in; within
  // the lambda it would have ended the task and not the test.
  if (!ran)
    GTEST_SKIP() << "network namespaces are not allowed here";
  EXPECT_FALSE(ok);
  // Code 1 is also what a refusal by the controller gives, but there the new session id is kept.
  // Here it is empty, as no session was ever made.
  EXPECT_EQ(result, R"({"status":5,"session_id":"","code":1,"message":""})");
  // The old session is stopped and no "play_history" follows: the request fails before it reaches
  // the controller.
  EXPECT_EQ(TakeCalls(), Strings{"stop " + first});
  EXPECT_EQ(TakeEvents(), Strings{"0/0//" + first});
  // The stop reported 0, but the failed play has the last word on the status.
  EXPECT_EQ(FromMain([&] { return model_->GetPlayStatus(); }), 5);
}

// Method 0 and the media configuration step are one function under one
// flag: a configuration a page gave first is not given again by the step.
TEST_F(TTSBizModelTest, TheConfigurationStepDoesNotRepeatMethodZero) {
  // The flag that says the configuration was given outlives a case, so it is cleared before the
  // test, to start from a known state, and again at the end for those that follow.
  test::ResetMediaConfigStepForTest();
  const std::string path = MediaConfigFilePath();
  ASSERT_FALSE(path.empty());
  constexpr char kGiven[] = "[media service] set media config info, path = ";
  EXPECT_TRUE(
      Call(TTSBizModel::kInitConfig,
           R"({"media_config_path": ")" + path + R"(", "share_voice": true})"));
  EXPECT_EQ(TakeCalls(), Strings{"share_voice 1"});
  // The log line stands for the hand-over to the media service. Its count is noted after method 0,
  // so the check below finds any repetition, however many lines there were before.
  const size_t given = env_.log().Count(kGiven);
  EXPECT_GE(given, 1u);
  OnMain([] { RunMediaConfigStepOnce(); });
  EXPECT_EQ(env_.log().Count(kGiven), given);
  // The step must leave the controller alone too: a second "share_voice" would show that the
  // method had run again.
  EXPECT_EQ(TakeCalls(), Strings{});
  test::ResetMediaConfigStepForTest();
}

// A read-aloud model without its controller cannot take the configuration:
// the step gives it to the media service itself, or a call would wait for
// the channel for ever.
TEST_F(TTSBizModelTest, TheStepGoesOnWhenTheModelCannotTakeIt) {
  test::ResetMediaConfigStepForTest();
  const std::string path = MediaConfigFilePath();
  std::error_code ec;
  // The error_code overload does not throw, so an installation without the file fails here with
  // its path and not later on a missing log line.
  ASSERT_TRUE(std::filesystem::is_regular_file(path, ec)) << path;
  // The services are filled in before the runtime exists, because the model copies them from
  // Current() in its constructor, which runs at the first lookup.
  test::ScriptedTTSBizModel::Current().media = [] {
    return kevda::QueryMediaService();
  };
  test::ScriptedTTSBizModel::Current().controller = [] {
    return static_cast<kevda::TTSController*>(nullptr);
  };
  test::ScopedTestRuntime runtime;
  runtime.bindings().BindBizModel(
      test::StandInBizModel<test::ScriptedTTSBizModel>("kTTS"));
  runtime.Init("");
  constexpr char kGiven[] = "[media service] set media config info, path = ";
  // Counted just before the step, so that exactly one more line means one hand-over, whatever was
  // logged earlier.
  const size_t given = env_.log().Count(kGiven);
  OnMain([] { RunMediaConfigStepOnce(); });
  EXPECT_EQ(env_.log().Count(kGiven), given + 1);
  // Shows that the step did try the model and found it without a controller; the hand-over alone
  // would look the same with no model at all.
  EXPECT_GE(env_.log().Count("[tts bizmodel] get tts controller failed!"), 1u);
  runtime.UnInit();
  // Current() is a static and would carry these services into later tests. It is emptied after the
  // runtime, whose model was built from them, has been taken down.
  test::ScriptedTTSBizModel::Current() = {};
  test::ResetMediaConfigStepForTest();
}

// Without a read-aloud model the step says so and still gives the file to
// the media service.
TEST_F(TTSBizModelTest, TheStepWithoutTheModelSaysSoAndGoesOn) {
  test::ResetMediaConfigStepForTest();
  const std::string path = MediaConfigFilePath();
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::is_regular_file(path, ec)) << path;
  test::ScopedTestRuntime runtime;
  runtime.Init("");
  // The fixture's own model_ is made by hand and not bound to this runtime, so the lookup must
  // find nothing. If it found a model, the rest would test the wrong road.
  ASSERT_EQ(FromMain([] { return BizModelOf("kTTS"); }), nullptr);
  constexpr char kGiven[] = "[media service] set media config info, path = ";
  const size_t given = env_.log().Count(kGiven);
  // A baseline of its own for the notice, so that one step must add exactly one notice and one
  // hand-over.
  const size_t missing = env_.log().Count("tts_model is null");
  OnMain([] { RunMediaConfigStepOnce(); });
  EXPECT_EQ(env_.log().Count("tts_model is null"), missing + 1);
  EXPECT_EQ(env_.log().Count(kGiven), given + 1);
  runtime.UnInit();
  test::ResetMediaConfigStepForTest();
}

}  // namespace
}  // namespace tts_biz_model_test
}  // namespace tv
