/*
 * Checks the model layer through small models written for the purpose: synchronous and deferred
 * calls, delivery of events, and how a provider makes and ends models. Two of the test models
 * publish the protected fire methods with using declarations, so a test can fire events from
 * outside. The event tests share a fixture whose callbacks append lines to a journal; taking the
 * journal empties it, so a comparison covers order and content since the last one. The provider
 * tests let factories and models write into counters owned by the fixture, which therefore has to
 * outlive the models.
 */
#include "kevda/framework/mvvm/model.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace {

enum Action { kAdd = 1, kEcho = 2, kUnknownAction = 99 };

// A business model as the application layer writes them: synchronous actions
// in OnCall, asynchronous ones answered later (as a service reply would).
class CounterModel : public BaseModel {
 public:
  // The synchronous and the asynchronous kAdd share total_. Null args add 0 rather than fail,
  // while `result` is written unchecked and must not be null for the two known actions.
  bool OnCall(int action, const Variant* args, Variant* result) override {
    if (action == kAdd) {
      total_ += args ? args->GetInteger("n") : 0;
      *result = Variant(total_);
      return true;
    }
    if (action == kEcho) {
      *result = args ? *args : Variant();
      return true;
    }
    return false;
  }

  using BaseModel::FireEvent;
  using BaseModel::FireP2PEvent;

  // Answers every pending asynchronous call.
  void CompletePending() {
    // The list is emptied before the first callback runs, so a callback that starts another call
    // appends to the fresh list and not to the one being walked. The total is read here, at answer
    // time.
    for (auto& [callback, token] : std::exchange(pending_, {}))
      callback(token->IsCancelled() ? Variant("cancelled") : Variant(total_));
  }

 protected:
  bool OnAsyncCall(int action,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override {
    // Other actions fall to the base, which logs, returns false and lets the moved-in callback die
    // without running.
    if (action != kAdd)
      return BaseModel::OnAsyncCall(action, args, std::move(callback),
                                    std::move(token));
    total_ += args->GetInteger("n");
    pending_.emplace_back(std::move(callback), std::move(token));
    return true;
  }

 private:
  int64_t total_ = 0;
  std::vector<
      std::pair<ResultCallback, std::shared_ptr<base::CancellationToken>>>
      pending_;
};

// Only synchronous actions.
class PlainModel : public BaseModel {
 public:
  bool OnCall(int, const Variant*, Variant*) override { return false; }
  using BaseModel::FireEvent;
};

Variant Args(int64_t n) {
  Variant args(base::variant::kVariantTypeMap);
  args["n"] = n;
  return args;
}

TEST(BaseModelTest, SynchronousCallsGoToTheModel) {
  CounterModel model;
  Variant result;
  Variant args = Args(3);
  EXPECT_TRUE(model.Call(kAdd, &args, &result));
  EXPECT_EQ(result.AsInteger(), 3);
  EXPECT_TRUE(model.Call(kAdd, &args, &result));
  EXPECT_EQ(result.AsInteger(), 6);
  EXPECT_TRUE(model.Call(kEcho, nullptr, &result));
  EXPECT_TRUE(result.IsNull());
  EXPECT_FALSE(model.Call(kUnknownAction, &args, &result));
}

// Both adds count at the call (0 + 5 + 5) and the total is read when answering, so the first
// answer is 10, not 5. The cancelled call is answered too, with a text that ToString puts in
// quotes.
TEST(BaseModelTest, AsynchronousResultsArriveWhenTheModelAnswers) {
  CounterModel model;
  std::vector<std::string> results;
  auto token = base::CancellationToken::Create();
  auto cancelled = base::CancellationToken::Create();
  Variant five = Args(5);
  EXPECT_TRUE(model.AsyncCall(
      kAdd, &five, [&](Variant&& r) { results.push_back(r.ToString()); },
      token));
  EXPECT_TRUE(model.AsyncCall(
      kAdd, &five, [&](Variant&& r) { results.push_back(r.ToString()); },
      cancelled));
  cancelled->Cancel();
  EXPECT_TRUE(results.empty());
  model.CompletePending();
  EXPECT_EQ(results, (std::vector<std::string>{"10", "\"cancelled\""}));
}

TEST(BaseModelTest, AModelWithoutAsynchronousActionsNeverAnswers) {
  test::LogCaptureForTest log;
  PlainModel model;
  model.SetType("kPlain");
  // A copy sits in the callback below; the count shows later whether any copy of that callback
  // survived the refused call.
  auto held = std::make_shared<int>(0);
  auto token = base::CancellationToken::Create();
  bool called = false;
  EXPECT_FALSE(model.AsyncCall(
      7, nullptr, [&called, held](Variant&&) { called = true; }, token));
  EXPECT_FALSE(called);
  EXPECT_EQ(held.use_count(), 1);  // the callback was released
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(
      log.Count(
          "OnAsyncCall is not implemented: model type = kPlain, action = 7"),
      1u);
}

// Records deliveries as "<subscriber>:<payload>".
class ModelEventTest : public ::testing::Test {
 protected:
  ModelEventTest() { model_->SetType("kCounter"); }

