// The cache clean-up service (business service 2): clears the application's
// local caches on request. Other parts of the library register one clean-up
// task per cache with AddCleanCacheTask; ClearCache starts every registered
// task, waits until each has reported its end and answers its caller once.
//
// ClearCache runs on the main looper; a task may report from any thread (the
// report is moved to the main looper).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

// Which local cache a clean-up task clears; one task per type.
enum class CleanCacheTaskType : int32_t {
  kFavoriteDBCache = 0,
  kProjectListDBCache = 1,
  kProjectConversationListDBCache = 2,
  kConversationDBCache = 3,
};

class CacheBizService : public BizService {
 public:
  // Answers (success, code): (true, 0) when every task cleared its cache,
  // (false, n) when n tasks failed or did not report in time, (false, -1)
  // when a clean-up was already running.
  using ClearCacheCallback = std::function<void(bool, int32_t)>;

  CacheBizService() = default;
  CacheBizService(const CacheBizService&) = default;
  CacheBizService& operator=(const CacheBizService&) = default;
  ~CacheBizService() override = default;

  // A task of the running clean-up reports its end; the report names no run
  // (see AddCleanCacheTask).
  virtual void FinishCleanTask(CleanCacheTaskType type, bool result) = 0;
  // Starts a clean-up; while one runs the new caller gets (false, -1) at once.
  virtual void ClearCache(ClearCacheCallback callback) = 0;
};

// How a started task reports its end, from any thread. It is bound to the
// run the task was started for: the late end of a run already given up at
// its time-out never counts for a later run.
using CleanTaskDone = std::function<void(bool result)>;
// A clean-up task: clears its cache and then calls `done` once.
using CleanCacheTask = std::function<void(CleanTaskDone done)>;

// Adds `task` to the process-wide task table unless its type is already
// there. Needs no service: the tasks register at library load.
void AddCleanCacheTask(CleanCacheTaskType type, CleanCacheTask&& task);
// A task that reports through the service's FinishCleanTask instead. Such a
// report names no run: it counts for the run under way, and only until the
// next run starts is it taken for the late end of a run given up.
void AddCleanCacheTask(CleanCacheTaskType type, std::function<void()>&& task);

// The process-wide task table, made on first use.
std::unordered_map<CleanCacheTaskType, CleanCacheTask>& GetCleanCacheTasks();

void RegisterCacheServices();

}  // namespace kevda
