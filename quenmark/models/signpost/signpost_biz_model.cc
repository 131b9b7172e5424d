#include "quenmark/models/signpost/signpost_biz_model.h"

#include "base/log/log_writer.h"

namespace tv {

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
  if (Service* service = kevda::QuerySignpostBizService())
    service->InitSignpostService();
}

void SignpostBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
  if (registered_) {
    util::applifecycle::RemoveAppLifecycleListener(this);
    registered_ = false;
  }
  if (Service* service = kevda::QuerySignpostBizService())
    service->UnInitSignpostService();
}

bool SignpostBizModel::OnReserved1(Variant* /*result*/) {
  return true;
}

bool SignpostBizModel::OnReserved2(Variant* /*result*/) {
  return true;
}

bool SignpostBizModel::OnGetEnable(Service* service, Variant* result) {
  KLOG(6) << "[SIGNPOST] get enable";
  if (service && result)
    result->Set("enable", Variant(service->GetEnable()));
  return true;
}

bool SignpostBizModel::OnSetEnable(Service* service,
                                   const SetEnableArgs& args,
                                   Variant* /*result*/) {
  KLOG(6) << "[SIGNPOST] set enable:" << (args.enable ? "1" : "0");
  if (service)
    service->SetEnable(args.enable);
  return true;
}

bool SignpostBizModel::OnSetBeginEvent(Service* service,
                                       const SetBeginEventArgs& args,
                                       Variant* /*result*/) {
  KLOG(6) << "[SIGNPOST] set begin event:" << args.category << "," << args.name
          << "," << args.code;
  if (service)
    service->SetBeginEvent(args.category, args.name, args.code);
  return true;
}

bool SignpostBizModel::OnSetEndEvent(Service* service,
                                     const SetEndEventArgs& args,
                                     Variant* /*result*/) {
  KLOG(6) << "[SIGNPOST] set end event:" << args.category << "," << args.name
          << "," << args.code;
  if (service)
    service->SetEndEvent(args.category, args.name, args.code);
  return true;
}

bool SignpostBizModel::OnGetProcessCreateTime(Service* service,
                                              Variant* result) {
  KLOG(6) << "[SIGNPOST] InvokeGetProcessCreateTime";
  if (service && result)
    result->Set("process_create_time",
                Variant(service->GetProcessCreateTime()));
  return true;
}

bool SignpostBizModel::OnIsColdStartup(Service* service, Variant* result) {
  KLOG(6) << "[SIGNPOST] InvokeIsColdStartup";
  if (service && result)
    result->Set("is_cold_startup", Variant(service->IsColdStartup()));
  return true;
}

void SignpostBizModel::OnPause() {
  KLOG(6) << "enter";
  Variant payload;
  payload.Set("is_pause", Variant(true));
  FireAppPause(payload);
}

void SignpostBizModel::OnResume(uint64_t /*frozen_ms*/) {
  KLOG(6) << "enter";
}

}  // namespace tv
