// Tests only: a shorter wait of the cache service for its clean tasks.
#pragma once

#include <cstdint>

#include "kevda/services/cache/cache_biz_service_impl.h"

namespace kevda {

class CacheBizServiceTestPeer {
 public:
  // Tests wait less than a minute.
  static void SetTimeoutMs(CacheBizServiceImpl& service, uint64_t timeout_ms) {
    service.timeout_ms_ = timeout_ms;
  }
};

}  // namespace kevda
