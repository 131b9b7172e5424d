// "kCall" in a live call, driven through the exports as the page drives it:
// by name and method number with JSON arguments, its events heard through
// the subscribe export. Under it the real media service with its call, audio
// and channel controllers, the stand-in's call road authorising the channel,
// the test voice service on 127.0.0.1 taking the join and the call's control
// stream, and a sound server of the test's own for the call's audio. The
// module runtime makes the model on first lookup, as the application does,
// and the model's Init is what hands the media service its settings file:
// nothing else does here, so a channel that joins proves that step ran.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/services/media/audio/audio_controller_impl.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/services/media/call/call_controller_impl.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/audio/media_config_for_test.h"
#include "quenmark/models/call/call_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/crypto/crypto.h"
#include "util/crypto/digest.h"

namespace tv {
// Named: the unity build puts several test files into one unit.
namespace call_biz_model_call_test {
namespace {

using base::variant::Variant;
using Methods = biz_methods::Call;

constexpr uint64_t kSubscriber = 1310;
constexpr uint64_t kWaitMs = 20000;

Variant Json(const std::string& text) {
  return base::json::JsonStrToVariant(text);
}
std::string Text(const Variant& value) {
  return base::json::VariantToJsonStr(value);
}

class CallBizModelCallTest : public kevda::test::MediaServiceTest {
 protected:
  void SetUp() override {
    // The call's audio stream needs devices: the sound server comes before
    // the audio/video library starts, a tone keeps the microphone busy.
    ASSERT_TRUE(sound_.Start());
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(sound_.PlayIntoMicrophone(1000));
    // Each case has a media service of its own, which the model's Init
    // configures.
    test::ResetMediaConfigStepForTest();
    ASSERT_TRUE(
        runtime_.bindings().BindBizModel(RegisterBizModel<CallBizModel>()));
    runtime_.Init("");
    // The first subscription makes the model.
    for (unsigned event = 0; event <= Methods::Event::kVosketTransState;
         ++event) {
      heard_.push_back(std::make_unique<test::Recorder>());
      ASSERT_TRUE(KEVDABizModelSubscribe("kCall", event, kSubscriber,
                                         &test::Recorder::OnText,
                                         heard_.back()->Descriptor()));
    }
  }

  void TearDown() override {
    KEVDABizModelUnSubscribeAll("kCall", kSubscriber);
    runtime_.UnInit();
    MediaServiceTest::TearDown();
  }

  // One method through the export; an empty `json` is a call without an
  // argument.
  static bool Call(int method,
                   const std::string& json = "",
                   std::string* answer = nullptr) {
    const char* text = nullptr;
    const bool ok = KEVDABizModelCall(
        "kCall", method, json.empty() ? nullptr : json.c_str(), &text);
    if (answer)
      *answer = text ? text : "";
    return ok;
  }

  // What the subscriber heard of `event`. Events are fired on the main
  // looper inside the call or callback that causes them.
  std::vector<std::string> Heard(unsigned event) {
    return heard_[event]->Texts();
  }
  size_t Count(unsigned event) { return Heard(event).size(); }
  bool HeardReaches(unsigned event, size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return Count(event) >= count; }, kWaitMs);
  }
  // The statuses of event 2, in order.
  std::vector<int64_t> Statuses() {
    std::vector<int64_t> out;
    for (const std::string& text : Heard(Methods::Event::kCallStatusChanged))
      out.push_back(Json(text).GetInteger("status"));
    return out;
  }
  bool StatusReaches(int64_t status) {
    return base::threading::test::WaitUntil(
        [&] {
          const std::vector<int64_t> all = Statuses();
          return !all.empty() && all.back() == status;
        },
        kWaitMs);
  }
  std::string Answer(int method) {
    std::string answer;
    EXPECT_TRUE(Call(method, "", &answer)) << method;
    return answer;
  }

  // The connect map as the call main view model builds it.
  Variant ConnectArgs() const {
    return Json(R"({"trace_id": ")" + trace_ + R"(", "agent_id": "agent-1",
        "tone_id": "tone-1", "tone_source": 1, "voice_call_id": "vc-1",
        "voice_share": 0, "is_temporary": 0, "voice_interrupt": "1"})");
  }

