// Tests only: one cache's clean-up task run alone through the cache service,
// the way clearing the application's caches starts every task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/cache/cache_biz_service.h"

namespace kevda::test {

struct CleanTaskRun {
  bool registered = false;   // the table held a task of the type
  bool found_cache = false;  // the cache service was there
  // What ClearCache answered, when it did within 20 seconds.
  std::optional<std::pair<bool, int32_t>> answer;
  bool file_gone_when_answered = false;
};

// Runs the registered clean-up task `type` alone (the others belong to their
// own tests) through the cache service's ClearCache and puts the task table
// back. The table and the service belong to the main looper, so everything
// is done there; `file` is the cache's file, whose absence is noted when the
// answer comes.
inline CleanTaskRun RunCleanTaskAlone(CleanCacheTaskType type,
                                      const std::filesystem::path& file) {
  using base::threading::test::RunOnMainLooper;
  // Shared with the answer, which may come after a case gave up on it.
  auto run = std::make_shared<CleanTaskRun>();
  auto& tasks = GetCleanCacheTasks();
  std::remove_reference_t<decltype(tasks)> saved;
  EXPECT_TRUE(RunOnMainLooper([&] {
    run->registered = tasks.count(type) != 0;
    if (!run->registered)
      return;
    saved = tasks;
    tasks.clear();
    tasks.emplace(type, saved[type]);
    CacheBizService* cache = QueryCacheBizService();
    run->found_cache = cache != nullptr;
    if (!cache)
      return;
    cache->ClearCache([run, file](bool ok, int32_t code) {
      run->answer.emplace(ok, code);
      run->file_gone_when_answered = !std::filesystem::exists(file);
    });
  }));
  if (run->found_cache) {
    base::threading::test::WaitUntil(
        [&] {
          bool answered = false;
          return RunOnMainLooper([&] { answered = run->answer.has_value(); }) &&
                 answered;
        },
        20000);
  }
  CleanTaskRun result;
  EXPECT_TRUE(RunOnMainLooper([&] {
    if (run->registered)
      tasks = saved;
    result = *run;
  }));
  return result;
}

// The task `type` run alone (RunCleanTaskAlone) answered success once
// `file` was gone.
inline void ExpectCleanTaskAloneClears(CleanCacheTaskType type,
                                       const std::filesystem::path& file) {
  const CleanTaskRun run = RunCleanTaskAlone(type, file);
  ASSERT_TRUE(run.registered) << "no clean-up task " << static_cast<int>(type);
  ASSERT_TRUE(run.found_cache) << "no cache service";
  ASSERT_TRUE(run.answer) << "no answer within 20 s";
  EXPECT_EQ(*run.answer, std::make_pair(true, 0));
  EXPECT_TRUE(run.file_gone_when_answered) << file;
}

}  // namespace kevda::test
