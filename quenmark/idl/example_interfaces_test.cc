// The example interfaces end to end: implementations over the generated
// stubs, bound to the registration tables, found through the module runtime
// and called by method, event, action and state id.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/mvvm/view_context.h"
#include "kevda/framework/mvvm/view_model_provider.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/example/example_platform_channels.h"
#include "quenmark/generated/example/example_type_models.h"
#include "quenmark/generated/example/example_view_models.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/module_runtime/named_object_registry.h"
#include "quenmark/platform/desktop/platform_channels/scoped_platform_channels_for_test.h"

namespace tv::Example {
namespace {

// Follows the example model's behaviour; asynchronous calls complete only
// when the test runs `pending`, as a real model completes later.
class TestExampleModel : public ExampleBizModelStub {
 public:
  // Each task captures the model by raw pointer, so it may run only while the model is alive.
  // Tasks stay here in call order until RunPending takes them.
  std::vector<std::function<void()>> pending;

  // The queue is swapped out before anything runs, because a completion may make another
  // asynchronous call. That call lands in the emptied `pending` and waits for the next RunPending,
  // instead of growing the vector being iterated.
  void RunPending() {
    std::vector<std::function<void()>> now;
    now.swap(pending);
    for (auto& task : now)
      task();
  }
  void AccountChanged(std::string user_id, int64_t at) {
    OnAccountChangedEvent event;
    event.user_id = std::move(user_id);
    event.timestamp_ms = at;
    FireEvent(kEventOnAccountChangedEvent,
              std::make_unique<OnAccountChangedEvent>(event));
  }
  // The flag is derived from the count, so 3 gives a badge and 0 gives none. A negative count also
  // clears the flag, yet is still sent as it is.
  void BadgeChanged(const std::string& target, int32_t count) {
    BadgeInfoChangedEvent event;
    event.has_badge = count > 0;
    event.badge_count = count;
    FireBadgeInfoChangedEvent(target, event);
  }
  // Copies out the names the stub enumerates, so a test can compare the whole list at once.
  std::vector<std::string> BadgeTargets() {
    std::vector<std::string> targets;
    ForEachBadgeInfoChangedEventTargets(
        [&](const std::string& target) { targets.push_back(target); });
    return targets;
  }

 protected:
  AddResult OnInvokeCallAdd(AddArgs&& args) override {
    AddResult result;
    result.sum = args.a + args.b;
    return result;
  }
  DivideResult OnInvokeCallDivide(DivideArgs&& args) override {
    DivideResult result;
    // This must come before the arithmetic, since integer division by zero is undefined. Both 7/0
    // and 0/0 leave here with the flag set and the other two fields at their defaults, which the
    // test expects to be 0.
    if (args.divisor == 0) {
      result.divide_by_zero = true;
      return result;
    }
    // In 64 bits, so that the one quotient int32 cannot hold does not trap.
    int64_t quotient = int64_t{args.dividend} / args.divisor;
    // INT32_MIN / -1 is 2147483648, one more than int32 holds, so it is clamped to 2147483647. No
    // lower clamp is needed: the smallest possible quotient is INT32_MIN / 1, which fits.
    result.quotient = static_cast<int32_t>(
        std::min<int64_t>(quotient, std::numeric_limits<int32_t>::max()));
    // The remainder needs 64 bits for the same pair, as INT32_MIN % -1 is undefined in int32.
    // Division truncates toward zero, so the remainder takes the sign of the dividend: -7 / 2
    // gives -3 and -1.
    result.remainder =
        static_cast<int32_t>(int64_t{args.dividend} % args.divisor);
    return result;
  }
  void OnInvokeAsyncCallGetConfig(
      kevda::AsyncCall<GetConfigArgs, GetConfigResult&&> call) override {
    // std::function requires a copyable target, so the captured call has to be copyable even
    // though it is moved in here.
    pending.push_back([this, call = std::move(call)]() mutable {
      GetConfigResult result;
      // The lookup happens when the task runs, not when the call is made. A get queued after a set
      // of the same key therefore finds the new value, because RunPending goes through the tasks
      // in order.
      auto found = store_.find(call.args.key);
      if (found != store_.end()) {
        result.found = true;
        result.value = found->second;
      }
      call.callback(std::move(result));
    });
  }
  void OnInvokeAsyncCallSetConfig(
      kevda::AsyncCall<SetConfigArgs, SetConfigResult&&> call) override {
    // `mutable` lets the task move the value out of its own captured arguments. Running the same
    // task twice would store a moved-from value the second time; RunPending drops its tasks after
    // one pass.
    pending.push_back([this, call = std::move(call)]() mutable {
      SetConfigResult result;
      // Checked before the assignment, because operator[] inserts a missing key and the count
      // would then be 1 even for a first store.
      result.replaced = store_.count(call.args.key) > 0;
      store_[call.args.key] = std::move(call.args.value);
      call.callback(std::move(result));
    });
  }

