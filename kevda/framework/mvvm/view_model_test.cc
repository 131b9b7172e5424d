/*
 * Walks view models through creation, attachment, release and disposal and checks the hooks, log
 * lines and states they leave behind. Make gives a bare view model; MakeAttached also initializes
 * it with type 42 and creates it through the page's entry, and Dispose takes it down again.
 * TestViewModel journals each hook with the state number it saw: 0 initial, 1 created, 2 attached,
 * 3 disposed. Steps taken in the wrong state are expected to be logged and still carried out, so
 * many tests compare counts of exact log lines. A view model destroyed in a state other than 3
 * adds such a line itself, which is why tests dispose first.
 */
#include "kevda/framework/mvvm/view_model.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/desktop_view_context.h"
#include "kevda/framework/mvvm/resources/resources.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace view_model_test {
namespace {

using Journal = std::vector<std::string>;

struct AddArgs : TypedActionArgs {
  // The default lets a bare AddArgs() raise the counter by 1.
  int32_t by = 1;
};

struct Item : TypedDataStruct {
  explicit Item(std::string text = "") : text(std::move(text)) {}
  std::string text;
};

// A record whose TypedDataStruct part does not start the object, which a
// blind cast of the type-erased value would get wrong.
struct Padding {
  virtual ~Padding() = default;
  int64_t pad = 7;
};
struct OffsetItem : Padding, TypedDataStruct {
  std::string text = "offset";
};

// Resources that remember which configuration source they follow.
class FollowingResources : public Resources {
 public:
  State<std::string> GetString(StringResId) const override {
    return MutableState<std::string>::Create("");
  }
  bool GetValue(StringResId, ResourceValue*) const override { return false; }
  void SetConfiguration(State<Configuration> source) override {
    ++bindings;
    source.Observe(1, [this](const Configuration& c) {
      // An empty list has no first entry to read, so it is recorded as "". A list starting with
      // en-US is recorded as "en".
      seen_locales = c.locales().Empty() ? "" : c.locales().Get(0).language();
      current_ = c;
    });
    // Kept so that the destructor can take observer 1 off again; the callback captures this and
    // must not run once the object is gone.
    source_ = std::make_unique<State<Configuration>>(source);
  }
  const Configuration& configuration() const override { return current_; }
  std::shared_ptr<Resources> Clone(bool) const override { return Empty(); }
  ~FollowingResources() override {
    // source_ stays null when no configuration was ever set, and then there is no observer to
    // remove.
    if (source_)
      source_->RemoveObserver(1);
  }

  int bindings = 0;
  std::string seen_locales;

 private:
  Configuration current_;
  std::unique_ptr<State<Configuration>> source_;
};

class FakeResourcesProvider : public ResourcesProvider {
 public:
  std::shared_ptr<Resources> GetResources() override {
    ++calls;
    // Hands out the same object each time, so a test can compare addresses to see whose resources
    // a view model holds.
    return resources;
  }
  std::shared_ptr<FollowingResources> resources =
      std::make_shared<FollowingResources>();
  int calls = 0;
};

// Journals every hook together with the life-cycle state it saw.
class TestViewModel : public ViewModel {
 public:
  explicit TestViewModel(Journal* journal) : journal_(journal) {
    // The states are made in the constructor, before Initialize has given the view model its type.
    // The view model owns them; count and item are plain pointers that last as long as it does.
    count = CreateTypedState<int32_t>(0, 0);
    item = CreateTypedState<Item>(1, Item("first"));
  }

  using ViewModel::GetTypedState;
  using ViewModel::lifecycle_state;
  using ViewModel::page_lifecycle_state;
  using ViewModel::resources;
  using ViewModel::view_context;
  using ViewModel::view_model_scope;
  using ViewModel::weak_view_context;

  template <typename T>
  MutableState<T>* Create(int32_t id, T value) {
    // Opens the protected creation to tests, which use it for taken ids and for states added after
    // attachment.
    return CreateTypedState<T>(id, std::move(value));
  }

  MutableState<int32_t>* count;
  MutableState<Item>* item;
  // Optional extra step for OnDispose, used to record when it runs relative to the end of the
  // scope.
  std::function<void()> on_dispose;