  // Signed in and the channel joined.
  void Joined() {
    SignIn("user-1", "token-1");
    ASSERT_TRUE(JoinedTimes(1)) << log_.Text();
  }
  // Joined, the context made and the call connected, as the page does it.
  void Connected() {
    Joined();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(Call(Methods::Sync::kInitContext, "{}"));
    ASSERT_TRUE(Call(Methods::Sync::kConnect, Text(ConnectArgs())));
    ASSERT_TRUE(StatusReaches(2)) << log_.Text();
  }

  // The voice service sends `data` as a call-control frame's data.
  void ServerSendsData(const std::string& data) {
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_message", "data_b64": ")" +
                           util::crypto::Encode64(data) + "\"}"));
  }
  // Whether the voice service received `frame` as a call-control frame,
  // with a head it accepted; waits for it.
  bool PeerReceives(const std::string& frame) {
    const std::string digest = util::crypto::Sha256(frame);
    return base::threading::test::WaitUntil(
        [&] {
          for (const base::json::JsonValue& in : voice_->Entries("ctrl_in")) {
            if (in["data_sha256"].AsString() == digest &&
                in["data_length"].AsUInt64() == frame.size() &&
                in["header_ok"].AsBoolean())
              return true;
          }
          return false;
        },
        kWaitMs);
  }

  kevda::CallControllerDelegate* CallDelegate() {
    MediaService* media = Service();
    return FromMain([media] {
      return static_cast<kevda::CallControllerImpl*>(media->GetCallController())
          ->delegate();
    });
  }
  kevda::AudioControllerDelegate* AudioDelegate() {
    MediaService* media = Service();
    return FromMain([media] {
      return static_cast<kevda::AudioControllerImpl*>(
                 media->GetAudioController())
          ->delegate();
    });
  }

  using MediaService = kevda::MediaService;

  kevda::av::test::CallSoundForTest sound_;
  test::ScopedTestRuntime runtime_;
  std::vector<std::unique_ptr<test::Recorder>> heard_;
  // The reports of a trace outlive a case: each case has its own.
  static inline int runs_ = 0;
  const std::string trace_ = "trace-call-" + std::to_string(++runs_);
};

// --- Connect and hang up ---

struct ConnectCase {
  const char* name;
  // The voice service holds the channel's join until the connect is made:
  // the connect asks to wait for it.
  bool join_held;
  // Disconnect's argument ("" for none) and whether event 11 follows.
  const char* hang_up;
  bool hears_hang_up;
};

class CallBizModelConnectTest
    : public CallBizModelCallTest,
      public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(CallBizModelConnectTest, ConnectsThenHangsUp) {
  const ConnectCase& c = GetParam();
  if (c.join_held) {
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "hold_joins", "on": true})"));
    SignIn("user-1", "token-1");
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return !voice_->Entries("join_held").empty(); }, kWaitMs));
    EXPECT_FALSE(ChannelConnected());
  } else {
    Joined();
  }
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Call(Methods::Sync::kInitContext, "{}"));

  Variant args = ConnectArgs();
  args.Set("reconnect_if_not_join", Variant(c.join_held));
  EXPECT_TRUE(Call(Methods::Sync::kConnect, Text(args)));
  if (c.join_held) {
    // Put off until the channel is there: nothing started yet.
    EXPECT_EQ(Count(Methods::Event::kConnectStarted), 0u);
    EXPECT_TRUE(Statuses().empty());
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "hold_joins", "on": false})"));
    ASSERT_TRUE(JoinedTimes(1));
    EXPECT_TRUE(LogReaches("reconnect when channel joined", 1));
  }

  // Connecting, then connected once the call and its audio stream are up.
  ASSERT_TRUE(StatusReaches(2)) << log_.Text();
  const std::vector<int64_t> statuses = Statuses();
  const auto first_connecting = std::find(statuses.begin(), statuses.end(), 1);
  EXPECT_LT(first_connecting - statuses.begin(),
            std::find(statuses.begin(), statuses.end(), 2) - statuses.begin())
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(Count(Methods::Event::kConnectStarted), 1u);
  EXPECT_TRUE(Call(Methods::Sync::kIsCallConnected));
  EXPECT_EQ(Answer(Methods::Sync::kCallStatus), R"({"status":2})");
  EXPECT_EQ(Answer(Methods::Sync::kGetInvokeDisconnect), R"({"invoke":false})");

  // The hang-up ends a call the controller has: true.
  EXPECT_TRUE(Call(Methods::Sync::kDisconnect, c.hang_up));
  EXPECT_EQ(Count(Methods::Event::kCallDisconnected),
            c.hears_hang_up ? 1u : 0u);
  EXPECT_EQ(Answer(Methods::Sync::kGetInvokeDisconnect), R"({"invoke":true})");
  EXPECT_TRUE(StatusReaches(0)) << ::testing::PrintToString(Statuses());
  EXPECT_FALSE(Call(Methods::Sync::kIsCallConnected));
  EXPECT_TRUE(Call(Methods::Sync::kUnInitContext));
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    CallBizModelConnectTest,
    ::testing::Values(ConnectCase{"JoinedFirstHangUpHeard", false, "", true},
                      ConnectCase{"JoinHeldHangUpQuiet", true,
                                  R"({"need_fire_event": false})", false}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) {
      return std::string(info.param.name);
    });

