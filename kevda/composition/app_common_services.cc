// Registration of the application-wide business services and the runtime
// slots they serve.
#include "kevda/composition/app_common_services.h"

#include <optional>
#include <string>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/analytics/analytics_biz_service_impl.h"
#include "kevda/services/common/common_biz_service_impl.h"
#include "kevda/services/log/log_biz_service_impl.h"
#include "kevda/services/signpost/signpost_biz_service_impl.h"
#include "kevda/services/zkv/zkv_biz_service_impl.h"

namespace kevda {

namespace {

void CommonUserLogin(const std::string& user_json) {
  if (CommonBizService* common = QueryCommonBizService())
    common->OnUserLogin(user_json.c_str());
}

void CommonUserLogout() {
  if (CommonBizService* common = QueryCommonBizService())
    common->OnUserLogout();
}

std::optional<std::string> CommonLogDirPath() {
  CommonBizService* common = QueryCommonBizService();
  if (common == nullptr)
    return std::nullopt;
  return common->GetLogDir();
}

}  // namespace

void RegisterAppCommonServices() {
  RegisterService<SignpostBizService, SignpostBizServiceImpl>();
  RegisterService<AnalyticsBizService, AnalyticsBizServiceImpl>();
  RegisterService<CommonBizService, CommonBizServiceImpl>();
  RegisterService<ZkvBizService, ZkvBizServiceImpl>();
  RegisterService<LogBizService, LogBizServiceImpl>();
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.common_user_login = &CommonUserLogin;
  hooks.common_user_logout = &CommonUserLogout;
  hooks.common_log_dir_path = &CommonLogDirPath;
}

}  // namespace kevda
