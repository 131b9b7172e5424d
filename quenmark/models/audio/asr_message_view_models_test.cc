// The speech-input message view models (types 40 and 41) as the built-in
// registration binds them, driven through the exported view-model
// functions as a page drives them. This build has no speech-input model
// "kASR": then both keep their initial states. The other cases put a
// stand-in "kASR" behind the business-model lookup (the runtime's provider,
// overridden here) to pin down what the view models make of its answers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "quenmark/generated/audio/audio_view_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/models/audio/audio_models_registration.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/module_runtime_access_for_test.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Audio {
// Named: the unity build puts several test files into one unit.
namespace asr_message_view_models_test {
namespace {

using base::variant::Variant;

constexpr int kTemporary = ASRTemporaryMsgViewModelStub::kViewModelTypeId;
constexpr int kHandle = AsrMsgHandleViewModelStub::kViewModelTypeId;

// A speech-input model as the view models expect one: sessions with their
// state, the unprocessed message of each conversation, and a note of every
// call ("<method>:<arguments>"). Main looper only.
class StandInAsr : public kevda::BaseModel {
 public:
  struct Session {
    int32_t state = 0;
    bool unprocessed = false;
  };
  std::map<std::string, Session> sessions;
  // Conversation -> its unprocessed message's session.
  std::map<std::string, std::string> unprocessed;
  bool retry_taken = false;
  std::vector<std::string> calls;

  void FireSessionChanged() { FireEvent(11, nullptr); }

  bool OnCall(int action, const Variant* args, Variant* result) override {
    const std::string session = args ? args->GetString("session_id") : "";
    const std::string conversation =
        args ? args->GetString("conversation_id") : "";
    switch (action) {
      case 4: {
        calls.push_back("4:" + session);
        const Session& found = sessions[session];
        result->Set("state", Variant(found.state));
        result->Set("is_unprocessed", Variant(found.unprocessed));
        return true;
      }
      case 5:
        calls.push_back("5:" + session);
        return retry_taken;
      case 7:
        calls.push_back("7:" + session);
        return true;
      case 8: {
        calls.push_back("8:" + conversation);
        auto found = unprocessed.find(conversation);
        if (found == unprocessed.end())
          return false;
        result->Set("session_id", Variant(found->second));
        return true;
      }
      case 9:
        calls.push_back("9:" + session + "," +
                        (args->GetBoolean("should_cache") ? "1" : "0"));
        return true;
      default:
        return false;
    }
  }
};

// The runtime's business models, with the stand-in under "kASR" while a
// case puts one there.
class ProviderWithAsr : public kevda::ModelProvider {
 public:
  kevda::Model* ModelOf(std::string_view name) override {
    if (name == "kASR")
      return asr;
    return inner ? inner->ModelOf(name) : nullptr;
  }
  kevda::ModelProvider* inner = nullptr;
  kevda::Model* asr = nullptr;
};

class RuntimeWithAsr : public AppModuleRuntime {
 public:
  explicit RuntimeWithAsr(const ModelBindings* bindings)
      : AppModuleRuntime(bindings) {}
  kevda::ModelProvider* GetBizModelProvider() override {
    provider_.inner = AppModuleRuntime::GetBizModelProvider();
    return provider_.inner ? &provider_ : nullptr;
  }
  ProviderWithAsr provider_;
};

class ASRMessageViewModelsTest : public ::testing::Test {
 protected:
  ASRMessageViewModelsTest() {
    RegisterAudioModels(bindings_);
    SetAppModuleRuntimeForTest(&runtime_);
    RunOnMainLooperAndWait(FROM_HERE, [&] { runtime_.Init(""); });
    base::log::SetLogLevel(7);
  }
  ~ASRMessageViewModelsTest() override {
    for (void* handle : handles_)
      KEVDAViewModelRelease(handle);
    Settle();
    Settle();  // released view models end on a later task
    RunOnMainLooperAndWait(FROM_HERE, [&] { runtime_.UnInit(); });
    SetAppModuleRuntimeForTest(nullptr);
  }

