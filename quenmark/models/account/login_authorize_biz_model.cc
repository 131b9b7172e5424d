#include "quenmark/models/account/login_authorize_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using kevda::Variant;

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

bool LoginAuthorizeBizModel::OnCheckBindVelmo(Service* service,
                                              CheckBindVelmoArgs args,
                                              AsyncReply reply,
                                              Token token) {
  const auto scene = static_cast<Service::CheckBindVelmoScene>(
      static_cast<uint32_t>(args.scene));
  service->CheckBindVelmo(scene,
                          WeakCompletion<LoginAuthorizeBizModel, bool,
                                         const Service::CommonRequestResult&>(
                              this, std::move(token),
                              [reply = std::move(reply).Share()](
                                  LoginAuthorizeBizModel&, bool success,
                                  const Service::CommonRequestResult& result) {
                                MakeAsyncCallback(reply, success, result.data,
                                                  result.code, result.message);
                              }));
  return true;
}

void LoginAuthorizeBizModel::MakeAsyncCallback(const AsyncReply::Shared& reply,
                                               bool success,
                                               const Variant& data,
                                               int32_t code,
                                               const std::string& msg) {
  if (!reply.pending()) {
    KLOG(6) << "[velmo_partner] callback is empty, skip make callback";
    return;
  }
  KLOG(6) << "[velmo_partner] project callback, result:"
          << (success ? "1" : "0") << ", code:" << code << ", msg:" << msg;
  Variant reply_value(base::variant::kVariantTypeMap);
  reply_value.Set("success", success);
  reply_value.Set("data", data);
  reply_value.Set("code", code);
  reply_value.Set("msg", msg);
  reply.Answer(std::move(reply_value));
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
  FireLoginAuthorizeFailed(payload);
}

void LoginAuthorizeBizModel::ReceiveVelmoAssociatePushMsg(
    const kevda::VelmoAssociatePushMsgInfo& info) {
  KLOG(6) << "[velmo_partner] receive VelmoAssociate push msg action: "
          << info.action;
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("action", info.action);
  FireVelmoAssociatePush(payload);
}

}  // namespace tv