// The calls of one sign-in share the channel, joined once: each call after
// a hang-up connects as the first one did, and under its own trace id from
// the first report of its connect on. A call's audio stream that is enabled
// again after a hang-up must reach the voice service again; a fault there
// shows in some calls and not in others, hence several calls.
TEST_F(CallBizModelCallTest, EachCallAfterAHangUpConnectsUnderItsOwnTraceId) {
  Joined();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kCalls = 6;
  std::string previous;
  for (int n = 1; n <= kCalls; ++n) {
    const std::string trace = trace_ + "-" + std::to_string(n);
    SCOPED_TRACE(trace);
    ASSERT_TRUE(Call(Methods::Sync::kInitContext, "{}"));
    Variant args = ConnectArgs();
    args.Set("trace_id", Variant(trace));
    ASSERT_TRUE(Call(Methods::Sync::kConnect, Text(args)));
    // "Connecting" is reported from inside the connect: already this
    // call's.
    EXPECT_EQ(LogCount("status changed, status = 1, error_code = 0, "
                       "trace_id = " +
                       trace),
              1u)
        << log_.Text();
    ASSERT_TRUE(StatusReaches(2))
        << ::testing::PrintToString(Statuses()) << log_.Text();
    EXPECT_EQ(Answer(Methods::Sync::kCallStatus), R"({"status":2})");

    // The service's words for this call reach the page; late ones of the
    // call before do not.
    const size_t heard = Count(Methods::Event::kServerMessageReceived);
    auto words = [](const std::string& session) {
      return R"({"intent":"serverText","data":{"sessionId":")" + session +
             R"("}})";
    };
    if (!previous.empty())
      ServerSendsData(kevda::BuildCallCommandFrame(words(previous)));
    ServerSendsData(kevda::BuildCallCommandFrame(words(trace)));
    ASSERT_TRUE(
        HeardReaches(Methods::Event::kServerMessageReceived, heard + 1));
    const std::vector<std::string> texts =
        Heard(Methods::Event::kServerMessageReceived);
    ASSERT_EQ(texts.size(), heard + 1);
    EXPECT_EQ(Json(texts.back()).GetString("data"), words(trace));

    EXPECT_TRUE(Call(Methods::Sync::kDisconnect));
    ASSERT_TRUE(StatusReaches(0)) << ::testing::PrintToString(Statuses());
    EXPECT_TRUE(Call(Methods::Sync::kUnInitContext));
    previous = trace;
  }
}