 private:
  // Touched only by the queued tasks, so a set has no effect until RunPending.
  std::map<std::string, ConfigValue> store_;
};

class TestExampleViewModel : public ExampleViewModelStub {
 public:
  // Deleting and picking change no state in this class, so they leave their traces in these public
  // fields for the test to read.
  std::vector<std::string> deleted;
  int picks = 0;

 protected:
  void HandleSendMessage(SendMessageArgs&& args) override {
    // Works on a copy and publishes it with a single Set, so an observer sees the new conversation
    // id and the appended message together, in one notification.
    ConversationMessages messages = messages_->GetValue();
    messages.conversation_id = args.conversation_id;
    ConversationMessage message;
    message.content = args.message;
    message.msg_id = args.msg_id;
    messages.messages.push_back(message);
    messages_->Set(std::move(messages));
    // Nothing in this class turns the button back on, so it stays disabled after the first
    // message.
    send_button_enabled_->Set(false);
  }
  void HandleDeleteMessage(DeleteMessageArgs&& args) override {
    deleted.push_back(args.msg_id);
  }
  void HandlePickImage(PickImageArgs&&) override { ++picks; }
};

// The two actions write different strings to the same state, which shows which handler an action
// id reached.
class TestDebugPanelViewModel : public ExampleDebugPanelViewModelStub {
 protected:
  void HandleOpenSwitchEnvPage(OpenSwitchEnvPageArgs&&) override {
    current_env_->Set("switch");
  }
  void HandleOpenBasicInfoPage(OpenBasicInfoPageArgs&&) override {
    current_env_->Set("basic");
  }
};

// Echoes the argument into the state, so a test can see that the record's content arrived and not
// merely that the action ran.
class TestMessageItemViewModel : public ExampleMessageItemViewModelStub {
 protected:
  void HandleBindMessageId(BindMessageIdArgs&& args) override {
    text_->Set(args.message_id);
  }
};

// The runtime with the example rows bound to the implementations above.
class ExampleInterfacesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can rely on the bindings and
  // on `model_` without checking again.
  void SetUp() override {
    ASSERT_TRUE(bindings_.BindTypeModel(RegisterTypeModel<TestExampleModel>()));
    // The numbers 1, 2 and 3 are the view model types that the tests later pass to
    // CreateViewModel.
    ASSERT_TRUE(
        bindings_.BindViewModel(RegisterViewModel<1, TestExampleViewModel>()));
    ASSERT_TRUE(bindings_.BindViewModel(
        RegisterViewModel<2, TestDebugPanelViewModel>()));
    ASSERT_TRUE(bindings_.BindViewModel(
        RegisterViewModel<3, TestMessageItemViewModel>()));
    runtime_.Init("");
    // The cast yields null both when the name is not found and when it leads to another
    // implementation. The assertion below stops either case before a test dereferences the
    // pointer.
    model_ = dynamic_cast<TestExampleModel*>(
        runtime_.GetTypeModelProvider()->ModelOf("kExample"));
    ASSERT_NE(model_, nullptr);
  }

  // Reads a state by id as type T. The reference points into the state itself, so it is good only
  // while the view model lives and a later Set may change what it shows.
  template <typename T>
  static const T& StateValue(kevda::ViewModel& vm, int32_t state_id) {
    kevda::ViewModel::StateHolder* holder =
        kevda::ViewModelInternalApi::GetState(vm, state_id);
    auto* state =
        holder ? dynamic_cast<kevda::State<T>*>(holder->state.get()) : nullptr;
    // An unknown id and a state holding another type both end here. There is no value to refer to,
    // so the helper throws, and gtest reports the exception as a test failure.
    if (!state)
      throw std::bad_cast();
    return state->GetValue();
  }