  // Puts the stand-in under "kASR" for the view models made from now on.
  StandInAsr& UseStandIn() {
    asr_ = std::make_shared<StandInAsr>();
    asr_->SetType("kASR");
    OnMain([&] { runtime_.provider_.asr = asr_.get(); });
    return *asr_;
  }
  void* Make(int type) {
    void* handle = KEVDAViewModelOf(type, 3);
    EXPECT_NE(handle, nullptr) << type;
    if (handle)
      handles_.push_back(handle);
    Settle();
    return handle;
  }
  void Release(void* handle) {
    std::erase(handles_, handle);
    KEVDAViewModelRelease(handle);
    Settle();
    Settle();
  }
  // Observes `state`; the recorder stays the fixture's.
  tv::test::Recorder& Observe(void* handle, int state) {
    recorders_.push_back(std::make_unique<tv::test::Recorder>());
    KEVDAViewModelObserveState(handle, state, &tv::test::Recorder::OnText,
                               recorders_.back()->Descriptor());
    Settle();
    return *recorders_.back();
  }
  void Act(void* handle, int action, const std::string& json) {
    KEVDAViewModelHandle(handle, action, json.c_str());
    Settle();
  }
  static std::vector<std::string> Compact(tv::test::Recorder& recorder) {
    std::vector<std::string> texts;
    for (const std::string& text : recorder.Texts())
      texts.push_back(tv::test::CompactJson(text));
    return texts;
  }
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    OnMain([&] { calls = std::exchange(asr_->calls, {}); });
    return calls;
  }
  static void OnMain(std::function<void()> task) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(task)));
  }
  static void Settle() {
    OnMain([] {});
  }
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  tv::test::BizModelEnvForTest env_;
  // Declared before the runtime: it outlives every view model.
  std::shared_ptr<StandInAsr> asr_;
  ModelBindings bindings_;
  RuntimeWithAsr runtime_{&bindings_};
  std::vector<void*> handles_;
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders_;
};

// No "kASR" in this build: every action is taken and logged, and every
// state keeps its initial value.
TEST_F(ASRMessageViewModelsTest, WithoutTheSpeechInputModelStatesStayInitial) {
  void* temporary = Make(kTemporary);
  void* handle = Make(kHandle);
  ASSERT_TRUE(temporary && handle);
  tv::test::Recorder& state = Observe(temporary, 0);
  tv::test::Recorder& temporary_toast = Observe(temporary, 1);
  tv::test::Recorder& info = Observe(handle, 0);
  tv::test::Recorder& handle_toast = Observe(handle, 1);

  Act(temporary, 0, R"({"session_id":"s-1"})");
  Act(temporary, 1, "{}");
  Act(temporary, 2, "{}");
  Act(handle, 0, R"({"conversaion_id":"c-1"})");
  Act(handle, 1,
      R"({"conversation_id":"c-1","session_id":"s-1","should_cache":false})");

  EXPECT_EQ(Compact(state), std::vector<std::string>{R"({"state":0})"});
  EXPECT_EQ(Compact(temporary_toast),
            std::vector<std::string>{R"({"toast_key":0})"});
  EXPECT_EQ(Compact(info),
            std::vector<std::string>{
                R"({"unprocessed_asr_msg_info":{"has_unprocessed_msg":false,)"
                R"("session_id":"","conversaion_id":""}})"});
  EXPECT_EQ(Compact(handle_toast),
            std::vector<std::string>{R"({"toast_key":0})"});
  for (const char* line :
       {"[asr temp msg vm] on create, this = 0x", ", init session_id: s-1",
        ", retry session_id: s-1", ", delete session_id: s-1",
        "[asr temp msg vm] no speech-input model, retry dropped",
        "[asr temp msg vm] no speech-input model, delete dropped",
        "[asr msg vm] on create, this = 0x",
        "[asr msg vm] conversation, c-1, this = 0x",
        "[asr msg vm] no speech-input model, conversation not looked up",
        "[asr msg vm] no speech-input model, cancel dropped, c-1, s-1"}) {
    EXPECT_EQ(Logged(line), 1u) << line;
  }
  for (const char* line : {"update to loading", "retry: ", "has unprocess "})
    EXPECT_EQ(Logged(line), 0u) << line;

  Release(temporary);
  Release(handle);
  EXPECT_EQ(Logged("[asr temp msg vm] on dispose, this = 0x"), 1u);
  EXPECT_EQ(Logged("[asr msg vm] on dispose, this = 0x"), 1u);
}

