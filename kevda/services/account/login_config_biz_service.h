// The login-configuration service (business service 39): the login policy an
// administrator places on the machine, read once when the service is made
// and answered by value name. On this desktop the policy is a JSON object in
// two files whose paths the shell decides and hands down as data strings: the
// machine's ("dkey_login_policy_machine_file") and the user's
// ("dkey_login_policy_user_file"). The machine file's integer
// "support_current_user" equal to 1 selects the user's file when it can be
// read.
#pragma once

#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

inline constexpr char kLoginPolicyMachineFileKey[] =
    "dkey_login_policy_machine_file";
inline constexpr char kLoginPolicyUserFileKey[] = "dkey_login_policy_user_file";

class LoginConfigBizService : public BizService {
 public:
  LoginConfigBizService() = default;
  LoginConfigBizService(const LoginConfigBizService&) = default;
  LoginConfigBizService& operator=(const LoginConfigBizService&) = default;
  ~LoginConfigBizService() override = default;

  // The text kept under `key`; empty when the policy lacks it. Any thread:
  // the policy is only read after the service was made.
  virtual std::string GetLoginConfig(std::string key) = 0;
};

void RegisterLoginConfigServices();

}  // namespace kevda