 protected:
  void OnCreate() override { Note("OnCreate"); }
  void InitStates() override { Note("InitStates"); }
  void OnViewAttachedToWindow() override { Note("OnViewAttachedToWindow"); }
  void OnViewDetachedFromWindow() override { Note("OnViewDetachedFromWindow"); }
  void OnDispose() override {
    Note("OnDispose");
    if (on_dispose)
      on_dispose();
  }
  bool OnHandle(int32_t action_id, TypedActionArgs&& args) override {
    Note("OnHandle " + std::to_string(action_id));
    // Returning false is how an action is declared unknown; Handle then logs the type and the id.
    if (action_id != 0)
      return false;
    // Action 0 must come with AddArgs: the cast to a reference throws std::bad_cast for another
    // argument type.
    count->Set(count->value() + dynamic_cast<AddArgs&>(args).by);
    return true;
  }

 private:
  void Note(const std::string& hook) {
    // Reads the state at the moment of the hook, giving entries such as "OnCreate@0".
    journal_->push_back(hook + "@" + std::to_string(lifecycle_state()));
  }
  // Not owned; the fixture's journal outlives the view models that tests hold in locals.
  Journal* journal_;
};

class ViewModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestViewModel> Make() {
    return std::make_shared<TestViewModel>(&journal_);
  }
  // Made, initialized and created through the page's entry, as the
  // provider and the exported functions do.
  std::shared_ptr<TestViewModel> MakeAttached(LifecycleState page_state) {
    auto vm = Make();
    // Initialization precedes creation, because creation already binds the resources to the new
    // context's configuration.
    ViewModelInternalApi::Initialize(*vm, 42, &provider_);
    OnViewModelCreate(*vm, page_state);
    return vm;
  }
  static void Dispose(ViewModel& vm) {
    // The release takes the view model from attached back to created, the one state in which
    // PerformDispose logs nothing.
    OnViewModelRelease(vm);
    ViewModelInternalApi::PerformDispose(vm);
  }

  test::LogCaptureForTest log_;
  FakeResourcesProvider provider_;
  Journal journal_;
};

TEST_F(ViewModelTest, PageEntryCreatesAttachesAndRecordsThePageState) {
  auto vm = MakeAttached(LifecycleState::kActive);
  EXPECT_EQ(vm->type(), 42);
  EXPECT_EQ(vm->lifecycle_state(), ViewModel::kAttached);
  EXPECT_EQ(vm->page_lifecycle_state(), LifecycleState::kActive);
  // OnCreate ran before the state changed, InitStates right after.
  EXPECT_EQ(journal_, (Journal{"OnCreate@0", "InitStates@1",
                               "OnViewAttachedToWindow@2"}));

  // The context is a desktop context of the interface language (no
  // localization service here: the fixed default).
  const auto* desktop =
      DesktopViewContext::Of(*ViewModelInternalApi::GetViewContext(*vm));
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->ref(), 0);
  ASSERT_EQ(desktop->configuration().value().locales().Size(), 1u);
  EXPECT_EQ(desktop->configuration().value().locales().Get(0),
            Locale::ForLanguageTag("zh-CN"));

  // The resources follow the context's very state object.
  EXPECT_EQ(provider_.calls, 1);
  EXPECT_EQ(provider_.resources->bindings, 1);
  EXPECT_EQ(provider_.resources->seen_locales, "zh");
  auto* mutable_context = const_cast<DesktopViewContext*>(desktop);
  Configuration english;
  english.SetLocales(LocaleList({Locale::ForLanguageTag("en-US")}));
  // Changes the existing context in place, so the new language can reach the resources only if
  // they observe that same state.
  mutable_context->UpdateConfiguration(std::move(english));
  EXPECT_EQ(provider_.resources->seen_locales, "en");

  // A page change touches only the recorded page state; no hook is journaled for it.
  OnViewModelLifecycle(*vm, LifecycleState::kHidden);
  EXPECT_EQ(vm->page_lifecycle_state(), LifecycleState::kHidden);

  journal_.clear();
  OnViewModelRelease(*vm);
  EXPECT_EQ(vm->lifecycle_state(), ViewModel::kCreated);
  // The release also puts the page state back to its default value.
  EXPECT_EQ(vm->page_lifecycle_state(), LifecycleState{});
  // The state drops to 1 before the detach hook runs, so the hook already sees created.
  EXPECT_EQ(journal_, Journal{"OnViewDetachedFromWindow@1"});
  ViewModelInternalApi::PerformDispose(*vm);
  EXPECT_EQ(vm->lifecycle_state(), ViewModel::kDisposed);
  // Destroyed in state 3, so the check below finds no illegal state over the whole run.
  vm.reset();
  EXPECT_EQ(log_.Count("illegal state for"), 0u);
}

