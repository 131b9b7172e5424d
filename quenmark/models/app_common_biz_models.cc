#include "quenmark/models/account/account_biz_model.h"
#include "quenmark/models/account/login_config_biz_model.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/blur_window/blur_window_biz_model.h"
#include "quenmark/models/common/common_biz_model.h"
#include "quenmark/models/data_collector/data_collector_biz_model.h"
#include "quenmark/models/dynamic_manager/dynamic_manager_biz_model.h"
#include "quenmark/models/lbs/lbs_biz_model.h"
#include "quenmark/models/lorvid/lorvid_biz_model.h"
#include "quenmark/models/network_detect/network_detect_biz_model.h"
#include "quenmark/models/performance/performance_biz_model.h"
#include "quenmark/models/quorvin/quorvin_biz_model.h"
#include "quenmark/models/reddot/reddot_biz_model.h"
#include "quenmark/models/signpost/signpost_biz_model.h"
#include "quenmark/models/text_picker/text_picker_biz_model.h"
#include "quenmark/models/tips/tips_biz_model.h"
#include "quenmark/models/update/update_biz_model.h"
#include "quenmark/models/upload_log/upload_log_biz_model.h"
#include "quenmark/models/window_state/window_state_biz_model.h"
#include "quenmark/models/zkv/zkv_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv {

void RegisterAppCommonBizModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<CommonBizModel>());
  bindings.BindBizModel(RegisterBizModel<ZkvBizModel>());
  bindings.BindBizModel(RegisterBizModel<DynamicManagerBizModel>());
  bindings.BindBizModel(RegisterBizModel<SignpostBizModel>());
  bindings.BindBizModel(RegisterBizModel<BlurWindowBizModel>());
  bindings.BindBizModel(RegisterBizModel<WindowStateBizModel>());
  bindings.BindBizModel(RegisterBizModel<LorvidBizModel>());
  bindings.BindBizModel(RegisterBizModel<AnalyticsBizModel>());
  bindings.BindBizModel(RegisterBizModel<QuorvinBizModel>());
  bindings.BindBizModel(RegisterBizModel<PerformanceBizModel>());
  bindings.BindBizModel(RegisterBizModel<NetworkDetectBizModel>());
  bindings.BindBizModel(RegisterBizModel<LbsBizModel>());
  bindings.BindBizModel(RegisterBizModel<LoginConfigBizModel>());
  bindings.BindBizModel(RegisterBizModel<DataCollectorBizModel>());
  bindings.BindBizModel(RegisterBizModel<AccountBizModel>());
  bindings.BindBizModel(RegisterBizModel<TipsBizModel>());
  bindings.BindBizModel(RegisterBizModel<ReddotBizModel>());
  bindings.BindBizModel(RegisterBizModel<UploadLogBizModel>());
  bindings.BindBizModel(RegisterBizModel<UpdateBizModel>());
  bindings.BindBizModel(RegisterBizModel<TextPickerBizModel>());
}

}  // namespace tv
