#include "quenmark/models/tips/tips_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

using kevda::Variant;

namespace {

using Methods = biz_methods::Tips;

// The one tips type of a call, or empty when the arguments are not a map
// holding a non-empty "tips_type".
std::string TipsTypeOf(const Variant* args) {
  if (!VariantMapHasField(args, "tips_type"))
    return "";
  return args->GetString("tips_type");
}

void MakeAsyncCallback(const kevda::BaseModel::ResultCallback& callback,
                       const char* cb_from,
                       bool result,
                       int32_t code) {
  if (!callback)
    return;
  KLOG(6) << "[TIPS] TipsBizModel MakeAsyncCallback cb_from = " << cb_from
          << ", callback, result:" << result << ", data null, code:" << code
          << ", msg:";
  Variant reply(base::variant::kVariantTypeMap);
  reply.Set("suc", result);
  reply.Set("data", Variant());
  reply.Set("code", code);
  reply.Set("msg", "");
  callback(std::move(reply));
}

}  // namespace

TipsBizModel::~TipsBizModel() {
  StopListening();
}

void TipsBizModel::Init() {
  BaseModel::Init();
  if (kevda::TipsBizService* service = kevda::QueryTipsBizService()) {
    service->AddTipsBizListener(this);
    listening_ = true;
  }
  KLOG(6) << "[TIPS] TipsBizModel::Init()";
}

void TipsBizModel::UnInit() {
  BaseModel::UnInit();
  StopListening();
  KLOG(6) << "[TIPS] TipsBizModel::UnInit()";
}

void TipsBizModel::StopListening() {
  if (!listening_)
    return;
  listening_ = false;
  if (kevda::TipsBizService* service = kevda::QueryTipsBizService())
    service->RemoveTipsBizListener(this);
}

bool TipsBizModel::OnCall(int /*method*/,
                          const Variant* /*args*/,
                          Variant* /*result*/) {
  return true;
}

bool TipsBizModel::OnAsyncCall(int method,
                               const Variant* args,
                               ResultCallback callback,
                               std::shared_ptr<base::CancellationToken>) {
  switch (method) {
    case Methods::Async::kBindTipsType:
      return InvokeAsyncCallBindTipsType(args, callback);
    case Methods::Async::kUnBindTipsType:
      return InvokeAsyncCallUnBindTipsType(args, callback);
    case Methods::Async::kCloseTips:
      return InvokeAsyncCallCloseTips(args, callback);
    default:
      return false;
  }
}

bool TipsBizModel::InvokeAsyncCallBindTipsType(const Variant* args,
                                               const ResultCallback& callback) {
  KLOG(6) << "[TIPS] TipsBizModel::InvokeAsyncCallBindTipsType, params = "
          << kevda::VariantToString(args);
  const std::string type = TipsTypeOf(args);
  if (type.empty()) {
    KLOG(1) << "[TIPS] bind tips_type failed, invalid params: "
            << kevda::VariantToString(args);
    MakeAsyncCallback(callback, "bind_tips_type", false, -1);
    return false;
  }
  KLOG(6) << "[TIPS] add path:" << type << " to bind map";
  if (kevda::TipsBizService* service = kevda::QueryTipsBizService())
    service->GetTipsInfo(type);
  MakeAsyncCallback(callback, "bind_tips_type", true, 0);
  return true;
}

bool TipsBizModel::InvokeAsyncCallUnBindTipsType(
    const Variant* args,
    const ResultCallback& callback) {
  KLOG(6) << "[TIPS] TipsBizModel::InvokeAsyncCallUnBindTipsType, params = "
          << kevda::VariantToString(args);
  if (TipsTypeOf(args).empty()) {
    KLOG(1) << "[TIPS] unbind tips_type failed, invalid params: "
            << kevda::VariantToString(args);
    MakeAsyncCallback(callback, "unbind_tips_type", false, -1);
    return false;
  }
  MakeAsyncCallback(callback, "unbind_tips_type", true, 0);
  return true;
}

bool TipsBizModel::InvokeAsyncCallCloseTips(const Variant* args,
                                            const ResultCallback& callback) {
  KLOG(6) << "[TIPS] TipsBizModel::InvokeAsyncCallCloseTips, params = "
          << kevda::VariantToString(args);
  const std::string type = TipsTypeOf(args);
  if (type.empty()) {
    KLOG(1) << "[TIPS] close tips failed, invalid params: "
            << kevda::VariantToString(args);
    MakeAsyncCallback(callback, "close_tips", false, -1);
    return false;
  }
  if (kevda::TipsBizService* service = kevda::QueryTipsBizService())
    service->CloseTips(type);
  MakeAsyncCallback(callback, "close_tips", true, 0);
  return true;
}

void TipsBizModel::OnTipsInfoResponse(
    const std::map<std::string, kevda::TipsInfo>& tips) {
  Variant list;
  for (const auto& [type, info] : tips) {
    Variant item(base::variant::kVariantTypeMap);
    item.Set("content", info.content);
    item.Set("is_show", info.is_show);
    item.Set("tips_type", info.tips_type);
    if (list.IsNull())
      list = Variant(base::variant::kVariantTypeArray);
    list.Add(std::move(item));
  }
  FireEvent(Methods::Event::kTipsInfoUpdated, &list);
}

void TipsBizModel::OnResetResponse(int32_t error_code,
                                   const std::string& error_msg,
                                   const std::string& tips_type,
                                   int64_t biz_code) {
  KLOG(6) << "[TIPS] OnResetResponse, tips_type = " << tips_type
          << ", error_code = " << error_code << ", error_msg = " << error_msg
          << ", biz_code = " << biz_code;
}

void TipsBizModel::OnLoginSucceeded() {
  KLOG(6) << "[TIPS] TipsBizModel::OnLoginSucceeded()";
}

void TipsBizModel::OnLogout() {
  KLOG(6) << "[TIPS] TipsBizModel::OnLogout()";
  Variant empty(base::variant::kVariantTypeArray);
  FireEvent(Methods::Event::kTipsInfoUpdated, &empty);
}

}  // namespace tv
