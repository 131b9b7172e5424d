#include "quenmark/platform/desktop/platform_view_models.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/mvvm/type_model.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/example/example_view_model_wrappers.h"
#include "quenmark/generated/example/example_view_models.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "quenmark/platform/desktop/platform_view_models_wrapper.h"

namespace tv {
namespace platform_view_models_test {
namespace {

using Example::ExampleViewModelStub;

// What the page did to the view model, for the test to read.
struct Seen {
  std::vector<std::string> actions;
  int destroyed = 0;
};
Seen* g_seen = nullptr;

class TestExampleViewModel : public ExampleViewModelStub {
 public:
  ~TestExampleViewModel() override {
    if (g_seen)
      ++g_seen->destroyed;
  }
  int PageState() { return static_cast<int>(page_lifecycle_state()); }

 protected:
  void HandleSendMessage(SendMessageArgs&& args) override {
    Example::ConversationMessages messages = messages_->GetValue();
    messages.conversation_id = args.conversation_id;
    Example::ConversationMessage message;
    message.content = args.message;
    message.msg_id = args.msg_id;
    messages.messages.push_back(message);
    messages_->Set(std::move(messages));
    send_button_enabled_->Set(false);
    Note("send " + args.msg_id + " " + std::to_string(args.timestamp));
  }
  void HandleDeleteMessage(DeleteMessageArgs&& args) override {
    Note("delete " + args.msg_id + (args.forever ? " forever " : " ") +
         std::to_string(args.deleted_at));
  }
  void HandlePickImage(PickImageArgs&&) override { Note("pick"); }

 private:
  void Note(std::string what) {
    if (g_seen)
      g_seen->actions.push_back(std::move(what));
  }
};

// A view model of type 2, whose adapter one test takes out.
class TestDebugPanelViewModel : public Example::ExampleDebugPanelViewModelStub {
 protected:
  void HandleOpenSwitchEnvPage(OpenSwitchEnvPageArgs&&) override {}
  void HandleOpenBasicInfoPage(OpenBasicInfoPageArgs&&) override {}
};

class PlatformViewModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<1, TestExampleViewModel>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<2, TestDebugPanelViewModel>()));
    scoped_.Init("");
    // The generated adapter of type 1, entered while the library loaded.
    ASSERT_EQ(ViewModelWrappers()[1],
              Example::ExampleViewModelWrapperInstance());
  }
  void TearDown() override {
    // Released view models end on the main looper, where they report to
    // g_seen.
    EXPECT_TRUE(test::ScopedMainLooper::Drain());
    g_seen = nullptr;
  }

  static std::string Handle(void* handle) {
    return std::to_string(reinterpret_cast<uintptr_t>(handle));
  }
  // The page state, read where the view model lives once what the host
  // posted has run.
  int PageState(void* handle) {
    return CallOnMainLooper(
        FROM_HERE,
        [handle] {
          return static_cast<TestExampleViewModel*>(
                     static_cast<kevda::ViewModel*>(handle))
              ->PageState();
        },
        -1);
  }
  static void Drain() { ASSERT_TRUE(test::ScopedMainLooper::Drain()); }

  kevda::test::LogCaptureForTest log_;
  Seen seen_;
  test::ScopedMainLooper main_;
  test::ScopedTestRuntime scoped_;
};

TEST_F(PlatformViewModelsTest, HandlesLiveFromCreationUntilRelease) {
  void* handle = KEVDAViewModelOf(1, 3);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(IsValidViewModel(handle));
  EXPECT_EQ(PageState(handle), 3);

  // Page states outside 1..3 are ignored.
  for (int state : {0, 4, -1, 2}) {
    KEVDAViewModelPageLifecycleChanged(handle, state);
  }
  EXPECT_EQ(PageState(handle), 2);

  EXPECT_TRUE(KEVDAViewModelRelease(handle));
  Drain();  // disposed by a later task of the main looper
  EXPECT_EQ(seen_.destroyed, 1);
  EXPECT_FALSE(KEVDAViewModelRelease(handle));
  EXPECT_EQ(log_.Count("view model not exists!"), 1u);

  // Every other export refuses the released handle.
  test::Recorder recorder;
  KEVDAViewModelHandle(handle, ExampleViewModelStub::kActionPickImage, "{}");
  KEVDAViewModelObserveState(handle, ExampleViewModelStub::kStateTitle,
                             &test::Recorder::OnText, recorder.Descriptor());
  EXPECT_EQ(recorder.releases, 1);  // before the call returned
  KEVDAViewModelPageLifecycleChanged(handle, 1);
  Drain();
  EXPECT_EQ(recorder.releases, 1);
  EXPECT_TRUE(recorder.Texts().empty());
  EXPECT_TRUE(seen_.actions.empty());
  EXPECT_EQ(log_.Count("invalid view model: " + Handle(handle)), 3u);
}

