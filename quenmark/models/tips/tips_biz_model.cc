#include "quenmark/models/tips/tips_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper_checker.h"

namespace tv {

using kevda::Variant;

namespace {

// Calls come through the exports on kevda's main looper.
const base::threading::LooperChecker kTipsBizModelLooper("TipsBizModel");

// The answer to a call whose arguments were good; a refused call is
// answered by the dispatch.
void AnswerAccepted(biz_dispatch::AsyncReply& reply, const char* cb_from) {
  KLOG(6) << "[TIPS] TipsBizModel MakeAsyncCallback cb_from = " << cb_from
          << ", callback, result:1, data null, code:0, msg:";
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("suc", true);
  answer.Set("data", Variant());
  answer.Set("code", 0);
  answer.Set("msg", "");
  reply.Answer(std::move(answer));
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
  CHECK_ON_LOOPER(kTipsBizModelLooper, "OnCall");
  return true;
}

bool TipsBizModel::OnBindTipsType(Service* service,
                                  BindTipsTypeArgs args,
                                  AsyncReply reply,
                                  Token /*token*/) {
  KLOG(6) << "[TIPS] TipsBizModel::InvokeAsyncCallBindTipsType, tips_type = "
          << args.tips_type;
  KLOG(6) << "[TIPS] add path:" << args.tips_type << " to bind map";
  if (service)
    service->GetTipsInfo(args.tips_type);
  AnswerAccepted(reply, "bind_tips_type");
  return true;
}

bool TipsBizModel::OnUnBindTipsType(UnBindTipsTypeArgs args,
                                    AsyncReply reply,
                                    Token /*token*/) {
  KLOG(6) << "[TIPS] TipsBizModel::InvokeAsyncCallUnBindTipsType, tips_type = "
          << args.tips_type;
  AnswerAccepted(reply, "unbind_tips_type");
  return true;
}

bool TipsBizModel::OnCloseTips(Service* service,
                               CloseTipsArgs args,
                               AsyncReply reply,
                               Token /*token*/) {
  KLOG(6) << "[TIPS] TipsBizModel::InvokeAsyncCallCloseTips, tips_type = "
          << args.tips_type;
  if (service)
    service->CloseTips(args.tips_type);
  AnswerAccepted(reply, "close_tips");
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
  FireTipsInfoUpdated(list);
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
  FireTipsInfoUpdated(empty);
}

}  // namespace tv
