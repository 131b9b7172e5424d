#include "kevda/framework/src/mvvm/async_scope.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kevda {
namespace {

using Journal = std::vector<std::string>;

class RecordingJob : public BaseAsyncJob {
 public:
  RecordingJob(Journal* journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  void Cancel() override {
    journal_->push_back("cancel " + name_);
    if (on_cancel)
      on_cancel();
  }
  std::function<void()> on_cancel;

 private:
  Journal* journal_;
  std::string name_;
};

std::shared_ptr<Subscription> Subscribe(AsyncScope& scope,
                                        Journal* journal,
                                        const std::string& name) {
  auto subscription = scope.MakeSubscription();
  subscription->SetEndAction(
      [journal, name](Subscription&) { journal->push_back("end " + name); });
  return subscription;
}

TEST(AsyncScopeTest, EndingRunsSubscriptionsInOrderThenCancelsJobsInOrder) {
  Journal journal;
  std::shared_ptr<Subscription> kept_a, kept_b, plain;
  {
    AsyncScope scope;
    scope.AddJob(std::make_shared<RecordingJob>(&journal, "1"));
    kept_a = Subscribe(scope, &journal, "a");
    scope.AddJob(std::make_shared<RecordingJob>(&journal, "2"));
    kept_b = Subscribe(scope, &journal, "b");
    plain = scope.MakeSubscription();  // no end action
    EXPECT_EQ(scope.subscription_count(), 3u);
    EXPECT_EQ(scope.job_count(), 2u);
  }
  EXPECT_EQ(journal, (Journal{"end a", "end b", "cancel 1", "cancel 2"}));
  EXPECT_TRUE(kept_a->ended());
  EXPECT_TRUE(plain->ended());
  EXPECT_NE(kept_a->token(), kept_b->token());
  EXPECT_EQ(kept_a->token(), reinterpret_cast<uintptr_t>(kept_a.get()));
}

TEST(AsyncScopeTest, AnEndActionSetAfterTheEndRunsAtOnceAndOnlyOnce) {
  Journal journal;
  std::shared_ptr<Subscription> subscription;
  {
    AsyncScope scope;
    subscription = scope.MakeSubscription();
  }
  int runs = 0;
  subscription->SetEndAction([&](Subscription& s) {
    ++runs;
    EXPECT_EQ(&s, subscription.get());
  });
  EXPECT_EQ(runs, 1);
}

TEST(AsyncScopeTest, WorkStartedWhileEndingIsEndedToo) {
  Journal journal;
  std::shared_ptr<Subscription> late;
  {
    AsyncScope scope;
    AsyncScope* raw = &scope;
    auto first = scope.MakeSubscription();
    first->SetEndAction([&, raw](Subscription&) {
      journal.push_back("end first");
      late = Subscribe(*raw, &journal, "late");
      raw->AddJob(std::make_shared<RecordingJob>(&journal, "late"));
    });
    auto job = std::make_shared<RecordingJob>(&journal, "first");
    job->on_cancel = [&, raw] { Subscribe(*raw, &journal, "from cancel"); };
    scope.AddJob(job);
  }
  // A job added by an end action is still cancelled in the first round's
  // job pass; the subscriptions made meanwhile end in a second round.
  EXPECT_EQ(journal, (Journal{"end first", "cancel first", "cancel late",
                              "end late", "end from cancel"}));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->ended());
}

TEST(AsyncScopeTest, RemovedJobsAreNotCancelled) {
  Journal journal;
  auto done = std::make_shared<RecordingJob>(&journal, "done");
  {
    AsyncScope scope;
    scope.AddJob(done);
    scope.AddJob(std::make_shared<RecordingJob>(&journal, "pending"));
    EXPECT_TRUE(scope.RemoveJob(done.get()));
    EXPECT_FALSE(scope.RemoveJob(done.get()));
  }
  EXPECT_EQ(journal, Journal{"cancel pending"});
}

}  // namespace
}  // namespace kevda
