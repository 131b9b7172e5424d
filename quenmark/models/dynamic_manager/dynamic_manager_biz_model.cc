#include "quenmark/models/dynamic_manager/dynamic_manager_biz_model.h"

#include <cstdint>

#include "base/log/log_writer.h"
#include "kevda/util/kevda_utils.h"

namespace tv {

namespace {

using kevda::utils::dynamic_manager::DynamicResourceHandler;

DynamicResourceHandler HandlerAt(int64_t address) {
  return reinterpret_cast<DynamicResourceHandler>(
      static_cast<intptr_t>(address));
}

}  // namespace

void DynamicManagerBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void DynamicManagerBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool DynamicManagerBizModel::OnSubscribeDynamicResource(
    const SubscribeDynamicResourceArgs& args,
    Variant* result) {
  const uint64_t id = kevda::utils::dynamic_manager::SubscribeDynamicResource(
      args.res_id, HandlerAt(args.first_load_handler),
      HandlerAt(args.update_handler));
  if (result != nullptr)
    result->Set("subscribe_id", Variant(id));
  return true;
}

bool DynamicManagerBizModel::OnUnSubscribeDynamicResource(
    const UnSubscribeDynamicResourceArgs& args,
    Variant* /*result*/) {
  kevda::utils::dynamic_manager::UnSubscribeDynamicResource(args.res_id,
                                                            args.subscribe_id);
  return true;
}

}  // namespace tv
