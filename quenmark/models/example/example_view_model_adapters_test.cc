// The generated adapters of view-model types 1, 2 and 3 through the
// exported view-model functions, against recording view models, and the
// adapter of type 10, which no view model stands behind: what each action
// text makes of the argument record, what is refused with which lines, and
// the JSON of the observed states.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/example/example_view_model_wrappers.h"
#include "quenmark/generated/example/example_view_models.h"
#include "quenmark/generated/photo_answer/photo_answer_view_model_wrappers.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Example {
namespace example_view_model_adapters_test {
namespace test = ::tv::test;
namespace {

// The key's name follows the colon directly, so appending a name gives the text that counts the
// refusals of that key.
constexpr char kKeyError[] = "parser json key error,key name:";

// Blocks until the main looper has run `work`, so callers may capture locals by reference and read
// them on the next line. A failed assertion here leaves just this helper; the calling test goes on
// with a recorded failure.
void OnMain(base::OnceClosure work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// What the recording view models were given, in order.
std::vector<std::string>* g_seen = nullptr;
// Does nothing while no test has set g_seen, so a call that comes outside SetUp and TearDown
// writes to no vector.
void Note(std::string what) {
  if (g_seen)
    g_seen->push_back(std::move(what));
}

// Flattens each argument record into one line, so that a case can compare all the fields with a
// single string.
class RecordingPage : public ExampleViewModelStub {
 protected:
  void HandleSendMessage(SendMessageArgs&& a) override {
    // The timestamp prints as unsigned: the largest 64-bit value must come out as
    // 18446744073709551615, where a signed reading would show -1.
    Note("send " + a.conversation_id + "/" + a.msg_id + "/" + a.message + "/" +
         std::to_string(a.timestamp));
  }
  void HandleDeleteMessage(DeleteMessageArgs&& a) override {
    // std::to_string writes a floating value with six decimals, so 2.5 is recorded as "2.500000"
    // and an unset time as "0.000000".
    Note("delete " + a.msg_id + "/" + (a.forever ? "forever" : "kept") + "/" +
         std::to_string(a.deleted_at));
  }
  void HandlePickImage(PickImageArgs&&) override { Note("pick"); }
};

class RecordingPanel : public ExampleDebugPanelViewModelStub {
 protected:
  void HandleOpenSwitchEnvPage(OpenSwitchEnvPageArgs&&) override {
    Note("switch env");
  }
  void HandleOpenBasicInfoPage(OpenBasicInfoPageArgs&&) override {
    Note("basic info");
  }
};

class RecordingItem : public ExampleMessageItemViewModelStub {
 protected:
  void HandleBindMessageId(BindMessageIdArgs&& a) override {
    // The brackets make an empty id visible: it is recorded as "bind []", which differs from no
    // call at all.
    Note("bind [" + a.message_id + "]");
  }
};

// Stands in for the view model type 10 never has, to call its adapter.
class MaskStandIn : public kevda::ViewModel {
 public:
  // State 0 starts as true; the observation at the end of the type 10 test expects exactly this
  // value in its JSON.
  MaskStandIn() { CreateTypedState<bool>(0, true); }

 protected:
  // Overrides the untyped entry point, so the adapter's choice of argument type is itself under
  // test: a record of another type fails the cast and is noted as "?".
  bool OnHandle(int32_t action_id, kevda::TypedActionArgs&& args) override {
    auto* typed = dynamic_cast<
        PhotoAnswer::ParentalVerifyViewModelStub::SetAnswerMaskStateArgs*>(
        &args);
    Note("mask " + std::to_string(action_id) + " " +
         (typed ? (typed->show_answer_mask ? "true" : "false") : "?"));
    return true;
  }
};

class ExampleAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the runtime starts, so that the first action a view model handles is already
    // recorded.
    g_seen = &seen_;
    // The type numbers are given explicitly here, which puts the recording classes behind the same
    // numbers the adapters are looked up by.
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<1, RecordingPage>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<2, RecordingPanel>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<3, RecordingItem>()));
    scoped_.Init("");
  }
  void TearDown() override {
    // Queued actions may still call Note, so the looper is drained while g_seen is valid and
    // before it is cleared.
    EXPECT_TRUE(test::ScopedMainLooper::Drain());
    g_seen = nullptr;
  }
  static void Drain() { ASSERT_TRUE(test::ScopedMainLooper::Drain()); }

  // Members are destroyed in reverse order: the runtime goes first, then the looper, then the
  // vector the view models wrote to. The log capture is made first and so covers the whole life of
  // the others.
  kevda::test::LogCaptureForTest log_;
  std::vector<std::string> seen_;
  test::ScopedMainLooper main_;
  test::ScopedTestRuntime scoped_;
};

