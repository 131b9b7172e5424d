// Tests only: what the update service and the entry object keep to
// themselves: the pause before the first ability notification and the core
// the entry object hands checks to.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "kevda/services/update/update_biz_service_impl.h"
#include "kevda/services/update/update_core/update_core.h"
#include "kevda/services/update/update_impl.h"

namespace kevda {

class UpdateBizServiceTestPeer {
 public:
  // The delay between the first InitUpdate and the first ability
  // notification from now on.
  static void SetDelayCheckMs(uint64_t delay_ms) {
    UpdateBizServiceImpl::DelayCheckMs() = delay_ms;
  }
};

}  // namespace kevda

namespace UPDATE_CORE {

class UpdateImplTestPeer {
 public:
  // Main looper: the core that receives checks and stops.
  static void SetCore(UpdateImpl& entry, std::shared_ptr<UpdateCore> core) {
    entry.core_ = std::move(core);
  }
};

}  // namespace UPDATE_CORE