// Type 40 shows loading until the session is processed, then failed when
// its message was left unprocessed, and keeps that afterwards; event 11
// makes it read the session again, until the view model is gone.
TEST_F(ASRMessageViewModelsTest, TemporaryMessageFollowsItsSession) {
  StandInAsr& asr = UseStandIn();
  void* temporary = Make(kTemporary);
  ASSERT_NE(temporary, nullptr);
  tv::test::Recorder& state = Observe(temporary, 0);
  struct Step {
    int32_t session_state;  // -1: InitContext instead of event 11
    bool unprocessed;
    std::vector<std::string> states;  // every text so far
    const char* log;
  };
  const std::string loading = R"({"state":0})";
  const std::string failed = R"({"state":1})";
  const Step steps[] = {
      {-1, false, {loading}, "update to loading, session_id: s-1"},
      {2, false, {loading}, "update to loading, session_id: s-1"},
      {4, true, {loading, failed}, "update to fail, session_id: s-1"},
      {4, false, {loading, failed}, ", processed, session_id: s-1"},
      {0, false, {loading, failed, loading}, "update to loading"},
  };
  OnMain([&] { asr.sessions["s-1"] = {2, false}; });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.log);
    const size_t before = Logged(step.log);
    if (step.session_state < 0) {
      Act(temporary, 0, R"({"session_id":"s-1"})");
    } else {
      OnMain([&] {
        asr.sessions["s-1"] = {step.session_state, step.unprocessed};
        asr.FireSessionChanged();
      });
    }
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"4:s-1"});
    EXPECT_EQ(Compact(state), step.states);
    EXPECT_EQ(Logged(step.log), before + 1);
  }

  // Gone: its subscription went with it.
  Release(temporary);
  OnMain([&] { asr.FireSessionChanged(); });
  EXPECT_TRUE(TakeCalls().empty());
}

// A refused retry raises toast 1 through 0, so that two refusals in a row
// reach the page twice; a taken retry and a delete change no state.
TEST_F(ASRMessageViewModelsTest, RefusedRetriesRaiseTheirToastEachTime) {
  StandInAsr& asr = UseStandIn();
  void* temporary = Make(kTemporary);
  ASSERT_NE(temporary, nullptr);
  Act(temporary, 0, R"({"session_id":"s-2"})");
  TakeCalls();
  tv::test::Recorder& state = Observe(temporary, 0);
  tv::test::Recorder& toast = Observe(temporary, 1);
  const std::string none = R"({"toast_key":0})";
  const std::string refused = R"({"toast_key":1})";

  Act(temporary, 1, "{}");
  Act(temporary, 1, "{}");
  EXPECT_EQ(Compact(toast),
            (std::vector<std::string>{none, refused, none, refused}));
  EXPECT_EQ(Logged("retry: s-2, res: 0"), 2u);
  OnMain([&] { asr.retry_taken = true; });
  Act(temporary, 1, "{}");
  Act(temporary, 2, "{}");
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"5:s-2", "5:s-2", "5:s-2", "7:s-2"}));
  EXPECT_EQ(Logged("retry: s-2, res: 1"), 1u);
  EXPECT_EQ(Compact(toast).size(), 4u);
  EXPECT_EQ(Compact(state).size(), 1u);
}

