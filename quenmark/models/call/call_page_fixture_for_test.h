// Tests only: the call page's view models in a live call, as the page meets
// them. The module runtime binds the call models as the application does
// (the legacy "kCall", the typed "kCall", "kAudio", "kVideo",
// "kUserConfig") and the real kAnalytics, plus whatever a case binds first;
// under them the real media service with the stand-in's call road, the test
// voice service on 127.0.0.1 taking the channel's join and the call's
// control stream, and a private sound server for the call's audio.
//
// Everything the view models do runs on kevda's main looper: the helpers
// below hand work there and wait for it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/framework/mvvm/view_model.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/util/report_util.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/audio/media_config_for_test.h"
#include "quenmark/models/call/call_models_registration.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/crypto/crypto.h"
#include "util/networkinfo/network_info.h"

namespace tv::Call::test {

// This namespace hides ::tv::test from code in tv::Call compiled after this
// header (unity batches): the runtime holder is found here as well.
using ::tv::test::ScopedTestRuntime;

// One business report as the runtime handed it out (analytics events).
using BusinessReport = kevda::test::ReportedEvent;

// "kTones", which has no implementation here yet, as far as the call page
// asks it: the UI style and the selected tone a case gives it, and their
// change events on cue. Bound with RegisterTypeModel<>(); main looper only.
class ScriptedTonesModel : public Tones::TonesBizModelStub {
 public:
  // The model the runtime holds under "kTones", when it is this one.
  static ScriptedTonesModel* Current() {
    return dynamic_cast<ScriptedTonesModel*>(TypeModelOf("kTones"));
  }

  // What the model answers from now on, without an event.
  void SetUiStyle(int64_t style) { style_ = style; }
  void SetSelectedTone(const std::string& tone_id, int32_t source = 0) {
    tone_.tone_id = tone_id;
    tone_.source = source;
  }
  // The style or the selected tone changed, as the model announces it.
  void ChangeStyle(int64_t style) {
    SetUiStyle(style);
    auto event = std::make_unique<OnUiStyleChangedEvent>();
    event->ui_style = style;
    FireEvent(kEventOnUiStyleChangedEvent, std::move(event));
  }
  void Select(const std::string& tone_id, int32_t source) {
    SetSelectedTone(tone_id, source);
    FireEvent(kEventOnSelectToneChangedEvent,
              std::make_unique<OnSelectToneChangedEvent>());
  }

 protected:
  GetSelectToneResult OnInvokeCallGetSelectTone(GetSelectToneArgs&&) override {
    GetSelectToneResult result;
    result.tts_config = tone_;
    return result;
  }
  GetUIStyleResult OnInvokeCallGetUIStyle(GetUIStyleArgs&&) override {
    GetUIStyleResult result;
    result.ui_style = style_;
    return result;
  }
  // Nothing else is asked by the call page.
  GetOnCallTonesResult OnInvokeCallGetOnCallTones(
      GetOnCallTonesArgs&&) override {
    return {};
  }
  GetTtsTonesResult OnInvokeCallGetTtsTones(GetTtsTonesArgs&&) override {
    return {};
  }
  GetUserTtsTonesResult OnInvokeCallGetUserTtsTones(
      GetUserTtsTonesArgs&&) override {
    return {};
  }
  GetAgentTtsTonesResult OnInvokeCallGetAgentTtsTones(
      GetAgentTtsTonesArgs&&) override {
    return {};
  }
  GetAllTonesResult OnInvokeCallGetAllTones(GetAllTonesArgs&&) override {
    return {};
  }
  SetCallTonesSelectorExpandResult OnInvokeCallSetCallTonesSelectorExpand(
      SetCallTonesSelectorExpandArgs&&) override {
    return {};
  }
  GetCallTonesSelectorExpandResult OnInvokeCallGetCallTonesSelectorExpand(
      GetCallTonesSelectorExpandArgs&&) override {
    return {};
  }
  SetUserSelectToneResult OnInvokeCallSetUserSelectTone(
      SetUserSelectToneArgs&&) override {
    return {};
  }
  void OnInvokeAsyncCallRequestTonesInfo(
      kevda::AsyncCall<RequestTonesInfoArgs, RequestTonesInfoResult&&>)
      override {}
  void OnInvokeAsyncCallUpdateTtsConfig(
      kevda::AsyncCall<UpdateTtsConfigArgs, UpdateTtsConfigResult&&>) override {
  }

 private:
  Tones::TTSConfig tone_;
  int64_t style_ = 0;
};

class CallPageTest : public kevda::test::MediaServiceTest {
 protected:
  using Variant = base::variant::Variant;
  using LegacyMethods = biz_methods::Call;
  static constexpr uint64_t kWaitMs = 20000;

