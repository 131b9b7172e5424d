#include "kevda/services/cache/cache_biz_service_impl.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/services/cache/cache_biz_service_peer_for_test.h"
#include "kevda/services/cache/clean_task_for_test.h"
#include "kevda/services/favorite/favorite_service_fixture_for_test.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using Tasks = std::unordered_map<CleanCacheTaskType, CleanCacheTask>;
using AnswerList = std::vector<std::pair<bool, int32_t>>;

struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, int32_t>> list;

  CacheBizService::ClearCacheCallback Into() {
    return [this](bool ok, int32_t code) {
      std::lock_guard lock(mutex);
      list.emplace_back(ok, code);
    };
  }
  std::vector<std::pair<bool, int32_t>> Get() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// A started runtime (main looper on its own thread) whose task table holds
// only the test's tasks.
class CacheBizServiceTest : public ::testing::Test {
 protected:
  CacheBizServiceTest() : log_(/*start=*/false) {}

  void SetUp() override {
    saved_ = GetCleanCacheTasks();
    GetCleanCacheTasks().clear();
    test::StartRuntimeForTest(log_);
  }
  void TearDown() override {
    Runtime::ShutdownRuntime();
    GetCleanCacheTasks() = saved_;
  }

  bool WaitFor(const std::function<bool()>& condition) {
    return base::threading::test::WaitUntil(condition, 20000);
  }
  CacheBizServiceImpl* Service() {
    return OnMainLooper([] {
      return dynamic_cast<CacheBizServiceImpl*>(QueryCacheBizService());
    });
  }
  // A task that only records that it ran, with the done callback of each
  // start, so that the test reports its end later.
  void AddPendingTask(CleanCacheTaskType type) {
    GetCleanCacheTasks().emplace(type, [this, type](CleanTaskDone done) {
      std::lock_guard lock(mutex_);
      started_.push_back(type);
      dones_.push_back(std::move(done));
    });
  }
  void AddReportingTask(CleanCacheTaskType type, bool result) {
    GetCleanCacheTasks().emplace(type, [type, result](const CleanTaskDone&) {
      QueryCacheBizService()->FinishCleanTask(type, result);
    });
  }
  // A report that names no run.
  void Report(CleanCacheTaskType type, bool result) {
    ASSERT_TRUE(RunOnMainLooper(
        [&] { QueryCacheBizService()->FinishCleanTask(type, result); }));
  }
  // The report of the `start`th start of a pending task, bound to its run.
  void Done(size_t start, bool result) {
    CleanTaskDone done;
    {
      std::lock_guard lock(mutex_);
      ASSERT_LT(start, dones_.size());
      done = dones_[start];
    }
    ASSERT_TRUE(RunOnMainLooper([&] { done(result); }));
  }

  test::LogCaptureForTest log_;
  Tasks saved_;
  std::mutex mutex_;
  std::vector<CleanCacheTaskType> started_;
  std::vector<CleanTaskDone> dones_;
};

TEST_F(CacheBizServiceTest, EmptyTableAnswersAtOnce) {
  ASSERT_NE(Service(), nullptr);
  Answers answers;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { QueryCacheBizService()->ClearCache(answers.Into()); }));
  EXPECT_EQ(answers.Get(), (std::vector<std::pair<bool, int32_t>>{{true, 0}}));
  EXPECT_EQ(log_.Count("finish clean task, id:0, result:1"), 1u);
  EXPECT_EQ(log_.Count("all clean task finished"), 1u);
}

TEST_F(CacheBizServiceTest,
       SecondCallWhileRunningIsRefusedAndFirstAnsweredAtEnd) {
  AddPendingTask(CleanCacheTaskType::kProjectListDBCache);
  AddPendingTask(CleanCacheTaskType::kConversationDBCache);
  Answers first, second;
  ASSERT_TRUE(RunOnMainLooper([&] {
    QueryCacheBizService()->ClearCache(first.Into());
    QueryCacheBizService()->ClearCache(second.Into());
  }));
  EXPECT_TRUE(first.Get().empty());
  EXPECT_EQ(second.Get(), (std::vector<std::pair<bool, int32_t>>{{false, -1}}));
  EXPECT_EQ(log_.Count("busy clean cache, task count:2"), 1u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(started_, (std::vector<CleanCacheTaskType>{
                            CleanCacheTaskType::kProjectListDBCache,
                            CleanCacheTaskType::kConversationDBCache}));
  }
  // A type that is not running changes nothing.
  Report(CleanCacheTaskType::kFavoriteDBCache, true);
  Report(CleanCacheTaskType::kConversationDBCache, true);
  EXPECT_TRUE(first.Get().empty());
  Report(CleanCacheTaskType::kProjectListDBCache, true);
  EXPECT_EQ(first.Get(), (std::vector<std::pair<bool, int32_t>>{{true, 0}}));
  // Idle again: a stray report answers nobody a second time.
  Report(CleanCacheTaskType::kProjectListDBCache, true);
  EXPECT_EQ(first.Get().size(), 1u);
}