  // The callback copies the name but points to the fixture, so it must not run after the fixture
  // is gone. Record("a") fired with 1 appends "a:1"; a null payload appends "a:null".
  BaseModel::EventCallback Record(const std::string& name) {
    return [this, name](const Variant* payload) {
      journal_.push_back(name + ":" + (payload ? payload->ToString() : "null"));
    };
  }
  std::vector<std::string> Take() { return std::exchange(journal_, {}); }

  std::shared_ptr<CounterModel> model_ = std::make_shared<CounterModel>();
  std::vector<std::string> journal_;
  using Lines = std::vector<std::string>;
};

TEST_F(ModelEventTest, ADuplicateSubscriptionIsRefusedAndDeliveredOnce) {
  test::LogCaptureForTest log;
  EXPECT_TRUE(model_->Subscribe(3, 5, Record("first")));
  EXPECT_FALSE(model_->Subscribe(3, 5, Record("second")));
  // Refused for being empty, not for its token: 6 is new on event 3. It logs a different message,
  // so the count below stays 1.
  EXPECT_FALSE(model_->Subscribe(3, 6, nullptr));
  Variant payload(1);
  model_->FireEvent(3, &payload);
  EXPECT_EQ(Take(), Lines{"first:1"});
  EXPECT_EQ(
      log.Count(
          "The event has been subscribed: event_id = 3, model type = kCounter, "
          "subscriber_token = 5"),
      1u);
}

TEST_F(ModelEventTest, UnsubscribeRemovesOneTokenOrAllOfIt) {
  model_->Subscribe(1, 5, Record("a1"));
  model_->Subscribe(2, 5, Record("a2"));
  model_->Subscribe(2, 6, Record("b2"));
  EXPECT_FALSE(model_->Unsubscribe(9, 5));  // event never subscribed
  EXPECT_FALSE(model_->Unsubscribe(1, 6));  // token not on that event
  // Token 5 leaves events 1 and 2 in one call, so the repeat finds nothing. Event 1 keeps an empty
  // list and event 2 keeps token 6.
  EXPECT_TRUE(model_->UnsubscribeAll(5));
  EXPECT_FALSE(model_->UnsubscribeAll(5));
  model_->FireEvent(1, nullptr);
  model_->FireEvent(2, nullptr);
  EXPECT_EQ(Take(), Lines{"b2:null"});
  EXPECT_TRUE(model_->Unsubscribe(2, 6));
  EXPECT_FALSE(model_->Unsubscribe(2, 6));
  // The emptied event takes subscribers again.
  EXPECT_TRUE(model_->Subscribe(2, 5, Record("again")));
  model_->FireEvent(2, nullptr);
  EXPECT_EQ(Take(), Lines{"again:null"});
}

// The first firing takes a snapshot of tokens 1, 2 and 3. Token 2 is skipped because its weak
// reference no longer locks, and token 4 is missing from the snapshot; the second firing sees 3
// and then 4, in subscription order.
TEST_F(ModelEventTest, SubscriptionsChangedDuringDeliveryFollowTheSnapshot) {
  Variant payload("p");
  // "a" removes "b" (not yet called), removes itself and adds "late".
  model_->Subscribe(1, 1, [&, keep = std::string("a-text")](const Variant*) {
    model_->Unsubscribe(1, 2);
    model_->Unsubscribe(1, 1);
    model_->Subscribe(1, 4, Record("late"));
    journal_.push_back(keep);  // still alive after its own removal
  });
  model_->Subscribe(1, 2, Record("b"));
  model_->Subscribe(1, 3, Record("c"));
  model_->FireEvent(1, &payload);
  EXPECT_EQ(Take(), (Lines{"a-text", "c:\"p\""}));
  model_->FireEvent(1, &payload);
  EXPECT_EQ(Take(), (Lines{"c:\"p\"", "late:\"p\""}));
}

TEST_F(ModelEventTest, PointToPointEventsReachOnlyTheirToken) {
  model_->Subscribe(1, 5, Record("a"));
  model_->Subscribe(1, 6, Record("b"));
  model_->Subscribe(2, 7, Record("c"));
  Variant payload(2);
  // Of tokens 5 and 6 on event 1, just 6 is called; the next two firings find no matching pair of
  // event and token and end silently.
  model_->FireP2PEvent(1, 6, &payload);
  model_->FireP2PEvent(1, 7, &payload);  // token 7 is on event 2 only
  model_->FireP2PEvent(3, 5, &payload);  // event never subscribed
  EXPECT_EQ(Take(), Lines{"b:2"});
}

TEST_F(ModelEventTest, NullPayloadsAndUnInit) {
  model_->Subscribe(1, 5, Record("a"));
  model_->Subscribe(1, 6, Record("b"));
  model_->FireEvent(1, nullptr);
  model_->FireEvent(8, nullptr);  // nobody
  EXPECT_EQ(Take(), (Lines{"a:null", "b:null"}));
  model_->UnInit();
  model_->FireEvent(1, nullptr);
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(model_->UnsubscribeAll(5));
}

TEST_F(ModelEventTest, ACallbackMayDropTheLastOwnerOfTheModel) {
  std::weak_ptr<CounterModel> weak = model_;
  model_->Subscribe(1, 1, [this](const Variant*) { model_.reset(); });
  model_->Subscribe(1, 2, Record("after"));
  // A plain pointer holds no share, so the reset inside the callback destroys the model in the
  // middle of FireEvent. The running callback survives, as delivery holds its own reference to it.
  CounterModel* raw = model_.get();
  raw->FireEvent(1,
                 nullptr);  // ASan reports any use of the model after the drop
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(Take().empty());  // its subscriptions went with it
}

// A model that counts its construction, Init and UnInit, and may look up
// another model of the same provider from Init and from UnInit.
class CountingModel : public PlainModel {
 public:
  // `inits` may be shared by several models and must outlive them, while UnInit is counted per
  // model. An empty hook is skipped.
  CountingModel(int* inits,
                std::function<void()> on_init = nullptr,
                std::function<void()> on_uninit = nullptr)
      : inits_(inits),
        on_init_(std::move(on_init)),
        on_uninit_(std::move(on_uninit)) {}
  void Init() override {
    ++*inits_;
    if (on_init_)
      on_init_();
  }
  void UnInit() override {
    PlainModel::UnInit();
    ++uninits_;
    if (on_uninit_)
      on_uninit_();
  }
  int uninits() const { return uninits_; }