  // Declared first, so the capture is in place before the runtime is constructed and outlasts its
  // destruction.
  kevda::test::LogCaptureForTest log_;
  // Must be declared before `runtime_`, which receives its address on construction; members are
  // destroyed in reverse, so the bindings also outlive the runtime.
  ModelBindings bindings_;
  AppModuleRuntime runtime_{&bindings_};
  // Not owned here: it points at the model obtained from the runtime's provider.
  TestExampleModel* model_ = nullptr;
};

TEST(ExampleRecordsTest, DefaultsCopiesAndMoves) {
  const ConfigValue fresh;
  EXPECT_EQ(fresh.value_a, 0);
  EXPECT_EQ(fresh.value_b, 0);
  EXPECT_EQ(fresh.value_c, 0);
  EXPECT_TRUE(fresh.text.empty());
  // The one field whose default is not zero or empty, so zero-filling a record would not be
  // equivalent to constructing it.
  EXPECT_TRUE(fresh.flag);

  ConversationMessages original;
  original.conversation_id = "c1";
  original.messages.resize(2);
  original.messages[0].content = "hello";

  ConversationMessages copy = original;
  copy.messages[0].content = "changed";
  EXPECT_EQ(original.messages[0].content, "hello");

  // Going through a reference keeps compilers from warning about a plain self-assignment, while
  // the operator still gets the same object on both sides.
  ConversationMessages& self = copy;
  copy = self;
  EXPECT_EQ(copy.messages.size(), 2u);
  EXPECT_EQ(copy.messages[0].content, "changed");

  ExampleBizModelStub::SetConfigArgs args;
  args.key = "k";
  args.value.value_a = 5;
  args.value.text = "t";
  ExampleBizModelStub::SetConfigArgs moved(std::move(args));
  EXPECT_EQ(moved.key, "k");
  EXPECT_EQ(moved.value.text, "t");
  // The standard leaves a moved-from string unspecified, so these checks demand more than it
  // promises: the record's move must leave its strings empty. The integer is simply copied, hence
  // the 5 that remains.
  EXPECT_TRUE(args.key.empty());         // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(args.value.text.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(args.value.value_a, 5);      // NOLINT(bugprone-use-after-move)
}

TEST_F(ExampleInterfacesTest, SynchronousCallsByMethodId) {
  // The lambda is invoked on the spot, which fills a record and hands it over as a temporary.
  auto add = model_->Call(ExampleBizModelStub::kMethodAdd, [] {
    ExampleBizModelStub::AddArgs args;
    args.a = 0.1;
    args.b = 0.2;
    return args;
  }());
  auto* sum = dynamic_cast<ExampleBizModelStub::AddResult*>(add.get());
  ASSERT_NE(sum, nullptr);
  // Exact comparison is intended. Both sides do the same double addition, whose result is slightly
  // above 0.3, so comparing with the literal 0.3 would fail.
  EXPECT_EQ(sum->sum, 0.1 + 0.2);

  struct Case {
    int32_t dividend, divisor, quotient, remainder;
    bool by_zero;
  };
  // Covers truncation toward zero for a negative dividend, both forms of division by zero, and the
  // one quotient that gets clamped.
  const Case cases[] = {
      {7, 2, 3, 1, false},
      {-7, 2, -3, -1, false},
      {7, 0, 0, 0, true},
      {0, 0, 0, 0, true},
      {std::numeric_limits<int32_t>::min(), -1,
       std::numeric_limits<int32_t>::max(), 0, false},
  };
  // Takes the typed route to the same model, where the addition above went by method id and a cast
  // of the result.
  ExampleBizModelProxy proxy(model_);
  for (const Case& c : cases) {
    ExampleBizModelStub::DivideArgs args;
    args.dividend = c.dividend;
    args.divisor = c.divisor;
    auto result = proxy.Divide(args);
    ASSERT_NE(result, nullptr) << c.dividend << "/" << c.divisor;
    EXPECT_EQ(result->quotient, c.quotient) << c.dividend << "/" << c.divisor;
    EXPECT_EQ(result->remainder, c.remainder) << c.dividend << "/" << c.divisor;
    EXPECT_EQ(result->divide_by_zero, c.by_zero)
        << c.dividend << "/" << c.divisor;
  }
}

TEST_F(ExampleInterfacesTest, CallsOutsideTheirKindOrWithWrongArgumentsFail) {
  // An asynchronous method called synchronously answers nothing, and the
  // reverse never completes.
  EXPECT_FALSE(model_->Call(ExampleBizModelStub::kMethodGetConfig,
                            ExampleBizModelStub::GetConfigArgs()));
  // Counts callbacks from calls that should stay unanswered: Add through the asynchronous entry,
  // and id 4, which the model does not answer in either way.
  int completions = 0;
  model_->AsyncCall(
      ExampleBizModelStub::kMethodAdd, ExampleBizModelStub::AddArgs(),
      [&](std::unique_ptr<kevda::TypedActionResult>) { ++completions; },
      nullptr);
  model_->AsyncCall(
      4, kevda::TypedActionArgs(),
      [&](std::unique_ptr<kevda::TypedActionResult>) { ++completions; },
      nullptr);
  model_->RunPending();
  EXPECT_EQ(completions, 0);
  EXPECT_FALSE(model_->Call(4, kevda::TypedActionArgs()));

  // A record of another method is refused with the answers of a call the
  // model does not take (no result; a null completion at once), and logged.
  EXPECT_FALSE(model_->Call(ExampleBizModelStub::kMethodAdd,
                            ExampleBizModelStub::DivideArgs()));
  // Records whether each completion was null. One entry is expected although RunPending is not
  // called again, so the refusal is delivered during the call itself.
  std::vector<bool> answers;
  model_->AsyncCall(
      ExampleBizModelStub::kMethodSetConfig,
      ExampleBizModelStub::GetConfigArgs(),
      [&](std::unique_ptr<kevda::TypedActionResult> r) {
        answers.push_back(r == nullptr);
      },
      nullptr);
  EXPECT_EQ(answers, std::vector<bool>{true});
  // An empty queue shows that the refused call never got as far as OnInvokeAsyncCallSetConfig.
  EXPECT_TRUE(model_->pending.empty());
  EXPECT_EQ(log_.Count("argument record of another type: model = kExample, "
                       "method_id = 0"),
            1u);
  EXPECT_EQ(log_.Count("argument record of another type: model = kExample, "
                       "method_id = 3"),
            1u);

  // The typed client learns of it as a failed job.
  kevda::AsyncScope scope;
  auto job = model_->AsyncCall<ExampleBizModelStub::SetConfigResult>(
      scope, ExampleBizModelStub::kMethodSetConfig,
      ExampleBizModelStub::GetConfigArgs());
  // The job already has its outcome without any RunPending. It is asserted first because the next
  // line dereferences it.
  ASSERT_TRUE(job->outcome());
  EXPECT_EQ(job->outcome()->error().code, kevda::GenericError::kIllegalArgs);
}

TEST_F(ExampleInterfacesTest, AsynchronousCallsCompleteWhenTheModelDoes) {
  ExampleBizModelProxy proxy(model_);
  // The values differ from the record's defaults, so a field lost on the way would show. 1LL << 40
  // does not fit in 32 bits and would also reveal a narrowing.
  ExampleBizModelStub::SetConfigArgs set;
  set.key = "theme";
  set.value.value_a = -3;
  set.value.text = "dark";
  set.value.value_b = 1LL << 40;
  set.value.value_c = 9;
  set.value.flag = false;

  std::vector<bool> replaced;
  kevda::AsyncScope scope;
  auto record = [&](const ExampleBizModelStub::SetConfigResult& r) {
    replaced.push_back(r.replaced);
  };
  // The callback is attached after the call returns. That is early enough, because the model
  // completes nothing before RunPending.
  proxy.SetConfig(scope, set)->OnResult(record);
  EXPECT_TRUE(replaced.empty());  // not before the model completes
  model_->RunPending();
  // The same key a second time, now already stored, so `replaced` turns from false to true.
  proxy.SetConfig(scope, set)->OnResult(record);
  model_->RunPending();
  EXPECT_EQ(replaced, (std::vector<bool>{false, true}));
  // Finished jobs must leave the scope, or it would keep growing with every call.
  EXPECT_EQ(scope.job_count(), 0u);
  // A proxy without a model returns a null job, so chaining OnResult to it would dereference null.
  EXPECT_EQ(ExampleBizModelProxy(nullptr).SetConfig(scope, set), nullptr);

  struct Case {
    std::string key;
    bool found;
  };
  for (const Case& c : {Case{"theme", true}, Case{"unknown", false}}) {
    ExampleBizModelStub::GetConfigArgs get;
    get.key = c.key;
    // The callback writes here by reference, so RunPending has to run within the same iteration,
    // before this variable goes away.
    std::unique_ptr<kevda::TypedActionResult> raw;
    model_->AsyncCall(
        ExampleBizModelStub::kMethodGetConfig, std::move(get),
        [&](std::unique_ptr<kevda::TypedActionResult> r) {
          raw = std::move(r);
        },
        nullptr);
    model_->RunPending();
    auto* result =
        dynamic_cast<ExampleBizModelStub::GetConfigResult*>(raw.get());
    ASSERT_NE(result, nullptr) << c.key;
    EXPECT_EQ(result->found, c.found) << c.key;
    // The conditional mixes an lvalue with a temporary and so yields a new temporary; binding it
    // to a const reference keeps it alive to the end of the iteration.
    const ConfigValue& expected = c.found ? set.value : ConfigValue();
    EXPECT_EQ(result->value.value_a, expected.value_a) << c.key;
    EXPECT_EQ(result->value.text, expected.text) << c.key;
    EXPECT_EQ(result->value.value_b, expected.value_b) << c.key;
    EXPECT_EQ(result->value.value_c, expected.value_c) << c.key;
    EXPECT_EQ(result->value.flag, expected.flag) << c.key;
  }
}

TEST_F(ExampleInterfacesTest,
       EventsReachTheirSubscribersAndTargetedOnesOnlyTheirTarget) {
  // Declared before the scope, so it is destroyed after the subscriptions whose callbacks append
  // to it.
  std::vector<std::string> seen;
  kevda::AsyncScope scope;
  model_->Subscribe<ExampleBizModelStub::OnAccountChangedEvent>(
      scope, ExampleBizModelStub::kEventOnAccountChangedEvent,
      [&](const ExampleBizModelStub::OnAccountChangedEvent& e) {
        seen.push_back(e.user_id + "@" + std::to_string(e.timestamp_ms));
      });
  for (const char* target : {"inbox", "outbox"}) {
    // Captured by value below, since the callback outlives this iteration; `seen` can go by
    // reference.
    std::string name = target;
    model_->Subscribe<ExampleBizModelStub::BadgeInfoChangedEvent>(
        scope, ExampleBizModelStub::kEventBadgeInfoChangedEvent,
        kevda::EventTarget(name),
        [&seen, name](const ExampleBizModelStub::BadgeInfoChangedEvent& e) {
          seen.push_back(name + ":" + std::to_string(e.badge_count) +
                         (e.has_badge ? "+" : "-"));
        });
  }

  model_->AccountChanged("example_user_id", 1234);
  model_->BadgeChanged("inbox", 3);
  // Nobody subscribed to "drafts", so firing adds nothing to `seen` and must not create a target
  // that BadgeTargets would list.
  model_->BadgeChanged("drafts", 1);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"example_user_id@1234", "inbox:3+"}));
  EXPECT_EQ(model_->BadgeTargets(),
            (std::vector<std::string>{"inbox", "outbox"}));
}