TEST_F(ExampleAdaptersTest, ActionTextsAcceptedOrRefused) {
  const char* const kSendError =
      "parser json to TV::Example::ExampleViewModelStub::SendMessageArgs error";
  const char* const kDeleteError =
      "parser json to TV::Example::ExampleViewModelStub::DeleteMessageArgs "
      "error";
  const char* const kPickError =
      "parser json to TV::Example::ExampleViewModelStub::PickImageArgs error";
  const char* const kSwitchError =
      "parser json to "
      "TV::Example::ExampleDebugPanelViewModelStub::OpenSwitchEnvPageArgs "
      "error";
  const char* const kBindError =
      "parser json to "
      "TV::Example::ExampleMessageItemViewModelStub::BindMessageIdArgs error";
  // A row with `reached` set must produce that one record and no refusal. A null `reached` must
  // produce no record and one refusal. A null `key_error` or `line` means that nothing is checked
  // for it. For example, the send text without "timestamp" must add one key error for "timestamp",
  // one kSendError line and one refusal, while "[]" is expected to fail as a whole, with no key
  // named.
  const struct {
    int type;
    int action;
    const char* text;
    const char* reached;    // what the view model was given; null: refused
    const char* key_error;  // the key refused, or null
    const char* line;       // another line the case writes, or null
  } cases[] = {
      // "timestamp" as decimal text and as an integer reach it alike.
      {1, 0,
       R"({"conversation_id":"c","msg_id":"m","message":"hi","timestamp":"18446744073709551615"})",
       "send c/m/hi/18446744073709551615", nullptr, nullptr},
      {1, 0,
       R"({"conversation_id":"c","msg_id":"m","message":"hi","timestamp":18446744073709551615})",
       "send c/m/hi/18446744073709551615", nullptr, nullptr},
      {1, 0, R"({"conversation_id":"c","msg_id":"m","message":"hi"})", nullptr,
       "timestamp", kSendError},
      {1, 0,
       R"({"conversation_id":"c","msg_id":"m","message":"hi","timestamp":-1})",
       nullptr, "timestamp", kSendError},
      {1, 0,
       R"({"conversation_id":1,"msg_id":"m","message":"hi","timestamp":1})",
       nullptr, "conversation_id", kSendError},
      {1, 0, "[]", nullptr, nullptr, kSendError},
      // "deleted_at" may be absent or unreadable: it stays 0.
      {1, 1, R"({"msg_id":"m","forever":true})", "delete m/forever/0.000000",
       nullptr, nullptr},
      {1, 1, R"({"msg_id":"m","forever":false,"deleted_at":"2.5"})",
       "delete m/kept/2.500000", nullptr, nullptr},
      {1, 1, R"({"msg_id":"m","forever":false,"deleted_at":3})",
       "delete m/kept/3.000000", nullptr, nullptr},
      {1, 1, R"({"msg_id":"m","forever":false,"deleted_at":null})",
       "delete m/kept/0.000000", nullptr, nullptr},
      {1, 1, R"({"msg_id":"m","forever":false,"deleted_at":"abc"})",
       "delete m/kept/0.000000", nullptr, nullptr},
      {1, 1, R"({"msg_id":"m","forever":"true","deleted_at":1})", nullptr,
       "forever", kDeleteError},
      {1, 2, "{}", "pick", nullptr, nullptr},
      {1, 2, "", nullptr, nullptr, kPickError},
      {1, 3, "{}", nullptr, nullptr, "can not find struct_name by action_id:3"},
      {2, 0, "{}", "switch env", nullptr, nullptr},
      {2, 1, R"({"any":1})", "basic info", nullptr, nullptr},
      {2, 0, "1", nullptr, nullptr, kSwitchError},
      // Refused by its id before its text is read.
      {2, 2, "not json", nullptr, nullptr,
       "can not find struct_name by action_id:2"},
      {3, 0, R"({"message_id":""})", "bind []", nullptr, nullptr},
      {3, 0, R"({"message_id":7})", nullptr, "message_id", kBindError},
      {3, 1, "{}", nullptr, nullptr, "can not find struct_name by action_id:1"},
  };
  // Slot 0 is a filler, so a case's type number indexes its handle directly.
  void* handles[4] = {nullptr, KEVDAViewModelOf(1, 3), KEVDAViewModelOf(2, 3),
                      KEVDAViewModelOf(3, 3)};
  for (int type = 1; type <= 3; ++type)
    ASSERT_NE(handles[type], nullptr) << type;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.action) + " " +
                 c.text);
    seen_.clear();
    // The log keeps growing over the cases, so each count is taken before the call and the checks
    // look at the growth. "action_id:1" and similar lines can therefore recur without disturbing
    // one another.
    const size_t refusals = log_.Count("HandleVmActionInternal error;");
    const size_t key_errors =
        c.key_error ? log_.Count(std::string(kKeyError) + c.key_error) : 0;
    const size_t lines = c.line ? log_.Count(c.line) : 0;
    KEVDAViewModelHandle(handles[c.type], c.action, c.text);
    // Waits for the main looper, where the actions run, before the records and the log are read.
    Drain();
    if (c.reached) {
      // Comparing the whole vector also catches an action that was delivered twice.
      EXPECT_EQ(seen_, (std::vector<std::string>{c.reached}));
      EXPECT_EQ(log_.Count("HandleVmActionInternal error;"), refusals);
    } else {
      EXPECT_TRUE(seen_.empty());
      EXPECT_EQ(log_.Count("HandleVmActionInternal error;"), refusals + 1);
    }
    if (c.key_error) {
      EXPECT_EQ(log_.Count(std::string(kKeyError) + c.key_error),
                key_errors + 1);
    }
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), lines + 1);
    }
  }
  for (int type = 1; type <= 3; ++type)
    EXPECT_TRUE(KEVDAViewModelRelease(handles[type]));
}