 private:
  int* inits_;
  std::function<void()> on_init_;
  std::function<void()> on_uninit_;
  int uninits_ = 0;
};

class ModelProviderTest : public ::testing::Test {
 protected:
  ModelProviderTest()
      : provider_(BaseModelProvider::FactoryMap{
            {"kFirst",
             [this] {
               ++made_;
               auto model = std::make_shared<CountingModel>(&inits_);
               model->SetType("kFirst");
               return model;
             }},
            {"kDependent",
             [this] {
               return std::make_shared<CountingModel>(&inits_, [this] {
                 // Runs inside Init, while kDependent is not stored yet, so the provider is
                 // entered a second time before the first lookup ends.
                 dependency_ = provider_.ModelOf("kFirst");
               });
             }},
            {"kBroken", [] { return std::shared_ptr<Model>(); }},
            {"kLooksUpWhenEnding",
             [this] {
               return std::make_shared<CountingModel>(&inits_, nullptr, [this] {
                 found_while_ending_ = provider_.ModelOf("kFirst");
               });
             }},
        }) {}

  int made_ = 0;
  int inits_ = 0;
  Model* dependency_ = nullptr;
  // Starts at a value that is neither null nor a model, so a null found later proves that the
  // lookup ran.
  Model* found_while_ending_ = reinterpret_cast<Model*>(1);
  // Declared last and so destroyed first: its destructor ends the remaining models, whose hooks
  // still write to the members above.
  BaseModelProvider provider_;
};

TEST_F(ModelProviderTest, EachNameIsMadeOnceOnFirstLookupUntilUnInit) {
  Model* first = provider_.ModelOf("kFirst");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type(), "kFirst");
  std::weak_ptr<Model> weak = first->weak_from_this();
  EXPECT_EQ(provider_.ModelOf(std::string("kFirst")), first);
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(inits_, 1);