TEST_F(ExampleInterfacesTest, ViewModelsStartWithTheirStatesAndRunActionsById) {
  kevda::ViewModelProvider* provider = runtime_.GetViewModelProvider();
  auto* vm = dynamic_cast<TestExampleViewModel*>(provider->CreateViewModel(1));
  ASSERT_NE(vm, nullptr);
  EXPECT_TRUE(
      StateValue<bool>(*vm, ExampleViewModelStub::kStateSendButtonEnabled));
  EXPECT_EQ(StateValue<std::string>(*vm, ExampleViewModelStub::kStateTitle),
            "");

  // Ends as {0, 1}: the observer is given the empty list it starts with, then the list after the
  // one message sent below.
  std::vector<size_t> sizes;
  std::shared_ptr<kevda::TypedDataStruct> current = vm->ObserveDataStructState(
      ExampleViewModelStub::kStateMessages,
      [&](std::shared_ptr<kevda::TypedDataStruct> value) {
        sizes.push_back(
            dynamic_cast<ConversationMessages&>(*value).messages.size());
      });
  ASSERT_NE(dynamic_cast<ConversationMessages*>(current.get()), nullptr);

  ExampleViewModelStub::SendMessageArgs send;
  send.conversation_id = "c1";
  send.msg_id = "m1";
  send.message = "hi";
  send.timestamp = 17;
  vm->Handle(ExampleViewModelStub::kActionSendMessage, std::move(send));
  ExampleViewModelStub::DeleteMessageArgs remove;
  remove.msg_id = "m0";
  vm->Handle(ExampleViewModelStub::kActionDeleteMessage, std::move(remove));
  vm->Handle(ExampleViewModelStub::kActionPickImage,
             ExampleViewModelStub::PickImageArgs());
  // Action id 3 is unknown to this view model; the call changes nothing and leaves one log entry.
  vm->Handle(3, kevda::TypedActionArgs());

  EXPECT_EQ(sizes, (std::vector<size_t>{0, 1}));
  EXPECT_FALSE(
      StateValue<bool>(*vm, ExampleViewModelStub::kStateSendButtonEnabled));
  EXPECT_EQ(vm->deleted, (std::vector<std::string>{"m0"}));
  EXPECT_EQ(vm->picks, 1);
  EXPECT_EQ(log_.Count("unknown action: view model type = 1, action_id = 3"),
            1u);
  // A record of another action is refused and logged, not thrown.
  vm->Handle(ExampleViewModelStub::kActionPickImage,
             ExampleViewModelStub::SendMessageArgs());
  EXPECT_EQ(vm->picks, 1);
  EXPECT_EQ(log_.Count("argument record of another type: view model type = 1, "
                       "action_id = 2"),
            1u);

  struct Case {
    int type;
    int32_t action;
    // A factory rather than a record, so the table can hold different derived types behind one
    // base pointer. The caller owns what it returns.
    std::function<kevda::TypedActionArgs*()> args;
    int32_t state;
    std::string expected;
  };
  ExampleMessageItemViewModelStub::BindMessageIdArgs bind;
  bind.message_id = "m42";
  const Case cases[] = {
      {2, ExampleDebugPanelViewModelStub::kActionOpenSwitchEnvPage,
       [] {
         return new ExampleDebugPanelViewModelStub::OpenSwitchEnvPageArgs();
       },
       ExampleDebugPanelViewModelStub::kStateCurrentEnv, "switch"},
      {2, ExampleDebugPanelViewModelStub::kActionOpenBasicInfoPage,
       [] {
         return new ExampleDebugPanelViewModelStub::OpenBasicInfoPageArgs();
       },
       ExampleDebugPanelViewModelStub::kStateCurrentEnv, "basic"},
      {3, ExampleMessageItemViewModelStub::kActionBindMessageId,
       [&] {
         return new ExampleMessageItemViewModelStub::BindMessageIdArgs(bind);
       },
       ExampleMessageItemViewModelStub::kStateText, "m42"},
  };
  for (const Case& c : cases) {
    kevda::ViewModel* other = provider->CreateViewModel(c.type);
    ASSERT_NE(other, nullptr) << c.type;
    // Type 2 appears twice in the table. The second run also expects an empty state, although the
    // first left "switch", so CreateViewModel has to deliver a fresh view model.
    EXPECT_EQ(StateValue<std::string>(*other, c.state), "") << c.type;
    std::unique_ptr<kevda::TypedActionArgs> args(c.args());
    // std::move is only a cast here, so the handler still finds the derived record behind the base
    // reference.
    other->Handle(c.action, std::move(*args));
    EXPECT_EQ(StateValue<std::string>(*other, c.state), c.expected)
        << c.type << "/" << c.action;
  }
}