TEST_F(ExampleAdaptersTest, StatesAreWrittenInTheirJsonForms) {
  void* page = KEVDAViewModelOf(1, 3);
  void* panel = KEVDAViewModelOf(2, 3);
  void* item = KEVDAViewModelOf(3, 3);
  // The observed states still have their starting values, since no action is sent before them.
  // Rows with null JSON use a number past the states the adapter knows: 7 for the page, 4 for the
  // panel and 1 for the item.
  const struct {
    void* handle;
    int state;
    const char* json;  // null: nothing registered
  } cases[] = {
      {page, 0, R"({"title":""})"},
      {page, 2, R"({"send_button_enabled":true})"},
      {page, 5, R"({"messages":{"conversation_id":"","messages":[]}})"},
      {page, 6, R"({"background_image_path":""})"},
      {page, 7, nullptr},
      {panel, 0, R"({"current_env":""})"},
      {panel, 3, R"({"basic_info_button_text":""})"},
      {panel, 4, nullptr},
      {item, 0, R"({"text":""})"},
      {item, 1, nullptr},
  };
  // Held by pointer so that a recorder keeps its address when the vector grows; its descriptor has
  // already been handed to an observation by then.
  std::vector<std::unique_ptr<test::Recorder>> recorders;
  for (const auto& c : cases) {
    recorders.push_back(std::make_unique<test::Recorder>());
    KEVDAViewModelObserveState(c.handle, c.state, &test::Recorder::OnText,
                               recorders.back()->Descriptor());
  }
  Drain();
  for (size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> texts = recorders[i]->Texts();
    if (!cases[i].json) {
      EXPECT_TRUE(texts.empty());
      // A refused observation must still give its descriptor back, and exactly once, or the
      // caller's side of it would leak.
      EXPECT_EQ(recorders[i]->releases, 1);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u);
    // Both texts are parsed and written out again in compact form, so spacing in the adapter's
    // output cannot fail the comparison.
    base::json::JsonValue got, want;
    ASSERT_EQ(got.ParseFromJson(texts[0], texts[0].size()), 0) << texts[0];
    ASSERT_EQ(want.ParseFromJson(cases[i].json, strlen(cases[i].json)), 0);
    EXPECT_EQ(got.ToCompactString(), want.ToCompactString());
  }
  EXPECT_TRUE(KEVDAViewModelRelease(page));
  EXPECT_TRUE(KEVDAViewModelRelease(panel));
  EXPECT_TRUE(KEVDAViewModelRelease(item));
  // The recorders are locals and are gone before TearDown drains, so whatever the releases queued
  // has to finish here.
  Drain();
}