  // The call's audio stream needs devices: the sound server comes before
  // the audio/video library starts (each case starts one of its own). The
  // suite's cases share the server, as they share the voice service.
  static void SetUpTestSuite() {
    MediaServiceTest::SetUpTestSuite();
    sound_ = new kevda::av::test::CallSoundForTest;
    if (!sound_->Start()) {
      delete sound_;
      sound_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
    MediaServiceTest::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_NE(sound_, nullptr) << "the sound server did not start";
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    // A tone of its own keeps the microphone busy in each case: the one of
    // the case before ended with it (TearDown).
    ASSERT_TRUE(sound_->PlayIntoMicrophone(1000));
    // Each case has a media service of its own, which the legacy model's
    // Init configures.
    ::tv::test::ResetMediaConfigStepForTest();
    // Stand-ins first: the first binding of a row stays.
    Bind(runtime_.bindings());
    RegisterCallModels(runtime_.bindings());
    runtime_.bindings().BindBizModel(RegisterBizModel<AnalyticsBizModel>());
    runtime_.Init("");
  }

  void TearDown() override {
    runtime_.UnInit();
    MediaServiceTest::TearDown();
    if (sound_)
      sound_->SilenceMicrophone();
  }

  // Binds a case's stand-ins before the call models.
  virtual void Bind(ModelBindings&) {}

  // --- The view models ---

  // A view model as the provider makes one for the page: its type, then its
  // creation (OnCreate with its scope), on the main looper.
  template <typename T>
  std::shared_ptr<T> Create() {
    return FromMain([] {
      auto vm = std::make_shared<T>();
      kevda::ViewModelInternalApi::Initialize(*vm, T::kViewModelTypeId,
                                              nullptr);
      kevda::ViewModelInternalApi::PerformCreate(*vm, nullptr);
      return vm;
    });
  }
  // The page lets it go: disposed, then released, on the main looper.
  template <typename T>
  void Release(std::shared_ptr<T>& vm) {
    OnMain([&vm] {
      if (vm)
        kevda::ViewModelInternalApi::PerformDispose(*vm);
      vm.reset();
    });
  }
  // An action of the page, on the main looper, as the adapters hand it over.
  template <typename Args>
  void Act(kevda::ViewModel& vm, int32_t action, Args args) {
    OnMain([&] { vm.Handle(action, std::move(args)); });
  }
  // A state's value, read on the main looper; `VM` is a probe of the view
  // model that makes the state getter public
  // (`using kevda::ViewModel::GetTypedState;`).
  template <typename T, typename VM>
  T Value(VM& vm, int32_t state) {
    return FromMain([&] {
      kevda::MutableState<T>* holder = vm.template GetTypedState<T>(state);
      EXPECT_NE(holder, nullptr) << state;
      return holder ? holder->value() : T();
    });
  }
  // Waits until `done` holds, asking it on the main looper.
  bool WaitOnMain(const std::function<bool()>& done,
                  uint64_t wait_ms = kWaitMs) {
    return base::threading::test::WaitUntil(
        [&] { return FromMain([&] { return done(); }); }, wait_ms);
  }

  // --- The legacy "kCall" ---

  // One method through the export, as the page calls it; an empty `json`
  // is a call without an argument.
  static bool Legacy(int method,
                     const std::string& json = "",
                     std::string* answer = nullptr) {
    const char* text = nullptr;
    const bool ok = KEVDABizModelCall(
        "kCall", method, json.empty() ? nullptr : json.c_str(), &text);
    if (answer)
      *answer = text ? text : "";
    return ok;
  }
  // The legacy call status (0 disconnected, 1 connecting, 2 connected).
  static int64_t LegacyStatus() {
    std::string answer;
    Legacy(LegacyMethods::Sync::kCallStatus, "", &answer);
    return base::json::JsonStrToVariant(answer).GetInteger("status", -1);
  }
  bool LegacyStatusReaches(int64_t status) {
    return base::threading::test::WaitUntil(
        [&] { return LegacyStatus() == status; }, kWaitMs);
  }

  // Signed in, joined, the call context made and the call `trace` connected
  // through the legacy model, as the main view model does it; server
  // commands of the call name `trace` as their session.
  void Connected(const std::string& trace) {
    // The first lookup makes the legacy model, which configures the media
    // service: before that no channel joins.
    LegacyStatus();
    if (!ChannelConnected()) {
      Joined();
      if (HasFatalFailure())
        return;
    }
    // The call's audio stream runs once the voice service says it runs. It
    // says so at the stream's first packet, or when told to (a muted
    // microphone sends no packet). The client may switch the stream on
    // more than once (at the join, for a stream the library holds switched
    // on already, and again at the connect), and the service answers each
    // "on" with its own state of the stream: a running state told to the
    // client alone would be taken back by the answer to a later "on", which
    // the client takes for a failed stream, and the view models for a call
    // that went back to connecting. So every answer is awaited first: a
    // stream the service left running is up, one still starting is made
    // running in the service itself, and a failed one is connected again
    // (the view models see that second connect).
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t said = voice_->Entries("message").size();
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kInitContext, "{}"));
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kConnect, ConnectJson(trace)))
          << log_.Text();
      std::optional<std::vector<int64_t>> states;
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return (states = AudioStreamStates(said)).has_value(); },
          kWaitMs))
          << log_.Text();
      bool failed = false;
      for (size_t i = 1; i < states->size(); ++i) {
        failed = failed || ((*states)[i - 1] == kStreamRunning &&
                            (*states)[i] == kStreamStarting);
      }
      if (!failed) {
        if (states->empty() || states->back() != kStreamRunning) {
          ASSERT_TRUE(voice_->Ok(R"({"cmd": "state", "own": true, "id": ")" +
                                 std::string(kAudioStream) +
                                 R"(", "state": 2})"));
        }
        ASSERT_TRUE(LegacyStatusReaches(2)) << log_.Text();
        return;
      }
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kDisconnect,
                         R"({"need_fire_event": false})"));
      ASSERT_TRUE(LegacyStatusReaches(0));
    }
    FAIL() << "the call did not connect: " << log_.Text();
  }

  // --- The call's peers ---

  // Signed in and the voice channel joined.
  void Joined() {
    SignIn("user-1", "token-1");
    ASSERT_TRUE(JoinedTimes(1)) << log_.Text();
  }
  // The voice service sends `data` as a call-control frame's data.
  void ServerSendsData(const std::string& data) {
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_message", "data_b64": ")" +
                           util::crypto::Encode64(data) + "\"}"));
  }
  // The voice service sends one command of the call `session`.
  void ServerSends(const std::string& intent,
                   const std::string& session,
                   const std::string& extra = "") {
    ServerSendsData(kevda::BuildCallCommandFrame(
        R"({"intent":")" + intent + R"(","data":{"sessionId":")" + session +
        R"(","seq":"1","cmdId":1)" + extra + "}}"));
  }

  // The business reports so far whose code is `code`.
  static std::vector<BusinessReport> ReportsOf(const std::string& code) {
    return BusinessEventsOf(code);
  }

  // Runs `task` on the main looper while that thread sees a network
  // namespace of its own, which has no route: the machine looks offline to
  // whatever the task asks, and to nothing else. The network watcher, which
  // would answer from what it saw before, is paused meanwhile and started
  // again afterwards. False (nothing run) where namespaces are not allowed.
  bool OfflineOnMain(const std::function<void()>& task) {
    return FromMain([&] {
      const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (home < 0)
        return false;
      util::networkinfo::UninitializeNetworkAdapter();
      bool ran = false;
      if (::unshare(CLONE_NEWNET) == 0) {
        task();
        ran = true;
        EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
      }
      ::close(home);
      util::networkinfo::InitializeNetworkAdapter();
      return ran;
    });
  }

  // The suite's; null when it could not start.
  static inline kevda::av::test::CallSoundForTest* sound_ = nullptr;
  ::tv::test::ScopedTestRuntime runtime_;

 private:
  static constexpr char kAudioStream[] = "ai-audio-stream";
  // States of a stream as the voice service tells them.
  static constexpr int64_t kStreamStarting = 1;
  static constexpr int64_t kStreamRunning = 2;

  // Since the voice service's first `said` messages: the states of the
  // call's audio stream it has sent, once it has had the client's enable of
  // that stream and has answered everything the client said of it; empty
  // before. The service answers each addition and enable of the stream
  // with "starting" or "stopped"; "running" comes from its packets.
  std::optional<std::vector<int64_t>> AudioStreamStates(size_t said) const {
    const std::vector<base::json::JsonValue> entries =
        voice_->Entries("message");
    bool enabled = false;
    size_t asked = 0;
    size_t answers = 0;
    std::vector<int64_t> states;
    for (size_t i = said; i < entries.size(); ++i) {
      const base::json::JsonValue& entry = entries[i];
      if (entry["message"]["id"].AsString() != kAudioStream)
        continue;
      if (entry["direction"].AsString() == "in") {
        const std::string op = entry["op"].AsString();
        enabled = enabled || (op == "stream.enable" &&
                              entry["message"]["enabled"].AsBoolean());
        asked += op == "stream.enable" || op == "stream.add" ? 1 : 0;
      } else if (entry["op"].AsString() == "stream.state") {
        const int64_t state = entry["message"]["state"].AsInteger();
        answers += state != kStreamRunning ? 1 : 0;
        states.push_back(state);
      }
    }
    if (!enabled || answers < asked)
      return std::nullopt;
    return states;
  }
  static std::string ConnectJson(const std::string& trace) {
    return R"({"trace_id": ")" + trace + R"(", "agent_id": "agent-1",
        "tone_id": "tone-1", "tone_source": 1, "voice_call_id": "vc-1",
        "voice_share": 0, "is_temporary": 0, "voice_interrupt": "1"})";
  }
};

}  // namespace tv::Call::test
