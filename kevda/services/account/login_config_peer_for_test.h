// Tests only: another owner of the machine's login policy file.
#pragma once

#include <sys/types.h>

#include "kevda/services/account/login_config_biz_service_impl.h"

namespace kevda {

class LoginConfigBizServiceTestPeer {
 public:
  // The owner the machine's file must have from now on (0: root), so that
  // a test run by another user can make one.
  static void SetMachineOwner(uid_t owner) {
    LoginConfigBizServiceImpl::MachineOwner() = owner;
  }
};

}  // namespace kevda