  provider_.UnInit();
  EXPECT_TRUE(weak.expired());
  Model* fresh = provider_.ModelOf("kFirst");
  ASSERT_NE(fresh, nullptr);
  // The counts decide here, not the pointers: a fresh model may land at the address of the old
  // one.
  EXPECT_EQ(made_, 2);
  EXPECT_EQ(inits_, 2);
}

TEST_F(ModelProviderTest, ModelsAreEndedOnceWhenReleasedOrWithTheProvider) {
  // A model that took itself into a service's listeners in Init leaves them
  // in UnInit: the provider must call it, or the service later calls a
  // destroyed model.
  auto* first = static_cast<CountingModel*>(provider_.ModelOf("kFirst"));
  ASSERT_NE(first, nullptr);
  std::shared_ptr<Model> kept = first->shared_from_this();
  ASSERT_NE(provider_.ModelOf("kLooksUpWhenEnding"), nullptr);
  const int made = made_;
  provider_.UnInit();
  EXPECT_EQ(first->uninits(), 1);
  // While the models end, a lookup makes none anew.
  EXPECT_EQ(found_while_ending_, nullptr);
  EXPECT_EQ(made_, made);

  int inits = 0;
  // Outlives the provider in the block, whose destructor has to raise the count from 0 to 1.
  std::shared_ptr<CountingModel> last;
  {
    BaseModelProvider provider(BaseModelProvider::FactoryMap{
        {"kOnly", [&] {
           last = std::make_shared<CountingModel>(&inits);
           return last;
         }}});
    ASSERT_NE(provider.ModelOf("kOnly"), nullptr);
    EXPECT_EQ(last->uninits(), 0);
  }
  EXPECT_EQ(last->uninits(), 1);
}

// Lookup is exact, so "kfirst" does not find kFirst. kBroken has a factory that returns null;
// nothing is stored for it, so its next lookup runs the factory again.
TEST_F(ModelProviderTest, UnknownNamesFailWithoutMakingAnything) {
  test::LogCaptureForTest log;
  for (const char* name : {"kMissing", "", "kfirst", "kBroken"})
    EXPECT_EQ(provider_.ModelOf(name), nullptr) << name;
  EXPECT_EQ(made_, 0);
  EXPECT_EQ(log.Count("model factory made no model: kBroken"), 1u);
  EXPECT_EQ(provider_.ModelOf("kBroken"), nullptr);  // not stored
}

TEST_F(ModelProviderTest, InitMayLookUpOtherModels) {
  Model* dependent = provider_.ModelOf("kDependent");
  ASSERT_NE(dependent, nullptr);
  // Init of kDependent made kFirst, so this lookup returns the stored model and the Init count
  // stays at 2, one for each model.
  EXPECT_EQ(dependency_, provider_.ModelOf("kFirst"));
  EXPECT_EQ(inits_, 2);
  EXPECT_EQ(provider_.ModelOf("kDependent"), dependent);
}

}  // namespace
}  // namespace kevda