// Type 10 has an adapter and no view model: the exports never reach it,
// and called directly it reads its one flag strictly.
TEST_F(ExampleAdaptersTest, TheParentalMaskAdapterStandsIdle) {
  // Checked before the lookup below, because operator[] on a standard map would add an empty entry
  // for a missing key.
  ASSERT_EQ(ViewModelWrappers().count(10), 1u);
  IViewModelWrapper* adapter = ViewModelWrappers()[10];
  EXPECT_EQ(adapter, PhotoAnswer::ParentalVerifyViewModelWrapperInstance());

  // The export looks for a bound view model, finds none for this type and refuses with one log
  // line, although the adapter exists.
  EXPECT_EQ(KEVDAViewModelOf(10, 3), nullptr);
  EXPECT_EQ(log_.Count("invalid model type: 10"), 1u);

  const char* const kRefusal =
      "parser json to "
      "TV::PhotoAnswer::ParentalVerifyViewModelStub::SetAnswerMaskStateArgs "
      "error";
  // The flag must be a JSON boolean: "true" in quotes and 1 are both refused under its key, while
  // an unknown key such as "other" is ignored. "[true]" is refused without a key error, as there
  // is no key to read.
  const struct {
    const char* text;
    bool accepted;
    bool key_error;
    const char* reached;
  } cases[] = {
      {R"({"show_answer_mask":true})", true, false, "mask 0 true"},
      {R"({"show_answer_mask":false,"other":1})", true, false, "mask 0 false"},
      {R"({"show_answer_mask":"true"})", false, true, nullptr},
      {R"({"show_answer_mask":1})", false, true, nullptr},
      {R"({})", false, true, nullptr},
      {"[true]", false, false, nullptr},
  };
  auto mask = std::make_shared<MaskStandIn>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seen_.clear();
    const size_t keys = log_.Count(std::string(kKeyError) + "show_answer_mask");
    const size_t refusals = log_.Count(kRefusal);
    bool accepted = false;
    // The adapter is called directly, past the exports, so the test itself has to move the call to
    // the main looper. Its return value is ready when OnMain returns.
    OnMain([&] { accepted = adapter->HandleVmAction(mask.get(), 0, c.text); });
    EXPECT_EQ(accepted, c.accepted);
    if (c.reached) {
      EXPECT_EQ(seen_, (std::vector<std::string>{c.reached}));
    } else {
      EXPECT_TRUE(seen_.empty());
    }
    // Unlike the table of the first test, this one also proves the absence of a key error: for
    // rows without one the count must stay as it was.
    EXPECT_EQ(log_.Count(std::string(kKeyError) + "show_answer_mask"),
              keys + (c.key_error ? 1 : 0));
    EXPECT_EQ(log_.Count(kRefusal), refusals + (c.accepted ? 0 : 1));
  }

  // State 0 is the flag; any other state registers nothing.
  test::Recorder flag, other;
  // The texts are read with no further drain, so the current value has to arrive within this
  // main-looper task.
  OnMain([&] {
    adapter->ObserveState(mask.get(), 1, 0, &test::Recorder::OnText,
                          flag.Descriptor());
    adapter->ObserveState(mask.get(), 1, 1, &test::Recorder::OnText,
                          other.Descriptor());
  });
  ASSERT_EQ(flag.Texts().size(), 1u);
  base::json::JsonValue shown;
  const std::string text = flag.Texts()[0];
  ASSERT_EQ(shown.ParseFromJson(text, text.size()), 0) << text;
  EXPECT_TRUE(shown["show_answer_mask"].AsBoolean()) << text;
  EXPECT_TRUE(other.Texts().empty());
  EXPECT_EQ(other.releases, 1);
  // `mask` is the one strong reference, as the adapter was given a raw pointer. Dropping it
  // destroys the view model on the main looper, which must end the live observation and release
  // its descriptor.
  OnMain([&] { mask.reset(); });
  EXPECT_EQ(flag.releases, 1);
}

}  // namespace
}  // namespace example_view_model_adapters_test
}  // namespace tv::Example
