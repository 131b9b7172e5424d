// "kLoginAuthorize": tells the pages when the server refuses the signed-in
// account's authorization (event 1) and relays the velmo partner-binding
// pushes (event 2); async 1 asks whether the account is bound to velmo,
// answering {"success": false, ...} when the scene or the service is missing.
#pragma once

#include <string>

#include "kevda/services/account/login_authorize_biz_service.h"
#include "kevda/services/velmo_associate/velmo_associate_push_biz_service.h"
#include "quenmark/generated/biz_models/login_authorize_biz_model_base.h"

namespace tv {

class LoginAuthorizeBizModel : public biz_dispatch::LoginAuthorizeBase,
                               public kevda::LoginAuthorizeBizListener,
                               public kevda::VelmoAssociateBizListener {
 public:
  ~LoginAuthorizeBizModel() override;

  void Init() override;
  void UnInit() override;
  // Every synchronous number is taken and does nothing.
  bool OnCall(int method, const Variant* args, Variant* result) override;

  // kevda::LoginAuthorizeBizListener
  void OnLoginAuthorizeFail(
      const kevda::LoginAuthorizeErrorInfo& info) override;
  // kevda::VelmoAssociateBizListener
  void ReceiveVelmoAssociatePushMsg(
      const kevda::VelmoAssociatePushMsgInfo& info) override;

 protected:
  bool OnCheckBindVelmo(Service* service,
                        CheckBindVelmoArgs args,
                        AsyncReply reply,
                        Token token) override;

 private:
  static void MakeAsyncCallback(const AsyncReply::Shared& reply,
                                bool success,
                                const Variant& data,
                                int32_t code,
                                const std::string& msg);
  void RemoveListeners();

  // The services this model listens to; the provider may release the model
  // without UnInit, so the destructor removes it.
  kevda::LoginAuthorizeBizService* login_service_ = nullptr;
  kevda::VelmoAssociatePushBizService* push_service_ = nullptr;
};

}  // namespace tv