// A failed task must not let the page say the cache was cleared.
TEST_F(CacheBizServiceTest, FailedTasksAreCountedInTheAnswer) {
  const struct {
    bool results[3];
    std::pair<bool, int32_t> expected;
  } cases[] = {
      {{true, true, true}, {true, 0}},
      {{true, false, true}, {false, 1}},
      {{false, false, true}, {false, 2}},
  };
  for (const auto& c : cases) {
    GetCleanCacheTasks().clear();
    AddPendingTask(CleanCacheTaskType::kFavoriteDBCache);
    AddPendingTask(CleanCacheTaskType::kProjectListDBCache);
    AddPendingTask(CleanCacheTaskType::kConversationDBCache);
    Answers answers;
    ASSERT_TRUE(RunOnMainLooper(
        [&] { QueryCacheBizService()->ClearCache(answers.Into()); }));
    Report(CleanCacheTaskType::kFavoriteDBCache, c.results[0]);
    Report(CleanCacheTaskType::kProjectListDBCache, c.results[1]);
    Report(CleanCacheTaskType::kConversationDBCache, c.results[2]);
    EXPECT_EQ(answers.Get(),
              (std::vector<std::pair<bool, int32_t>>{c.expected}));
  }
}

TEST_F(CacheBizServiceTest,
       TasksReportingInsideClearCacheAnswerBeforeItReturns) {
  AddReportingTask(CleanCacheTaskType::kFavoriteDBCache, true);
  AddReportingTask(CleanCacheTaskType::kConversationDBCache, false);
  Answers answers;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { QueryCacheBizService()->ClearCache(answers.Into()); }));
  EXPECT_EQ(answers.Get(), (std::vector<std::pair<bool, int32_t>>{{false, 1}}));
  EXPECT_EQ(log_.Count("finish clean task, id:3, result:0"), 1u);
}

// A database that reports from its own thread, by either kind of report: the
// report is handled on the main looper.
TEST_F(CacheBizServiceTest, ReportFromAnotherThreadIsMovedToTheMainLooper) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "done callback" : "report naming no run");
    GetCleanCacheTasks().clear();
    std::atomic<bool> answered_on_main{false};
    GetCleanCacheTasks().emplace(
        CleanCacheTaskType::kConversationDBCache, [bound](CleanTaskDone done) {
          CacheBizService* service = QueryCacheBizService();
          std::thread([service, bound, done = std::move(done)] {
            if (bound)
              done(true);
            else
              service->FinishCleanTask(CleanCacheTaskType::kConversationDBCache,
                                       true);
          }).detach();
        });
    Answers answers;
    ASSERT_TRUE(RunOnMainLooper([&] {
      QueryCacheBizService()->ClearCache([&](bool ok, int32_t code) {
        answered_on_main = LooperThread::MainLooper()->IsCurrent();
        answers.Into()(ok, code);
      });
    }));
    ASSERT_TRUE(WaitFor([&] { return !answers.Get().empty(); }));
    EXPECT_EQ(answers.Get(), (AnswerList{{true, 0}}));
    EXPECT_TRUE(answered_on_main);
  }
}