TEST_F(PlatformViewModelsTest, CreationRefusesTypesWithoutAViewModel) {
  // 4 has no binding here, 999 no row, 18 is never a view model.
  for (int type : {4, 999, 18, 0, -1}) {
    EXPECT_EQ(KEVDAViewModelOf(type, 3), nullptr) << type;
    EXPECT_EQ(log_.Count("invalid model type: " + std::to_string(type)), 1u)
        << type;
  }
  // State 0 is passed on unchecked.
  void* handle = KEVDAViewModelOf(1, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(PageState(handle), 0);
  EXPECT_TRUE(KEVDAViewModelRelease(handle));

  scoped_.UnInit();
  EXPECT_EQ(KEVDAViewModelOf(1, 3), nullptr);
}

TEST_F(PlatformViewModelsTest, ActionsReachTheViewModelThroughItsAdapter) {
  void* handle = KEVDAViewModelOf(1, 3);
  ASSERT_NE(handle, nullptr);
  struct Case {
    int action;
    const char* params;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {0,
       R"({"conversation_id":"c1","msg_id":"m1","message":"hi",)"
       R"("timestamp":18446744073709551615})",
       "send m1 18446744073709551615"},
      {1, R"({"msg_id":"m0","forever":true,"deleted_at":1.5})",
       "delete m0 forever 1.500000"},
      {1, R"({"msg_id":"m2","forever":false,"deleted_at":2})",
       "delete m2 2.000000"},
      {1, R"({"msg_id":"m3","forever":false})", "delete m3 0.000000"},
      {1, R"({"msg_id":"m4","forever":false,"deleted_at":"abc"})",
       "delete m4 0.000000"},
      {1, R"({"msg_id":"m5"})", nullptr},  // "forever" is required
      {2, "{}", "pick"},
      {0, R"({"timestamp":-1})", nullptr},   // out of range
      {0, R"({"msg_id":5})", nullptr},       // wrong kind
      {1, R"({"forever":"yes"})", nullptr},  // text for a boolean
      {1, "[]", nullptr},                    // not an object
      {2, "not json", nullptr},
      {3, "{}", nullptr},  // unknown action
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    seen_.actions.clear();
    KEVDAViewModelHandle(handle, c.action, c.params);
    Drain();
    if (c.expected) {
      EXPECT_EQ(seen_.actions, (std::vector<std::string>{c.expected}))
          << c.params;
    } else {
      EXPECT_TRUE(seen_.actions.empty()) << c.params;
      ++refused;
    }
  }
  EXPECT_EQ(log_.Count("HandleVmActionInternal error;"), refused);
  // Every action that reached the adapter, refused or not, ends with it.
  EXPECT_EQ(log_.Count("find TypedActionArgs sucess"), std::size(cases));
  // A null parameter text is refused before the adapter.
  KEVDAViewModelHandle(handle, 2, nullptr);
  Drain();
  EXPECT_TRUE(seen_.actions.empty());
  // The parameters may hold what the user typed: never in the log.
  EXPECT_EQ(log_.Count("\"hi\""), 0u);
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
}

TEST_F(PlatformViewModelsTest, ObservedStatesArriveAsJson) {
  void* handle = KEVDAViewModelOf(1, 3);
  ASSERT_NE(handle, nullptr);
  test::Recorder enabled, messages, title;
  KEVDAViewModelObserveState(handle,
                             ExampleViewModelStub::kStateSendButtonEnabled,
                             &test::Recorder::OnText, enabled.Descriptor());
  KEVDAViewModelObserveState(handle, ExampleViewModelStub::kStateMessages,
                             &test::Recorder::OnText, messages.Descriptor());
  KEVDAViewModelObserveState(handle, ExampleViewModelStub::kStateTitle,
                             &test::Recorder::OnText, title.Descriptor());
  KEVDAViewModelHandle(
      handle, 0,
      R"({"conversation_id":"c1","msg_id":"m1","message":"hi","timestamp":1})");
  Drain();

  auto parse = [](const std::string& text) {
    base::json::JsonValue json;
    EXPECT_EQ(json.ParseFromJson(text, text.size()), 0) << text;
    return json;
  };
  std::vector<std::string> enabled_texts = enabled.Texts();
  ASSERT_EQ(enabled_texts.size(), 2u);
  EXPECT_TRUE(parse(enabled_texts[0])["send_button_enabled"].AsBoolean());
  EXPECT_TRUE(parse(enabled_texts[1])["send_button_enabled"].IsBoolean());
  EXPECT_FALSE(parse(enabled_texts[1])["send_button_enabled"].AsBoolean());

  std::vector<std::string> message_texts = messages.Texts();
  ASSERT_EQ(message_texts.size(), 2u);
  base::json::JsonValue last = parse(message_texts[1])["messages"];
  EXPECT_EQ(last["conversation_id"].AsString(), "c1");
  ASSERT_EQ(last["messages"].Size(), 1u);
  EXPECT_EQ(last["messages"][0]["content"].AsString(), "hi");
  EXPECT_EQ(last["messages"][0]["msg_id"].AsString(), "m1");
  EXPECT_EQ(title.Texts().size(), 1u);
  EXPECT_EQ(parse(title.Texts()[0])["title"].AsString(), "");

  // Observers hold their descriptors until the view model goes.
  EXPECT_EQ(enabled.releases + messages.releases + title.releases, 0);
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
  Drain();
  EXPECT_EQ(enabled.releases + messages.releases + title.releases, 3);
}

TEST_F(PlatformViewModelsTest, RefusedObservationsReleaseAtOnce) {
  void* example = KEVDAViewModelOf(1, 3);
  void* panel = KEVDAViewModelOf(2, 3);
  // A type without an adapter: type 2's is taken out for this test.
  IViewModelWrapper* panel_adapter = ViewModelWrappers()[2];
  ViewModelWrappers().erase(2);
  ASSERT_NE(example, nullptr);
  ASSERT_NE(panel, nullptr);
  struct Case {
    void* handle;
    int state;
    bool with_callback;
    const char* log;
    // Refused before the call returns; the state table is the adapter's,
    // read on the main looper.
    bool at_once;
  };
  int not_issued = 0;
  const Case cases[] = {
      // A state the adapter does not know: nothing registered, no line.
      {example, 99, true, nullptr, false},
      {example, -1, true, nullptr, false},
      {panel, 0, true, "vm wrapper not exist, vm_id:", true},
      {example, 0, false, nullptr, true},
      {&not_issued, 0, true, "invalid view model: ", true},
  };
  for (const Case& c : cases) {
    test::Recorder recorder;
    KEVDAViewModelObserveState(
        c.handle, c.state, c.with_callback ? &test::Recorder::OnText : nullptr,
        recorder.Descriptor());
    if (c.at_once) {
      EXPECT_EQ(recorder.releases, 1) << c.state;
    }
    Drain();
    EXPECT_EQ(recorder.releases, 1) << c.state;
    EXPECT_TRUE(recorder.Texts().empty()) << c.state;
    if (c.log) {
      EXPECT_GE(log_.Count(c.log), 1u) << c.log;
    }
  }
  // No descriptor: nothing registered, nothing to release.
  KEVDAViewModelObserveState(example, 0, &test::Recorder::OnText, nullptr);
  // An action for the type without adapter is dropped with its line.
  KEVDAViewModelHandle(panel, 0, "{}");
  Drain();
  EXPECT_EQ(log_.Count("vm wrapper not exist, vm_id:" + Handle(panel)), 2u);
  EXPECT_TRUE(KEVDAViewModelRelease(example));
  EXPECT_TRUE(KEVDAViewModelRelease(panel));
  ViewModelWrappers()[2] = panel_adapter;
}

TEST_F(PlatformViewModelsTest, HandlesOutlivedByTheirViewModelsAreRefused) {
  void* handle = KEVDAViewModelOf(1, 3);
  ASSERT_NE(handle, nullptr);
  // The runtime's providers go (shut-down) while the page still holds the
  // handle: the view model is gone, so the handle must not reach it.
  scoped_.UnInit();
  EXPECT_EQ(seen_.destroyed, 1);
  EXPECT_FALSE(IsValidViewModel(handle));
  KEVDAViewModelHandle(handle, 2, "{}");
  Drain();
  EXPECT_TRUE(seen_.actions.empty());
  EXPECT_FALSE(KEVDAViewModelRelease(handle));
  EXPECT_FALSE(KEVDAViewModelRelease(handle));
  EXPECT_EQ(log_.Count("view model not exists!"), 2u);
}

struct TickEvent : kevda::TypedEvent {};

// A typed model that fires when told; bound to the "kExample" row.
class TickModel : public kevda::TypeModel {
 public:
  using TypeModel::FireEvent;

 protected:
  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
      int,
      kevda::TypedActionArgs&&) override {
    return nullptr;
  }
};