// The host side as a desktop would answer: sharing fails, the grant state is
// read from the mask, picking answers with the test's files, orientation
// subscriptions are kept so the test can fire them.
class TestChannelImpl : public ExamplePlatformChannelImplStub {
 public:
  std::vector<std::string> picked = {"/tmp/a.png", "/tmp/b.jpg"};
  // Ids are added and not removed, so Rotate keeps firing to subscriptions whose scope has ended.
  // The last check of the event test depends on that.
  std::vector<int64_t> orientation_subscriptions;
  std::vector<int64_t> bar_types;

  void Rotate() {
    for (int64_t id : orientation_subscriptions) {
      // Built anew for each id, because FireEvent is given the event by move.
      Client::ScreenOrientationChangedEvent event;
      event.orientation = 1;
      FireEvent(Client::kEventScreenOrientationChangedEvent, std::move(event),
                id);
    }
  }

 protected:
  kevda::Result<Client::ShareFileResult, kevda::GenericError> OnInvokeShareFile(
      const kevda::ViewContext&,
      std::string) override {
    kevda::GenericError error;
    error.code = -1;
    return error;
  }
  kevda::Result<Client::GetPermissionGrantStateResult, kevda::GenericError>
  OnInvokeGetPermissionGrantState(const kevda::ViewContext&,
                                  int64_t permissions) override {
    Client::GetPermissionGrantStateResult result;
    // Tests a single bit: mask 16 gives a grant, while 1 & 16 is 0 and gives none.
    result.granted = (permissions & 16) != 0;
    return result;
  }
  std::shared_ptr<base::CancellationToken> OnInvokeAsyncPickImage(
      const kevda::ViewContext&,
      int64_t,
      int32_t,
      kevda::MethodResultFunction result) override {
    auto answer = std::make_unique<Client::PickImageResult>();
    for (const std::string& path : picked) {
      ImageInfo image;
      image.path = path;
      image.width = -1;
      image.height = -1;
      answer->images.push_back(image);
    }
    // Answers before returning, so the client's callback has run by the time PickImage comes back
    // and the test needs no waiting.
    result(std::move(answer), nullptr);
    return OnCancel(nullptr);
  }
  std::shared_ptr<base::CancellationToken> OnInvokeAsyncRequestPermissions(
      const kevda::ViewContext&,
      int64_t,
      kevda::MethodResultFunction) override {
    return OnCancel(nullptr);  // never answers
  }
  std::shared_ptr<base::CancellationToken>
  OnSubscribeScreenOrientationChangedEvent(const kevda::ViewContext&,
                                           int64_t subscription_id) override {
    orientation_subscriptions.push_back(subscription_id);
    return OnCancel(nullptr);
  }
  std::shared_ptr<base::CancellationToken>
  OnSubscribeSystemBarStateChangedEvent(const kevda::ViewContext& context,
                                        int64_t subscription_id,
                                        int64_t system_bar_type) override {
    // Notes the argument, then leaves the subscription itself to the stub's own implementation.
    bar_types.push_back(system_bar_type);
    return ExamplePlatformChannelImplStub::
        OnSubscribeSystemBarStateChangedEvent(context, subscription_id,
                                              system_bar_type);
  }
};

