// The cache clean-up service (business service 2): clears the application's
// local caches on request. Other parts of the library register one clean-up
// task per cache with AddCleanCacheTask; ClearCache starts every registered
// task, waits until each has reported through FinishCleanTask and answers its
// caller once.
//
// All operations run on the main looper.
#pragma once

#include <cstdint>
#include <functional>

#include "kevda/framework/src/runtime/service.h"
#include "kevda/framework/src/runtime/service_accessors.h"

namespace kevda {

// Which local cache a clean-up task clears; one task per type.
enum class CleanCacheTaskType : int32_t {
  kFavorite = 0,
  kProject = 1,
  kProjectConversation = 2,
  kChat = 3,
};

class CacheBizService : public BizService {
 public:
  // Answers (success, code): (true, 0) when every task cleared its cache.
  using ClearCacheCallback = std::function<void(bool, int32_t)>;

  CacheBizService() = default;
  CacheBizService(const CacheBizService&) = default;
  CacheBizService& operator=(const CacheBizService&) = default;
  ~CacheBizService() override = default;

  // A task of the running clean-up reports its end.
  virtual void FinishCleanTask(CleanCacheTaskType type, bool result) = 0;
  // Starts a clean-up; while one runs the new caller gets (false, -1) at once.
  virtual void ClearCache(ClearCacheCallback callback) = 0;
};

// Adds `task` to the process-wide task table unless its type is already
// there. Needs no service: the tasks register at library load.
void AddCleanCacheTask(CleanCacheTaskType type, std::function<void()>&& task);

}  // namespace kevda
