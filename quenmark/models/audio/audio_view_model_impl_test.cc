// The read-aloud player (type 37) over "kTTS" as the runtime makes it, with
// a scripted read-aloud controller: what each page action asks of the
// model, how the player's status and error follow the model's results and
// events for its own session, and how two players share the one reading.
#include "quenmark/models/audio/audio_view_model_impl.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/audio/media_config_for_test.h"
#include "quenmark/models/audio/tts_biz_model_fixture_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "quenmark/platform/desktop/user_tones.h"
#include "quenmark/platform/desktop/user_tones_for_test.h"
#include "util/time/time_util.h"

namespace tv::Audio {
// Named: the unity build puts several test files into one unit.
namespace audio_view_model_impl_test {
namespace {

using Strings = std::vector<std::string>;
using Stub = AudioViewModelStub;

struct Probe : AudioViewModelImpl {
  using kevda::ViewModel::GetTypedState;
};

class AudioViewModelTest : public ::tv::test::TTSBizModelCaseTest {
 protected:
  void SetUp() override {
    TTSBizModelCaseTest::SetUp();
    // The case's own model steps aside: the players use the runtime's.
    OnMain([&] { model_->UnInit(); });
    model_.reset();
    ::tv::test::ScriptedTTSBizModel::Current().media = [] {
      return kevda::QueryMediaService();
    };
    ::tv::test::ScriptedTTSBizModel::Current().controller = [this] {
      return &controller_;
    };
    ::tv::test::ResetMediaConfigStepForTest();
    runtime_.bindings().BindBizModel(
        ::tv::test::StandInBizModel<::tv::test::ScriptedTTSBizModel>("kTTS"));
    runtime_.Init("");
    tts_ =
        FromMain([] { return dynamic_cast<TTSBizModel*>(BizModelOf("kTTS")); });
    ASSERT_NE(tts_, nullptr);
  }
  void TearDown() override {
    while (!vms_.empty()) {
      std::shared_ptr<Probe> vm = vms_.back();
      Release(vm);
    }
    runtime_.UnInit();
    UserTonesTestPeer::ResetInstance();
    ::tv::test::ScriptedTTSBizModel::Current() = {};
    TTSBizModelCaseTest::TearDown();
  }

  std::shared_ptr<Probe> Create() {
    auto vm = FromMain([] {
      auto made = std::make_shared<Probe>();
      kevda::ViewModelInternalApi::Initialize(*made, Stub::kViewModelTypeId,
                                              nullptr);
      kevda::ViewModelInternalApi::PerformCreate(*made, nullptr);
      return made;
    });
    vms_.push_back(vm);
    return vm;
  }
  // The page lets it go: disposed, then released, on the main looper.
  void Release(std::shared_ptr<Probe>& vm) {
    std::erase(vms_, vm);
    OnMain([&vm] {
      if (vm)
        kevda::ViewModelInternalApi::PerformDispose(*vm);
      vm.reset();
    });
  }
  template <typename Args>
  void Act(Probe& vm, int32_t action, Args args) {
    OnMain([&] { vm.Handle(action, std::move(args)); });
  }
  void Play(Probe& vm,
            const std::string& msg,
            double speed = 1.0,
            const std::string& scene = "",
            const std::string& trace = "t") {
    Stub::PlayArgs args;
    args.conversation_id = "c";
    args.agent_id = "a";
    args.msg_id = msg;
    args.speed = speed;
    args.scene_type = scene;
    args.trace_id = trace;
    args.real_time = !scene.empty();
    Act(vm, Stub::kActionPlay, std::move(args));
  }
  void PlayText(Probe& vm, const std::string& text, double speed = 1.0) {
    Stub::PlayTextArgs args;
    args.text = text;
    args.speed = speed;
    Act(vm, Stub::kActionPlayText, std::move(args));
  }
  // "<status>/<error>" of the player.
  std::string Shown(Probe& vm) {
    return FromMain([&] {
      return std::to_string(static_cast<int64_t>(
                 vm.GetTypedState<AudioPlayStatus>(Stub::kStateStatus)
                     ->value())) +
             "/" +
             std::to_string(static_cast<int64_t>(
                 vm.GetTypedState<AudioPlayErrorCode>(Stub::kStateErrorCode)
                     ->value()));
    });
  }
  double Speed(Probe& vm) {
    return FromMain(
        [&] { return vm.GetTypedState<double>(Stub::kStateSpeed)->value(); });
  }