TEST_F(ViewModelTest, StepsInTheWrongStateAreLoggedAndCarriedOut) {
  // Each row brings a fresh view model into a state, takes one step that does not belong there,
  // and names the log line and the state that must follow.
  struct Case {
    const char* name;
    std::function<void(ViewModel&)> before;  // brings it into the state
    std::function<void(ViewModel&)> step;
    const char* line;
    ViewModel::State after;
  };
  // Creates without Initialize and with an empty context, since these rows look only at state
  // changes.
  auto create = [](ViewModel& vm) {
    ViewModelInternalApi::PerformCreate(vm,
                                        std::make_unique<NoneViewContext>());
  };
  auto attach = [](ViewModel& vm) {
    ViewModelInternalApi::PerformViewAttachedToWindow(vm);
  };
  auto nothing = [](ViewModel&) {};
  const Case cases[] = {
      {"handle before creation", nothing,
       [](ViewModel& vm) { vm.Handle(0, AddArgs()); },
       "illegal state for Handle, expected: 1, 2, current: 0",
       ViewModel::kInitial},
      {"create twice", create, create,
       "illegal state for PerformCreate, expected: 0, current: 1",
       ViewModel::kCreated},
      {"attach before creation", nothing, attach,
       "illegal state for PerformViewAttachedToWindow, expected: 1, current: 0",
       ViewModel::kAttached},
      {"detach while not attached", create,
       [](ViewModel& vm) {
         ViewModelInternalApi::PerformViewDetachedFromWindow(vm);
       },
       "illegal state for PerformViewDetachedFromWindow, expected: 2, current: "
       "1",
       ViewModel::kCreated},
      {"dispose while attached",
       [&](ViewModel& vm) {
         create(vm);
         attach(vm);
       },
       [](ViewModel& vm) { ViewModelInternalApi::PerformDispose(vm); },
       "illegal state for PerformDispose, expected: 1, current: 2",
       ViewModel::kDisposed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = Make();
    c.before(*vm);
    // Taken after the preparation, and only the increase is compared, because the log gathers
    // lines from all the rows.
    const size_t before = log_.Count(c.line);
    c.step(*vm);
    EXPECT_EQ(log_.Count(c.line), before + 1);
    // The wrong step still has its effect: attaching in state 0 ends in attached, and disposing
    // while attached ends in disposed.
    EXPECT_EQ(vm->lifecycle_state(), c.after);
    // Brings each row's view model to disposed so that its destruction logs nothing. An attached
    // one is released first; the last row's is disposed already and skips both steps.
    if (vm->lifecycle_state() == ViewModel::kAttached)
      OnViewModelRelease(*vm);
    if (vm->lifecycle_state() != ViewModel::kDisposed)
      ViewModelInternalApi::PerformDispose(*vm);
  }
  // The handle of a view model that was never created still ran.
  auto vm = Make();
  vm->Handle(0, AddArgs());
  EXPECT_EQ(vm->count->value(), 1);
  ViewModelInternalApi::PerformDispose(*vm);  // logged, carried out
}

TEST_F(ViewModelTest, DestroyingWithoutDisposeIsLogged) {
  auto vm = MakeAttached(LifecycleState::kActive);
  // The release leaves state 1, which is the current state named in the line below, while
  // destruction expects 3.
  OnViewModelRelease(*vm);
  vm.reset();
  EXPECT_EQ(log_.Count("illegal state for Destroy, expected: 3, current: 1"),
            1u);
}

TEST_F(ViewModelTest, ActionsAreDispatchedByIdAndUnknownOnesLogged) {
  auto vm = MakeAttached(LifecycleState::kActive);
  AddArgs add;
  add.by = 5;
  // The counter starts at 0 and by is 5, so it ends at 5.
  vm->Handle(0, std::move(add));
  EXPECT_EQ(vm->count->value(), 5);

  vm->Handle(9, AddArgs());
  EXPECT_EQ(log_.Count("unknown action: view model type = 42, action_id = 9"),
            1u);
  // The unknown action did reach OnHandle, in state 2, and was turned down there rather than
  // filtered out beforehand.
  EXPECT_EQ(journal_.back(), "OnHandle 9@2");
  Dispose(*vm);
}

TEST_F(ViewModelTest, StatesAreFoundByIdAndTheFirstHolderOfAnIdStays) {
  auto vm = MakeAttached(LifecycleState::kActive);
  MutableState<int32_t>* first = vm->count;

  // A second creation under a taken id keeps the first state (the stub's
  // pointer stays valid) and drops the newcomer.
  EXPECT_EQ(vm->Create<int32_t>(0, 99), first);
  // Still 0, not 99: the value of the second creation is dropped as well.
  EXPECT_EQ(first->value(), 0);
  EXPECT_EQ(
      log_.Count("state already created: view model type = 42, state_id = 0"),
      1u);
  // Same id, other value type: no pointer of the wrong type is handed out.
  EXPECT_EQ(vm->Create<std::string>(0, "x"), nullptr);

  // The untyped lookup finds the holder whatever its value type; the typed one below also compares
  // the type and gives null for bool.
  ViewModel::StateHolder* holder = ViewModelInternalApi::GetState(*vm, 0);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->state.get(), first);
  EXPECT_EQ(vm->GetTypedState<int32_t>(0), first);
  EXPECT_EQ(vm->GetTypedState<bool>(0), nullptr);

  EXPECT_EQ(ViewModelInternalApi::GetState(*vm, 2), nullptr);
  EXPECT_EQ(log_.Count("unknown state: view model type = 42, state_id = 2"),
            1u);
  Dispose(*vm);
}