std::atomic<int> g_ticks{0};

// Listens to the typed model for as long as its scope lives.
class ListeningPanelViewModel : public TestDebugPanelViewModel {
 protected:
  void OnCreate() override {
    TestDebugPanelViewModel::OnCreate();
    if (kevda::TypeModel* model = TypeModelOf("kExample")) {
      model->Subscribe<TickEvent>(view_model_scope(), 1,
                                  [](const TickEvent&) { ++g_ticks; });
    }
  }
};

void FireTick() {
  RunOnMainLooperAndWait(FROM_HERE, [] {
    if (auto* model = dynamic_cast<TickModel*>(TypeModelOf("kExample")))
      model->FireEvent(1, std::make_unique<TickEvent>());
  });
}

// Pages on two host threads make, drive and release view models that listen
// to a typed model while it fires: every step meets the others on the main
// looper only (the race detector watches), and no event reaches a view model
// after its release.
TEST(ThreadedViewModelsTest, HostsMakeAndReleaseWhileTypedEventsFire) {
  kevda::test::LogCaptureForTest log;
  test::ScopedMainLooper main;
  test::ScopedTestRuntime scoped;
  ASSERT_TRUE(scoped.bindings().BindTypeModel(
      tv::test::StandInTypeModel<TickModel>("kExample")));
  ASSERT_TRUE(scoped.bindings().BindViewModel(
      RegisterViewModel<2, ListeningPanelViewModel>()));
  scoped.Init("");

  std::atomic<bool> firing{true};
  std::thread firer([&firing] {
    while (firing.load())
      FireTick();
  });
  constexpr int kRounds = 30;
  std::vector<std::thread> hosts;
  for (int h = 0; h < 2; ++h) {
    hosts.emplace_back([] {
      for (int round = 0; round < kRounds; ++round) {
        void* handle = KEVDAViewModelOf(2, 3);
        ASSERT_NE(handle, nullptr);
        KEVDAViewModelPageLifecycleChanged(handle, 1 + round % 3);
        KEVDAViewModelHandle(handle, 0, "{}");
        EXPECT_TRUE(KEVDAViewModelRelease(handle));
      }
    });
  }
  for (std::thread& host : hosts)
    host.join();
  firing = false;
  firer.join();
  ASSERT_TRUE(test::ScopedMainLooper::Drain());

  const int ticks = g_ticks.load();
  FireTick();
  EXPECT_EQ(g_ticks.load(), ticks) << "an event reached a released view model";
  EXPECT_EQ(log.Count("invalid view model: "), 0u);
}

