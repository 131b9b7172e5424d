// Tests only: the update states' makers replaced one id at a time.
#pragma once

#include <utility>

#include "kevda/services/update/update_core/update_policy/update_state_factory.h"

namespace UPDATE_CORE {

class UpdateStateRowsTestPeer {
 public:
  // `maker` replaces the row of `id`; an empty one restores it.
  static void SetMaker(unsigned id, UpdateStateMaker maker) {
    if (maker) {
      UpdateStateRows::Rows()[id] = std::move(maker);
      return;
    }
    auto defaults = UpdateStateRows::Defaults();
    UpdateStateRows::Rows()[id] = defaults[id];
  }
};

}  // namespace UPDATE_CORE
