// The update business service (business service 32): the door of the
// application layer to the update component. It forwards initialisation,
// checks and shut-down to the entry object, keeps the update switch
// "infra.upgrade.kevda_update_switch" and tells its listeners the update
// ability. Main looper only.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/update/update.h"

namespace kevda {

class IUpdateListener {
 public:
  virtual ~IUpdateListener() = default;
  // `ability` 1 when updating is on, 0 when off.
  virtual void OnAbilityChange(const std::string& key, int ability) = 0;
};

class UpdateBizService : public BizService {
 public:
  ~UpdateBizService() override = default;

  // Refuses (false) a configuration whose check address is not https or
  // whose folders are not absolute; true otherwise.
  virtual bool InitUpdate(const UPDATE_CORE::Update::UpdateConfig& config) = 0;
  virtual bool UninitUpdate() = 0;
  virtual bool CheckUpdate(UPDATE_CORE::Update::CheckUpdateFrom from) = 0;
  virtual void AddUpdateBizListener(IUpdateListener* listener) = 0;
  virtual void RemoveUpdateBizListener(IUpdateListener* listener) = 0;
  virtual bool GetUpdateAbility() = 0;
  virtual void StartDelayCheck() = 0;
};

}  // namespace kevda
