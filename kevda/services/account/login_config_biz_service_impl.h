#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/variant/variant.h"
#include "kevda/services/account/login_config_biz_service.h"

namespace kevda {

// The sign-in policy of the machine, or of the user where the machine
// allows it.
//
// Any thread: the policy is read once, in OnInit, before the registry hands
// the service out, and only read after that; so it has no looper check.
class LoginConfigBizServiceImpl
    : public std::enable_shared_from_this<LoginConfigBizServiceImpl>,
      public LoginConfigBizService {
 public:
  void OnInit() override;
  void OnUnInit() override;
  std::string GetLoginConfig(std::string key) override;

 private:
  friend class LoginConfigBizServiceTestPeer;
  // The owner the machine's file must have: root.
  static std::atomic<uid_t>& MachineOwner();

  // The machine's policy map, or null.
  base::variant::Variant ReadMachinePolicy();
  // Whether the user's file is to be read: true with its map in `user`.
  bool IsUseCurrentUserConfig(const base::variant::Variant& machine,
                              base::variant::Variant* user);

  base::variant::Variant login_config_;
};

}  // namespace kevda