  ::tv::test::ScopedTestRuntime runtime_;
  TTSBizModel* tts_ = nullptr;
  std::vector<std::shared_ptr<Probe>> vms_;
};

// A new player offers four speeds and shows idle; pause, stop and a speed
// change with no session of its own only set their error.
TEST_F(AudioViewModelTest, APlayerWithoutASessionOnlyReportsErrors) {
  auto vm = Create();
  EXPECT_EQ(FromMain([&] {
              return vm->GetTypedState<PlaySpeedList>(Stub::kStateSpeedList)
                  ->value()
                  .speed_list;
            }),
            (std::vector<double>{1.5, 1.25, 1.0, 0.75}));
  EXPECT_EQ(Shown(*vm), "0/0");
  TakeCalls();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string shown;
  };
  const Step steps[] = {
      {"pause", [&] { Act(*vm, Stub::kActionPause, Stub::PauseArgs()); },
       "0/2"},
      {"stop", [&] { Act(*vm, Stub::kActionStop, Stub::StopArgs()); }, "0/3"},
      {"speed",
       [&] {
         Stub::UpdatePlaySpeedArgs args;
         args.speed = 1.5;
         Act(*vm, Stub::kActionUpdatePlaySpeed, std::move(args));
       },
       "0/5"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(Shown(*vm), s.shown);
  }
  EXPECT_EQ(Speed(*vm), 1.0);
  EXPECT_EQ(TakeCalls(), Strings{});
  // Disposing it asks for nothing either.
  Release(vm);
  EXPECT_EQ(TakeCalls(), Strings{});
  EXPECT_GE(env_.log().Count("failed: session_id is empty. "), 2u);
}

// The same answer again toggles: loading or playing pauses, paused resumes,
// completed starts a new session; the player follows its session's events.
TEST_F(AudioViewModelTest, PlayingTheSameAnswerAgainTogglesIt) {
  auto vm = Create();
  TakeCalls();
  Play(*vm, "m1");
  EXPECT_EQ(Shown(*vm), "1/0");
  EXPECT_EQ(vm->session_id(), "s1");
  OnMain([&] { tts_->PlayerOnPrepared("s1"); });
  EXPECT_EQ(Shown(*vm), "2/0");
  Play(*vm, "m1");
  EXPECT_EQ(Shown(*vm), "3/0");
  Play(*vm, "m1");
  EXPECT_EQ(Shown(*vm), "2/0");
  // Completion, then the model's stop: 4, then 0.
  OnMain([&] { tts_->PlayerOnCompletion("s1"); });
  EXPECT_EQ(Shown(*vm), "0/0");
  Play(*vm, "m1");
  EXPECT_EQ(vm->session_id(), "s2");
  EXPECT_EQ(Shown(*vm), "1/0");
  // No voice is known: the voice update is skipped, the play goes on.
  EXPECT_EQ(TakeCalls(), (Strings{"play_history s1", "pause s1", "resume s1",
                                  "stop s1", "play_history s2"}));
}

// Statuses of other sessions change nothing; a failure of its own sets the
// error the player code stands for, before the status.
TEST_F(AudioViewModelTest, OnlyItsOwnSessionsEventsMoveThePlayer) {
  struct Case {
    const char* what;
    std::string session;  // "own": the player's
    int32_t code;
    std::string shown;  // after the failure, before the stop's 0
  };
  const Case cases[] = {
      {"another session", "other", 1002, "1/0"},
      {"no output device", "own", 1002, "5/7"},
      {"a decoder failure", "own", 1004, "5/1"},
      {"a failure without a player code", "own", 0, "5/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto vm = Create();
    Play(*vm, c.what);
    const std::string own = vm->session_id();
    std::string seen;
    OnMain([&] {
      controller_.answers["stop"] = false;
      tts_->PlayerOnError(c.session == "own" ? own : c.session, c.code, "");
      controller_.answers.clear();
    });
    EXPECT_EQ(Shown(*vm), c.shown);
    Release(vm);
  }
}

// The view model asks for the voice the user chose before it plays; the
// voice source 4 reads at its own pace whatever speed the page asked.
TEST_F(AudioViewModelTest, TheChosenVoiceAndItsSpeedGoWithThePlay) {
  struct Case {
    std::string tone;
    int32_t source;
    double asked;
    double sent;
    std::string voice_call;  // empty: none
  };
  const Case cases[] = {
      {"", 0, 1.5, 1.5, ""},
      {"warm", 2, 1.5, 1.5, "voice warm/2"},
      {"fixed", 4, 1.5, 1.0, "voice fixed/4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tone + "/" + std::to_string(c.source));
    UserTones::GetInstance()->SetTone(c.tone, c.source);
    auto vm = Create();
    TakeCalls();
    Play(*vm, "m-" + c.tone, c.asked);
    EXPECT_EQ(controller_.last_config.speed, c.sent);
    Strings calls = TakeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("voice", 0) == 0 ? calls.front() : "",
              c.voice_call);
    if (!c.voice_call.empty()) {
      EXPECT_EQ(
          FromMain([&] {
            return vm->GetTypedState<int32_t>(Stub::kStateVoiceSource)->value();
          }),
          c.source);
    }
    Release(vm);
    TakeCalls();
  }
}

// A speed change goes to the model for the player's session; the page's
// value is shown also when the model refuses it.
TEST_F(AudioViewModelTest, ASpeedChangeIsShownAlsoWhenRefused) {
  auto vm = Create();
  Play(*vm, "m1");
  TakeCalls();
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    controller_.answers["speed"] = accepted;
    Stub::UpdatePlaySpeedArgs args;
    args.speed = accepted ? 1.5 : 0.75;
    Act(*vm, Stub::kActionUpdatePlaySpeed, std::move(args));
    EXPECT_EQ(Speed(*vm), accepted ? 1.5 : 0.75);
    EXPECT_EQ(Shown(*vm), accepted ? "1/0" : "1/5");
  }
  EXPECT_EQ(TakeCalls(), (Strings{"speed s1/1.500000", "speed s1/0.750000"}));
}

// What the page may give the player is checked before the read-aloud
// model hears of it: a speed outside 0.5 to 2.0 or not a number, and a text
// over 64 KiB, are refused with the error of their action and change
// nothing.
TEST_F(AudioViewModelTest, SpeedsAndTextsOutOfBoundsAreRefused) {
  auto vm = Create();
  Play(*vm, "m1");
  TakeCalls();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double speed : {-1e308, 0.0, 0.49, 2.01, 1e308, inf, -inf, nan}) {
    SCOPED_TRACE(speed);
    Stub::UpdatePlaySpeedArgs args;
    args.speed = speed;
    Act(*vm, Stub::kActionUpdatePlaySpeed, std::move(args));
    EXPECT_EQ(Shown(*vm), "1/5");
    EXPECT_EQ(Speed(*vm), 1.0);
  }
  // The bounds themselves are speeds.
  for (double speed : {0.5, 2.0}) {
    Stub::UpdatePlaySpeedArgs args;
    args.speed = speed;
    Act(*vm, Stub::kActionUpdatePlaySpeed, std::move(args));
    EXPECT_EQ(Shown(*vm), "1/0");
  }
  EXPECT_EQ(TakeCalls(), (Strings{"speed s1/0.500000", "speed s1/2.000000"}));
  const struct {
    const char* what;
    std::string text;
    double speed;
  } refused[] = {
      {"a text over 64 KiB", std::string(64 * 1024 + 1, 'a'), 1.0},
      {"8 MiB of text", std::string(8 << 20, 'a'), 1.0},
      {"a speed past the range", "text", 3.0},
      {"a speed that is no number", "text", nan},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    PlayText(*vm, c.text, c.speed);
    EXPECT_EQ(Shown(*vm), "1/1");
    EXPECT_EQ(vm->session_id(), "s1");
  }
  Play(*vm, "m2", -1e308);
  EXPECT_EQ(vm->session_id(), "s1");
  EXPECT_EQ(TakeCalls(), Strings{});
  // 64 KiB itself is read, and a play without a speed (0) is a play.
  PlayText(*vm, std::string(64 * 1024, 'a'), 0.0);
  EXPECT_EQ(vm->session_id(), "s2");
}

// Two texts, even the same, are two readings.
TEST_F(AudioViewModelTest, EveryTextIsANewReading) {
  auto vm = Create();
  TakeCalls();
  PlayText(*vm, "same");
  const int64_t first = util::time::GetTimestampMsec();
  // The key carries the millisecond: wait for the next one.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return util::time::GetTimestampMsec() > first; }, 1000));
  PlayText(*vm, "same");
  EXPECT_EQ(vm->session_id(), "s2");
  PlayText(*vm, "");
  EXPECT_EQ(vm->session_id(), "s2");
  EXPECT_EQ(TakeCalls(), (Strings{"play_text s1", "stop s1", "play_text s2"}));
}

// A second player's play pauses the first one's reading, which the first
// follows through its own session's event.
TEST_F(AudioViewModelTest, ASecondPlayerPausesTheFirst) {
  auto first = Create();
  auto second = Create();
  Play(*first, "m1");
  OnMain([&] { tts_->PlayerOnPrepared("s1"); });
  TakeCalls();
  Play(*second, "m2");
  EXPECT_EQ(TakeCalls(), (Strings{"pause s1", "play_history s2"}));
  EXPECT_EQ(Shown(*first), "3/0");
  EXPECT_EQ(Shown(*second), "1/0");
  // A text pauses what loads or plays; a play pauses it even when its own
  // answer turns out to name nothing (translate without a trace id).
  PlayText(*first, "words");
  EXPECT_EQ(TakeCalls(), (Strings{"pause s2", "play_text s3"}));
  Play(*second, "", 1.0, "translate", "");
  EXPECT_EQ(TakeCalls(), Strings{"pause s3"});
}

// A player that is gone is never taken for the one that played last, nor
// is a new one made in its place: nothing of it is read (ASan).
TEST_F(AudioViewModelTest, APlayerThatIsGoneIsForgotten) {
  auto first = Create();
  Play(*first, "m1");
  Release(first);
  EXPECT_EQ(AudioViewModelImpl::LastPlayViewModel(), nullptr);
  TakeCalls();
  // Something else reads now (the page through the model).
  kevda::Variant args = base::json::JsonStrToVariant(
      R"({"msg_id": "x", "conversation_id": "c", "agent_id": "a"})");
  EXPECT_TRUE(
      FromMain([&] { return tts_->InvokePlayHistory(&args, nullptr); }));
  auto second = Create();
  Play(*second, "m2");
  // No player of it is left to pause for: the model's play stops it.
  EXPECT_EQ(TakeCalls(),
            (Strings{"play_history s2", "stop s2", "play_history s3"}));
}

// The configuration file beside the library is handed over once per
// process, by the first player.
TEST_F(AudioViewModelTest, TheMediaConfigurationIsHandedOverOnce) {
  const std::string path = MediaConfigFilePath();
  ASSERT_FALSE(path.empty());
  auto first = Create();
  auto second = Create();
  size_t shares = 0;
  for (const std::string& call : TakeCalls())
    shares += call.rfind("share_voice", 0) == 0 ? 1 : 0;
  std::error_code ec;
  EXPECT_EQ(shares, std::filesystem::is_regular_file(path, ec) ? 1u : 0u);
}

}  // namespace
}  // namespace audio_view_model_impl_test
}  // namespace tv::Audio
