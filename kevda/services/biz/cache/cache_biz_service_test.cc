#include "kevda/services/biz/cache/cache_biz_service_impl.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/src/runtime/runtime.h"
#include "kevda/framework/src/runtime/runtime_for_test.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using Tasks = std::unordered_map<CleanCacheTaskType, std::function<void()>>;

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
  // A task that only records that it ran and how to report its end later.
  void AddPendingTask(CleanCacheTaskType type) {
    GetCleanCacheTasks().emplace(type, [this, type] {
      std::lock_guard lock(mutex_);
      started_.push_back(type);
    });
  }
  void AddReportingTask(CleanCacheTaskType type, bool result) {
    GetCleanCacheTasks().emplace(type, [type, result] {
      QueryCacheBizService()->FinishCleanTask(type, result);
    });
  }
  void Report(CleanCacheTaskType type, bool result) {
    ASSERT_TRUE(RunOnMainLooper(
        [&] { QueryCacheBizService()->FinishCleanTask(type, result); }));
  }

  test::LogCaptureForTest log_;
  Tasks saved_;
  std::mutex mutex_;
  std::vector<CleanCacheTaskType> started_;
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
  AddPendingTask(CleanCacheTaskType::kProject);
  AddPendingTask(CleanCacheTaskType::kChat);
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
    EXPECT_EQ(started_,
              (std::vector<CleanCacheTaskType>{CleanCacheTaskType::kProject,
                                               CleanCacheTaskType::kChat}));
  }
  // A type that is not running changes nothing.
  Report(CleanCacheTaskType::kFavorite, true);
  Report(CleanCacheTaskType::kChat, true);
  EXPECT_TRUE(first.Get().empty());
  Report(CleanCacheTaskType::kProject, true);
  EXPECT_EQ(first.Get(), (std::vector<std::pair<bool, int32_t>>{{true, 0}}));
  // Idle again: a stray report answers nobody a second time.
  Report(CleanCacheTaskType::kProject, true);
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
    AddPendingTask(CleanCacheTaskType::kFavorite);
    AddPendingTask(CleanCacheTaskType::kProject);
    AddPendingTask(CleanCacheTaskType::kChat);
    Answers answers;
    ASSERT_TRUE(RunOnMainLooper(
        [&] { QueryCacheBizService()->ClearCache(answers.Into()); }));
    Report(CleanCacheTaskType::kFavorite, c.results[0]);
    Report(CleanCacheTaskType::kProject, c.results[1]);
    Report(CleanCacheTaskType::kChat, c.results[2]);
    EXPECT_EQ(answers.Get(),
              (std::vector<std::pair<bool, int32_t>>{c.expected}));
  }
}

TEST_F(CacheBizServiceTest,
       TasksReportingInsideClearCacheAnswerBeforeItReturns) {
  AddReportingTask(CleanCacheTaskType::kFavorite, true);
  AddReportingTask(CleanCacheTaskType::kChat, false);
  Answers answers;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { QueryCacheBizService()->ClearCache(answers.Into()); }));
  EXPECT_EQ(answers.Get(), (std::vector<std::pair<bool, int32_t>>{{false, 1}}));
  EXPECT_EQ(log_.Count("finish clean task, id:3, result:0"), 1u);
}

// A database that reports from its own thread: the report is handled on the
// main looper.
TEST_F(CacheBizServiceTest, ReportFromAnotherThreadIsMovedToTheMainLooper) {
  std::atomic<bool> answered_on_main{false};
  GetCleanCacheTasks().emplace(CleanCacheTaskType::kChat, [] {
    CacheBizService* service = QueryCacheBizService();
    std::thread([service] {
      service->FinishCleanTask(CleanCacheTaskType::kChat, true);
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
  EXPECT_EQ(answers.Get(), (std::vector<std::pair<bool, int32_t>>{{true, 0}}));
  EXPECT_TRUE(answered_on_main);
}

// A task that never reports must not keep the service busy for ever.
TEST_F(CacheBizServiceTest, TaskThatNeverReportsEndsTheRunAtTheTimeOut) {
  Service()->SetTimeoutMsForTest(200);
  AddPendingTask(CleanCacheTaskType::kProject);
  AddReportingTask(CleanCacheTaskType::kChat, true);
  Answers first;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { QueryCacheBizService()->ClearCache(first.Into()); }));
  ASSERT_TRUE(WaitFor([&] { return !first.Get().empty(); }));
  EXPECT_EQ(first.Get(), (std::vector<std::pair<bool, int32_t>>{{false, 1}}));

  // The next clean-up starts; the late report of the abandoned run does not
  // count for it.
  Answers second;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { QueryCacheBizService()->ClearCache(second.Into()); }));
  Report(CleanCacheTaskType::kProject, true);
  EXPECT_TRUE(second.Get().empty());
  Report(CleanCacheTaskType::kProject, true);
  EXPECT_EQ(second.Get(), (std::vector<std::pair<bool, int32_t>>{{true, 0}}));
  EXPECT_EQ(first.Get().size(), 1u);
}

TEST_F(CacheBizServiceTest, FirstTaskOfATypeStays) {
  int ran = 0;
  // Lines of the library's own registrations may reach this log as well.
  const size_t before = log_.Count("add clean task, id:3");
  AddCleanCacheTask(CleanCacheTaskType::kChat, [&] { ran = 1; });
  AddCleanCacheTask(CleanCacheTaskType::kChat, [&] { ran = 2; });
  GetCleanCacheTasks()[CleanCacheTaskType::kChat]();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log_.Count("add clean task, id:3") - before, 2u);
}

}  // namespace
}  // namespace kevda
