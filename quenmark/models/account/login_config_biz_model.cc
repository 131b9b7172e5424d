#include "quenmark/models/account/login_config_biz_model.h"

#include <string>

#include "base/log/log_writer.h"

namespace tv {

void LoginConfigBizModel::Init() {
  KLOG(6) << "init";
  BaseModel::Init();
}

void LoginConfigBizModel::UnInit() {
  KLOG(6) << "unInit";
  BaseModel::UnInit();
}

bool LoginConfigBizModel::OnGetForceAccountTeamId(Service* service,
                                                  Variant* result) {
  const std::string team_id = service->GetLoginConfig("force_account_team_id");
  if (result != nullptr)
    (*result)["team_id"] = team_id;
  return true;
}

}  // namespace tv