kevda::PlatformChannelProvider::FactoryMap TestChannelFactories() {
  kevda::PlatformChannelProvider::FactoryMap factories;
  factories[ExamplePlatformChannelStub::kChannelName] = [] {
    return std::make_shared<TestChannelImpl>();
  };
  return factories;
}

class ExamplePlatformChannelTest : public ::testing::Test {
 protected:
  ExamplePlatformChannelTest() {
    // Member initialisers run before the constructor body, so `channels_` has installed the test
    // factories by now. A gtest ASSERT cannot be used in a constructor, which is why tests that
    // use `impl_` check it for null themselves.
    impl_ = dynamic_cast<TestChannelImpl*>(
        kevda::PlatformChannelProvider::GetInstance()->PlatformChannelOf(
            ExamplePlatformChannelStub::kChannelName));
  }

  // The shared_ptr<void> keeps the deleter of the stub it was made from, so the object is still
  // destroyed correctly without its type.
  static std::shared_ptr<void> MakeChannel() {
    return std::make_shared<ExamplePlatformChannelStub>();
  }

  tv::test::ScopedPlatformChannels channels_{TestChannelFactories()};
  std::shared_ptr<kevda::ViewContext> context_ = kevda::ViewContext::None();
  TestChannelImpl* impl_ = nullptr;
};