// A call whose hang-up never reached the controller (the page then closes
// its layer, and the main view model ends the context) ends with its
// context, without the hang-up's event: left up, it would refuse the next
// call's connect as already connected.
TEST_F(CallBizModelCallTest, AContextEndedWithItsCallUpEndsTheCall) {
  Connected();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Call(Methods::Sync::kUnInitContext));
  EXPECT_TRUE(StatusReaches(0)) << ::testing::PrintToString(Statuses());
  EXPECT_FALSE(Call(Methods::Sync::kIsCallConnected));
  EXPECT_EQ(Answer(Methods::Sync::kGetInvokeDisconnect), R"({"invoke":true})");
  EXPECT_EQ(Count(Methods::Event::kCallDisconnected), 0u);

  // The next call connects as a call of its own.
  ASSERT_TRUE(Call(Methods::Sync::kInitContext, "{}"));
  ASSERT_TRUE(Call(Methods::Sync::kConnect, Text(ConnectArgs())));
  EXPECT_TRUE(StatusReaches(2))
      << ::testing::PrintToString(Statuses()) << log_.Text();
  EXPECT_TRUE(Call(Methods::Sync::kDisconnect));
  EXPECT_TRUE(StatusReaches(0));
  EXPECT_TRUE(Call(Methods::Sync::kUnInitContext));
}

TEST_F(CallBizModelCallTest, AConnectWithoutAKeyIsRefused) {
  Joined();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Call(Methods::Sync::kInitContext, "{}"));
  // The connect's keys without "voice_share".
  Variant args(base::variant::kVariantTypeMap);
  const Variant all = ConnectArgs();
  for (const auto& [key, value] : all.AsMap()) {
    if (key != "voice_share")
      args.Set(key, value);
  }
  EXPECT_FALSE(Call(Methods::Sync::kConnect, Text(args)));
  EXPECT_EQ(LogCount("invoke connect failed! params data error, msg = "
                     "voice_share empty,"),
            1u);
  EXPECT_EQ(Count(Methods::Event::kCallErrorOccurred), 1u);
  // The forced status event follows; nothing was started.
  EXPECT_EQ(Statuses(), std::vector<int64_t>{0});
  EXPECT_EQ(Count(Methods::Event::kConnectStarted), 0u);
  EXPECT_EQ(Answer(Methods::Sync::kCallError), R"({"type":4,"code":200})");
  EXPECT_FALSE(Call(Methods::Sync::kIsCallConnected));
  EXPECT_TRUE(Call(Methods::Sync::kUnInitContext));
}

// --- Media of a live call ---

TEST_F(CallBizModelCallTest, MediaMethodsInALiveCall) {
  Joined();
  ASSERT_FALSE(HasFatalFailure());
  // Before the call the assistant's voice cannot be interrupted.
  EXPECT_FALSE(Call(Methods::Sync::kAudioInterrupt, "true"));
  EXPECT_FALSE(Call(Methods::Sync::kIsAudioInterrupted));
  Connected();
  ASSERT_FALSE(HasFatalFailure());

  // The microphone off and on again, each heard as event 3.
  for (const bool on : {false, true}) {
    const size_t before = Count(Methods::Event::kMicStateChanged);
    EXPECT_TRUE(Call(Methods::Sync::kSetAudioMicOn, on ? "true" : "false"))
        << on;
    EXPECT_EQ(Call(Methods::Sync::kAudioMicOn), on);
    EXPECT_TRUE(HeardReaches(Methods::Event::kMicStateChanged, before + 1))
        << on;
  }

  // Interrupting inside the call: event 13 only when the flag changes.
  struct Interrupt {
    const char* arg;
    size_t events;
    bool interrupted;
  } interrupts[] = {{"true", 1, true}, {"true", 1, true}, {"false", 2, false}};
  for (const Interrupt& step : interrupts) {
    EXPECT_TRUE(Call(Methods::Sync::kAudioInterrupt, step.arg)) << step.arg;
    EXPECT_EQ(Count(Methods::Event::kAudioInterruptionChanged), step.events);
    EXPECT_EQ(Call(Methods::Sync::kIsAudioInterrupted), step.interrupted);
  }

  for (const char* mute : {"true", "false"})
    EXPECT_TRUE(Call(Methods::Sync::kMuteAudioInStream, mute)) << mute;

  // The background sound on and off: the switch is stored.
  struct Bgm {
    const char* args;
    const char* state;
  } bgm[] = {{R"({"enable": true})", "1"}, {R"({"enable": false})", "0"}};
  for (const Bgm& step : bgm) {
    EXPECT_TRUE(Call(Methods::Sync::kUpdateBgmConfig, step.args)) << step.args;
    EXPECT_EQ(Answer(Methods::Sync::kGetBgmEnableState), step.state);
  }

  // A new tone reaches the voice service as "updateTone". Its command
  // carries a time and a command id, so the service echoes it back: the
  // page hears the text (event 0), and the frame of that text is what the
  // service received.
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_options", "echo": true})"));
  const size_t echoes = Count(Methods::Event::kServerMessageReceived);
  EXPECT_TRUE(Call(Methods::Sync::kUpdateTone,
                   R"({"tone_id": "tone-2", "tone_source": 3,
                       "voice_interrupt": "0", "support_bgm": true})"));
  std::string tone_text;
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        const std::vector<std::string> all =
            Heard(Methods::Event::kServerMessageReceived);
        for (size_t i = echoes; i < all.size(); ++i) {
          const std::string text = Json(all[i]).GetString("data");
          if (Json(text).GetString("intent") == "updateTone") {
            tone_text = text;
            return true;
          }
        }
        return false;
      },
      kWaitMs));
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_options", "echo": false})"));
  const Variant tone = Json(tone_text);
  EXPECT_EQ(tone.Get("data").GetString("toneId"), "tone-2");
  EXPECT_EQ(tone.Get("data").GetString("source"), "3");
  EXPECT_EQ(tone.Get("data").GetString("sessionId"), trace_);
  EXPECT_TRUE(PeerReceives(kevda::BuildCallCommandFrame(tone_text)));
}

