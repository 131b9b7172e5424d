#include "quenmark/models/account/login_config_biz_model.h"

#include <string>

#include "base/log/log_writer.h"
#include "kevda/services/account/login_config_biz_service.h"

namespace tv {

void LoginConfigBizModel::Init() {
  KLOG(6) << "init";
  BaseModel::Init();
}

void LoginConfigBizModel::UnInit() {
  KLOG(6) << "unInit";
  BaseModel::UnInit();
}

bool LoginConfigBizModel::OnCall(int method,
                                 const kevda::Variant* /*args*/,
                                 kevda::Variant* result) {
  if (method != 1)
    return false;
  kevda::LoginConfigBizService* service =
      kevda::LoginConfigBizServiceInstance();
  if (service == nullptr)
    return false;
  const std::string team_id = service->GetLoginConfig("force_account_team_id");
  if (result != nullptr)
    (*result)["team_id"] = team_id;
  return true;
}

}  // namespace tv
