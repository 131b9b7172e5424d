#include "kevda/framework/mvvm/async_scope.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/generic_error.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace async_scope_test {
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

struct Answer {
  std::string text;
};
using Job = AsyncJob<Answer, GenericError>;
using State = BaseAsyncJob::State;

// Registers every kind of continuation, each writing to `journal`.
void Follow(Job& job, Journal* journal, const std::string& name) {
  job.OnComplete([journal, name](bool ok) {
    journal->push_back(name + " complete " + (ok ? "ok" : "failed"));
  });
  job.OnCancel([journal, name] { journal->push_back(name + " cancel"); });
  job.OnResult([journal, name](const Answer& a) {
       journal->push_back(name + " result " + a.text);
     })
      ->OnError([journal, name](const GenericError& e) {
        journal->push_back(name + " error " + std::to_string(e.code));
      });
}

// How a job is settled, what its continuations see, and that every later
// settlement is logged and changes nothing.
TEST(AsyncJobTest, SettlesOnceAndTellsOnlyTheMatchingContinuations) {
  struct Case {
    const char* what;
    std::function<void(Job&)> settle;
    State state;
    Journal journal;
  };
  const Case cases[] = {
      {"success",
       [](Job& j) { j.Complete(Answer{"42"}); },
       State::kSucceeded,
       {"a complete ok", "b complete ok", "a result 42", "b result 42"}},
      {"failure",
       [](Job& j) {
         GenericError e;
         e.code = GenericError::kIllegalState;
         j.CompleteExceptionally(std::move(e));
       },
       State::kFailed,
       {"a complete failed", "b complete failed", "a error -4", "b error -4"}},
      {"cancellation",
       [](Job& j) { j.Cancel(); },
       State::kCancelled,
       {"a cancel", "b cancel"}},
  };
  for (const Case& c : cases) {
    test::LogCaptureForTest log;
    auto job = std::make_shared<Job>();
    Journal journal;
    Follow(*job, &journal, "a");
    Follow(*job, &journal, "b");
    c.settle(*job);
    EXPECT_EQ(job->state(), c.state) << c.what;
    EXPECT_EQ(journal, c.journal) << c.what;
    EXPECT_EQ(job->token()->IsCancelled(), c.state == State::kCancelled)
        << c.what;

    // Late settlements, in every form.
    journal.clear();
    job->Complete(Answer{"late"});
    job->CompleteExceptionally(GenericError());
    job->Cancel();
    job->SetState(State::kSucceeded);
    EXPECT_EQ(job->state(), c.state) << c.what;
    EXPECT_TRUE(journal.empty()) << c.what;
    const std::string state = std::to_string(static_cast<int>(c.state));
    for (const char* op :
         {"Complete", "CompleteExceptionally", "Cancel", "SetState"}) {
      EXPECT_EQ(log.Count(std::string(op) +
                          "() called on non-pending job: state = " + state),
                1u)
          << c.what << ": " << op;
    }

    // Continuations added afterwards run at once when they match, else never.
    Follow(*job, &journal, "late");
    Journal expected;
    for (const std::string& line : c.journal) {
      if (line.rfind("a ", 0) == 0)
        expected.push_back("late" + line.substr(1));
    }
    EXPECT_EQ(journal, expected) << c.what;
  }
}

TEST(AsyncJobTest, ACompletionMayDropTheLastOtherOwnerOfItsJob) {
  auto job = std::make_shared<Job>();
  std::weak_ptr<Job> watch = job;
  std::shared_ptr<Job>* owner = &job;
  std::string seen;
  job->OnComplete([owner](bool) { owner->reset(); });
  job->OnResult([&seen](const Answer& a) { seen = a.text; });
  Job* raw = job.get();
  raw->Complete(Answer{"kept"});
  EXPECT_EQ(seen, "kept");
  EXPECT_TRUE(watch.expired());
}

TEST(AsyncJobTest, AScopeHoldsItsJobsWhilePendingAndCancelsThemWhenItEnds) {
  test::LogCaptureForTest log;
  Journal journal;
  std::shared_ptr<Job> kept;
  std::shared_ptr<base::CancellationToken> token;
  {
    AsyncScope scope;
    auto done = scope.CreateJob<Answer, GenericError>();
    kept = scope.CreateJob<Answer, GenericError>();
    token = kept->token();
    scope.CreateJob<Answer, GenericError>();  // held by the scope only
    Follow(*done, &journal, "done");
    Follow(*kept, &journal, "kept");
    EXPECT_EQ(scope.job_count(), 3u);
    done->Complete(Answer{"1"});
    EXPECT_EQ(scope.job_count(), 2u);
  }
  EXPECT_EQ(journal,
            (Journal{"done complete ok", "done result 1", "kept cancel"}));
  EXPECT_TRUE(token->IsCancelled());
  // The answer that comes after the caller gave up reaches nobody.
  journal.clear();
  kept->Complete(Answer{"2"});
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(log.Count("Complete() called on non-pending job: state = 3"), 1u);
  // The completed job was not cancelled again when the scope ended.
  EXPECT_EQ(log.Count("Cancel() called on non-pending job"), 0u);
}

}  // namespace
}  // namespace async_scope_test
}  // namespace kevda
