#include "quenmark/models/tips/tips_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/mvvm/variant_text.h"

namespace tv {

using kevda::Variant;

namespace {

// Calls come through the exports on kevda's main looper.
const base::threading::LooperChecker kTipsBizModelLooper("TipsBizModel");

// The answer to a call whose arguments were good; a refused call is
// answered by the dispatch. Both pass through the line of OnAsyncCall.
void AnswerAccepted(biz_dispatch::AsyncReply& reply) {
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("suc", true);
  answer.Set("data", Variant());
  answer.Set("code", 0);
  answer.Set("msg", "");
  reply.Answer(std::move(answer));
}

// Per method number: the handler's name in its first line and the answer's
// name in the answer's line.
struct AsyncMethodNames {
  const char* handler;
  const char* cb_from;
};

const AsyncMethodNames* NamesOf(int method) {
  static constexpr AsyncMethodNames kNames[] = {
      {"InvokeAsyncCallBindTipsType", "bind_tips_type"},
      {"InvokeAsyncCallUnBindTipsType", "unbind_tips_type"},
      {"InvokeAsyncCallCloseTips", "close_tips"},
  };
  if (method < 1 || method > 3)
    return nullptr;
  return &kNames[method - 1];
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

bool TipsBizModel::OnAsyncCall(int method,
                               const Variant* args,
                               ResultCallback callback,
                               Token token) {
  // Every answer, refused arguments' included, is written down before it is
  // sent; the call's arguments are written down before they are checked.
  if (const AsyncMethodNames* names = NamesOf(method)) {
    KLOG(6) << "[TIPS] TipsBizModel::" << names->handler
            << ", params = " << kevda::VariantToString(args);
    if (callback) {
      callback = [cb_from = names->cb_from,
                  inner = std::move(callback)](Variant&& answer) {
        const Variant data = answer.Get("data");
        KLOG(6) << "[TIPS] TipsBizModel MakeAsyncCallback cb_from = " << cb_from
                << ", callback, result:"
                << (answer.GetBoolean("suc", false) ? "1" : "0") << ", data "
                << data.ToString() << ", code:" << answer.GetInt32("code", 0)
                << ", msg:" << answer.GetString("msg", "");
        inner(std::move(answer));
      };
    }
  }
  return TipsBase::OnAsyncCall(method, args, std::move(callback),
                               std::move(token));
}

bool TipsBizModel::OnBindTipsType(Service* service,
                                  BindTipsTypeArgs args,
                                  AsyncReply reply,
                                  Token /*token*/) {
  KLOG(6) << "[TIPS] add path:" << args.tips_type << " to bind map";
  if (service)
    service->GetTipsInfo(args.tips_type);
  AnswerAccepted(reply);
  return true;
}

// Nothing to undo: the model keeps no record of bound types.
bool TipsBizModel::OnUnBindTipsType(UnBindTipsTypeArgs /*args*/,
                                    AsyncReply reply,
                                    Token /*token*/) {
  AnswerAccepted(reply);
  return true;
}

bool TipsBizModel::OnCloseTips(Service* service,
                               CloseTipsArgs args,
                               AsyncReply reply,
                               Token /*token*/) {
  if (service)
    service->CloseTips(args.tips_type);
  AnswerAccepted(reply);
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