// A task that never reports must not keep the service busy for ever; its
// late end, reported for the run it was started for, does not count for the
// next run.
TEST_F(CacheBizServiceTest, TaskThatNeverReportsEndsTheRunAtTheTimeOut) {
  CacheBizServiceTestPeer::SetTimeoutMs(*Service(), 200);
  AddPendingTask(CleanCacheTaskType::kProjectListDBCache);
  AddReportingTask(CleanCacheTaskType::kConversationDBCache, true);
  Answers first;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { QueryCacheBizService()->ClearCache(first.Into()); }));
  ASSERT_TRUE(WaitFor([&] { return !first.Get().empty(); }));
  EXPECT_EQ(first.Get(), (AnswerList{{false, 1}}));

  Answers second;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { QueryCacheBizService()->ClearCache(second.Into()); }));
  Done(0, true);  // the first run's late end
  EXPECT_TRUE(second.Get().empty());
  EXPECT_EQ(log_.Count("late end of an abandoned clean task, id:1"), 1u);
  Done(1, true);
  EXPECT_EQ(second.Get(), (AnswerList{{true, 0}}));
  EXPECT_EQ(first.Get().size(), 1u);
}

// One run that a task missed must not fail the runs after it: the next run's
// real report counts at once, whichever kind of report the task gives, and
// the run does not wait out the minute again. A report naming no run that
// comes between the runs is the late one.
TEST_F(CacheBizServiceTest, ATaskThatMissedOneRunCountsInTheNext) {
  enum class Kind { kNamesNoRun, kBoundToItsRun, kLateReportBetweenRuns };
  for (Kind kind : {Kind::kNamesNoRun, Kind::kBoundToItsRun,
                    Kind::kLateReportBetweenRuns}) {
    SCOPED_TRACE(static_cast<int>(kind));
    GetCleanCacheTasks().clear();
    {
      std::lock_guard lock(mutex_);
      dones_.clear();
    }
    ManualClock clock;
    AddPendingTask(CleanCacheTaskType::kFavoriteDBCache);
    Answers first;
    ASSERT_TRUE(RunOnMainLooper(
        [&] { QueryCacheBizService()->ClearCache(first.Into()); }));
    clock.Advance(std::chrono::milliseconds(kCleanCacheTimeoutMs - 1));
    EXPECT_TRUE(first.Get().empty());
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(first.Get(), (AnswerList{{false, 1}}));
    if (kind == Kind::kLateReportBetweenRuns)
      Report(CleanCacheTaskType::kFavoriteDBCache, true);

    Answers second;
    ASSERT_TRUE(RunOnMainLooper(
        [&] { QueryCacheBizService()->ClearCache(second.Into()); }));
    if (kind == Kind::kBoundToItsRun)
      Done(1, true);
    else
      Report(CleanCacheTaskType::kFavoriteDBCache, true);
    EXPECT_EQ(second.Get(), (AnswerList{{true, 0}}));
    // Its time-out finds the run answered and changes nothing.
    clock.Advance(std::chrono::milliseconds(kCleanCacheTimeoutMs));
    EXPECT_EQ(second.Get().size(), 1u);
    EXPECT_EQ(first.Get().size(), 1u);
  }
}

TEST_F(CacheBizServiceTest, FirstTaskOfATypeStays) {
  int ran = 0;
  // Lines of the library's own registrations may reach this log as well.
  const size_t before = log_.Count("add clean task, id:3");
  AddCleanCacheTask(CleanCacheTaskType::kConversationDBCache, [&] { ran = 1; });
  AddCleanCacheTask(CleanCacheTaskType::kConversationDBCache, [&] { ran = 2; });
  GetCleanCacheTasks()[CleanCacheTaskType::kConversationDBCache](nullptr);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log_.Count("add clean task, id:3") - before, 2u);
}

// Task 0 is the favorites database: a clean-up through the service removes its
// file and answers once the file is gone.
class FavoriteCleanTaskTest : public test::FavoriteServiceTest {};

TEST_F(FavoriteCleanTaskTest, TaskZeroClearsTheFavoritesDatabase) {
  ASSERT_NO_FATAL_FAILURE(StoreRows({1, 2}));
  ASSERT_EQ(StoredSeqs(), "2,1");
  static_assert(static_cast<int>(CleanCacheTaskType::kFavoriteDBCache) == 0);
  ASSERT_NO_FATAL_FAILURE(test::ExpectCleanTaskAloneClears(
      CleanCacheTaskType::kFavoriteDBCache, favorite_file_));
  EXPECT_EQ(log_.Count("clear favorite database cache"), 1u);
  EXPECT_EQ(log_.Count("finish clean task, id:0, result:1"), 1u);
}

}  // namespace
}  // namespace kevda
