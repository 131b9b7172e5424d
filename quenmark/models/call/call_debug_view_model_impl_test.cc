// The debug panel of the call page through the exported view-model
// functions and its adapter, over a legacy "kCall" that fires the call's
// message events on cue.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/call/call_debug_view_model_impl.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Call {
namespace call_debug_view_model_impl_test {
namespace {

using LegacyCall = biz_methods::Call;

// The legacy "kCall" as far as the panel hears it: its two message events.
class MessagingCallModel : public kevda::BaseModel {
 public:
  static MessagingCallModel* Find() {
    return dynamic_cast<MessagingCallModel*>(BizModelOf(LegacyCall::kName));
  }
  // A message event; `data` null fires one without the text.
  void Fire(unsigned event, const char* data) {
    base::variant::Variant payload(base::variant::kVariantTypeMap);
    if (data)
      payload["data"] = std::string(data);
    FireEvent(event, &payload);
  }

 protected:
  bool OnCall(int, const kevda::Variant*, kevda::Variant*) override {
    return false;
  }
};

class CallDebugViewModelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (WithCallModel()) {
      runtime_.bindings().BindBizModel(
          tv::test::StandInBizModel<MessagingCallModel>(LegacyCall::kName));
    }
    runtime_.bindings().BindViewModel(
        RegisterViewModel<CallDebugViewModelImpl>());
    runtime_.Init("");
    base::log::SetLogLevel(6);
    panel_ = KEVDAViewModelOf(CallDebugViewModelStub::kViewModelTypeId, 3);
    ASSERT_NE(panel_, nullptr);
    for (int state = 0; state <= 6; ++state) {
      watches_.push_back(std::make_unique<tv::test::Recorder>());
      KEVDAViewModelObserveState(panel_, state, &tv::test::Recorder::OnText,
                                 watches_.back()->Descriptor());
    }
    Settle();
  }
  void TearDown() override {
    if (panel_) {
      EXPECT_TRUE(KEVDAViewModelRelease(panel_));
    }
    Settle();
    Settle();
    // Every observation went with the view model.
    for (const auto& watch : watches_)
      EXPECT_EQ(watch->releases, 1);
  }

  static bool WithCallModel() { return GetParam(); }
  static void Settle() {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [] {}));
  }
  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }
  // What state `state` delivered so far, compacted, and forgets it.
  std::vector<std::string> Heard(int state) {
    tv::test::Recorder& watch = *watches_[state];
    std::lock_guard<std::mutex> guard(watch.lock);
    std::vector<std::string> out;
    for (const std::string& text : watch.texts)
      out.push_back(tv::test::CompactJson(text));
    watch.texts.clear();
    return out;
  }
  void Act(int action, const std::string& text) {
    KEVDAViewModelHandle(panel_, action, text.c_str());
    Settle();
  }
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  void* panel_ = nullptr;
  std::vector<std::unique_ptr<tv::test::Recorder>> watches_;
};

TEST_P(CallDebugViewModelTest, SettingsAsThePageEntersThem) {
  const std::vector<std::string> initial[] = {
      {R"({"send":""})"},
      {R"({"recv":""})"},
      {R"({"call_mode":""})"},
      {R"({"scene_type":""})"},
      {R"({"voice_interrupt":false})"},
      {R"({"ip":""})"},
      {R"({"debug_enable":false})"},
  };
  for (int state = 0; state <= 6; ++state)
    EXPECT_EQ(Heard(state), initial[state]) << state;

  struct Step {
    int action;
    std::string text;
    int state;  // the state the step writes, -1 for none
    std::vector<std::string> heard;
    std::string line;  // written once by the step; "" for none
  };
  const Step steps[] = {
      {2,
       "{}",
       6,
       {R"({"debug_enable":true})"},
       "[call dbug vm], debug enable : 1"},
      {2,
       R"({"ignored":1})",
       6,
       {R"({"debug_enable":false})"},
       "[call dbug vm], debug enable : 0"},
      {3,
       R"({"ip":"10.0.0.1"})",
       5,
       {R"({"ip":"10.0.0.1"})"},
       "[call dbug vm], ip : 10.0.0.1"},
      // The same text again: logged, not heard.
      {3, R"({"ip":"10.0.0.1"})", 5, {}, "[call dbug vm], ip : 10.0.0.1"},
      // Not an address: kept as it came.
      {3,
       R"({"ip":"not an address"})",
       5,
       {R"({"ip":"not an address"})"},
       "[call dbug vm], ip : not an address"},
      {4,
       R"({"call_mode":"e2e"})",
       2,
       {R"({"call_mode":"e2e"})"},
       "[call dbug vm], call_mode : e2e"},
      {4,
       R"({"call_mode":""})",
       2,
       {R"({"call_mode":""})"},
       "[call dbug vm], call_mode : "},
      {5,
       R"({"scene_type":"chain"})",
       3,
       {R"({"scene_type":"chain"})"},
       "[call dbug vm], scene_type : chain"},
      // The message states follow the call alone.
      {0, "{}", -1, {}, ""},
      {1, "{}", -1, {}, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.action) + " " + step.text);
    const size_t lines = step.line.empty() ? 0 : Logged(step.line);
    const size_t panel_lines = Logged("[call dbug vm]");
    Act(step.action, step.text);
    for (int state = 0; state <= 6; ++state) {
      EXPECT_EQ(Heard(state),
                state == step.state ? step.heard : std::vector<std::string>{})
          << state;
    }
    if (step.line.empty()) {
      EXPECT_EQ(Logged("[call dbug vm]"), panel_lines);
    } else {
      EXPECT_EQ(Logged(step.line), lines + 1);
      EXPECT_EQ(Logged("[call dbug vm]"), panel_lines + 1);
    }
  }
}

