// The messenger-partner binding service (business service 44): whether the
// bind entry is offered to the signed-in user (asked of the server once per
// sign-in), and the bind and unbind requests.
//
// Main looper only: the partner model, the account notifications and the
// answers arrive there.
#pragma once

#include <functional>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/project/project_biz_service.h"

namespace kevda {

class ProjectVelmoPartnerBizService : public BizService {
 public:
  using BindCallback =
      std::function<void(bool success,
                         const project::CommonProjectResult& result)>;

  ~ProjectVelmoPartnerBizService() override = default;

  // The one listener of the entry's visibility, told only of changes; an
  // empty function removes it.
  virtual void RegisterVelmoPartnerEntryNotify(
      std::function<void(bool)> notify) = 0;
  // Asks the server unless this sign-in already has its answer.
  virtual void AsyncCheckVelmoPartnerBindEntry() = 0;
  virtual bool GetVelmoPartnerBindEntryVisibility() = 0;
  // Success carries {"nick_name": <text>} as data.
  virtual void BindVelmoPartner(BindCallback&& callback) = 0;
  virtual void UnBindVelmoPartner(BindCallback&& callback) = 0;
};

// Puts the partner binding service into the registry's factory table.
void RegisterProjectVelmoPartnerServices();

}  // namespace kevda