TEST(ViewModelWrapperRegistryTest, TheLastAdapterOfATypeWins) {
  kevda::test::LogCaptureForTest log;
  IViewModelWrapper* example = Example::ExampleViewModelWrapperInstance();
  EXPECT_EQ(example, Example::ExampleViewModelWrapperInstance());
  IViewModelWrapper* panel = ViewModelWrappers().at(2);
  ASSERT_NE(panel, example);
  // A second adapter entered for type 2 replaces the one entered at load.
  EXPECT_TRUE(RegistryViewModelInstance(2, example));
  EXPECT_EQ(ViewModelWrappers().at(2), example);
  EXPECT_TRUE(RegistryViewModelInstance(2, panel));
  EXPECT_EQ(ViewModelWrappers().at(2), panel);
  // A null adapter is never entered, so a lookup never finds one.
  EXPECT_FALSE(RegistryViewModelInstance(2, nullptr));
  EXPECT_EQ(ViewModelWrappers().at(2), panel);
  // Each registration writes its tagged line, the id right after the text.
  size_t lines = 0;
  std::istringstream text(log.Text());
  for (std::string line; std::getline(text, line);) {
    if (line.find("registry vm instance") == std::string::npos)
      continue;
    EXPECT_NE(line.find("[IDL]"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("]  registry vm instance, view_model_type_id2"))
        << line;
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
}

TEST(ViewModelJsonTest, ValuesTakeTheAdaptersForms) {
  struct Case {
    base::json::JsonValue value;
    const char* expected;
  };
  const Case cases[] = {
      {vm_json::ValueToJson(true), "true"},
      {vm_json::ValueToJson(std::string("a\"b")), R"("a\"b")"},
      {vm_json::ValueToJson(int32_t{-5}), R"({"_value":"-5","_type":"int32"})"},
      {vm_json::ValueToJson(uint32_t{7}), R"({"_value":"7","_type":"uint32"})"},
      {vm_json::ValueToJson(std::numeric_limits<int64_t>::min()),
       R"({"_value":"-9223372036854775808","_type":"int64"})"},
      {vm_json::ValueToJson(std::numeric_limits<uint64_t>::max()),
       R"({"_value":"18446744073709551615","_type":"uint64"})"},
      {vm_json::ValueToJson(2.5), R"({"_value":"2.500000","_type":"double"})"},
      {vm_json::ValueToJson(std::vector<int64_t>{1}),
       R"([{"_value":"1","_type":"int64"}])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.value.ToCompactString(), c.expected);

  base::json::JsonValue state;
  std::string text =
      vm_json::StateJson("count", vm_json::ValueToJson(int64_t{3}));
  ASSERT_EQ(state.ParseFromJson(text, text.size()), 0);
  EXPECT_EQ(state.ToCompactString(),
            R"({"count":{"_value":"3","_type":"int64"}})");
}

}  // namespace
}  // namespace platform_view_models_test
}  // namespace tv
