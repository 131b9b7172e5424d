/*
 * Drives a small test model through the public interface of TypeModel and checks who is called, in
 * what order, and what still arrives once a subscription, scope, view model or the model itself
 * has ended. The fixture builds and initialises one model per test, fires text events into it and
 * gathers what its recorders saw in one journal, which Take reads and empties. Answers to
 * asynchronous calls are in the test's hands: the model keeps the callback of action 1, and the
 * test calls it at once, late or twice. Captured log lines tell a logged drop from a silent one.
 */
#include "kevda/framework/mvvm/type_model.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/view_model.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace type_model_test {
namespace {

using Journal = std::vector<std::string>;

struct AddArgs : TypedActionArgs {
  int a = 0;
  int b = 0;
};
struct SumResult : TypedActionResult {
  int sum = 0;
};
struct TextEvent : TypedEvent {
  explicit TextEvent(std::string text = "") : text(std::move(text)) {}
  std::string text;
};
// Shares only the TypedEvent base with TextEvent, so the dynamic_cast made for a TextEvent
// subscriber gives null for it.
struct OtherEvent : TypedEvent {};

// A model as the generated stubs make them: method 0 is synchronous,
// method 1 answers later through the callback it keeps.
class TestTypeModel : public TypeModel {
 public:
  using TypeModel::FireEvent;
  using TypeModel::ForEachEventTargets;

  Journal journal;
  // Holds the latest action 1 call only: a second call overwrites it. Calling it does not clear
  // it, so a test can answer after the job has ended.
  ResultCallback pending;
  // Held apart from the job, so a test can still ask it about cancellation when the job is gone.
  std::shared_ptr<base::CancellationToken> pending_token;

 protected:
  void OnInitialize() override { journal.push_back("OnInitialize"); }
  void OnUnInitialize() override { journal.push_back("OnUnInitialize"); }
  std::unique_ptr<TypedActionResult> OnInvokeCall(
      int action,
      TypedActionArgs&& args) override {
    if (action != 0)
      return nullptr;
    // The reference form of dynamic_cast throws std::bad_cast for another record rather than
    // giving null, so action 0 must be called with AddArgs.
    auto& add = dynamic_cast<AddArgs&>(args);
    auto result = std::make_unique<SumResult>();
    result->sum = add.a + add.b;
    return result;
  }
  void OnInvokeAsyncCall(
      int action,
      TypedActionArgs&& args,
      ResultCallback callback,
      std::shared_ptr<base::CancellationToken> token) override {
    // The callback runs before AsyncCall returns, so in the typed form the job has already failed
    // when the caller attaches its handlers.
    if (action == 4)  // refuses its arguments, as a stub does a foreign record
      return callback(nullptr);
    if (action != 1)
      return TypeModel::OnInvokeAsyncCall(
          action, std::move(args), std::move(callback), std::move(token));
    pending = std::move(callback);
    pending_token = std::move(token);
  }
};

class TypeModelTest : public ::testing::Test {
 protected:
  // The type is set before Init, and the log lines the tests look for name it. Init leaves
  // "OnInitialize" as the first journal entry of every test.
  TypeModelTest() : model_(std::make_shared<TestTypeModel>()) {
    model_->SetType("kTest");
    model_->Init();
  }

  // Writes "name:text" into seen_, or "name:?" for an event that is not a TextEvent. The callback
  // captures the fixture, so it must not run after the test has ended.
  TypeModel::EventCallback Recorder(const std::string& name) {
    return [this, name](const TypedEvent& event) {
      auto* text = dynamic_cast<const TextEvent*>(&event);
      seen_.push_back(name + ":" + (text ? text->text : "?"));
    };
  }
  void Fire(unsigned id, const std::string& text) {
    model_->FireEvent(id, std::make_unique<TextEvent>(text));
  }
  void Fire(unsigned id, EventTarget target, const std::string& text) {
    model_->FireEvent(id, std::move(target), std::make_unique<TextEvent>(text));
  }
  // Gives the targets as texts in the order they are visited. Integers lose their type here: int32
  // 5 and int64 5 would both read "5".
  Journal Targets(unsigned id) {
    Journal out;
    model_->ForEachEventTargets(id, [&](const EventTarget& target) {
      out.push_back(std::visit(
          [](const auto& v) -> std::string {
            // The visited value is a const reference, hence the decay before comparing. The test
            // must be constexpr: std::to_string takes no std::string, so that branch has to be
            // discarded for texts.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>,
                                         std::string>)
              return v;
            else
              return std::to_string(v);
          },
          target));
    });
    return out;
  }
  // Leaves seen_ empty, so each expectation covers only the events fired since the previous Take.
  Journal Take() { return std::exchange(seen_, {}); }

