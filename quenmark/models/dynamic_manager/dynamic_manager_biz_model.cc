#include "quenmark/models/dynamic_manager/dynamic_manager_biz_model.h"

#include <cstdint>
#include <string>

#include "base/log/log_writer.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using kevda::Variant;
using kevda::utils::dynamic_manager::DynamicResourceHandler;

bool HasAll(const Variant* args, std::initializer_list<const char*> keys) {
  if (args == nullptr || !args->IsMap())
    return false;
  for (const char* key : keys) {
    if (!args->Has(key))
      return false;
  }
  return true;
}

DynamicResourceHandler HandlerOf(const Variant* args, const char* key) {
  const int64_t address = args->GetInteger(key);
  return reinterpret_cast<DynamicResourceHandler>(
      static_cast<intptr_t>(address));
}

bool InvokeCallSubscribeDynamicResource(const Variant* args, Variant* result) {
  if (!HasAll(args, {"res_id", "first_load_handler", "update_handler"})) {
    KLOG(1) << "[dynamic manager] Subscribe failed, invalid params!";
    return false;
  }
  const uint64_t id = kevda::utils::dynamic_manager::SubscribeDynamicResource(
      args->GetString("res_id"), HandlerOf(args, "first_load_handler"),
      HandlerOf(args, "update_handler"));
  if (result != nullptr)
    result->Set("subscribe_id", Variant(id));
  return true;
}

bool InvokeCallUnSubscribeDynamicResource(const Variant* args) {
  if (!HasAll(args, {"res_id", "subscribe_id"})) {
    KLOG(1) << "[dynamic manager] Unsubscribe failed, invalid params!";
    return false;
  }
  kevda::utils::dynamic_manager::UnSubscribeDynamicResource(
      args->GetString("res_id"), args->GetUint64("subscribe_id"));
  return true;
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

bool DynamicManagerBizModel::OnCall(int method,
                                    const Variant* args,
                                    Variant* result) {
  switch (method) {
    case 1:
      return InvokeCallSubscribeDynamicResource(args, result);
    case 2:
      return InvokeCallUnSubscribeDynamicResource(args);
    default:
      return false;
  }
}

}  // namespace tv
