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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/framework/mvvm/view_model.h"
#include "kevda/services/biz/media/call/call_command_frame.h"
#include "kevda/services/biz/media/media_service_fixture_for_test.h"
#include "kevda/util/report_util.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/call/call_models_registration.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/crypto/crypto.h"

namespace tv::Call::test {

// This namespace hides ::tv::test from code in tv::Call compiled after this
// header (unity batches): the runtime holder is found here as well.
using ::tv::test::ScopedTestRuntime;

// One business report as the runtime handed it out (analytics events).
using BusinessReport = kevda::test::ReportedEvent;

class CallPageTest : public kevda::test::MediaServiceTest {
 protected:
  using Variant = base::variant::Variant;
  using LegacyMethods = biz_methods::Call;
  static constexpr uint64_t kWaitMs = 20000;

  void SetUp() override {
    // The call's audio stream needs devices: the sound server comes before
    // the audio/video library starts, a tone keeps the microphone busy.
    ASSERT_TRUE(sound_.Start());
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(sound_.PlayIntoMicrophone(1000));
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

  kevda::av::test::CallSoundForTest sound_;
  ::tv::test::ScopedTestRuntime runtime_;
};

}  // namespace tv::Call::test