TEST_F(ExamplePlatformChannelTest, ViewModelsShareOneClientByName) {
  void* first = GetOrCreateNamedObject("kExample", &MakeChannel);
  ASSERT_NE(first, nullptr);
  // MakeChannel would build a new object if it ran again, so an equal pointer means the name alone
  // decided.
  EXPECT_EQ(GetOrCreateNamedObject("kExample", &MakeChannel), first);
}

TEST_F(ExamplePlatformChannelTest, TypedCallsReachTheHostByMethodId) {
  ASSERT_NE(impl_, nullptr);
  auto channel = std::make_shared<ExamplePlatformChannelStub>();

  ExamplePlatformChannelStub::ShareFileArgs share;
  share.path = "/tmp/a.png";
  auto shared = channel->ShareFile(*context_, share);
  // Must stop the test on success, because error() is read next and belongs to a failed result.
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().code, -1);

  for (int64_t mask : {int64_t{16}, int64_t{1}}) {
    ExamplePlatformChannelStub::GetPermissionGrantStateArgs ask;
    ask.permissions = mask;
    auto state = channel->GetPermissionGrantState(*context_, ask);
    ASSERT_TRUE(state) << mask;
    EXPECT_EQ(state.value().granted, mask == 16) << mask;
  }

  std::vector<std::string> paths;
  channel->PickImage(
      *context_, ExamplePlatformChannelStub::PickImageArgs(),
      [&](kevda::Result<ExamplePlatformChannelStub::PickImageResult,
                        kevda::GenericError> r) {
        ASSERT_TRUE(r);
        for (const ImageInfo& image : r.value().images)
          paths.push_back(image.path + " " + std::to_string(image.width));
      },
      base::CancellationToken::Create());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/tmp/a.png -1", "/tmp/b.jpg -1"}));

  int answers = 0;
  channel->RequestPermissions(
      *context_, ExamplePlatformChannelStub::RequestPermissionsArgs(),
      [&](auto) { ++answers; }, base::CancellationToken::Create());
  EXPECT_EQ(answers, 0);
}

