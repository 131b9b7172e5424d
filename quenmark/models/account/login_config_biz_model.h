// "kLoginConfig": which team the sign-in is forced to use, as the machine's
// login policy says (method 1, "team_id"). Asynchronous calls are accepted
// and never answered.
#pragma once

#include <memory>

#include "quenmark/generated/biz_models/login_config_biz_model_base.h"

namespace tv {

class LoginConfigBizModel : public biz_dispatch::LoginConfigBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnGetForceAccountTeamId(Service* service, Variant* result) override;
};

}  // namespace tv