TEST_F(ViewModelTest, DataStructStatesAreObservedWithTheirCurrentValue) {
  auto vm = MakeAttached(LifecycleState::kActive);
  std::vector<std::string> seen;
  // Values arrive as pointers to the base, so the observer finds the record again with
  // dynamic_cast, which gives null for another type.
  auto observer = [&](std::shared_ptr<TypedDataStruct> value) {
    auto* item = dynamic_cast<Item*>(value.get());
    seen.push_back(item ? item->text : "<not an item>");
  };

  std::shared_ptr<TypedDataStruct> current =
      vm->ObserveDataStructState(1, observer);
  ASSERT_NE(dynamic_cast<Item*>(current.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Item*>(current.get())->text, "first");
  // Observing reports the current value twice: to the observer during the call, and as the return
  // value.
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));  // before returning
  vm->item->Set(Item("second"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));

  // A record whose base does not start the object arrives intact.
  MutableState<OffsetItem>* offset = vm->Create<OffsetItem>(5, OffsetItem());
  ASSERT_NE(offset, nullptr);
  std::shared_ptr<TypedDataStruct> offset_value =
      vm->ObserveDataStructState(5, [](std::shared_ptr<TypedDataStruct>) {});
  ASSERT_NE(dynamic_cast<OffsetItem*>(offset_value.get()), nullptr);
  EXPECT_EQ(dynamic_cast<OffsetItem*>(offset_value.get())->text, "offset");

  // Unknown ids and states that hold no records give nothing.
  bool called = false;
  auto mark = [&](std::shared_ptr<TypedDataStruct>) { called = true; };
  EXPECT_EQ(vm->ObserveDataStructState(7, mark), nullptr);
  EXPECT_EQ(log_.Count("unknown state: view model type = 42, state_id = 7"),
            1u);
  // State 0 exists but holds an int32_t, so it gets a log line of its own, different from the one
  // for an unknown id.
  EXPECT_EQ(vm->ObserveDataStructState(0, mark), nullptr);
  EXPECT_EQ(
      log_.Count(
          "state is not a data struct: view model type = 42, state_id = 0"),
      1u);
  EXPECT_FALSE(called);
  Dispose(*vm);
}

