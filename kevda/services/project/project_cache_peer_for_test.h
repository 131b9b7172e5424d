// Tests only: the clock the project cache's refresh limits are read
// against. On the cache's looper.
#pragma once

#include <utility>

#include "kevda/services/project/project_cache_manager.h"

namespace kevda::project {

class ProjectCacheTestPeer {
 public:
  static void SetClock(ProjectCacheManager& cache,
                       ProjectCacheManager::Clock clock) {
    cache.now_ = std::move(clock);
  }
};

}  // namespace kevda::project