TEST_P(CallDebugViewModelTest, MessagesOfTheCall) {
  for (int state = 0; state <= 6; ++state)
    Heard(state);
  if (!WithCallModel()) {
    // Nothing to hear: the panel works without the call model.
    Act(3, R"({"ip":"x"})");
    EXPECT_EQ(Heard(5), std::vector<std::string>{R"({"ip":"x"})"});
    return;
  }
  struct Message {
    unsigned event;
    const char* data;
    int state;
    std::vector<std::string> heard;
  };
  const Message messages[] = {
      {LegacyCall::Event::kServerMessageReceived,
       "hello",
       1,
       {R"({"recv":"hello"})"}},
      // The same message again is not delivered again.
      {LegacyCall::Event::kServerMessageReceived, "hello", 1, {}},
      {LegacyCall::Event::kMessageSent,
       R"({"cmd":"startCall"})",
       0,
       {R"({"send":"{\"cmd\":\"startCall\"}"})"}},
      {LegacyCall::Event::kServerMessageReceived,
       nullptr,
       1,
       {R"({"recv":""})"}},
      {LegacyCall::Event::kServerMessageReceived, nullptr, 1, {}},
      // Other events of the call are not the panel's.
      {LegacyCall::Event::kAudioInterruptionChanged, "x", -1, {}},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(std::to_string(m.event) + " " + (m.data ? m.data : "none"));
    OnMain([&] { MessagingCallModel::Find()->Fire(m.event, m.data); });
    for (int state = 0; state <= 6; ++state) {
      EXPECT_EQ(Heard(state),
                state == m.state ? m.heard : std::vector<std::string>{})
          << state;
    }
  }
  // The panel subscribed under its address; released, it is no subscriber
  // any more, and the model may fire on.
  const uint64_t key = static_cast<uint64_t>(
      reinterpret_cast<uintptr_t>(static_cast<kevda::ViewModel*>(panel_)));
  const auto noop = [](const base::variant::Variant*) {};
  OnMain([&] {
    EXPECT_FALSE(MessagingCallModel::Find()->Subscribe(
        LegacyCall::Event::kServerMessageReceived, key, noop));
  });
  EXPECT_TRUE(KEVDAViewModelRelease(panel_));
  panel_ = nullptr;
  Settle();
  Settle();
  OnMain([&] {
    MessagingCallModel* model = MessagingCallModel::Find();
    ASSERT_NE(model, nullptr);
    model->Fire(LegacyCall::Event::kServerMessageReceived, "late");
    EXPECT_TRUE(model->Subscribe(LegacyCall::Event::kMessageSent, key, noop));
    model->UnsubscribeAll(key);
  });
  EXPECT_TRUE(Heard(1).empty());
}

INSTANTIATE_TEST_SUITE_P(CallModel,
                         CallDebugViewModelTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithCallModel"
                                             : "WithoutCallModel";
                         });

}  // namespace
}  // namespace call_debug_view_model_impl_test
}  // namespace tv::Call