// Type 41 publishes each answer about the conversation, an unchanged one
// too, and cancels only the conversation's own unprocessed message; a
// message still in progress cancelled without keeping it raises toast 2.
TEST_F(ASRMessageViewModelsTest, MessageHandlingPerConversation) {
  StandInAsr& asr = UseStandIn();
  void* handle = Make(kHandle);
  ASSERT_NE(handle, nullptr);
  tv::test::Recorder& info = Observe(handle, 0);
  tv::test::Recorder& toast = Observe(handle, 1);
  auto info_json = [](bool has, const std::string& session,
                      const std::string& conversation) {
    return std::string(
               R"({"unprocessed_asr_msg_info":{"has_unprocessed_msg":)") +
           (has ? "true" : "false") + R"(,"session_id":")" + session +
           R"(","conversaion_id":")" + conversation + R"("}})";
  };

  Act(handle, 0, R"({"conversaion_id":"c-1"})");
  Act(handle, 0, R"({"conversaion_id":"c-1"})");
  OnMain([&] { asr.unprocessed["c-1"] = "s-9"; });
  Act(handle, 0, R"({"conversaion_id":"c-1"})");
  EXPECT_EQ(Compact(info),
            (std::vector<std::string>{
                info_json(false, "", ""), info_json(false, "", "c-1"),
                info_json(false, "", "c-1"), info_json(true, "s-9", "c-1")}));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"8:c-1", "8:c-1", "8:c-1"}));

  struct Row {
    std::string conversation;
    std::string session;
    bool should_cache;
    int32_t session_state;
    std::vector<std::string> calls;
    size_t toasts;  // texts of toast_key so far
    std::string log;
  };
  const Row rows[] = {
      {"c-1",
       "s-9",
       false,
       2,
       {"8:c-1", "4:s-9", "9:s-9,0"},
       2,
       "toast send interrupted"},
      // The same toast again reaches the page again, through 0.
      {"c-1",
       "s-9",
       false,
       1,
       {"8:c-1", "4:s-9", "9:s-9,0"},
       4,
       "cancel but cache: s-9, should_cache 0"},
      {"c-1",
       "s-9",
       true,
       2,
       {"8:c-1", "4:s-9", "9:s-9,1"},
       4,
       "cancel but cache: s-9, should_cache 1"},
      {"c-1",
       "s-9",
       false,
       4,
       {"8:c-1", "4:s-9", "9:s-9,0"},
       4,
       "has unprocess 1, c-1"},
      {"c-1", "s-8", false, 2, {"8:c-1"}, 4, "session_id not equal: s-9, s-8"},
      {"c-2", "s-9", true, 2, {"8:c-2"}, 4, "no unprocess, c-2, s-9, 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log);
    OnMain([&] { asr.sessions[row.session] = {row.session_state, false}; });
    const size_t before = Logged(row.log);
    Act(handle, 1,
        R"({"conversation_id":")" + row.conversation + R"(","session_id":")" +
            row.session + R"(","should_cache":)" +
            (row.should_cache ? "true" : "false") + "}");
    EXPECT_EQ(TakeCalls(), row.calls);
    EXPECT_EQ(Compact(toast).size(), row.toasts);
    EXPECT_EQ(Logged(row.log), before + 1);
  }
  EXPECT_EQ(Compact(toast), (std::vector<std::string>{
                                R"({"toast_key":0})", R"({"toast_key":2})",
                                R"({"toast_key":0})", R"({"toast_key":2})"}));
  // Cancelling changes nothing the page sees of the conversation.
  EXPECT_EQ(Compact(info).size(), 4u);
}

}  // namespace
}  // namespace asr_message_view_models_test
}  // namespace tv::Audio
