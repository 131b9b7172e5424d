#include "quenmark/models/account/login_authorize_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using kevda::Variant;

constexpr unsigned kAuthorizeErrorEvent = 1;
constexpr unsigned kVelmoPushEvent = 2;

}  // namespace

LoginAuthorizeBizModel::~LoginAuthorizeBizModel() {
  RemoveListeners();
}

void LoginAuthorizeBizModel::Init() {
  KLOG(6) << "";
  login_service_ = kevda::LoginAuthorizeBizServiceInstance();
  if (login_service_)
    login_service_->AddLoginAuthorizeBizListener(this);
  push_service_ = kevda::VelmoAssociatePushBizServiceInstance();
  if (push_service_)
    push_service_->AddConversationPushBizListener(this);
}

void LoginAuthorizeBizModel::UnInit() {
  KLOG(6) << "";
  RemoveListeners();
}

void LoginAuthorizeBizModel::RemoveListeners() {
  // Only a service that is still the registered one: after shut-down the
  // lookups answer null and the old services are gone.
  if (login_service_ &&
      login_service_ == kevda::LoginAuthorizeBizServiceInstance()) {
    login_service_->RemoveLoginAuthorizeBizListener(this);
  }
  login_service_ = nullptr;
  if (push_service_ &&
      push_service_ == kevda::VelmoAssociatePushBizServiceInstance()) {
    push_service_->RemoveConversationPushBizListener(this);
  }
  push_service_ = nullptr;
}

bool LoginAuthorizeBizModel::OnCall(int, const Variant*, Variant*) {
  return true;
}

bool LoginAuthorizeBizModel::OnAsyncCall(
    int method,
    const Variant* args,
    ResultCallback callback,
    std::shared_ptr<base::CancellationToken> token) {
  if (method == 1) {
    return InvokeAsyncCallCheckBindVelmo(args, std::move(callback),
                                         std::move(token));
  }
  return false;
}

bool LoginAuthorizeBizModel::InvokeAsyncCallCheckBindVelmo(
    const Variant* args,
    ResultCallback callback,
    std::shared_ptr<base::CancellationToken> token) {
  kevda::LoginAuthorizeBizService* service =
      kevda::LoginAuthorizeBizServiceInstance();
  if (!VariantMapHasField(args, "scene") || !service)
    return false;
  const auto scene =
      static_cast<kevda::LoginAuthorizeBizService::CheckBindVelmoScene>(
          static_cast<uint32_t>(args->GetUint64("scene")));
  service->CheckBindVelmo(
      scene, WeakCompletion<
                 LoginAuthorizeBizModel, bool,
                 const kevda::LoginAuthorizeBizService::CommonRequestResult&>(
                 this, std::move(token),
                 [callback = std::move(callback)](
                     LoginAuthorizeBizModel& model, bool success,
                     const kevda::LoginAuthorizeBizService::CommonRequestResult&
                         result) {
                   model.MakeAsyncCallback(callback, success, result.data,
                                           result.code, result.message);
                 }));
  return true;
}

void LoginAuthorizeBizModel::MakeAsyncCallback(const ResultCallback& callback,
                                               bool success,
                                               const Variant& data,
                                               int32_t code,
                                               const std::string& msg) {
  if (!callback) {
    KLOG(6) << "[velmo_partner] callback is empty, skip make callback";
    return;
  }
  KLOG(6) << "[velmo_partner] project callback, result:"
          << (success ? "1" : "0") << ", code:" << code << ", msg:" << msg;
  Variant reply(base::variant::kVariantTypeMap);
  reply.Set("success", success);
  reply.Set("data", data);
  reply.Set("code", code);
  reply.Set("msg", msg);
  callback(std::move(reply));
}

void LoginAuthorizeBizModel::OnLoginAuthorizeFail(
    const kevda::LoginAuthorizeErrorInfo& info) {
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("status_code", Variant(info.status_code));
  payload.Set("biz_code", Variant(info.biz_code));
  payload.Set("error_message", info.error_message);
  payload.Set("path", info.path);
  payload.Set("is_need_auth_info", info.is_need_auth_info);
  payload.Set("user_id", info.user_id);
  // The key stays for the pages that read it, but the token is never handed
  // out: the service has matched it to the current account already, and a
  // page has no use for the account's secret.
  payload.Set("token", "");
  FireEvent(kAuthorizeErrorEvent, &payload);
}

void LoginAuthorizeBizModel::ReceiveVelmoAssociatePushMsg(
    const kevda::VelmoAssociatePushMsgInfo& info) {
  KLOG(6) << "[velmo_partner] receive VelmoAssociate push msg action: "
          << info.action;
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("action", info.action);
  FireEvent(kVelmoPushEvent, &payload);
}

}  // namespace tv
