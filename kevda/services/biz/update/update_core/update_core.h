// The update core behind the entry object: the timed and requested checks
// and the update policies they start. Until the policies land, the core is
// an empty seam that logs and does nothing.
#pragma once

#include <memory>

#include "kevda/services/biz/update/update.h"

namespace UPDATE_CORE {

class UpdateCore {
 public:
  virtual ~UpdateCore() = default;
  virtual void CheckUpdate(Update::CheckUpdateFrom from) = 0;
  virtual void StopUpdate() = 0;
};

// The core of this build.
std::shared_ptr<UpdateCore> CreateUpdateCore();

}  // namespace UPDATE_CORE