// --- Control messages ---

TEST_F(CallBizModelCallTest, AMessageReachesTheVoiceServiceInItsFrame) {
  Connected();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string data;
    std::string frame;
  } cases[] = {
      {"hello", std::string("ARTC\0\0\0\x05hello", 13)},
      {R"({"intent":"userText","data":{"sessionId":")" + trace_ + R"("}})", ""},
  };
  size_t sent = Count(Methods::Event::kMessageSent);
  for (Case& c : cases) {
    if (c.frame.empty())
      c.frame = CallBizModel::BuildCallMessageFrame(c.data);
    Variant args;
    args.Set("data", Variant(c.data));
    EXPECT_TRUE(Call(Methods::Sync::kSendMessage, Text(args))) << c.data;
    // The page hears what went out before the call returns.
    EXPECT_EQ(Count(Methods::Event::kMessageSent), ++sent) << c.data;
    EXPECT_EQ(c.frame.size(), c.data.size() + 8);
    EXPECT_TRUE(PeerReceives(c.frame)) << c.data;
  }
}

// --- Quitting during a call ---

// The voice service keeps talking while the model goes: no controller may
// call it afterwards (under ASan a late call would read freed memory).
TEST_F(CallBizModelCallTest, QuittingDuringACallLeavesTheControllersClean) {
  Connected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "tone", "freq": 440, "ms": 30000})"));

  // The application's end in the middle of the call: the runtime releases
  // its model with the call still up and the service still sending.
  runtime_.UnInit();
  EXPECT_EQ(CallDelegate(), nullptr);
  EXPECT_EQ(AudioDelegate(), nullptr);
  // The service goes on: a message the controller drops (11 bytes, no
  // frame head) shows that it was handled after the model went.
  const size_t drops = LogCount("drop server message");
  ServerSendsData("not a frame");
  EXPECT_TRUE(LogReaches("drop server message", drops + 1));
  EXPECT_GE(LogCount("length = 11"), 1u);

  // A model that takes the delegates and is released without UnInit, as a
  // shut-down that skips it would: its destructor clears what is still its.
  std::shared_ptr<CallBizModel> other;
  OnMain([&] {
    other = std::make_shared<CallBizModel>();
    other->SetType("kCall");
    other->Init();
  });
  EXPECT_EQ(CallDelegate(),
            static_cast<kevda::CallControllerDelegate*>(other.get()));
  EXPECT_EQ(AudioDelegate(),
            static_cast<kevda::AudioControllerDelegate*>(other.get()));
  OnMain([&] { other.reset(); });
  EXPECT_EQ(CallDelegate(), nullptr);
  EXPECT_EQ(AudioDelegate(), nullptr);
  ServerSendsData("not a frame either");
  EXPECT_TRUE(LogReaches("drop server message", drops + 2));
  EXPECT_GE(LogCount("length = 18"), 1u);
}

}  // namespace
}  // namespace call_biz_model_call_test
}  // namespace tv