  // Declared before model_, so it is built before the model and destroyed after the fixture has
  // let go of it.
  test::LogCaptureForTest log_;
  std::shared_ptr<TestTypeModel> model_;
  Journal seen_;
};

TEST_F(TypeModelTest, CallsReachTheHandlersAndAsyncResultsPassThrough) {
  EXPECT_EQ(model_->type(), "kTest");
  AddArgs args;
  args.a = 2;
  args.b = 5;
  auto result = model_->Call(0, std::move(args));
  ASSERT_NE(dynamic_cast<SumResult*>(result.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SumResult*>(result.get())->sum, 7);
  EXPECT_EQ(model_->Call(3, AddArgs()), nullptr);

  int answer = 0;
  model_->AsyncCall(
      1, AddArgs(),
      [&](std::unique_ptr<TypedActionResult> r) {
        answer = dynamic_cast<SumResult*>(r.get())->sum;
      },
      base::CancellationToken::Create());
  auto done = std::make_unique<SumResult>();
  done->sum = 11;
  // Stops the test here if the model kept no callback, since calling an empty std::function
  // throws.
  ASSERT_TRUE(model_->pending);
  model_->pending(std::move(done));
  EXPECT_EQ(answer, 11);

  // The default asynchronous handler releases the callback uncalled.
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;
  model_->AsyncCall(
      2, AddArgs(), [flag](std::unique_ptr<TypedActionResult>) { ++*flag; },
      nullptr);
  // From here on the callback's own capture is the last strong reference, so the watch expires
  // only if no copy of the callback is left.
  flag.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(TypeModelTest, DuplicateSubscriptionsAreCalledOncePerSubscription) {
  EXPECT_TRUE(model_->Subscribe(7, 1, Recorder("cb")));
  EXPECT_TRUE(model_->Subscribe(7, 1, Recorder("cb")));
  Fire(7, "x");
  EXPECT_EQ(Take(), (Journal{"cb:x", "cb:x"}));
  // Takes away one of the two equal subscriptions; a token that subscribed twice has to
  // unsubscribe twice.
  EXPECT_TRUE(model_->Unsubscribe(7, 1));
  Fire(7, "y");
  EXPECT_EQ(Take(), Journal{"cb:y"});
  EXPECT_TRUE(model_->Unsubscribe(7, 1));
  EXPECT_FALSE(model_->Unsubscribe(7, 1));
  EXPECT_FALSE(model_->Unsubscribe(8, 1));
}

TEST_F(TypeModelTest, TargetedAndUntargetedEventsReachOnlyTheirOwnSubscribers) {
  model_->Subscribe(7, EventTarget(std::string("A")), 1, Recorder("cb"));
  model_->Subscribe(7, 2, Recorder("cb2"));
  // Same value, other alternative: another target.
  model_->Subscribe(7, EventTarget(int32_t{5}), 3, Recorder("int32"));

  Fire(7, EventTarget(std::string("A")), "for A");
  EXPECT_EQ(Take(), Journal{"cb:for A"});
  Fire(7, "plain");
  EXPECT_EQ(Take(), Journal{"cb2:plain"});
  // Same number as the int32 subscriber's target but held as int64, so nobody is reached.
  Fire(7, EventTarget(int64_t{5}), "int64");
  EXPECT_EQ(Take(), Journal{});
  Fire(7, EventTarget(int32_t{5}), "int32");
  EXPECT_EQ(Take(), Journal{"int32:int32"});
}

TEST_F(TypeModelTest, TargetsAreListedInOrderWhileTheyHaveSubscribers) {
  model_->Subscribe(7, EventTarget(std::string("B")), 1, Recorder("b"));
  model_->Subscribe(7, EventTarget(int64_t{3}), 1, Recorder("3"));
  model_->Subscribe(7, EventTarget(std::string("A")), 1, Recorder("a1"));
  model_->Subscribe(7, EventTarget(std::string("A")), 2, Recorder("a2"));
  // Order follows the target, not the subscription: std::string is the first alternative of
  // EventTarget, so "A" and "B" precede the int64 3, though B and 3 subscribed before A. A has two
  // subscribers but is listed once.
  EXPECT_EQ(Targets(7), (Journal{"A", "B", "3"}));
  EXPECT_EQ(Targets(8), Journal{});

  // One of two subscribers of A leaves: A is still listed and still served.
  EXPECT_TRUE(model_->Unsubscribe(7, EventTarget(std::string("A")), 1));
  EXPECT_EQ(Targets(7), (Journal{"A", "B", "3"}));
  Fire(7, EventTarget(std::string("A")), "e");
  EXPECT_EQ(Take(), Journal{"a2:e"});
  // A failed unsubscribe changes nothing.
  EXPECT_FALSE(model_->Unsubscribe(7, EventTarget(std::string("A")), 9));
  EXPECT_EQ(Targets(7), (Journal{"A", "B", "3"}));
  // The last one leaves: so does A.
  EXPECT_TRUE(model_->Unsubscribe(7, EventTarget(std::string("A")), 2));
  EXPECT_EQ(Targets(7), (Journal{"B", "3"}));
}

TEST_F(TypeModelTest, SubscribersSeeTheEventBeforeTheOneDispatcher) {
  Journal order;
  model_->Subscribe(7, 1,
                    [&](const TypedEvent&) { order.push_back("subscriber"); });
  std::unique_ptr<TypedEvent> owned;
  EXPECT_TRUE(model_->SetEventDispatcher(7, [&](std::unique_ptr<TypedEvent> e) {
    order.push_back("dispatcher");
    // The dispatcher receives ownership and may keep the event after the fire. Subscribers only
    // borrow a reference, so they have to run before the event is handed on.
    owned = std::move(e);
  }));
  bool second_called = false;
  EXPECT_FALSE(model_->SetEventDispatcher(
      7, [&](std::unique_ptr<TypedEvent>) { second_called = true; }));
  EXPECT_EQ(
      log_.Count("EventDispatcher for event 7 has been set: model = kTest"),
      1u);

  Fire(7, "x");
  EXPECT_EQ(order, (Journal{"subscriber", "dispatcher"}));
  ASSERT_NE(dynamic_cast<TextEvent*>(owned.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TextEvent*>(owned.get())->text, "x");
  EXPECT_FALSE(second_called);

  // A targeted event never reaches a dispatcher.
  order.clear();
  Fire(7, EventTarget(std::string("A")), "t");
  EXPECT_EQ(order, Journal{});
}

TEST_F(TypeModelTest, UnInitDropsSubscribersButKeepsTargetsAndDispatchers) {
  model_->Subscribe(7, 1, Recorder("plain"));
  model_->Subscribe(7, EventTarget(std::string("A")), 1, Recorder("a"));
  int dispatched = 0;
  model_->SetEventDispatcher(
      7, [&](std::unique_ptr<TypedEvent>) { ++dispatched; });
  model_->UnInit();
  EXPECT_EQ(model_->journal, (Journal{"OnInitialize", "OnUnInitialize"}));
  Fire(7, "x");
  Fire(7, EventTarget(std::string("A")), "y");
  EXPECT_EQ(Take(), Journal{});
  // Only the untargeted "x" counts: the dispatcher outlives UnInit, and "y" was fired for a
  // target.
  EXPECT_EQ(dispatched, 1);
  // UnInit removes A's subscriber but not A itself, so A is still listed; unsubscribing its last
  // subscriber would have removed the target too.
  EXPECT_EQ(Targets(7), Journal{"A"});
}

TEST_F(TypeModelTest, CallbacksMayChangeSubscriptionsDuringDelivery) {
  // The first removes the second and adds a third: the second is skipped,
  // the third waits for the next event.
  model_->Subscribe(7, 1, [&](const TypedEvent&) {
    seen_.push_back("first");
    model_->Unsubscribe(7, 2);
    model_->Subscribe(7, 3, Recorder("third"));
  });
  model_->Subscribe(7, 2, Recorder("second"));
  Fire(7, "x");
  EXPECT_EQ(Take(), Journal{"first"});
  // Without this the first callback would run again for "y", put "first" in the journal and add
  // another subscription for token 3.
  model_->Unsubscribe(7, 1);
  Fire(7, "y");
  EXPECT_EQ(Take(), Journal{"third:y"});
}

TEST_F(TypeModelTest, ScopeSubscriptionsDeliverTypedEventsUntilTheScopeEnds) {
  std::vector<std::string> texts;
  {
    AsyncScope scope;
    auto plain = model_->Subscribe<TextEvent>(
        scope, 7, [&](const TextEvent& e) { texts.push_back(e.text); });
    auto targeted = model_->Subscribe<TextEvent>(
        scope, 7, EventTarget(uint64_t{9}),
        [&](const TextEvent& e) { texts.push_back("9:" + e.text); });
    Fire(7, "a");
    Fire(7, EventTarget(uint64_t{9}), "b");
    // An event of another type is not handed over as a TextEvent.
    model_->FireEvent(7, std::make_unique<OtherEvent>());
    // One line, not two: the event was fired without a target, so the subscriber of target 9 never
    // saw it.
    EXPECT_EQ(log_.Count("event of another type: event_id = 7, model = kTest"),
              1u);
    // The untargeted subscription is live as well but adds no target to the list.
    EXPECT_EQ(Targets(7), Journal{"9"});
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "9:b"}));
  Fire(7, "after");
  Fire(7, EventTarget(uint64_t{9}), "after");
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(Targets(7), Journal{});
  EXPECT_EQ(log_.Count("cannot unsubscribe event"), 0u);
}

TEST_F(TypeModelTest, EndingAScopeAfterAManualUnsubscribeLogsOnce) {
  {
    AsyncScope scope;
    auto subscription =
        model_->Subscribe<TextEvent>(scope, 7, [](const TextEvent&) {});
    // Goes straight to the model by token, so the subscription stays with the scope, whose end
    // tries to unsubscribe again, finds nothing and logs it.
    EXPECT_TRUE(model_->Unsubscribe(7, subscription->token()));
  }
  EXPECT_EQ(log_.Count("cannot unsubscribe event 7 of model kTest"), 1u);
}

TEST_F(TypeModelTest, AScopeOutlivingItsModelEndsQuietly) {
  {
    AsyncScope scope;
    model_->Subscribe<TextEvent>(scope, 7, [](const TextEvent&) {});
    // The fixture holds the only reference, so the model is destroyed here while the scope still
    // has a subscription to it.
    model_.reset();
  }
  EXPECT_EQ(log_.Count("cannot unsubscribe event"), 0u);
}

// A view model that follows one target of the model from its creation on.
class FollowingViewModel : public ViewModel {
 public:
  FollowingViewModel(std::shared_ptr<TestTypeModel> model,
                     std::vector<std::string>* texts)
      : model_(std::move(model)), texts_(texts) {}

 protected:
  void OnCreate() override {
    // The returned subscription is not kept: the view model's scope holds it until dispose. That
    // end also bounds the use of the captured `this`.
    model_->Subscribe<TextEvent>(
        view_model_scope(), 7, EventTarget(std::string("msg")),
        [this](const TextEvent& e) { texts_->push_back(e.text); });
  }
  bool OnHandle(int32_t, TypedActionArgs&&) override { return false; }

 private:
  std::shared_ptr<TestTypeModel> model_;
  // Borrowed: the vector must outlive the view model, so the test declares it first.
  std::vector<std::string>* texts_;
};

TEST_F(TypeModelTest, AViewModelsSubscriptionsEndWhenItIsDisposed) {
  std::vector<std::string> texts;
  auto vm = std::make_shared<FollowingViewModel>(model_, &texts);
  ViewModelInternalApi::PerformCreate(*vm, std::make_unique<NoneViewContext>());
  Fire(7, EventTarget(std::string("msg")), "while created");
  EXPECT_EQ(Targets(7), Journal{"msg"});
  // The view model object is still held by the test, so it is the dispose, not the destructor,
  // that ends the subscription.
  ViewModelInternalApi::PerformDispose(*vm);
  Fire(7, EventTarget(std::string("msg")), "after dispose");
  EXPECT_EQ(texts, std::vector<std::string>{"while created"});
  EXPECT_EQ(Targets(7), Journal{});
}

std::unique_ptr<SumResult> Sum(int sum) {
  auto result = std::make_unique<SumResult>();
  result->sum = sum;
  return result;
}

// The caller's typed form: what the job shows for each way the model answers.
TEST_F(TypeModelTest, TypedAsyncCallsSettleTheirJobFromTheModelsAnswer) {
  using State = BaseAsyncJob::State;
  struct Case {
    const char* what;
    int action;
    // Runs after the handlers are attached. It does nothing where the model has already answered
    // (action 4) or never will (action 2).
    std::function<void(TestTypeModel&)> answer;
    State state;
    // What the handlers should have left behind; a sum of 0 and an error of kSuccess mean that
    // neither was called.
    int sum;
    int64_t error;
  };
  const Case cases[] = {
      {"answered", 1, [](TestTypeModel& m) { m.pending(Sum(9)); },
       State::kSucceeded, 9, GenericError::kSuccess},
      {"answered with another record", 1,
       [](TestTypeModel& m) {
         // A bare base record is a result but not a SumResult, so the cast gives null and the job
         // fails just as it does for a null answer.
         m.pending(std::make_unique<TypedActionResult>());
       },
       State::kFailed, 0, GenericError::kIllegalArgs},
      {"arguments refused", 4, [](TestTypeModel&) {}, State::kFailed, 0,
       GenericError::kIllegalArgs},
      {"never answered", 2, [](TestTypeModel&) {}, State::kPending, 0,
       GenericError::kSuccess},
  };
  for (const Case& c : cases) {
    // A fresh scope for each case, so the job count below speaks of this call alone.
    AsyncScope scope;
    auto job = model_->AsyncCall<SumResult>(scope, c.action, AddArgs());
    int sum = 0;
    int64_t error = GenericError::kSuccess;
    job->OnResult([&](const SumResult& r) { sum = r.sum; })
        ->OnError([&](const GenericError& e) { error = e.code; });
    c.answer(*model_);
    EXPECT_EQ(job->state(), c.state) << c.what;
    EXPECT_EQ(sum, c.sum) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // A settled job leaves its scope; only the unanswered one is still counted.
    EXPECT_EQ(scope.job_count(), c.state == State::kPending ? 1u : 0u)
        << c.what;
  }
}

TEST_F(TypeModelTest, EndingTheScopeCancelsTheCallAndDropsItsLateAnswer) {
  int results = 0;
  std::weak_ptr<AsyncJob<SumResult, GenericError>> watch;
  {
    AsyncScope scope;
    auto job = model_->AsyncCall<SumResult>(scope, 1, AddArgs());
    job->OnResult([&](const SumResult&) { ++results; });
    watch = job;
  }
  // The model sees the cancellation through the token it was handed; the
  // job, held by nobody now, is gone, and its answer is dropped unlogged.
  ASSERT_TRUE(model_->pending_token);
  EXPECT_TRUE(model_->pending_token->IsCancelled());
  EXPECT_TRUE(watch.expired());
  // The model's callback has only a weak reference to the job, so it returns before completing
  // anything.
  model_->pending(Sum(1));
  EXPECT_EQ(results, 0);
  EXPECT_EQ(log_.Count("called on non-pending job"), 0u);

  // A caller that keeps its job sees the late answer logged, not delivered.
  std::shared_ptr<AsyncJob<SumResult, GenericError>> kept;
  {
    AsyncScope scope;
    kept = model_->AsyncCall<SumResult>(scope, 1, AddArgs());
    kept->OnResult([&](const SumResult&) { ++results; });
  }
  model_->pending(Sum(2));
  EXPECT_EQ(results, 0);
  EXPECT_EQ(kept->state(), BaseAsyncJob::State::kCancelled);
  // Only the second call logs: its job is still held by `kept`, so the late answer reaches
  // Complete, which finds it cancelled.
  EXPECT_EQ(log_.Count("Complete() called on non-pending job: state = 3"), 1u);
}

TEST_F(TypeModelTest, ASecondAnswerToOneCallIsLoggedAndIgnored) {
  AsyncScope scope;
  std::vector<int> sums;
  model_->AsyncCall<SumResult>(scope, 1, AddArgs())
      ->OnResult([&](const SumResult& r) { sums.push_back(r.sum); });
  // Both copies refer weakly to the same job, so this gives two answers to one call.
  TypeModel::ResultCallback copy = model_->pending;
  model_->pending(Sum(1));
  copy(Sum(2));
  EXPECT_EQ(sums, std::vector<int>{1});
  // The caller kept no job, so nothing holds it once the first answer has settled it and it has
  // left the scope. The second answer finds no job and is dropped without this log line.
  EXPECT_EQ(log_.Count("Complete() called on non-pending job: state = 2"), 0u);
}

// A view model that calls the model and follows its events; neither may reach
// it once it is destroyed.
class CallingViewModel : public ViewModel {
 public:
  CallingViewModel(std::shared_ptr<TestTypeModel> model, Journal* journal)
      : model_(std::move(model)), journal_(journal) {}
  // The derived destructor body runs before the base class ends, so this entry comes before the
  // one made by the cancellation.
  ~CallingViewModel() override { journal_->push_back("destroyed"); }

 protected:
  void OnCreate() override {
    // A local copy, so that the callbacks capture the pointer itself. Naming journal_ in them
    // would capture `this`, whose members are gone when the cancel callback runs.
    Journal* journal = journal_;
    std::shared_ptr<Subscription> subscription = model_->Subscribe<TextEvent>(
        view_model_scope(), 7,
        [journal](const TextEvent& e) { journal->push_back(e.text); });
    // Runs while the view model's base is being destroyed: touches nothing of
    // the view model itself.
    model_->AsyncCall<SumResult>(view_model_scope(), 1, AddArgs())
        ->OnResult(
            [journal](const SumResult&) { journal->push_back("result"); })
        ->OnCancel([journal, subscription] {
          journal->push_back(subscription->ended()
                                 ? "cancelled after the subscription ended"
                                 : "cancelled first");
        });
  }
  bool OnHandle(int32_t, TypedActionArgs&&) override { return false; }

 private:
  std::shared_ptr<TestTypeModel> model_;
  Journal* journal_;
};

TEST_F(TypeModelTest,
       DestroyingAViewModelEndsItsSubscriptionThenCancelsItsCall) {
  Journal journal;
  auto vm = std::make_shared<CallingViewModel>(model_, &journal);
  ViewModelInternalApi::PerformCreate(*vm, std::make_unique<NoneViewContext>());
  Fire(7, "while alive");
  // Drops the only reference without a dispose, so the destructor alone has to end the scope.
  vm.reset();
  Fire(7, "after");
  ASSERT_TRUE(model_->pending);
  model_->pending(Sum(3));
  // Neither "after" nor "result" appears: the subscription had ended before the second event, and
  // the call was cancelled before its answer.
  EXPECT_EQ(journal, (Journal{"while alive", "destroyed",
                              "cancelled after the subscription ended"}));
}

}  // namespace
}  // namespace type_model_test
}  // namespace kevda