TEST_F(ExamplePlatformChannelTest,
       EventsReachTheirSubscribersUntilTheScopeEnds) {
  ASSERT_NE(impl_, nullptr);
  // Kept outside the inner block, so when events stop it is the end of the scope that stops them
  // and not the loss of the client.
  auto channel = std::make_shared<ExamplePlatformChannelStub>();
  std::vector<int32_t> seen;
  {
    kevda::AsyncScope scope;
    channel->SubscribeScreenOrientationChangedEvent(
        scope, *context_,
        [&](const ExamplePlatformChannelStub::ScreenOrientationChangedEvent&
                e) { seen.push_back(e.orientation); });
    ExamplePlatformChannelStub::SystemBarStateChangedEventArgs bar;
    bar.system_bar_type = 3;
    channel->SubscribeSystemBarStateChangedEvent(
        scope, *context_, bar,
        [](const ExamplePlatformChannelStub::SystemBarStateChangedEvent&) {});
    impl_->Rotate();
    EXPECT_EQ(seen, (std::vector<int32_t>{1}));
    EXPECT_EQ(impl_->bar_types, (std::vector<int64_t>{3}));
  }
  // The host still holds the id and fires again, but the ended subscription must not reach the
  // callback, so `seen` keeps its single entry.
  impl_->Rotate();
  EXPECT_EQ(seen, (std::vector<int32_t>{1}));
}

TEST_F(ExamplePlatformChannelTest,
       TheHostRefusesUnknownIdsAndForeignArguments) {
  ASSERT_NE(impl_, nullptr);
  struct Case {
    int method;
    std::function<kevda::TypedActionArgs*()> args;
  };
  // Four refusals with one answer, error -1: a record of another method, a null record, an
  // asynchronous method called synchronously with its proper record, and an unknown id.
  const Case sync_cases[] = {
      {ExamplePlatformChannelStub::kMethodShareFile,
       [] { return new ExamplePlatformChannelStub::PickImageArgs(); }},
      {ExamplePlatformChannelStub::kMethodGetPermissionGrantState,
       [] { return nullptr; }},
      {ExamplePlatformChannelStub::kMethodPickImage,
       [] { return new ExamplePlatformChannelStub::PickImageArgs(); }},
      {7, [] { return new kevda::TypedActionArgs(); }},
  };
  for (const Case& c : sync_cases) {
    kevda::MethodResult result = impl_->OnInvokeMethod(
        *context_, c.method, std::unique_ptr<kevda::TypedActionArgs>(c.args()));
    ASSERT_FALSE(result) << c.method;
    EXPECT_EQ(result.error().code, -1) << c.method;
  }
  // Stays 0: the host refuses an asynchronous call by returning a null token without running the
  // callback, whereas the model completes a mismatched record with null.
  int answers = 0;
  auto count = [&](std::unique_ptr<kevda::TypedActionResult>,
                   kevda::GenericError*) { ++answers; };
  EXPECT_EQ(
      impl_->OnInvokeMethodAsync(
          *context_, ExamplePlatformChannelStub::kMethodShareFile,
          std::make_unique<ExamplePlatformChannelStub::ShareFileArgs>(), count),
      nullptr);
  EXPECT_EQ(
      impl_->OnInvokeMethodAsync(
          *context_, ExamplePlatformChannelStub::kMethodPickImage,
          std::make_unique<ExamplePlatformChannelStub::ShareFileArgs>(), count),
      nullptr);
  // Event id 5 is refused in the same way, with a null token.
  EXPECT_EQ(impl_->OnSubscribe(*context_, 5, nullptr, 99), nullptr);
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace tv::Example
