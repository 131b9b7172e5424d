#include "quenmark/models/signpost/signpost_biz_model.h"

#include <string>

#include "base/log/log_writer.h"
#include "kevda/services/signpost/signpost_biz_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using kevda::Variant;

constexpr unsigned kAppPauseEvent = 2;

bool HasAll(const Variant* args, std::initializer_list<const char*> keys) {
  if (args == nullptr || !args->IsMap())
    return false;
  for (const char* key : keys) {
    if (!args->Has(key))
      return false;
  }
  return true;
}

}  // namespace

SignpostBizModel::~SignpostBizModel() {
  // The provider releases models without UnInit: the life-cycle manager
  // must not keep calling a destroyed listener.
  if (registered_)
    util::applifecycle::RemoveAppLifecycleListener(this);
}

void SignpostBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
  registered_ = util::applifecycle::AddAppLifecycleListener(this);
  if (kevda::SignpostBizService* service = kevda::QuerySignpostBizService())
    service->InitSignpostService();
}

void SignpostBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
  if (registered_) {
    util::applifecycle::RemoveAppLifecycleListener(this);
    registered_ = false;
  }
  if (kevda::SignpostBizService* service = kevda::QuerySignpostBizService())
    service->UnInitSignpostService();
}

bool SignpostBizModel::OnCall(int method,
                              const Variant* args,
                              Variant* result) {
  kevda::SignpostBizService* service = nullptr;
  switch (method) {
    case 1:
    case 2:
      return true;
    case 3:
      KLOG(6) << "[SIGNPOST] get enable:" << ArgsText(args);
      if ((service = kevda::QuerySignpostBizService()) && result)
        result->Set("enable", Variant(service->GetEnable()));
      return true;
    case 4:
      KLOG(6) << "[SIGNPOST] set enable:" << ArgsText(args);
      if (!HasAll(args, {"enable"}))
        return false;
      if ((service = kevda::QuerySignpostBizService()))
        service->SetEnable(args->GetBoolean("enable"));
      return true;
    case 5:
    case 6:
      KLOG(6) << (method == 5 ? "[SIGNPOST] set begin event:"
                              : "[SIGNPOST] set end event:")
              << ArgsText(args);
      if (!HasAll(args, {"category", "name", "code"}))
        return false;
      if ((service = kevda::QuerySignpostBizService())) {
        const std::string category = args->GetString("category");
        const std::string name = args->GetString("name");
        const uint32_t code = args->GetUint32("code");
        if (method == 5)
          service->SetBeginEvent(category, name, code);
        else
          service->SetEndEvent(category, name, code);
      }
      return true;
    case 7:
      KLOG(6) << "[SIGNPOST] InvokeGetProcessCreateTime";
      if ((service = kevda::QuerySignpostBizService()) && result) {
        result->Set("process_create_time",
                    Variant(service->GetProcessCreateTime()));
      }
      return true;
    case 8:
      KLOG(6) << "[SIGNPOST] InvokeIsColdStartup";
      if ((service = kevda::QuerySignpostBizService()) && result)
        result->Set("is_cold_startup", Variant(service->IsColdStartup()));
      return true;
    default:
      return false;
  }
}

void SignpostBizModel::OnPause() {
  KLOG(6) << "enter";
  Variant payload;
  payload.Set("is_pause", Variant(true));
  FireEvent(kAppPauseEvent, &payload);
}

void SignpostBizModel::OnResume(uint64_t /*frozen_ms*/) {
  KLOG(6) << "enter";
}

}  // namespace tv