TEST_F(ViewModelTest, AccessorsCalledTooEarlyOrLateLogOnceAndRepair) {
  auto vm = Make();
  // Never initialized: empty resources, logged once.
  Resources& resources = vm->resources();
  EXPECT_EQ(resources.GetString(0x7F010007).value(), "");
  // The second call returns the object the first one put in place, and so logs nothing more.
  EXPECT_EQ(&vm->resources(), &resources);
  EXPECT_EQ(
      log_.Count("resources() is called before view model initialization!"),
      1u);

  // No context yet: the shared empty context.
  EXPECT_TRUE(vm->weak_view_context().expired());
  // A reference is handed out even with no context, and the weak pointer above tells the two
  // situations apart.
  const ViewContext& context = vm->view_context();
  EXPECT_EQ(&context, ViewContext::None().get());
  EXPECT_EQ(ViewContext::None(), ViewContext::None());
  EXPECT_TRUE(context.configuration().value().locales().Empty());
  vm->view_context();
  EXPECT_EQ(log_.Count("view_context() is called before view model creation or "
                       "after dispose!"),
            1u);

  // After dispose the scope is gone; a fresh one is made (and logged).
  ViewModelInternalApi::PerformCreate(*vm, std::make_unique<NoneViewContext>());
  ViewModelInternalApi::PerformDispose(*vm);
  AsyncScope& late = vm->view_model_scope();
  EXPECT_EQ(&vm->view_model_scope(), &late);
  EXPECT_EQ(log_.Count("view_model_scope() is called before view model "
                       "creation or after dispose!"),
            1u);

  // The late scope still ends, with the view model.
  bool ended = false;
  // The test keeps no pointer to this subscription, so the scope has to hold it until the view
  // model goes.
  late.MakeSubscription()->SetEndAction([&](Subscription&) { ended = true; });
  vm.reset();
  EXPECT_TRUE(ended);
}

TEST_F(ViewModelTest, SecondInitializeKeepsTheFirstTypeAndResources) {
  auto vm = Make();
  FakeResourcesProvider other;
  ViewModelInternalApi::Initialize(*vm, 1, &provider_);
  ViewModelInternalApi::Initialize(*vm, 2, &other);
  EXPECT_EQ(vm->type(), 1);
  EXPECT_EQ(&vm->resources(), provider_.resources.get());
  // The second Initialize does not even ask its provider for resources.
  EXPECT_EQ(other.calls, 0);
  EXPECT_EQ(log_.Count("view model already initialized: 1"), 1u);
  ViewModelInternalApi::PerformCreate(*vm, std::make_unique<NoneViewContext>());
  ViewModelInternalApi::PerformDispose(*vm);
}

TEST_F(ViewModelTest, DisposeEndsSubscriptionsThenJobsOfTheScope) {
  class RecordingJob : public BaseAsyncJob {
   public:
    RecordingJob(Journal* journal, std::string name)
        : journal_(journal), name_(std::move(name)) {}
    void Cancel() override { journal_->push_back("cancel " + name_); }

   private:
    Journal* journal_;
    std::string name_;
  };

  auto vm = MakeAttached(LifecycleState::kActive);
  // Separate from journal_, to hold just the order of the ending. It is declared after vm, so vm
  // is reset by hand below while this still exists.
  Journal order;
  AsyncScope& scope = vm->view_model_scope();
  // Added before the subscription yet cancelled after it: the order of ending goes by kind, not by
  // time of adding.
  scope.AddJob(std::make_shared<RecordingJob>(&order, "job"));
  auto subscription = scope.MakeSubscription();
  subscription->SetEndAction(
      [&](Subscription&) { order.push_back("end subscription"); });
  vm->on_dispose = [&] { order.push_back("OnDispose"); };

  OnViewModelRelease(*vm);
  // Releasing alone ends nothing in the scope; that is left to disposal.
  EXPECT_TRUE(order.empty());
  ViewModelInternalApi::PerformDispose(*vm);
  // OnDispose comes first, so a view model's own clean-up runs while its subscriptions and jobs
  // are still in place.
  EXPECT_EQ(order, (Journal{"OnDispose", "end subscription", "cancel job"}));
  EXPECT_TRUE(subscription->ended());
  vm.reset();
  EXPECT_EQ(log_.Count("illegal state for"), 0u);
}

TEST(ViewContextTest, TheEmptyContextIsOneObjectForEveryThread) {
  // Sized up front with one slot per thread, so the threads write to different elements and need
  // no lock.
  std::vector<ViewContext*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = ViewContext::None().get(); });
  // The slots may be read only after each thread has been joined.
  for (auto& thread : threads)
    thread.join();
  for (ViewContext* context : seen)
    EXPECT_EQ(context, ViewContext::None().get());
}

}  // namespace
}  // namespace view_model_test
}  // namespace kevda
